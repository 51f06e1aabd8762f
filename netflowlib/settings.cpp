#include "netflowlib/settings.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "netflowlib/args.h"

namespace netflow {

namespace {

// ---------------------------------------------------------------------------
// JSON reading.
//
// The files are read into a small tree that keeps every object member in
// document order, repeated keys included: a key given twice (or in two
// spellings of letter case) sets its field twice, the last one winning, and
// a bad value is an error even when a later member replaces it.

struct JMember;

struct JNode {
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject } kind = kNull;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string text;  // a string's value, or a float's literal
  // A vector of a type still incomplete here is allowed; a pair of one is not.
  std::vector<JMember> members;
};

struct JMember {
  std::string key;
  JNode value;
};

// Objects are kept down to this depth (the root is 1); deeper values are
// only counted, so a hostile nesting depth costs no memory or stack.
constexpr int kKeptDepth = 3;

class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return value(JNode{}); }
  bool boolean(bool v) {
    JNode n;
    n.kind = JNode::kBool;
    n.b = v;
    return value(std::move(n));
  }
  bool number_integer(json::number_integer_t v) {
    JNode n;
    n.kind = JNode::kInt;
    n.i = v;
    return value(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JNode n;
    n.kind = JNode::kUint;
    n.u = v;
    return value(std::move(n));
  }
  bool number_float(json::number_float_t, const json::string_t& literal) {
    JNode n;
    n.kind = JNode::kFloat;
    n.text = literal;
    return value(std::move(n));
  }
  bool string(json::string_t& v) {
    JNode n;
    n.kind = JNode::kString;
    n.text = std::move(v);
    return value(std::move(n));
  }
  bool binary(json::binary_t&) { return value(JNode{}); }
  bool start_object(std::size_t) { return open(JNode::kObject); }
  bool start_array(std::size_t) { return open(JNode::kArray); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (!stack_.empty() && stack_.back()) {
      stack_.back()->members.push_back(JMember{std::move(k), JNode{}});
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

  JNode& root() { return root_; }
  const std::string& error() const { return error_; }

 private:
  // The slot a new value goes into, or null when it is not kept.
  JNode* slot() {
    if (stack_.empty()) return rootTaken_ ? nullptr : (rootTaken_ = true, &root_);
    JNode* parent = stack_.back();
    if (!parent || parent->kind != JNode::kObject || parent->members.empty()) return nullptr;
    return &parent->members.back().value;
  }
  bool value(JNode n) {
    if (JNode* s = slot()) *s = std::move(n);
    return true;
  }
  bool open(JNode::Kind kind) {
    JNode* s = slot();
    if (s) {
      *s = JNode{};
      s->kind = kind;
    }
    // Members of arrays and of objects below the kept depth are not needed.
    bool keep = s && kind == JNode::kObject && static_cast<int>(stack_.size()) < kKeptDepth;
    stack_.push_back(keep ? s : nullptr);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }

  JNode root_;
  bool rootTaken_ = false;
  std::vector<JNode*> stack_;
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

talvex::Error parseTree(std::string_view text, JNode& root) {
  std::string clean = replaceInvalidUTF8(text);
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(clean, &builder);
  if (!ok) return talvex::Error(builder.error().empty() ? "invalid JSON" : builder.error());
  root = std::move(builder.root());
  return {};
}

const char* kindName(const JNode& n) {
  switch (n.kind) {
    case JNode::kBool:
      return "bool";
    case JNode::kInt:
    case JNode::kUint:
    case JNode::kFloat:
      return "number";
    case JNode::kString:
      return "string";
    case JNode::kArray:
      return "array";
    case JNode::kObject:
      return "object";
    case JNode::kNull:
      break;
  }
  return "null";
}

struct Field {
  enum Kind { kBool, kText, kInt, kObject } kind;
  std::string_view key;
  void* target = nullptr;
  std::span<const Field> members = {};  // kObject
  std::string_view typeName = {};       // kObject
};

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

talvex::Error typeError(std::string_view what, const std::string& path, std::string_view type) {
  return talvex::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, path, type));
}

// An integer of the machine word; other numbers are errors.
talvex::Error decodeInt(const JNode& v, const std::string& path, MachineInt& out) {
  constexpr auto kMax = std::numeric_limits<MachineInt>::max();
  constexpr auto kMin = std::numeric_limits<MachineInt>::min();
  if (v.kind == JNode::kUint && v.u <= static_cast<std::uint64_t>(kMax)) {
    out = static_cast<MachineInt>(v.u);
    return {};
  }
  if (v.kind == JNode::kInt && v.i >= kMin && v.i <= kMax) {
    out = static_cast<MachineInt>(v.i);
    return {};
  }
  switch (v.kind) {
    case JNode::kUint:
      return typeError(fmt::format("number {}", v.u), path, "int");
    case JNode::kInt:
      return typeError(fmt::format("number {}", v.i), path, "int");
    case JNode::kFloat:
      return typeError("number " + v.text, path, "int");
    default:
      return typeError(kindName(v), path, "int");
  }
}

talvex::Error decodeMembers(const JNode& obj, std::span<const Field> fields, const std::string& path) {
  for (const auto& [key, v] : obj.members) {
    const Field* f = nullptr;
    for (const Field& candidate : fields) {
      if (equalFold(candidate.key, key)) {
        f = &candidate;
        break;
      }
    }
    if (!f || v.kind == JNode::kNull) continue;  // unknown key; null changes nothing
    std::string fieldPath = path + "." + std::string(f->key);
    switch (f->kind) {
      case Field::kBool:
        if (v.kind != JNode::kBool) return typeError(kindName(v), fieldPath, "bool");
        *static_cast<bool*>(f->target) = v.b;
        break;
      case Field::kText:
        if (v.kind != JNode::kString) return typeError(kindName(v), fieldPath, "string");
        *static_cast<std::string*>(f->target) = v.text;
        break;
      case Field::kInt:
        if (auto err = decodeInt(v, fieldPath, *static_cast<MachineInt*>(f->target))) return err;
        break;
      case Field::kObject:
        if (v.kind != JNode::kObject) return typeError(kindName(v), fieldPath, f->typeName);
        if (auto err = decodeMembers(v, f->members, fieldPath)) return err;
        break;
    }
  }
  return {};
}

talvex::Error decodeRoot(std::string_view json, std::span<const Field> fields, std::string_view typeName) {
  JNode root;
  if (auto err = parseTree(json, root)) return err;
  if (root.kind == JNode::kNull) return {};
  if (root.kind != JNode::kObject)
    return talvex::Error(
        fmt::format("json: cannot unmarshal {} into value of type {}", kindName(root), typeName));
  return decodeMembers(root, fields, std::string(typeName));
}

// ---------------------------------------------------------------------------
// Files.

// Reads the whole file; the error names the failing step and the path.
talvex::Error readWholeFile(const std::filesystem::path& path, std::string& out) {
  const std::string name = path.string();
  errno = 0;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return talvex::Error(fmt::format("open {}: {}", name, std::generic_category().message(errno)));
  out.clear();
  char buf[16384];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int readErrno = std::ferror(f) ? errno : 0;
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    return talvex::Error(
        fmt::format("read {}: {}", name, std::generic_category().message(readErrno ? readErrno : EIO)));
  }
  return {};
}

