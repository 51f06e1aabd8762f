/*
 * Checks where the collector's settings come from and how their JSON and printed forms behave. The
 * fixture tests put files in a temporary folder, run a command line through the parser and the
 * loader, then compare the log records and the resulting record. In standalone mode the command
 * line alone counts; otherwise the companion file is tried first, then settings.json, then the
 * command line, and the source that succeeds supplies the whole record without merging. The
 * address and port sets are parsed from the texts after that. The remaining tests call the
 * decoders and the text form directly, without files.
 */
#include "netflowlib/settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "netflowlib/args.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace netflow {
namespace {

namespace fs = std::filesystem;

// A temporary folder with a fake companion configuration path and a working
// folder for "settings.json", and a logger whose records stay in memory.
class SettingsFixture : public ::testing::Test {
 protected:
  // Only the folders are made, so a test that writes no file exercises the "not found" path. The
  // paths are kept as text with forward slashes, the same text that the log checks expect to find
  // again.
  void SetUp() override {
    fs::create_directories(root_ / "work");
    fs::create_directories(root_ / "opt");
    paths_.companionFile = (root_ / "opt" / "client-tools.json").generic_string();
    paths_.workingDir = (root_ / "work").generic_string();
  }

  void writeCompanion(const std::string& text) { testsupport::WriteFile(paths_.companionFile, text); }
  void writeLocal(const std::string& text) { testsupport::WriteFile(root_ / "work" / "settings.json", text); }

  // Loads with the given command line and mode; returns the error.
  talvex::Error load(bool standalone, const std::vector<std::string>& args = {}) {
    // The command line has to parse cleanly, or the load that follows would test something else.
    // Each call builds a new context, so nothing carries over from an earlier load.
    AppArgs aa = InitAppArgs();
    EXPECT_EQ(ParseAppArgs(aa, "collector", args).exitStatus, 0);
    sc_ = InitSettings(log_.logger(), standalone, paths_);
    return sc_->LoadNetflowSettings(aa);
  }

  // The log records as "LEVEL message", the logger's own first record left out.
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (const testsupport::LogRecord& r : log_.Logged()) out.push_back(r.plain());
    return out;
  }

  // Valid only after load(), which creates the context; a later load() replaces it and leaves
  // older references dangling.
  Settings& settings() { return sc_->settings(); }

  // The order of the members matters. `root_` is initialised from `folder_`, and `sc_` comes last
  // so that the context is destroyed before the logger it was given and before the folder is
  // removed.
  testsupport::TempFolder folder_{"settings-test"};
  fs::path root_ = folder_.path();
  SettingsPaths paths_;
  testsupport::LogCapture log_;
  std::unique_ptr<SettingsContext> sc_;
};

// The keys are written in mixed case on purpose, as matching ignores case. `report_any_ip` and
// `Debug` are settings that this section cannot supply, and "other" is a section that must be
// skipped whole.
const char kCompanion[] = R"({
  "influx": {"mode": "m", "host": "h", "username": "u", "password": "p"},
  "other": [1, 2, {"x": null}],
  "NetFlow": {
    "Enabled": true, "IGNORE_IP": "192.0.2.0/30", "ignore_ports": "53,123", "interval": 60,
    "listen_on": "127.0.0.1:2056", "forward_to": "127.0.0.1:9", "default_protocol": "TCP",
    "report_any_ip": "192.0.2.1", "Debug": true
  }
})";

// Enabled and the interval differ from the companion file (false and 120 against true and 60), so
// a test can tell which of the two was read.
const char kLocal[] =
    R"({"enabled": false, "interval": 120, "Hostname": "mgmt", "report_src_ip": "198.51.100.1",
  "debug": true, "OnlyStats": true, "IgnoreUDP": true, "Password": "pw"})";

