#include "netflowlib/json_tree.h"

#include <gtest/gtest.h>

#include <string>

namespace netflow {
namespace {

// The tree in a compact form: objects as {key:value ...} in member order,
// arrays as [] (their elements are not kept), numbers tagged with how they
// were read (i for a negative integer, u for a non-negative one, f for a
// float's literal), strings quoted.
std::string Shape(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::kNull:
      return "null";
    case JsonNode::kBool:
      return n.b ? "true" : "false";
    case JsonNode::kInt:
      return "i" + std::to_string(n.i);
    case JsonNode::kUint:
      return "u" + std::to_string(n.u);
    case JsonNode::kFloat:
      return "f" + n.text;
    case JsonNode::kString:
      return "\"" + n.text + "\"";
    case JsonNode::kArray:
      return n.members.empty() ? "[]" : "[?]";
    case JsonNode::kObject: {
      std::string out = "{";
      for (const JsonMember& m : n.members) {
        if (out.size() > 1) out += ' ';
        out += m.key + ":" + Shape(m.value);
      }
      return out + "}";
    }
  }
  return "?";
}

TEST(JsonTree, KeepsMembersInOrderDownToTheKeptDepth) {
  struct Case {
    const char* json;
    int keptDepth;
    const char* shape;
  };
  const Case cases[] = {
      // Repeated keys and both spellings stay, in document order.
      {R"({"a": 1, "A": 2, "a": 3})", 3, "{a:u1 A:u2 a:u3}"},
      {R"({"n": -1, "u": 18446744073709551615, "f": 1.50, "s": "x", "t": true, "z": null})", 1,
       "{n:i-1 u:u18446744073709551615 f:f1.50 s:\"x\" t:true z:null}"},
      // An object below the kept depth is there, empty; so is every array.
      {R"({"x": {"y": {"z": {"w": 1}}, "v": 2}})", 3, "{x:{y:{z:{}} v:u2}}"},
      {R"({"x": {"y": {"z": {"w": 1}}, "v": 2}})", 1, "{x:{}}"},
      {R"({"a": [1, {"b": 2}], "c": 3})", 3, "{a:[] c:u3}"},
      {"[1, 2]", 3, "[]"},
      {"7", 3, "u7"},
      // Bytes that are not UTF-8 become U+FFFD each, valid ones stay.
      {"{\"k\": \"a\xff\xc3\xa9\xed\xa0\x80\"}", 3,
       "{k:\"a\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
  };
  for (const Case& c : cases) {
    JsonNode root;
    ASSERT_FALSE(ParseJsonTree(c.json, c.keptDepth, root)) << c.json;
    EXPECT_EQ(Shape(root), c.shape) << c.json;
  }
}

TEST(JsonTree, ErrorNamesLineAndColumnAndLeavesTheRoot) {
  struct Case {
    const char* json;
    const char* where;  // "parse error at line L, column C: "
  };
  const Case cases[] = {
      {"", "line 1, column 1"},
      {"{", "line 1, column 2"},
      {"{\n  \"a\": 1,\n}", "line 3, column 1"},
      {"{\r\n  \"a\": 1,\r\n}", "line 3, column 1"},
      {"{} x", "line 1, column 4"},
      {"{'a': 1}", "line 1, column 2"},
      {"{\n  \"a\": 01}", "line 2, column 9"},
      // A whole token out of place is shown at its start.
      {"{\"a\": 1 \"b\": 2}", "line 1, column 9"},
      {"[1 false]", "line 1, column 4"},
      {"{\"a\": 1 nul}", "line 1, column 12"},
      // A line feed inside a string is a fault of the line it ends.
      {"{\"a\": \"b\nc\"}", "line 1, column 9"},
      // Columns count characters: a two-byte letter, and a byte that is not
      // UTF-8 (read as one replacement character).
      {"{\"\xc3\xa9\": x}", "line 1, column 7"},
      {"{\"k\": \"\xff\", x}", "line 1, column 12"},
  };
  for (const Case& c : cases) {
    JsonNode root;
    root.kind = JsonNode::kString;
    root.text = "before";
    const talvex::Error err = ParseJsonTree(c.json, 3, root);
    ASSERT_TRUE(err) << c.json;
    const std::string head = std::string("parse error at ") + c.where + ": ";
    EXPECT_EQ(err.message().rfind(head, 0), 0u) << c.json << " -> " << err.message();
    // The parser's own place and identifier are gone.
    EXPECT_GT(err.message().size(), head.size()) << err.message();
    EXPECT_EQ(err.message().find("line", head.size()), std::string::npos) << err.message();
    EXPECT_EQ(err.message().find("json.exception"), std::string::npos) << err.message();
    EXPECT_EQ(Shape(root), "\"before\"") << c.json;
  }
}

TEST(JsonTree, NamesKindsAsErrorMessagesDo) {
  struct Case {
    const char* json;
    const char* name;
  };
  const Case cases[] = {{"null", "null"},  {"false", "bool"},   {"-3", "number"}, {"3", "number"},
                        {"0.5", "number"}, {"\"s\"", "string"}, {"[]", "array"},  {"{}", "object"}};
  for (const Case& c : cases) {
    JsonNode root;
    ASSERT_FALSE(ParseJsonTree(c.json, 3, root)) << c.json;
    EXPECT_STREQ(JsonKindName(root), c.name) << c.json;
  }
}

}  // namespace
}  // namespace netflow