bool fileExists(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

// ---------------------------------------------------------------------------
// Printing.

void putField(std::string& out, std::string_view name, std::string_view value) {
  if (out.size() > 2) out += ' ';
  out += name;
  out += ':';
  out += value;
}

std::string_view boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace

talvex::Error DecodeConfigVQTools(std::string_view json, ConfigVQTools& out) {
  NetflowSettings& n = out.Netflow;
  InfluxSettings& i = out.Influx;
  const Field netflow[] = {
      {Field::kBool, "enabled", &n.Enabled},
      {Field::kText, "ignore_ip", &n.IgnoreIPs},
      {Field::kText, "ignore_ports", &n.IgnorePorts},
      {Field::kInt, "interval", &n.Interval},
      {Field::kText, "listen_on", &n.ListenOn},
      {Field::kText, "forward_to", &n.ForwardTo},
      {Field::kText, "default_protocol", &n.DefaultProtocol},
  };
  const Field influx[] = {
      {Field::kText, "mode", &i.Mode},
      {Field::kText, "host", &i.Host},
      {Field::kText, "username", &i.Username},
      {Field::kText, "password", &i.Password},
  };
  const Field root[] = {
      {Field::kObject, "netflow", nullptr, netflow, "NetflowSettings"},
      {Field::kObject, "influx", nullptr, influx, "InfluxSettings"},
  };
  return decodeRoot(json, root, "ConfigVQTools");
}

talvex::Error DecodeSettings(std::string_view json, Settings& s) {
  // The five sets have no key: they are rebuilt from the list texts.
  const Field fields[] = {
      {Field::kBool, "enabled", &s.Enabled},
      {Field::kText, "ignore_ip", &s.IgnoreIPs},
      {Field::kText, "ignore_ports", &s.IgnorePorts},
      {Field::kInt, "interval", &s.Interval},
      {Field::kText, "listen_on", &s.ListenOn},
      {Field::kText, "forward_to", &s.ForwardTo},
      {Field::kText, "default_protocol", &s.DefaultProtocol},
      {Field::kText, "report_any_ip", &s.ReportAnyIP},
      {Field::kText, "report_src_ip", &s.ReportSrcIP},
      {Field::kText, "report_dst_ip", &s.ReportDstIP},
      {Field::kText, "Hostname", &s.Hostname},
      {Field::kText, "Username", &s.Username},
      {Field::kText, "Password", &s.Password},
      {Field::kBool, "Debug", &s.Debug},
      {Field::kBool, "Rawp", &s.Rawp},
      {Field::kBool, "Entries", &s.Entries},
      {Field::kBool, "EntriesOk", &s.EntriesOk},
      {Field::kBool, "EntriesNok", &s.EntriesNok},
      {Field::kBool, "PrintData", &s.PrintData},
      {Field::kBool, "IsStandalone", &s.IsStandalone},
      {Field::kBool, "OnlyStats", &s.OnlyStats},
      {Field::kBool, "IgnoreTCP", &s.IgnoreTCP},
      {Field::kBool, "IgnoreUDP", &s.IgnoreUDP},
  };
  return decodeRoot(json, fields, "Settings");
}

SettingsContext::SettingsContext(talvex::TalvexLogger& logger, bool standalone, SettingsPaths paths)
    : logger_(logger), paths_(std::move(paths)) {
  settings_.IsStandalone = standalone;
}

std::unique_ptr<SettingsContext> InitSettings(talvex::TalvexLogger& logger, bool standalone,
                                              SettingsPaths paths) {
  return std::make_unique<SettingsContext>(logger, standalone, std::move(paths));
}

talvex::Error SettingsContext::LoadNetflowSettings(const AppArgs& appArgs) {
  Settings& s = settings_;
  if (s.IsStandalone) {
    logger_.Info("standalone mode, settings loaded from arguments/defaults");
    appArgs.SettingsFromArgs(s, true);
  } else {
    bool loaded = false;

    const std::string& companion = paths_.companionFile;
    if (!fileExists(companion)) {
      logger_.Warningf("settings file: {} not found", companion);
    } else {
      logger_.Infof("attempting to load settings from {}", companion);
      std::string content;
      ConfigVQTools config;
      if (auto err = readWholeFile(companion, content)) {
        logger_.Errorf("Error reading file: {} error: {}", companion, err);
      } else if (auto err = DecodeConfigVQTools(content, config)) {
        logger_.Errorf("Error deserializing JSON from file: {} error: {}", companion, err);
      } else {
        const NetflowSettings& n = config.Netflow;
        s.Enabled = n.Enabled;
        s.IgnoreIPs = n.IgnoreIPs;
        s.IgnorePorts = n.IgnorePorts;
        s.Interval = n.Interval;
        s.ListenOn = n.ListenOn;
        s.ForwardTo = n.ForwardTo;
        s.DefaultProtocol = n.DefaultProtocol;
        logger_.Infof("settings loaded from {}", companion);
        loaded = true;
      }
    }

    if (!loaded) {
      const std::string& local = paths_.localFile;
      std::filesystem::path localPath = paths_.workingDir.empty()
                                            ? std::filesystem::path(local)
                                            : std::filesystem::path(paths_.workingDir) / local;
      if (fileExists(localPath)) {
        logger_.Infof("attemmpting to load settings from: {}", local);
        std::string content;
        if (auto err = readWholeFile(localPath, content)) {
          logger_.Infof("error reading file: {}, error: {}", local, err);
        } else {
          // Decoded into a copy: a file that fails half way leaves nothing
          // behind for the command line to mix with.
          Settings decoded = s;
          if (auto err = DecodeSettings(content, decoded)) {
            logger_.Infof("error unmarshaling JSON data from {}, error: {}", local, err);
          } else {
            s = std::move(decoded);
            logger_.Infof("settings loaded from {}", local);
            loaded = true;
          }
        }
      }
    }

    if (!loaded) {
      logger_.Info("No settings file(s) found, loading settings from args/defaults");
      appArgs.SettingsFromArgs(s, false);
      s.Enabled = true;
    }
  }

  if (auto err = ParseIgnored()) {
    logger_.Errorf("Error parsing Ignored IPs error: {}", err);
    return err;
  }
  return {};
}

talvex::Error SettingsContext::ParseIgnored() {
  Settings& s = settings_;
  s.IgnoredIps.Clear();
  s.IgnoredPorts.Clear();
  s.ReportAnyIPMap.Clear();
  s.ReportSrcIPMap.Clear();
  s.ReportDstIPMap.Clear();
  if (!s.IgnoreIPs.empty()) {
    if (auto err = ParseAddressList(s.IgnoreIPs, s.IgnoredIps)) return err;
  }
  if (!s.IgnorePorts.empty()) ParsePortList(s.IgnorePorts, s.IgnoredPorts);
  if (!s.ReportAnyIP.empty()) {
    if (auto err = ParseAddressList(s.ReportAnyIP, s.ReportAnyIPMap)) return err;
  }
  if (!s.ReportDstIP.empty()) {
    if (auto err = ParseAddressList(s.ReportDstIP, s.ReportDstIPMap)) return err;
  }
  if (!s.ReportSrcIP.empty()) {
    if (auto err = ParseAddressList(s.ReportSrcIP, s.ReportSrcIPMap)) return err;
  }
  return {};
}

std::string SettingsText(const Settings& s) {
  std::string out = "&{";
  putField(out, "Enabled", boolText(s.Enabled));
  putField(out, "IgnoreIPs", s.IgnoreIPs);
  putField(out, "IgnorePorts", s.IgnorePorts);
  putField(out, "Interval", std::to_string(s.Interval));
  putField(out, "ListenOn", s.ListenOn);
  putField(out, "ForwardTo", s.ForwardTo);
  putField(out, "DefaultProtocol", s.DefaultProtocol);
  putField(out, "ReportAnyIP", s.ReportAnyIP);
  putField(out, "ReportSrcIP", s.ReportSrcIP);
  putField(out, "ReportDstIP", s.ReportDstIP);
  putField(out, "Hostname", s.Hostname);
  putField(out, "Username", s.Username);
  putField(out, "Password", kPasswordMask);
  putField(out, "Debug", boolText(s.Debug));
  putField(out, "Rawp", boolText(s.Rawp));
  putField(out, "Entries", boolText(s.Entries));
  putField(out, "EntriesOk", boolText(s.EntriesOk));
  putField(out, "EntriesNok", boolText(s.EntriesNok));
  putField(out, "PrintData", boolText(s.PrintData));
  putField(out, "IsStandalone", boolText(s.IsStandalone));
  putField(out, "OnlyStats", boolText(s.OnlyStats));
  putField(out, "IgnoredIps", s.IgnoredIps.Text());
  putField(out, "IgnoredPorts", s.IgnoredPorts.Text());
  putField(out, "IgnoreTCP", boolText(s.IgnoreTCP));
  putField(out, "IgnoreUDP", boolText(s.IgnoreUDP));
  putField(out, "ReportAnyIPMap", s.ReportAnyIPMap.Text());
  putField(out, "ReportSrcIPMap", s.ReportSrcIPMap.Text());
  putField(out, "ReportDstIPMap", s.ReportDstIPMap.Text());
  out += '}';
  return out;
}

}  // namespace netflow