// Both files are present and readable, so an interval of 30 instead of 60 or 120 shows that
// neither was used.
TEST_F(SettingsFixture, StandaloneReadsNeitherFile) {
  writeCompanion(kCompanion);
  writeLocal(kLocal);
  EXPECT_FALSE(load(true, {"-h=host", "-i=30", "-ignore-port=80"}));
  EXPECT_EQ(logged(),
            std::vector<std::string>{"INFO standalone mode, settings loaded from arguments/defaults"});
  const Settings& s = settings();
  EXPECT_TRUE(s.IsStandalone);
  // Standalone mode leaves Enabled false, whereas falling back to the command line for want of
  // files sets it to true.
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Hostname, "host");
  EXPECT_EQ(s.Interval, 30);
  EXPECT_EQ(s.ListenOn, "0.0.0.0:2055");
  // Not on the command line here: true is the argument's default.
  EXPECT_TRUE(s.OnlyStats);
  EXPECT_TRUE(s.IgnoredPorts.Contains(80));
}

// The seven are Enabled, both ignore lists, the interval, the two endpoints and the default
// protocol. Once this file is accepted the local one is not tried, which the two log records
// confirm.
TEST_F(SettingsFixture, CompanionFileSetsSevenFieldsOnly) {
  writeCompanion(kCompanion);
  writeLocal(kLocal);
  EXPECT_FALSE(load(false, {"-debug", "-u=user", "-report-any-ip=10.0.0.1", "-i=5"}));
  EXPECT_EQ(logged(),
            (std::vector<std::string>{"INFO attempting to load settings from " + paths_.companionFile,
                                      "INFO settings loaded from " + paths_.companionFile}));
  const Settings& s = settings();
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.IgnoreIPs, "192.0.2.0/30");
  EXPECT_EQ(s.IgnorePorts, "53,123");
  EXPECT_EQ(s.Interval, 60);
  EXPECT_EQ(s.ListenOn, "127.0.0.1:2056");
  EXPECT_EQ(s.ForwardTo, "127.0.0.1:9");
  EXPECT_EQ(s.DefaultProtocol, "TCP");  // a file's text is not lower-cased
  // Neither the section's other keys nor the command line reach the record.
  EXPECT_EQ(s.ReportAnyIP, "");
  EXPECT_FALSE(s.Debug);
  // The command line's default for this is true, so false shows that not even its defaults were
  // copied.
  EXPECT_FALSE(s.OnlyStats);
  EXPECT_EQ(s.Username, "");
  EXPECT_FALSE(s.IsStandalone);
  EXPECT_TRUE(s.IgnoredIps.Contains(*ParseIP("192.0.2.3")));
  EXPECT_TRUE(s.IgnoredPorts.Contains(123));
  EXPECT_TRUE(s.ReportAnyIPMap.empty());
}

// A readable file without the section counts as a successful load, not as a reason to try the next
// source. The record keeps its zero values, and `-i=5` is disregarded.
TEST_F(SettingsFixture, CompanionFileWithoutNetflowSectionDisables) {
  writeCompanion(R"({"influx": {}})");
  EXPECT_FALSE(load(false, {"-i=5"}));
  EXPECT_EQ(logged().size(), 2u);
  const Settings& s = settings();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Interval, 0);
  EXPECT_EQ(s.ListenOn, "");
}

// One value of the wrong type rejects the whole companion file, and the loader moves on to
// settings.json. The log texts are compared letter by letter, so a change of wording in the loader
// has to be made here as well.
TEST_F(SettingsFixture, BadCompanionFileFallsBackToLocalFile) {
  writeCompanion(R"({"netflow": {"interval": "60"}})");
  writeLocal(kLocal);
  EXPECT_FALSE(load(false, {"-i=5"}));
  EXPECT_EQ(
      logged(),
      (std::vector<std::string>{
          "INFO attempting to load settings from " + paths_.companionFile,
          "ERROR Error deserializing JSON from file: " + paths_.companionFile +
              " error: json: cannot unmarshal string into field ConfigVQTools.netflow.interval of type int",
          "INFO attemmpting to load settings from: settings.json",
          "INFO settings loaded from settings.json",
      }));
  const Settings& s = settings();
  EXPECT_FALSE(s.Enabled);
  EXPECT_EQ(s.Interval, 120);  // nothing of the bad file, nothing of the command line
  EXPECT_EQ(s.Hostname, "mgmt");
  EXPECT_EQ(s.Password, "pw");
  EXPECT_TRUE(s.Debug);
  EXPECT_TRUE(s.OnlyStats);
  EXPECT_TRUE(s.IgnoreUDP);
  // The local file does not set this, and the command line's default address is not used to fill
  // the gap.
  EXPECT_EQ(s.ListenOn, "");
  // Unlike the companion section, the local file can supply the report lists, and they are parsed
  // into their sets too.
  EXPECT_TRUE(s.ReportSrcIPMap.Contains(*ParseIP("198.51.100.1")));
}

