#pragma once

// A JSON text read into a small tree that keeps every object member in
// document order, repeated keys included, so that a reader can give a key
// that appears twice (or in two spellings of letter case) the meaning it
// wants: the settings files let the last one win, and still refuse a bad
// value that a later member replaces.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace netflow {

struct JsonMember;

struct JsonNode {
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject } kind = kNull;
  bool b = false;
  std::int64_t i = 0;   // kInt: a negative integer
  std::uint64_t u = 0;  // kUint: a non-negative integer
  std::string text;     // a string's value, or a float's literal
  // The members of a kept object. Arrays keep no elements. (A vector of a
  // type still incomplete here is allowed; a pair of one is not.)
  std::vector<JsonMember> members;
};

struct JsonMember {
  std::string key;
  JsonNode value;
};

// Reads text into root. Objects are kept down to keptDepth (the root is 1);
// a deeper object is a kObject without members, and deeper values are only
// counted, so a hostile nesting depth costs no memory or stack. Bytes that
// are not UTF-8 become U+FFFD each, as a lenient reader of a hand-edited
// file would take them. On an error root is left as it was and the error
// says what the parser found, without its internal identifier, and where:
// "parse error at line L, column C: ...", both counted from 1, columns in
// characters, the end of the text being the column after its last one.
talvex::Error ParseJsonTree(std::string_view text, int keptDepth, JsonNode& root);

// The JSON type's word as error messages name it: "null", "bool", "number",
// "string", "array" or "object".
const char* JsonKindName(const JsonNode& n);

}  // namespace netflow
