/*
 * Turns JSON texts into settings records and chooses which source a run uses. A table of Field
 * rows pairs each key with the variable it fills; decodeRoot parses the text into a tree and
 * decodeMembers walks that tree against the table. LoadNetflowSettings tries the companion file,
 * then the local file, then the command line, or goes straight to the arguments in standalone
 * mode. It ends in ParseIgnored, which rebuilds the lookup sets from the list texts and so has to
 * run again whenever those texts change.
 */
#include "netflowlib/settings.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

#include "netflowlib/args.h"
#include "netflowlib/json_tree.h"

namespace netflow {

namespace {

// ---------------------------------------------------------------------------
// Decoding the tree into settings records.

// Deep enough for the companion file's sections (depth 2), with a level to
// spare; deeper objects only have their type checked.
constexpr int kKeptDepth = 3;

// One row of a decoding table. The target is untyped and decodeMembers casts it by kind alone, so
// kBool must point to a bool, kText to a std::string and kInt to a MachineInt. A kObject row has
// no target and uses members and typeName instead. Rows only borrow what they point to, which must
// outlive the decoding.
struct Field {
  enum Kind { kBool, kText, kInt, kObject } kind;
  std::string_view key;
  void* target = nullptr;
  std::span<const Field> members = {};  // kObject
  std::string_view typeName = {};       // kObject
};

// Folds ASCII letters only, so the result does not depend on the locale, and other bytes must
// match exactly. "Debug" equals "DEBUG"; "ignore_ip" and "ignore_ips" already differ in length.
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

// The path is dotted and starts with the root type's name, as in ConfigVQTools.netflow.interval.
talvex::Error typeError(std::string_view what, const std::string& path, std::string_view type) {
  return talvex::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, path, type));
}

// An integer of the machine word; other numbers are errors.
talvex::Error decodeInt(const JsonNode& v, const std::string& path, MachineInt& out) {
  constexpr auto kMax = std::numeric_limits<MachineInt>::max();
  constexpr auto kMin = std::numeric_limits<MachineInt>::min();
  // Each integer kind is tested against the target's limits before the narrowing cast. With a
  // 32-bit MachineInt, an unsigned 3000000000 is above 2147483647 and ends in the error below;
  // with 64 bits it is stored.
  if (v.kind == JsonNode::kUint && v.u <= static_cast<std::uint64_t>(kMax)) {
    out = static_cast<MachineInt>(v.u);
    return {};
  }
  if (v.kind == JsonNode::kInt && v.i >= kMin && v.i <= kMax) {
    out = static_cast<MachineInt>(v.i);
    return {};
  }
  // Only values that do not fit or are not integers get here, and out is still untouched. Numbers
  // are quoted in the message, other values are named by their kind.
  switch (v.kind) {
    case JsonNode::kUint:
      return typeError(fmt::format("number {}", v.u), path, "int");
    case JsonNode::kInt:
      return typeError(fmt::format("number {}", v.i), path, "int");
    case JsonNode::kFloat:
      return typeError("number " + v.text, path, "int");
    default:
      return typeError(JsonKindName(v), path, "int");
  }
}

// Walks the document's members and not the table, so a key missing from the document leaves its
// target as it was. If two members match the same field, the later one wins. The first error ends
// the walk, with the targets before it already written.
talvex::Error decodeMembers(const JsonNode& obj, std::span<const Field> fields, const std::string& path) {
  for (const auto& [key, v] : obj.members) {
    const Field* f = nullptr;
    for (const Field& candidate : fields) {
      if (equalFold(candidate.key, key)) {
        f = &candidate;
        break;
      }
    }
    if (!f || v.kind == JsonNode::kNull) continue;  // unknown key; null changes nothing
    // Uses the table's spelling of the key, so an error says "interval" even where the document
    // has "INTERVAL".
    std::string fieldPath = path + "." + std::string(f->key);
    switch (f->kind) {
      case Field::kBool:
        if (v.kind != JsonNode::kBool) return typeError(JsonKindName(v), fieldPath, "bool");
        *static_cast<bool*>(f->target) = v.b;
        break;
      case Field::kText:
        if (v.kind != JsonNode::kString) return typeError(JsonKindName(v), fieldPath, "string");
        *static_cast<std::string*>(f->target) = v.text;
        break;
      case Field::kInt:
        if (auto err = decodeInt(v, fieldPath, *static_cast<MachineInt*>(f->target))) return err;
        break;
      case Field::kObject:
        if (v.kind != JsonNode::kObject) return typeError(JsonKindName(v), fieldPath, f->typeName);
        // The recursion follows the nesting of the tables, not that of the document, so its depth
        // is fixed by the callers' tables.
        if (auto err = decodeMembers(v, f->members, fieldPath)) return err;
        break;
    }
  }
  return {};
}

// A null document succeeds and changes nothing, just as a null member does. The typeName serves
// both in the message for a wrong root and as the first part of each field path.
talvex::Error decodeRoot(std::string_view json, std::span<const Field> fields, std::string_view typeName) {
  JsonNode root;
  if (auto err = ParseJsonTree(json, kKeptDepth, root)) return err;
  if (root.kind == JsonNode::kNull) return {};
  if (root.kind != JsonNode::kObject)
    return talvex::Error(
        fmt::format("json: cannot unmarshal {} into value of type {}", JsonKindName(root), typeName));
  return decodeMembers(root, fields, std::string(typeName));
}

// ---------------------------------------------------------------------------
// Files.