// A folder in the file's place passes the existence check but fails on reading. That is logged as
// an error, where a missing file gives only a warning, and loading still goes on to the next
// source.
TEST_F(SettingsFixture, UnreadableCompanionFileIsAnError) {
  fs::create_directories(paths_.companionFile);  // exists, but cannot be read as a file
  EXPECT_FALSE(load(false));
  auto lines = logged();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO attempting to load settings from " + paths_.companionFile);
  // Only the start is compared, because the system's reason follows it.
  EXPECT_EQ(lines[1].rfind("ERROR Error reading file: " + paths_.companionFile + " error: ", 0), 0u)
      << lines[1];
  EXPECT_EQ(lines[2], "INFO No settings file(s) found, loading settings from args/defaults");
}

// The missing local file gets no record of its own; the closing message covers it. Enabled becomes
// true without an argument for it.
TEST_F(SettingsFixture, NoFilesFallBackToCommandLine) {
  EXPECT_FALSE(load(false, {"-i=5", "-default-protocol= UDP ", "-only-stats=false"}));
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "WARNING settings file: " + paths_.companionFile + " not found",
                          "INFO No settings file(s) found, loading settings from args/defaults",
                      }));
  const Settings& s = settings();
  EXPECT_TRUE(s.Enabled);
  EXPECT_FALSE(s.IsStandalone);
  EXPECT_EQ(s.Interval, 5);
  // The command line's text is trimmed and lower-cased, while a value from a file is kept as
  // written, such as "TCP" in the companion test.
  EXPECT_EQ(s.DefaultProtocol, "udp");
  EXPECT_FALSE(s.OnlyStats);
  EXPECT_EQ(s.ListenOn, "0.0.0.0:2055");
}

TEST_F(SettingsFixture, BadLocalFileFallsBackToCommandLineWithNothingLeftOver) {
  // The decoding reads IgnoreTCP and IsStandalone before it fails on the
  // interval; the command line must find the record as it was.
  writeLocal(R"({"IgnoreTCP": true, "IsStandalone": true, "Hostname": "x", "interval": 1.5})");
  // A rejected settings file does not make the load fail: the call returns no error, and the
  // trouble shows up in the log alone.
  EXPECT_FALSE(load(false, {"-i=7"}));
  // The error about the unused file comes last, after the fallback, because it names the address
  // from the settings now in force. It also gives the absolute path, where the earlier records
  // have just the file name.
  EXPECT_EQ(
      logged(),
      (std::vector<std::string>{
          "WARNING settings file: " + paths_.companionFile + " not found",
          "INFO attemmpting to load settings from: settings.json",
          "INFO error unmarshaling JSON data from settings.json, error: json: cannot unmarshal number 1.5 "
          "into field Settings.interval of type int",
          "INFO No settings file(s) found, loading settings from args/defaults",
          "ERROR The settings file " + fs::absolute(root_ / "work" / "settings.json").string() +
              " was not used (json: cannot unmarshal number 1.5 into field Settings.interval of type int): "
              "running on the command line's settings, listening on 0.0.0.0:2055",
      }));
  const Settings& s = settings();
  EXPECT_FALSE(s.IgnoreTCP);
  EXPECT_FALSE(s.IsStandalone);
  EXPECT_TRUE(s.Enabled);
  // The file's "x" must not survive, although it stands before the failing interval.
  EXPECT_EQ(s.Hostname, "");
  EXPECT_EQ(s.Interval, 7);
}

