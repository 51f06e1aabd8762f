// The collector program as a user starts it: banner, -version, rejected
// command lines, control actions and the choice of mode.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "collector/version.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ChildProcess;
using testsupport::ReadFile;
using testsupport::WaitUntil;

// Has no line feed at the end. Tests compare the whole standard output with it, so the program
// must not print one either.
const std::string kBanner = "Talvex Netflow version: " + std::string(collector::version);
constexpr auto kLimit = std::chrono::seconds(20);

// Starts the real program in a separate folder per run, so that log files and settings with
// relative paths do not mix between runs.
class CollectorCli : public ::testing::Test {
 protected:
  // A fresh working directory for one run.
  fs::path runDir(const std::string& name) {
    fs::path d = dir_.path() / name;
    fs::create_directories(d);
    return d;
  }

  // Runs the program to its end.
  static ChildProcess* run(std::unique_ptr<ChildProcess>& holder, const std::vector<std::string>& args,
                           const fs::path& dir) {
    // The caller's holder owns the process object, and the returned pointer is valid only as long
    // as the holder keeps it. The checks are non-fatal because a fatal one cannot be used in a
    // function that returns a value.
    holder = std::make_unique<ChildProcess>(TALVEX_COLLECTOR_EXE, args, dir);
    EXPECT_TRUE(holder->started());
    EXPECT_TRUE(holder->wait(kLimit)) << "the collector did not end";
    return holder.get();
  }

  // Names of the files that the run left besides its captured output.
  static std::vector<std::string> filesLeft(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string n = e.path().filename().string();
      // The captured output lies in the same working directory and would otherwise count as
      // something the program created.
      if (n != "stdout.txt" && n != "stderr.txt") names.push_back(n);
    }
    return names;
  }

  testsupport::TempFolder dir_{"talvex-cli"};
};

TEST_F(CollectorCli, VersionPrintsOnlyTheBannerAndCreatesNoLog) {
  // The last row shows that -version wins over options given before it: neither the logs folder
  // nor a log file may appear.
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"--version"},
      {"-version=true"},
      {"-logs-dir", "logs", "-debug", "-version"},
  };
  int n = 0;
  for (const auto& args : cases) {
    const fs::path d = runDir("case" + std::to_string(n++));
    std::unique_ptr<ChildProcess> p;
    run(p, args, d);
    EXPECT_EQ(p->exitStatus(), 0) << args[0];
    EXPECT_EQ(p->out(), kBanner) << args[0];
    EXPECT_EQ(p->err(), "") << args[0];
    EXPECT_TRUE(filesLeft(d).empty()) << args[0] << ": a log file or folder was created";
  }
}

TEST_F(CollectorCli, RejectedCommandLineExitsTwoWithUsageBeforeTheBanner) {
  // Covers help requests, an unknown option and bad values, such as "ten" for -i and "maybe" for a
  // switch. They all end the same way, with status 2.
  const std::vector<std::vector<std::string>> cases = {
      {"-help"}, {"--help"}, {"-nosuch"}, {"-h"}, {"-i", "ten"}, {"-version=maybe"},
  };
  int n = 0;
  for (const auto& args : cases) {
    const fs::path d = runDir("case" + std::to_string(n++));
    std::unique_ptr<ChildProcess> p;
    run(p, args, d);
    EXPECT_EQ(p->exitStatus(), 2) << args[0];
    // Empty standard output proves that the command line is parsed before the banner is printed.
    EXPECT_EQ(p->out(), "") << args[0];
    const std::string err = p->err();
    EXPECT_NE(err.find("Usage of "), std::string::npos) << args[0] << ": " << err;
    for (const char* option : {"-addr string", "-service string", "-only-stats", "-version"}) {
      EXPECT_NE(err.find(option), std::string::npos) << args[0] << ": no " << option;
    }
    EXPECT_TRUE(filesLeft(d).empty()) << args[0];
  }
}

TEST_F(CollectorCli, UnknownServiceActionListsValidActionsAndExitsOne) {
  struct Case {
    std::vector<std::string> args;
    std::string logPath;  // relative to the working directory
  } cases[] = {
      {{"-service", "bogus"}, "netflow-collector.log"},
      {{"-logs-dir=", "-service=bogus"}, "netflow-collector.log"},
      {{"-logs-dir", "sub", "--service", "bogus"}, "sub/netflow-collector.log"},
  };
  // Used with regex_match, which must cover the whole text, so standard error may hold these two
  // lines and nothing else. The time stamps are checked by shape alone.
  const std::regex twoLines(
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Valid actions: \["start" "stop" "restart" "install" "uninstall"\]\n)"
      R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d Failed to bogus TalvexNetflow: Unknown action bogus\n)");
  int n = 0;
  for (const auto& c : cases) {
    const fs::path d = runDir("case" + std::to_string(n++));
    // For "sub/netflow-collector.log" this makes the folder "sub" before the run. The other rows
    // log straight into the working directory, also when -logs-dir is given an empty value.
    if (c.logPath.find('/') != std::string::npos)
      fs::create_directories(d / fs::path(c.logPath).parent_path());
    std::unique_ptr<ChildProcess> p;
    run(p, c.args, d);
    EXPECT_EQ(p->exitStatus(), 1);
    EXPECT_EQ(p->out(), kBanner);
    EXPECT_TRUE(std::regex_match(p->err(), twoLines)) << p->err();
    const std::string log = ReadFile(d / c.logPath);
    EXPECT_NE(log.find("Starting netflow collector. Internal version: " + std::string(collector::version)),
              std::string::npos)
        << log;
    // A service action is never standalone.
    EXPECT_EQ(log.find("Starting netflow in standalone mode"), std::string::npos) << log;
  }
}

