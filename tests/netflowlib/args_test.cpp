/*
 * Checks the command-line side of the collector: words go through ParseAppArgs into an AppArgs,
 * and SettingsFromArgs then carries the result into a Settings. Most tests start from InitAppArgs
 * and look at the exit status, the error text, the words left over and the changed fields. Syntax
 * and rejection checks are tables of rows, each parsed into a fresh AppArgs so that no row depends
 * on another. The usage listing is held here in full, because every rejection must end with it.
 */
#include "netflowlib/args.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace netflow {
namespace {

// Compared byte for byte, including the two spaces before an option and the four spaces and tab
// before its text. A new or reworded option must be changed here too, or the listing test and each
// rejection row fail together.
const char kUsage[] =
    "Usage of collector:\n"
    "  -addr string\n"
    "    \tnetflow listen address (default \"0.0.0.0:2055\")\n"
    "  -debug\n"
    "    \tshow netflow info\n"
    "  -default-protocol string\n"
    "    \tprotocol to use if protocol is empty: TCP or UDP\n"
    "  -h string\n"
    "    \tTalvex host name\n"
    "  -i int\n"
    "    \tinterval in seconds between sends data to Talvex (default 300)\n"
    "  -ignore-ip string\n"
    "    \tignore IPs\n"
    "  -ignore-port string\n"
    "    \tignore ports\n"
    "  -live-entries\n"
    "    \tdisplay live entries\n"
    "  -live-entries-nok\n"
    "    \tdisplay OK live entries\n"
    "  -live-entries-ok\n"
    "    \tdisplay NOK live entries\n"
    "  -logs-dir string\n"
    "    \tDirectory to hold log files.\n"
    "  -only-stats\n"
    "    \t (default true)\n"
    "  -p string\n"
    "    \tTalvex password\n"
    "  -pass-to string\n"
    "    \tpass received packets to the next device\n"
    "  -print-data\n"
    "    \tprints data\n"
    "  -rawp\n"
    "    \tshow raw netflow that is not processed\n"
    "  -report-any-ip string\n"
    "    \t\n"
    "  -report-dst-ip string\n"
    "    \t\n"
    "  -report-src-ip string\n"
    "    \t\n"
    "  -service string\n"
    "    \tControl the system service.\n"
    "  -u string\n"
    "    \tTalvex username\n"
    "  -version\n"
    "    \tprint version\n";

// The program name is fixed to the one in the first line of kUsage, so error output can be
// compared with that text directly.
ArgsParseResult parse(AppArgs& aa, const std::vector<std::string>& args) {
  return ParseAppArgs(aa, "collector", args);
}

TEST(AppArgsTest, UsageListing) {
  EXPECT_EQ(UsageText("collector"), kUsage);
}

TEST(AppArgsTest, Defaults) {
  AppArgs aa = InitAppArgs();
  auto r = parse(aa, {});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.errorOutput, "");
  EXPECT_TRUE(r.freeArgs.empty());
  EXPECT_EQ(aa.argInterval, 300);
  EXPECT_EQ(aa.argAddr, "0.0.0.0:2055");
  EXPECT_TRUE(aa.argOnlyStats);

  Settings s;
  // These two fields have no option. They are set to true beforehand so that a conversion which
  // resets the whole struct would be noticed.
  s.Enabled = true;
  s.IgnoreTCP = true;
  // The second argument is what ends up in IsStandalone; the later copying test passes false.
  aa.SettingsFromArgs(s, true);
  EXPECT_EQ(s.Interval, 300);
  EXPECT_EQ(s.ListenOn, "0.0.0.0:2055");
  EXPECT_TRUE(s.OnlyStats);
  EXPECT_TRUE(s.IsStandalone);
  EXPECT_EQ(s.Hostname, "");
  EXPECT_EQ(s.DefaultProtocol, "");
  EXPECT_FALSE(s.Debug);
  EXPECT_FALSE(s.EntriesNok);
  // Fields without an option are left alone.
  EXPECT_TRUE(s.Enabled);
  EXPECT_TRUE(s.IgnoreTCP);
}