TEST_F(SettingsFixture, MalformedLocalFileIsNamedWithTheLineAndColumnOfTheFault) {
  writeLocal("{\n  \"interval\": 60,\n  \"listen_on\": \"127.0.0.1:2055\"\n  \"debug\": true\n}\n");
  EXPECT_FALSE(load(false));
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(
      lines[2].rfind("INFO error unmarshaling JSON data from settings.json, error: parse error at line 4, "
                     "column 3: ",
                     0),
      0u)
      << lines[2];
  // The message is checked as a fixed head and a fixed tail, leaving the parser's own wording
  // between them open.
  const std::string head = "ERROR The settings file " +
                           fs::absolute(root_ / "work" / "settings.json").string() +
                           " was not used (parse error at line 4, column 3: ";
  EXPECT_EQ(lines[4].rfind(head, 0), 0u) << lines[4];
  const std::string tail = "): running on the command line's settings, listening on 0.0.0.0:2055";
  // Demands some reason text between head and tail. It also protects the substr below: with a
  // shorter line the unsigned subtraction would wrap round and substr would throw.
  ASSERT_GT(lines[4].size(), head.size() + tail.size()) << lines[4];
  EXPECT_EQ(lines[4].substr(lines[4].size() - tail.size()), tail) << lines[4];
}

// The same trick with a folder, now for the local file. The five records are the companion
// warning, the attempt, the read error, the fallback notice and the closing error about the unused
// file.
TEST_F(SettingsFixture, UnreadableLocalFile) {
  fs::create_directories(root_ / "work" / "settings.json");
  EXPECT_FALSE(load(false));
  auto lines = logged();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[1], "INFO attemmpting to load settings from: settings.json");
  EXPECT_EQ(lines[2].rfind("INFO error reading file: settings.json, error: ", 0), 0u) << lines[2];
  EXPECT_EQ(lines[4].rfind("ERROR The settings file " + fs::absolute(root_ / "work" / "settings.json").string() +
                               " was not used (",
                           0),
            0u)
      << lines[4];
  EXPECT_NE(lines[4].find("): running on the command line's settings, listening on 0.0.0.0:2055"),
            std::string::npos)
      << lines[4];
  EXPECT_TRUE(settings().Enabled);
}

// The record keeps IsStandalone from the file although the load ran in the other mode, so the flag
// does not prove how the settings were obtained. The empty ListenOn shows that the command line
// played no part.
TEST_F(SettingsFixture, LocalFileMayClaimStandalone) {
  writeLocal(R"({"isstandalone": true, "ENABLED": true})");
  EXPECT_FALSE(load(false));
  EXPECT_TRUE(settings().IsStandalone);
  EXPECT_TRUE(settings().Enabled);
  EXPECT_EQ(settings().ListenOn, "");
}

TEST_F(SettingsFixture, MalformedBlockIsLoggedAndReturned) {
  EXPECT_TRUE(ParseIP("192.0.2.1"));
  auto err = load(true, {"-ignore-ip=192.0.2.1,192.0.2.0/33,192.0.2.9", "-ignore-port=80",
                         "-report-any-ip=192.0.2.5", "-report-src-ip=192.0.2.6", "-report-dst-ip=192.0.2.7"});
  EXPECT_EQ(err.message(), "invalid CIDR address: 192.0.2.0/33");
  EXPECT_EQ(logged(), (std::vector<std::string>{
                          "INFO standalone mode, settings loaded from arguments/defaults",
                          "ERROR Error parsing Ignored IPs error: invalid CIDR address: 192.0.2.0/33",
                      }));
  const Settings& s = settings();
  EXPECT_TRUE(s.IgnoredIps.Contains(*ParseIP("192.0.2.1")));
  EXPECT_FALSE(s.IgnoredIps.Contains(*ParseIP("192.0.2.9")));
  EXPECT_TRUE(s.IgnoredPorts.empty());
  EXPECT_TRUE(s.ReportAnyIPMap.empty());
  EXPECT_TRUE(s.ReportSrcIPMap.empty());
  EXPECT_TRUE(s.ReportDstIPMap.empty());
}