// Reads the whole file; the error names the failing step and the path.
talvex::Error readWholeFile(const std::filesystem::path& path, std::string& out) {
  const std::string name = path.string();
  // Cleared so that a failed open cannot report a code left by an earlier call.
  errno = 0;
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return talvex::Error(fmt::format("open {}: {}", name, std::generic_category().message(errno)));
  out.clear();
  char buf[16384];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // Saved before fclose, which may change errno. fread gives 0 both at the end of the file and on
  // a failure, so ferror has to tell them apart; EIO stands in when no code was set.
  int readErrno = std::ferror(f) ? errno : 0;
  bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) {
    return talvex::Error(
        fmt::format("read {}: {}", name, std::generic_category().message(readErrno ? readErrno : EIO)));
  }
  return {};
}

// Never throws: a status that cannot be read, for instance behind a folder without access, counts
// as not existing. The type is not checked, so a folder of that name counts as existing.
bool fileExists(const std::filesystem::path& path) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);
  return !ec && std::filesystem::exists(st);
}

// ---------------------------------------------------------------------------
// Printing.

void putField(std::string& out, std::string_view name, std::string_view value) {
  // The text starts with the two characters "&{", so a size above 2 means that a field is already
  // there and needs a space after it.
  if (out.size() > 2) out += ' ';
  out += name;
  out += ':';
  out += value;
}

std::string_view boolText(bool b) {
  return b ? "true" : "false";
}

}  // namespace

// The section tables are built before the root table because a root row holds only a span over its
// section's array. A wrongly typed influx value fails the whole decoding, even though the loader
// takes its values from the netflow section alone.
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

// One flat table: the first seven keys are those of the companion file's netflow section, but here
// they stand at the root. What s holds on entry acts as the default for keys that the document
// leaves out.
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

// The logger is kept by reference and must outlive the context. The standalone flag is set here
// because LoadNetflowSettings picks its source by it.
SettingsContext::SettingsContext(talvex::TalvexLogger& logger, bool standalone, SettingsPaths paths)
    : logger_(logger), paths_(std::move(paths)) {
  settings_.IsStandalone = standalone;
}

std::unique_ptr<SettingsContext> InitSettings(talvex::TalvexLogger& logger, bool standalone,
                                              SettingsPaths paths) {
  return std::make_unique<SettingsContext>(logger, standalone, std::move(paths));
}

// A settings file that is missing, unreadable or malformed is logged and the next source is tried;
// only a failure of ParseIgnored is returned to the caller.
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
      // The decoding runs only if the read gave no error. It fills a fresh config, so a file that
      // fails half way changes nothing in s.
      if (auto err = readWholeFile(companion, content)) {
        logger_.Errorf("Error reading file: {} error: {}", companion, err);
      } else if (auto err = DecodeConfigVQTools(content, config)) {
        logger_.Errorf("Error deserializing JSON from file: {} error: {}", companion, err);
      } else {
        const NetflowSettings& n = config.Netflow;
        // Copies the seven fields of the section and leaves the others, such as Hostname, Debug
        // and the report lists, as they were. Since config starts fresh, a key absent from the
        // file sets its field to false, 0 or empty text.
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

    std::optional<std::string> localFault;
    std::filesystem::path localPathForReport;
    if (!loaded) {
      const std::string& local = paths_.localFile;
      // Joining with "/" lets an absolute localFile replace workingDir altogether, as
      // std::filesystem defines it.
      std::filesystem::path localPath = paths_.workingDir.empty()
                                            ? std::filesystem::path(local)
                                            : std::filesystem::path(paths_.workingDir) / local;
      localPathForReport = localPath;
      if (fileExists(localPath)) {
        logger_.Infof("attemmpting to load settings from: {}", local);
        std::string content;
        if (auto err = readWholeFile(localPath, content)) {
          logger_.Infof("error reading file: {}, error: {}", local, err);
          // Remembered for the error line after the fallback. A local file that does not exist
          // sets no fault, so that case gets only the information line.
          localFault = err.message();
        } else {
          // Decoded into a copy: a file that fails half way leaves nothing
          // behind for the command line to mix with.
          Settings decoded = s;
          if (auto err = DecodeSettings(content, decoded)) {
            logger_.Infof("error unmarshaling JSON data from {}, error: {}", local, err);
            localFault = err.message();
          } else {
            // The copy started from s, so keys absent from this file keep their earlier values,
            // unlike those absent from the companion file.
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
      // Set after SettingsFromArgs, so the fallback runs enabled whatever the arguments left
      // there.
      s.Enabled = true;
      // The information lines above are easily missed, and the fallback
      // listens on every interface.
      if (localFault) {
        // The path is made absolute because a relative name would not tell which folder was
        // searched.
        logger_.Errorf("The settings file {} was not used ({}): running on the command line's settings, "
                       "listening on {}",
                       std::filesystem::absolute(localPathForReport).make_preferred().string(), *localFault,
                       s.ListenOn);
      }
    }
  }

  // Runs for each source, standalone mode included. On an error the new texts stay in settings_
  // while the sets may be incomplete.
  if (auto err = ParseIgnored()) {
    logger_.Errorf("Error parsing Ignored IPs error: {}", err);
    return err;
  }
  return {};
}

// All five sets are cleared first, so that a repeated call does not add to old entries and a list
// text that has become empty gives an empty set. The first bad address list ends the work: an
// error in ReportAnyIP leaves ReportDstIPMap and ReportSrcIPMap empty.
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
  // The port list reports no error here, so it cannot stop the load.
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

// The fields are listed by hand in the order Settings declares them, so a new member needs its own
// line at the same place. An empty text still prints its name and colon, as in "IgnoreIPs:".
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
  // The mask is passed without reading s.Password, so not even its length or absence shows.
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