// Accepted command lines. The whole struct is compared, so a row also fails when parsing touches a
// field it should have left alone.
TEST(AppArgsTest, Syntax) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(AppArgs&)> expect;  // applied to the defaults
    std::vector<std::string> freeArgs;
  };
  // One or two dashes mean the same, and a value starts after the first equals sign, so -addr=a=b
  // stores a=b. Integers follow their prefix: 0x10 is 16, 010 is octal 8, 0b11 is 3, and 1_000 is
  // 1000. Parsing stops at the first word that is not an option; a lone dash stays among the free
  // words, while a double dash is dropped.
  const Case cases[] = {
      {{"-addr=127.0.0.1:9995"}, [](AppArgs& a) { a.argAddr = "127.0.0.1:9995"; }, {}},
      {{"--addr", "127.0.0.1:9995"}, [](AppArgs& a) { a.argAddr = "127.0.0.1:9995"; }, {}},
      {{"-addr="}, [](AppArgs& a) { a.argAddr = ""; }, {}},
      {{"-addr=a=b"}, [](AppArgs& a) { a.argAddr = "a=b"; }, {}},
      {{"-debug"}, [](AppArgs& a) { a.DebugFlag = true; }, {}},
      {{"--only-stats=false"}, [](AppArgs& a) { a.argOnlyStats = false; }, {}},
      {{"-only-stats=0", "-rawp=T"},
       [](AppArgs& a) {
         // Booleans accept short spellings: 0 turns off an option that defaults to true, and T
         // turns one on.
         a.argOnlyStats = false;
         a.argRawPassed = true;
       },
       {}},
      {{"-only-stats", "false"}, [](AppArgs&) {}, {"false"}},  // a flag takes no next word
      {{"-debug", "-debug=False"}, [](AppArgs&) {}, {}},
      {{"-i", "60"}, [](AppArgs& a) { a.argInterval = 60; }, {}},
      {{"-i=-5"}, [](AppArgs& a) { a.argInterval = -5; }, {}},
      {{"-i=0x10"}, [](AppArgs& a) { a.argInterval = 16; }, {}},
      {{"-i=010"}, [](AppArgs& a) { a.argInterval = 8; }, {}},
      {{"-i=0b11"}, [](AppArgs& a) { a.argInterval = 3; }, {}},
      {{"-i=1_000"}, [](AppArgs& a) { a.argInterval = 1000; }, {}},
      {{"-i=+0"}, [](AppArgs& a) { a.argInterval = 0; }, {}},
      {{"-h", "host", "-u=user", "--p", "pw"},
       [](AppArgs& a) {
         a.argHostname = "host";
         a.argUsername = "user";
         a.argPassword = "pw";
       },
       {}},
      {{"-h", "-debug"}, [](AppArgs& a) { a.argHostname = "-debug"; }, {}},  // the next word, whatever it is
      {{"internal", "-debug"}, [](AppArgs&) {}, {"internal", "-debug"}},
      {{"-debug", "internal", "-rawp"}, [](AppArgs& a) { a.DebugFlag = true; }, {"internal", "-rawp"}},
      {{"--", "-debug"}, [](AppArgs&) {}, {"-debug"}},
      {{"-", "-debug"}, [](AppArgs&) {}, {"-", "-debug"}},
      {{"-service", "stop", "-logs-dir=/tmp/l", "-version"},
       [](AppArgs& a) {
         // Parsing only records these values. Even -version leaves the status at 0 and the error
         // output empty, so acting on them is up to the caller.
         a.SvcFlag = "stop";
         a.LogsDir = "/tmp/l";
         a.VersionFlag = true;
       },
       {}},
      {{"-live-entries", "-live-entries-ok", "-live-entries-nok", "-print-data"},
       [](AppArgs& a) {
         a.argEntries = true;
         a.argEntriesOk = true;
         a.argEntriesNok = true;
         a.argPrintData = true;
       },
       {}},
      {{"-ignore-ip", "10.0.0.0/8", "-ignore-port=53", "-pass-to", "127.0.0.1:9", "-default-protocol", "UDP",
        "-report-any-ip=1.2.3.4", "-report-src-ip=5.6.7.8", "-report-dst-ip=::1"},
       [](AppArgs& a) {
         // Addresses, prefixes and ports are kept exactly as typed, as text; the parser does not
         // interpret them.
         a.argIgnoreIP = "10.0.0.0/8";
         a.argIgnorePort = "53";
         a.argPassTo = "127.0.0.1:9";
         a.argDefaultProtocol = "UDP";
         a.argReportAnyIP = "1.2.3.4";
         a.argReportSrcIP = "5.6.7.8";
         a.argReportDstIP = "::1";
       },
       {}},
  };
  for (const auto& c : cases) {
    std::string label;
    // Brackets mark the word boundaries, so -i 60 prints as [-i][60] and differs visibly from
    // [-i=60].
    for (const auto& w : c.args) label += "[" + w + "]";
    AppArgs aa = InitAppArgs();
    auto r = parse(aa, c.args);
    EXPECT_EQ(r.exitStatus, 0) << label;
    EXPECT_EQ(r.errorOutput, "") << label;
    // The expected value starts from the same defaults as the parsed one, so a row states only its
    // differences.
    AppArgs want = InitAppArgs();
    c.expect(want);
    EXPECT_TRUE(aa == want) << label;
    EXPECT_EQ(r.freeArgs, c.freeArgs) << label;
  }
}