// Parsing again must replace the sets and not add to them. The texts are edited in place in the
// context's record; emptied ones must give empty sets, and the changed one must lose .7 and gain
// .8.
TEST_F(SettingsFixture, ParseIgnoredRebuildsEverySet) {
  load(true, {"-ignore-ip=192.0.2.1", "-ignore-port=80", "-report-any-ip=192.0.2.5",
              "-report-src-ip=192.0.2.6", "-report-dst-ip=192.0.2.7"});
  Settings& s = settings();
  EXPECT_TRUE(s.ReportDstIPMap.Contains(*ParseIP("192.0.2.7")));
  s.IgnoreIPs.clear();
  s.IgnorePorts.clear();
  s.ReportAnyIP.clear();
  s.ReportSrcIP.clear();
  s.ReportDstIP = "192.0.2.8";
  EXPECT_FALSE(sc_->ParseIgnored());
  EXPECT_TRUE(s.IgnoredIps.empty());
  EXPECT_TRUE(s.IgnoredPorts.empty());
  EXPECT_TRUE(s.ReportAnyIPMap.empty());
  EXPECT_TRUE(s.ReportSrcIPMap.empty());
  EXPECT_FALSE(s.ReportDstIPMap.Contains(*ParseIP("192.0.2.7")));
  EXPECT_TRUE(s.ReportDstIPMap.Contains(*ParseIP("192.0.2.8")));
}

