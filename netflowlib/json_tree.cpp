#include "netflowlib/json_tree.h"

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
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    // "[json.exception.parse_error.101] parse error at ...": the bracketed
    // identifier means nothing to a reader of the log.
    if (!error_.empty() && error_[0] == '[') {
      auto end = error_.find("] ");
      if (end != std::string::npos) error_.erase(0, end + 2);
    }
    return false;
  }

  JsonNode& root() { return root_; }
  const std::string& error() const { return error_; }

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

}  // namespace

talvex::Error ParseJsonTree(std::string_view text, int keptDepth, JsonNode& root) {
  std::string clean = replaceInvalidUTF8(text);
  TreeBuilder builder(keptDepth);
  bool ok = nlohmann::json::sax_parse(clean, &builder);
  if (!ok) return talvex::Error(builder.error().empty() ? "invalid JSON" : builder.error());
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
