#include "netflowlib/json_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace netflow {

namespace {

class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(int keptDepth) : keptDepth_(keptDepth) {}

  bool null() { return value(JsonNode{}); }
  bool boolean(bool v) {
    JsonNode n;
    n.kind = JsonNode::kBool;
    n.b = v;
    return value(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    JsonNode n;
    n.kind = JsonNode::kInt;
    n.i = v;
    return value(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JsonNode n;
    n.kind = JsonNode::kUint;
    n.u = v;
    return value(std::move(n));
  }
  bool number_float(json::number_float_t, const json::string_t& literal) {
    JsonNode n;
    n.kind = JsonNode::kFloat;
    n.text = literal;
    return value(std::move(n));
  }
  bool string(json::string_t& v) {
    JsonNode n;
    n.kind = JsonNode::kString;
    n.text = std::move(v);
    return value(std::move(n));
  }
  bool binary(json::binary_t&) { return value(JsonNode{}); }
  bool start_object(std::size_t) { return open(JsonNode::kObject); }
  bool start_array(std::size_t) { return open(JsonNode::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (!stack_.empty() && stack_.back()) {
      stack_.back()->members.push_back(JsonMember{std::move(k), JsonNode{}});
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string& lastToken,
                   const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // The parser stands at the end of the last token it read. A whole token
    // where it does not belong ("unexpected string literal") is shown at its
    // start, where an editor's cursor should go; a token that went wrong
    // while being read, at the byte that broke it. Only a string or number
    // token starts the parser's token text afresh (and holds no control
    // character, so its text is its bytes); a literal's length is its word's.
    const auto what = error_.find(" - ");
    const std::string_view rest =
        what == std::string::npos ? std::string_view() : std::string_view(error_).substr(what + 3);
    std::size_t length = 1;
    if (rest.starts_with("unexpected string literal") || rest.starts_with("unexpected number literal")) {
      length = lastToken.size();
    } else if (rest.starts_with("unexpected true literal") || rest.starts_with("unexpected null literal")) {
      length = 4;
    } else if (rest.starts_with("unexpected false literal")) {
      length = 5;
    }
    fault_ = position >= length ? position - length : 0;
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ...":
    // the bracketed identifier means nothing to a reader of the log, and the
    // parser's own line and column count the text after the UTF-8 repair, in
    // bytes, and give column 0 to a fault at a line feed; ParseJsonTree puts
    // its own in their place.
    if (!error_.empty() && error_[0] == '[') {
      auto end = error_.find("] ");
      if (end != std::string::npos) error_.erase(0, end + 2);
    }
    if (error_.rfind("parse error at line ", 0) == 0) {
      auto end = error_.find(": ");
      if (end != std::string::npos) error_.erase(0, end + 2);
      located_ = true;
    }
    return false;
  }

  JsonNode& root() { return root_; }
  const std::string& error() const { return error_; }
  // The offset in the parsed text of the fault (its length at the end of
  // the text), when error() has a place.
  bool located() const { return located_; }
  std::size_t fault() const { return fault_; }

 private:
  // The slot a new value goes into, or null when it is not kept.
  JsonNode* slot() {
    if (stack_.empty()) return rootTaken_ ? nullptr : (rootTaken_ = true, &root_);
    JsonNode* parent = stack_.back();
    if (!parent || parent->kind != JsonNode::kObject || parent->members.empty()) return nullptr;
    return &parent->members.back().value;
  }
  bool value(JsonNode n) {
    if (JsonNode* s = slot()) *s = std::move(n);
    return true;
  }
  bool open(JsonNode::Kind kind) {
    JsonNode* s = slot();
    if (s) {
      *s = JsonNode{};
      s->kind = kind;
    }
    // Members of arrays and of objects below the kept depth are not needed.
    bool keep = s && kind == JsonNode::kObject && static_cast<int>(stack_.size()) < keptDepth_;
    stack_.push_back(keep ? s : nullptr);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  int keptDepth_;
  JsonNode root_;
  bool rootTaken_ = false;
  std::vector<JsonNode*> stack_;
  std::string error_;
  bool located_ = false;
  std::size_t fault_ = 0;
};

// Bytes that are not UTF-8 become U+FFFD each, as a lenient reader of a
// hand-edited file would take them; the JSON parser itself refuses them.
std::string replaceInvalidUTF8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    auto c = static_cast<unsigned char>(in[i]);
    std::size_t n = 0;
    if (c < 0x80) {
      n = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
    }
    bool ok = n > 0 && i + n <= in.size();
    for (std::size_t k = 1; ok && k < n; k++) ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && n >= 3) {
      auto c1 = static_cast<unsigned char>(in[i + 1]);
      if (c == 0xE0 && c1 < 0xA0) ok = false;   // overlong
      if (c == 0xED && c1 >= 0xA0) ok = false;  // surrogate
      if (c == 0xF0 && c1 < 0x90) ok = false;   // overlong
      if (c == 0xF4 && c1 >= 0x90) ok = false;  // beyond U+10FFFF
    }
    if (ok) {
      out.append(in.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i++;
    }
  }
  return out;
}

// Line and column, both from 1, of the byte at offset in text (or of the end
// of text). Columns count characters, as an editor shows them: every byte
// that is not a UTF-8 continuation byte starts one.
std::pair<std::size_t, std::size_t> lineAndColumn(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  std::size_t line = 1;
  std::size_t column = 1;
  for (std::size_t i = 0; i < offset; i++) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      line++;
      column = 1;
    } else if ((c & 0xC0) != 0x80) {
      column++;
    }
  }
  return {line, column};
}

}  // namespace

talvex::Error ParseJsonTree(std::string_view text, int keptDepth, JsonNode& root) {
  std::string clean = replaceInvalidUTF8(text);
  TreeBuilder builder(keptDepth);
  bool ok = nlohmann::json::sax_parse(clean, &builder);
  if (!ok) {
    if (builder.error().empty()) return talvex::Error("invalid JSON");
    if (!builder.located()) return talvex::Error(builder.error());
    // The repair turns each bad byte into one character, so characters
    // counted in the repaired text are those of the file.
    const auto [line, column] = lineAndColumn(clean, builder.fault());
    return talvex::Error(fmt::format("parse error at line {}, column {}: {}", line, column, builder.error()));
  }
  root = std::move(builder.root());
  return {};
}

const char* JsonKindName(const JsonNode& n) {
  switch (n.kind) {
    case JsonNode::kBool:
      return "bool";
    case JsonNode::kInt:
    case JsonNode::kUint:
    case JsonNode::kFloat:
      return "number";
    case JsonNode::kString:
      return "string";
    case JsonNode::kArray:
      return "array";
    case JsonNode::kObject:
      return "object";
    case JsonNode::kNull:
      break;
  }
  return "null";
}

}  // namespace netflow