TEST(DecodeSettingsTest, TypesAndKeys) {
  // The interval has the width of MachineInt, so 2147483648, one past the 32-bit maximum, is an
  // error on a 32-bit build and a valid value on a 64-bit one.
  const bool word32 = sizeof(MachineInt) == 4;
  // An unknown key with 100000 nested arrays. Skipping it with one call per level could exhaust
  // the stack; the "Rawp" after it shows that decoding carries on behind the skipped value.
  std::string deep =
      R"({"deep": )" + std::string(100000, '[') + std::string(100000, ']') + R"(, "Rawp": true})";
  struct Case {
    std::string json;
    std::string error;  // empty: success
    // Run only when no error is expected, so cases that fail leave it empty.
    std::function<bool(const Settings&)> check;
  };
  // Keys match in any case, and of repeated keys the last one wins. Null leaves a field as it was,
  // and the parsed sets cannot be set from JSON. An invalid UTF-8 byte becomes U+FFFD, the bytes
  // EF BF BD. Integers must be written plainly: 1e3 is refused although its value is whole. A type
  // error stands even when the same key follows with a good value, as with "x" and then 5.
  const Case cases[] = {
      {R"({"HOSTNAME": "h", "Ignore_IP": "1.2.3.4", "isstandalone": true, "interval": -5})", "",
       [](const Settings& s) {
         return s.Hostname == "h" && s.IgnoreIPs == "1.2.3.4" && s.IsStandalone && s.Interval == -5;
       }},
      {R"({"INTERVAL": 7, "Interval": 8})", "", [](const Settings& s) { return s.Interval == 8; }},
      {R"({"interval": 7, "INTERVAL": 8, "interval": 9})", "",
       [](const Settings& s) { return s.Interval == 9; }},
      {R"({"interval": null, "Hostname": null})", "",
       [](const Settings& s) { return s.Interval == 42 && s.Hostname == "old"; }},
      {R"({"unknown": {"a": [1, {"b": 2}]}, "IgnoredIps": "x", "IgnoredPorts": 5})", "",
       [](const Settings& s) { return s.Interval == 42; }},
      {"null", "", [](const Settings& s) { return s.Hostname == "old"; }},
      {deep, "", [](const Settings& s) { return s.Rawp; }},
      {"{\"Password\": \"p\xff\"}", "", [](const Settings& s) { return s.Password == "p\xEF\xBF\xBD"; }},
      {R"({"Password": "caf\u00e9"})", "", [](const Settings& s) { return s.Password == "caf\xC3\xA9"; }},
      {R"({"interval": 2147483647})", "", [](const Settings& s) { return s.Interval == 2147483647; }},
      {R"({"interval": "300"})",
       "json: cannot unmarshal string into field Settings.interval of type int",
       {}},
      {R"({"interval": 1e3})",
       "json: cannot unmarshal number 1e3 into field Settings.interval of type int",
       {}},
      {R"({"interval": true})", "json: cannot unmarshal bool into field Settings.interval of type int", {}},
      {R"({"interval": 9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into field Settings.interval of type int",
       {}},
      {R"({"interval": -9223372036854775809})",
       "json: cannot unmarshal number -9223372036854775809 into field Settings.interval of type int",
       {}},
      {R"({"interval": 2147483648})",
       word32 ? "json: cannot unmarshal number 2147483648 into field Settings.interval of type int" : "",
       [](const Settings& s) { return static_cast<std::int64_t>(s.Interval) == 2147483648LL; }},
      {R"({"interval": "x", "interval": 5})",
       "json: cannot unmarshal string into field Settings.interval of type int",
       {}},
      {R"({"Debug": 1})", "json: cannot unmarshal number into field Settings.Debug of type bool", {}},
      {R"({"enabled": "true"})",
       "json: cannot unmarshal string into field Settings.enabled of type bool",
       {}},
      {R"({"Hostname": ["h"]})",
       "json: cannot unmarshal array into field Settings.Hostname of type string",
       {}},
      {R"({"listen_on": {}})",
       "json: cannot unmarshal object into field Settings.listen_on of type string",
       {}},
      {"[]", "json: cannot unmarshal array into value of type Settings", {}},
      {"\"x\"", "json: cannot unmarshal string into value of type Settings", {}},
  };
  for (const auto& c : cases) {
    Settings s;
    // Values other than the defaults, so that a field left alone can be told from one reset to
    // zero.
    s.Interval = 42;
    s.Hostname = "old";
    talvex::Error err = DecodeSettings(c.json, s);
    // Shortened because the nested case is over 200000 characters long.
    std::string label = c.json.substr(0, 80);
    EXPECT_EQ(err.message(), c.error) << label;
    if (c.error.empty() && c.check) {
      EXPECT_TRUE(c.check(s)) << label;
    }
  }
  // Text that is no JSON at all.
  for (const char* bad : {"", "{", "{\"interval\": 5,}", "{} x", "{'a': 1}", "{\"a\": 01}"}) {
    // Only the presence of an error is checked, not its text. Among the inputs are a trailing
    // comma, text after the closing brace, single quotes and a number with a leading zero, none of
    // which JSON allows.
    Settings s;
    EXPECT_TRUE(DecodeSettings(bad, s)) << bad;
  }
}

TEST(DecodeSettingsTest, CompanionSections) {
  struct Case {
    const char* json;
    const char* error;
  };
  // Section names match in any case as well, and a null section is accepted. Errors give the
  // dotted path down to the key; when the section itself has the wrong type, the section's type is
  // named instead of a field's.
  const Case cases[] = {
      {R"({"NETFLOW": {"ENABLED": true, "interval": 5}, "Influx": {"MODE": "x"}})", ""},
      {R"({"netflow": null})", ""},
      {R"({"netflow": 5})",
       "json: cannot unmarshal number into field ConfigVQTools.netflow of type NetflowSettings"},
      {R"({"netflow": {"enabled": 1}})",
       "json: cannot unmarshal number into field ConfigVQTools.netflow.enabled of type bool"},
      {R"({"influx": {"password": 1}})",
       "json: cannot unmarshal number into field ConfigVQTools.influx.password of type string"},
      {R"({"influx": []})",
       "json: cannot unmarshal array into field ConfigVQTools.influx of type InfluxSettings"},
  };
  for (const auto& c : cases) {
    ConfigVQTools config;
    EXPECT_EQ(DecodeConfigVQTools(c.json, config).message(), c.error) << c.json;
  }
  ConfigVQTools config;
  // The loop compares errors only, so the first case is decoded again to see that its values
  // arrive.
  ASSERT_FALSE(DecodeConfigVQTools(cases[0].json, config));
  EXPECT_TRUE(config.Netflow.Enabled);
  EXPECT_EQ(config.Netflow.Interval, 5);
  EXPECT_EQ(config.Influx.Mode, "x");
}