// Only the first process argument decides, and only as exactly "internal";
// options after it are not parsed.
TEST_F(CollectorCli, ModeFollowsTheFirstArgument) {
  // In the first two rows the same two words swap places: "internal" first turns standalone off
  // and leaves -debug without effect, while -debug first gives a standalone run with debug output.
  // "Internal" with a capital does not count, and no argument at all means standalone.
  struct Case {
    std::vector<std::string> args;
    bool standalone;
    bool debug;
  } cases[] = {
      {{"internal", "-debug"}, false, false},
      {{"-debug", "internal"}, true, true},
      {{"Internal"}, true, false},
      {{}, true, false},
      {{"internal"}, false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string label = "case " + std::to_string(n);
    const fs::path d = runDir("case" + std::to_string(n++));
    // Keeps the non-standalone runs off the network: no intake.
    std::ofstream(d / "settings.json") << R"({"enabled": false, "listen_on": "127.0.0.1:0"})";
    ChildProcess p(TALVEX_COLLECTOR_EXE, c.args, d);
    ASSERT_TRUE(p.started());
    // Startup has passed the mode decision once the analyzer is made.
    WaitUntil(kLimit, [&] {
      // The second condition ends the wait early if the program exits before it gets this far; the
      // check of the log after the wait then reports it.
      return ReadFile(d / "netflow-collector.log").find("analyzer initialized") != std::string::npos ||
             p.wait(std::chrono::milliseconds(0));
    });
    // The program keeps running until told to stop, so each case ends it with a signal before
    // reading the complete log.
    p.signal(SIGTERM);
    ASSERT_TRUE(p.wait(kLimit)) << label;
    const std::string log = ReadFile(d / "netflow-collector.log");
    ASSERT_NE(log.find("analyzer initialized"), std::string::npos) << label << "\n" << log;
    EXPECT_EQ(log.find("Starting netflow in standalone mode") != std::string::npos, c.standalone)
        << label << "\n"
        << log;
    const std::string out = p.out();
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix. Debug mode may add more text behind the banner.
    EXPECT_EQ(out.rfind(kBanner, 0), 0u) << label << ": " << out;
    // Debug mode echoes every log record on standard output.
    EXPECT_EQ(out.find("[INFO] ") != std::string::npos, c.debug) << label << ": " << out;
  }
}

// Ctrl+C, kill and a closed terminal end a foreground run the same way: the
// stop lines, then exit status 0.
TEST_F(CollectorCli, StopSignalsEndTheForegroundRunCleanly) {
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    // Copied into a string at once, because strsignal may reuse its buffer in a later call.
    const std::string label = strsignal(sig);
    const fs::path d = runDir("signal" + std::to_string(sig));
    // Intake is enabled here so that there is a UDP server to stop. Port 0 lets the system choose
    // a free one, and the temporary stream closes the file before the program starts.
    std::ofstream(d / "settings.json") << R"({"enabled": true, "listen_on": "127.0.0.1:0"})";
    ChildProcess p(TALVEX_COLLECTOR_EXE, {"internal"}, d);
    ASSERT_TRUE(p.started());
    std::string log;
    // Keeps the last text read in log, so the assertion after the wait judges and prints what the
    // loop saw. Waiting for this line makes sure the signal meets a program that is fully running.
    WaitUntil(kLimit, [&] {
      log = ReadFile(d / "netflow-collector.log");
      return log.find("UDP server started") != std::string::npos || p.wait(std::chrono::milliseconds(0));
    });
    ASSERT_NE(log.find("UDP server started"), std::string::npos) << label << "\n" << log;
    p.signal(sig);
    ASSERT_TRUE(p.wait(kLimit)) << label;
    // Zero means that no signal killed the process: it handled the signal and ended by itself,
    // which the exit status then confirms.
    EXPECT_EQ(p.killedBy(), 0) << label;
    EXPECT_EQ(p.exitStatus(), 0) << label;
    // Read again after the exit, since the earlier copy was taken before the stop lines were
    // written.
    log = ReadFile(d / "netflow-collector.log");
    const std::size_t stopped = log.find("Talvex NetFlow collector service stopped");
    ASSERT_NE(stopped, std::string::npos) << label << "\n" << log;
    // Each search starts where the previous line was found, so the three stop lines must appear in
    // this order. The fatal checks between them keep npos from being used as a start position.
    const std::size_t closing = log.find("Stopping UDP server", stopped);
    ASSERT_NE(closing, std::string::npos) << label << "\n" << log;
    EXPECT_NE(log.find("UDP server stopped", closing), std::string::npos) << label << "\n" << log;
  }
}

}  // namespace