// Bad input and a request for help both give status 2. Help is -help alone, since -h is the host
// name and without a value is reported as incomplete.
TEST(AppArgsTest, RejectionsExitWithStatus2) {
  // Selects the first integer that no longer fits: 2147483648 (2^31) for a four-byte MachineInt,
  // 9223372036854775808 (2^63) for an eight-byte one.
  const bool word32 = sizeof(MachineInt) == 4;
  struct Case {
    std::vector<std::string> args;
    std::string line;  // empty: the listing alone (help)
  };
  // Names are case-sensitive. Messages about a known option show one dash even if two were typed,
  // whereas a syntax error repeats the word as given. The value 08 fails because its leading zero
  // selects octal, which has no digit 8, and a tab inside a value is printed escaped.
  const Case cases[] = {
      {{"-help"}, ""},
      {{"--help"}, ""},
      {{"-help=no"}, ""},
      {{"-debug", "-help", "-rawp"}, ""},
      {{"-h"}, "flag needs an argument: -h"},
      {{"-debug", "--addr"}, "flag needs an argument: -addr"},
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-H", "x"}, "flag provided but not defined: -H"},
      {{"-Debug"}, "flag provided but not defined: -Debug"},
      {{"-i", "abc"}, "invalid value \"abc\" for flag -i: parse error"},
      {{"-i="}, "invalid value \"\" for flag -i: parse error"},
      {{"-i", " 5"}, "invalid value \" 5\" for flag -i: parse error"},
      {{"-i=1__0"}, "invalid value \"1__0\" for flag -i: parse error"},
      {{"-i=08"}, "invalid value \"08\" for flag -i: parse error"},
      {{"-i=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -i: value out of range"},
      {{word32 ? "-i=2147483648" : "-i=9223372036854775808"},
       word32 ? "invalid value \"2147483648\" for flag -i: value out of range"
              : "invalid value \"9223372036854775808\" for flag -i: value out of range"},
      {{"-debug=yes"}, "invalid boolean value \"yes\" for -debug: parse error"},
      {{"-only-stats=\t"}, "invalid boolean value \"\\t\" for -only-stats: parse error"},
      {{"---debug"}, "bad flag syntax: ---debug"},
      {{"-=debug"}, "bad flag syntax: -=debug"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    AppArgs aa = InitAppArgs();
    auto r = parse(aa, c.args);
    EXPECT_EQ(r.exitStatus, 2) << c.args[0];
    // The error line comes first and the listing follows on the next line; for help there is no
    // error line and no blank line in its place.
    std::string want = c.line.empty() ? kUsage : c.line + "\n" + kUsage;
    EXPECT_EQ(r.errorOutput, want) << c.args[0];
  }
}

// The largest and smallest values must still be accepted; the rejection table covers the first
// value beyond the top.
TEST(AppArgsTest, IntervalHasTheMachineWordWidth) {
  AppArgs aa = InitAppArgs();
  if (sizeof(MachineInt) == 8) {
    EXPECT_EQ(parse(aa, {"-i=9223372036854775807"}).exitStatus, 0);
    EXPECT_EQ(aa.argInterval, INT64_MAX);
    // The minimum has a magnitude one above the maximum, so a parser that range-checks the digits
    // before applying the sign would refuse it.
    EXPECT_EQ(parse(aa, {"-i=-9223372036854775808"}).exitStatus, 0);
    EXPECT_EQ(aa.argInterval, INT64_MIN);
  } else {
    EXPECT_EQ(parse(aa, {"-i=-2147483648"}).exitStatus, 0);
    EXPECT_EQ(aa.argInterval, static_cast<MachineInt>(INT32_MIN));
  }
}

// Options with a counterpart checked below get a value different from their default, so a
// forgotten copy shows up. The interval is 0 for that reason: the default is 300, and zero must
// pass through unchanged.
TEST(AppArgsTest, SettingsFromArgsCopiesEveryOption) {
  AppArgs aa = InitAppArgs();
  ASSERT_EQ(parse(aa, {"-ignore-ip=10.0.0.1",
                       "-ignore-port=53",
                       "-i=0",
                       "-addr=:2056",
                       "-pass-to=127.0.0.1:9",
                       "-default-protocol",
                       " \tTCP\n",
                       "-report-any-ip=a",
                       "-report-src-ip=b",
                       "-report-dst-ip=c",
                       "-h=host",
                       "-u=user",
                       "-p=secret",
                       "-debug",
                       "-rawp",
                       "-live-entries",
                       "-live-entries-ok",
                       "-live-entries-nok",
                       "-print-data",
                       "-only-stats=false",
                       "-service=stop",
                       "-version",
                       "-logs-dir=/x"})
                .exitStatus,
            0);
  Settings s;
  aa.SettingsFromArgs(s, false);
  EXPECT_EQ(s.IgnoreIPs, "10.0.0.1");
  EXPECT_EQ(s.IgnorePorts, "53");
  EXPECT_EQ(s.Interval, 0);
  EXPECT_EQ(s.ListenOn, ":2056");
  EXPECT_EQ(s.ForwardTo, "127.0.0.1:9");
  // The protocol is the one text value altered on the way: surrounding white space is trimmed and
  // letters are lowered, so " \tTCP\n" becomes "tcp".
  EXPECT_EQ(s.DefaultProtocol, "tcp");
  EXPECT_EQ(s.ReportAnyIP, "a");
  EXPECT_EQ(s.ReportSrcIP, "b");
  EXPECT_EQ(s.ReportDstIP, "c");
  EXPECT_EQ(s.Hostname, "host");
  EXPECT_EQ(s.Username, "user");
  EXPECT_EQ(s.Password, "secret");
  EXPECT_TRUE(s.Debug && s.Rawp && s.Entries && s.EntriesOk && s.EntriesNok && s.PrintData);
  EXPECT_FALSE(s.OnlyStats);
  EXPECT_FALSE(s.IsStandalone);
  EXPECT_FALSE(s.Enabled);
  // Lists are copied as text; the sets are built later.
  EXPECT_TRUE(s.IgnoredIps.empty());
}

}  // namespace
}  // namespace netflow