TEST(SettingsTextTest, PrintedFormMasksThePassword) {
  Settings s;
  // Every field is printed in a fixed order even when empty. The password shows as eight asterisks
  // although none is set.
  const std::string empty =
      "&{Enabled:false IgnoreIPs: IgnorePorts: Interval:0 ListenOn: ForwardTo: DefaultProtocol: ReportAnyIP: "
      "ReportSrcIP: ReportDstIP: Hostname: Username: Password:******** Debug:false Rawp:false Entries:false "
      "EntriesOk:false EntriesNok:false PrintData:false IsStandalone:false OnlyStats:false IgnoredIps:[] "
      "IgnoredPorts:[] IgnoreTCP:false IgnoreUDP:false ReportAnyIPMap:[] ReportSrcIPMap:[] "
      "ReportDstIPMap:[]}";
  EXPECT_EQ(SettingsText(s), empty);
  EXPECT_EQ(fmt::format("Settings: {}\n", s), "Settings: " + empty + "\n");

  s.Enabled = true;
  s.IgnoreIPs = "10.0.0.0/8,192.0.2.1";
  s.IgnorePorts = "53,1000-1002";
  s.Interval = 300;
  s.ListenOn = "0.0.0.0:2055";
  s.DefaultProtocol = "tcp";
  s.ReportDstIP = "2001:db8::1";
  s.Hostname = "mgmt.example";
  s.Username = "admin";
  s.IsStandalone = true;
  s.OnlyStats = true;
  // The text form prints the sets as they stand and does not parse the lists itself, so they are
  // filled by hand here. The texts come out with commas and the sets with spaces, and the port
  // range stays a range.
  ASSERT_FALSE(ParseAddressList(s.IgnoreIPs, s.IgnoredIps));
  ParsePortList(s.IgnorePorts, s.IgnoredPorts);
  ASSERT_FALSE(ParseAddressList(s.ReportDstIP, s.ReportDstIPMap));
  // The output must be the same for all of these, so it reveals neither the length of a password
  // nor whether one is set. The last one contains the label itself, which would trip a mask
  // applied by searching the finished text.
  for (const char* password : {"", "hunter2", "********", "Password:x"}) {
    s.Password = password;
    std::string text = SettingsText(s);
    EXPECT_EQ(text,
              "&{Enabled:true IgnoreIPs:10.0.0.0/8,192.0.2.1 IgnorePorts:53,1000-1002 Interval:300 "
              "ListenOn:0.0.0.0:2055 ForwardTo: DefaultProtocol:tcp ReportAnyIP: ReportSrcIP: "
              "ReportDstIP:2001:db8::1 Hostname:mgmt.example Username:admin Password:******** Debug:false "
              "Rawp:false Entries:false EntriesOk:false EntriesNok:false PrintData:false IsStandalone:true "
              "OnlyStats:true IgnoredIps:[10.0.0.0/8 192.0.2.1] IgnoredPorts:[53 1000-1002] IgnoreTCP:false "
              "IgnoreUDP:false ReportAnyIPMap:[] ReportSrcIPMap:[] ReportDstIPMap:[2001:db8::1]}")
        << password;
  }
  // States the rule on its own, independent of the exact layout compared above.
  s.Password = "hunter2";
  EXPECT_EQ(SettingsText(s).find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace netflow
