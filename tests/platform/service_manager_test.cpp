/*
 * Drives a service through its control actions and through a foreground run, with a program that
 * only counts its starts and stops. On systems other than Windows, the control tests point the
 * manager at a temporary unit folder and a shell script in place of systemctl, then compare the
 * unit file, the recorded calls and the error texts. Small files beside the script steer its
 * answers, so a test writes them before it calls Control. The run tests call Run directly and end
 * it with a signal or a start error.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/common/service_base.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"

#ifdef _WIN32
#include <windows.h>
// needs windows.h first
#include <shellapi.h>
#endif

namespace {

namespace fs = std::filesystem;

// The counters are atomic because Run may call these methods on one thread while the test reads
// them on another. startErr is a plain member and has to be set before Run begins.
class RecordingProgram : public platform::ServiceInterface {
 public:
  talvex::Error Start() override {
    // Counted before the result is returned, so a failed start counts as well.
    starts++;
    return startErr;
  }
  talvex::Error Stop() override {
    stops++;
    return {};
  }
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  talvex::Error startErr;
};

// The third value ends up as the unit's Description, and the last holds the arguments placed after
// the executable on the ExecStart line.
platform::ServiceConfig testConfig() {
  return {"TalvexNetflow", "TalvexNetflow", "Talvex NetFlow Collector", {"internal"}};
}

TEST(ServiceControl, UnknownActionNamesActionServiceAndCause) {
  RecordingProgram program;
  auto [svc, err] = platform::NewService(program, testConfig());
  ASSERT_FALSE(err);
  // "Start" shows that actions are case-sensitive. The empty action leaves two blanks in a row in
  // the message, which the expected text reproduces.
  for (const char* action : {"bogus", "Start", ""}) {
    EXPECT_EQ(svc->Control(action).message(),
              std::string("Failed to ") + action + " TalvexNetflow: Unknown action " + action);
  }
  EXPECT_EQ(program.starts, 0);
}

TEST(ServiceControl, ActionListIsInDisplayOrder) {
  std::string joined;
  // The comma after each entry, the last included, makes a changed order or an additional action
  // show up in one comparison.
  for (auto a : platform::ControlAction) joined += std::string(a) + ",";
  EXPECT_EQ(joined, "start,stop,restart,install,uninstall,");
}

// The service's command line on Windows is one text that the program's C
// runtime splits again; each argument must come back as it was given.
TEST(ServiceControl, WindowsArgumentQuoting) {
  struct Case {
    const char* arg;
    const char* quoted;
  } cases[] = {
      {"internal", "internal"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {R"(C:\dir\)", R"(C:\dir\)"},           // no blank: backslashes stay as they are
      {R"(C:\my dir\)", R"("C:\my dir\\")"},  // a final backslash would escape the closing quote
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\b c)", R"("a\\b c")"},  // backslashes not before a quote are literal
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::QuoteWindowsArgument(c.arg), c.quoted) << c.arg;
#ifdef _WIN32
    // The system's own parser gives the word back.
    const std::string line = std::string("prog ") + c.quoted;
    int argc = 0;
    // CommandLineToArgvW reads the first word by the special rules for a program name, so the word
    // under test has to come second.
    LPWSTR* argv = CommandLineToArgvW(std::wstring(line.begin(), line.end()).c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    // Not an assertion, so that LocalFree is still reached; the condition below guards the access
    // to argv[1].
    EXPECT_EQ(argc, 2) << c.arg;
    if (argc == 2) {
      const std::wstring arg(c.arg, c.arg + std::strlen(c.arg));
      EXPECT_TRUE(arg == argv[1]) << c.arg;
    }
    // The array and its strings are one block, which the caller has to free with LocalFree.
    LocalFree(argv);
#endif
  }
}

#ifndef _WIN32

// A temporary unit folder and a fake systemctl that records each call as one
// line of its arguments. "is-active" answers "active" as often as the file
// active-count says, then "inactive"; a command named in the file fail-on
// ends with status 1 and a message on standard error.
class SystemdFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "units");
    // Zero makes the first "is-active" answer "inactive", so a stop ends at its first poll unless
    // a test writes a higher number.
    testsupport::WriteFile(dir_ / "active-count", "0");
    const fs::path script = dir_ / "systemctl";
    // The folder's path is written into the script because the service passes it nothing but
    // systemctl arguments. A call is logged before the fail-on check, so failing commands are
    // recorded too. Each "active" answer lowers the count by one; status 3 for "inactive" is what
    // the real systemctl returns.
    testsupport::WriteFile(
        script,
        "#!/bin/sh\n"
        "d=\"" +
            dir_.string() +
            "\"\n"
            "echo \"$*\" >> \"$d/calls\"\n"
            "if [ -f \"$d/fail-on\" ] && [ \"$1\" = \"$(cat \"$d/fail-on\")\" ]; then\n"
            "  echo \"Failed to $1 unit: Unit not found.\" >&2; exit 1\n"
            "fi\n"
            "if [ \"$1\" = is-active ]; then\n"
            "  n=$(cat \"$d/active-count\")\n"
            "  if [ \"$n\" -gt 0 ]; then echo $((n-1)) > \"$d/active-count\"; echo active; exit 0; fi\n"
            "  echo inactive; exit 3\n"
            "fi\n"
            "exit 0\n");
    // Without the execute permission the script could not be started as a command.
    fs::permissions(script, fs::perms::owner_all);
    setup_.unitDir = (dir_ / "units").string();
    setup_.systemctl = script.string();
    setup_.executable = "/opt/talvex/collector";
    // Short polling keeps the stop tests quick, while the limit below leaves room for the shell
    // process that each poll starts.
    setup_.pollInterval = std::chrono::milliseconds(5);
    setup_.stopTimeout = std::chrono::milliseconds(2000);
  }
  // The file appears with the first call. Tests that expect no call compare with an empty text,
  // relying on ReadFile to return that for a missing file.
  std::string calls() const { return testsupport::ReadFile(dir_ / "calls"); }
  fs::path unitFile() const { return dir_ / "units" / "TalvexNetflow.service"; }

  // Uses setup_ as it is at the time of the call, so a test has to change it beforehand.
  std::unique_ptr<platform::SystemService> service() {
    auto [svc, err] = platform::NewService(program_, testConfig(), setup_);
    EXPECT_FALSE(err);
    // The move is needed: a structured binding is not moved implicitly on return, and a unique_ptr
    // cannot be copied.
    return std::move(svc);
  }

  testsupport::TempFolder folder_{"talvex-service-test"};
  const fs::path dir_ = folder_.path();
  platform::ServiceManagerSetup setup_;
  RecordingProgram program_;
};

TEST_F(SystemdFixture, InstallWritesUnitReloadsAndEnables) {
  auto svc = service();
  ASSERT_FALSE(svc->Control("install"));
  EXPECT_EQ(testsupport::ReadFile(unitFile()),
            "[Unit]\n"
            "Description=Talvex NetFlow Collector\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=/opt/talvex/collector internal\n"
            "WorkingDirectory=/opt/talvex\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The reload comes before the enable so that systemd has read the new unit. Installing does not
  // start anything.
  EXPECT_EQ(calls(), "daemon-reload\nenable TalvexNetflow.service\n");
  EXPECT_EQ(program_.starts, 0);
}

TEST_F(SystemdFixture, InstallQuotesWordsThatSystemdWouldSplitOrExpand) {
  setup_.executable = "/opt/my apps/100%/collector";
  auto config = testConfig();
  // Blanks, quotes and the empty word need quoting. A percent sign and a dollar sign are doubled
  // instead, since systemd expands both: $HOME becomes $$HOME without quotes, and 100% becomes
  // 100%% within them.
  config.Arguments = {"internal", "a b", "$HOME", "", "say \"hi\""};
  auto [svc, err] = platform::NewService(program_, config, setup_);
  ASSERT_FALSE(err);
  ASSERT_FALSE(svc->Control("install"));
  const std::string unit = testsupport::ReadFile(unitFile());
  EXPECT_NE(unit.find("ExecStart=\"/opt/my apps/100%%/collector\" internal \"a b\" $$HOME \"\" "
                      "\"say \\\"hi\\\"\"\n"),
            std::string::npos)
      << unit;
}

TEST_F(SystemdFixture, InstallDefaultsToTheRunningExecutable) {
  setup_.executable.clear();
  ASSERT_FALSE(service()->Control("install"));
  // On Linux this link leads to the binary of the calling process, here the test program itself.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  EXPECT_NE(testsupport::ReadFile(unitFile()).find("ExecStart=" + self + " internal\n"), std::string::npos);
}

TEST_F(SystemdFixture, InstallRefusesAnExistingUnitAndLeavesItAlone) {
  testsupport::WriteFile(unitFile(), "keep me");
  EXPECT_EQ(service()->Control("install").message(),
            "Failed to install TalvexNetflow: service TalvexNetflow already exists");
  EXPECT_EQ(testsupport::ReadFile(unitFile()), "keep me");
  // The check for an existing unit comes before any systemctl call.
  EXPECT_EQ(calls(), "");
}

TEST_F(SystemdFixture, FailedEnableRemovesTheUnitAgain) {
  // The unit file is already written and the reload done when this command fails, so install has
  // to undo its own work.
  testsupport::WriteFile(dir_ / "fail-on", "enable");
  auto err = service()->Control("install");
  EXPECT_EQ(err.message(),
            "Failed to install TalvexNetflow: systemctl enable TalvexNetflow.service: exit status 1: "
            "Failed to enable unit: Unit not found.");
  EXPECT_FALSE(fs::exists(unitFile()));
  // A later install is not blocked by a half-done one.
  fs::remove(dir_ / "fail-on");
  EXPECT_FALSE(service()->Control("install"));
}

TEST_F(SystemdFixture, UninstallDisablesAndRemoves) {
  auto svc = service();
  ASSERT_FALSE(svc->Control("install"));
  // Clears the calls made by the install, so only those of the uninstall are compared.
  fs::remove(dir_ / "calls");
  ASSERT_FALSE(svc->Control("uninstall"));
  EXPECT_FALSE(fs::exists(unitFile()));
  // Disabling comes first because systemctl needs the unit file to know which links to remove; the
  // reload afterwards lets systemd forget the unit.
  EXPECT_EQ(calls(), "disable TalvexNetflow.service\ndaemon-reload\n");
}

TEST_F(SystemdFixture, UninstallWithoutUnitFails) {
  EXPECT_EQ(service()->Control("uninstall").message(),
            "Failed to uninstall TalvexNetflow: service TalvexNetflow is not installed");
  EXPECT_EQ(calls(), "");
}

TEST_F(SystemdFixture, StartStopRestartGoThroughSystemctl) {
  struct Case {
    const char* action;
    // The number of polls is one more than this value: 2 gives "active" twice and then "inactive",
    // so three is-active lines. For restart, the start line must follow the "inactive" answer.
    int activeAnswers;
    const char* calls;
  } cases[] = {
      {"start", 0, "start TalvexNetflow.service\n"},
      {"stop", 0, "stop TalvexNetflow.service\nis-active TalvexNetflow.service\n"},
      // Still active twice after systemctl stop returned: polled until inactive.
      {"stop", 2,
       "stop TalvexNetflow.service\nis-active TalvexNetflow.service\nis-active TalvexNetflow.service\n"
       "is-active TalvexNetflow.service\n"},
      {"restart", 1,
       "stop TalvexNetflow.service\nis-active TalvexNetflow.service\nis-active TalvexNetflow.service\n"
       "start TalvexNetflow.service\n"},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "calls");
    testsupport::WriteFile(dir_ / "active-count", std::to_string(c.activeAnswers));
    EXPECT_FALSE(service()->Control(c.action)) << c.action;
    EXPECT_EQ(calls(), c.calls) << c.action;
  }
}

TEST_F(SystemdFixture, StopGivesUpAfterItsTimeLimit) {
  // Far more "active" answers than can be used up within the time limit.
  testsupport::WriteFile(dir_ / "active-count", "1000000");
  setup_.stopTimeout = std::chrono::milliseconds(100);
  const auto t0 = std::chrono::steady_clock::now();
  auto err = service()->Control("stop");
  // Much wider than the 100 ms limit, to allow for slow machines; it only shows that the wait
  // ends.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(err.message(),
            "Failed to stop TalvexNetflow: timeout waiting for service TalvexNetflow to stop (state active)");
}

TEST_F(SystemdFixture, SystemctlFailureCarriesItsMessage) {
  testsupport::WriteFile(dir_ / "fail-on", "start");
  EXPECT_EQ(service()->Control("start").message(),
            "Failed to start TalvexNetflow: systemctl start TalvexNetflow.service: exit status 1: "
            "Failed to start unit: Unit not found.");
  // restart stops first and then fails at the start.
  fs::remove(dir_ / "calls");
  // fail-on still names "start", so the stop passes. The message gives the requested action first
  // and then the command that failed.
  EXPECT_NE(service()->Control("restart").message().find("Failed to restart TalvexNetflow: systemctl start"),
            std::string::npos);
}

TEST_F(SystemdFixture, MissingSystemctlIsAnError) {
  setup_.systemctl = (dir_ / "no-such-systemctl").string();
  auto err = service()->Control("start");
  // rfind with position 0 tests for a prefix. The remaining text depends on the system and is left
  // open.
  EXPECT_EQ(err.message().rfind("Failed to start TalvexNetflow: ", 0), 0u) << err.message();
}

// In the foreground SIGINT and SIGTERM are the stop request.
TEST(ServiceRun, SignalStopsAForegroundRun) {
  // Each signal gets a new program and service, so the counters begin at zero.
  for (int sig : {SIGTERM, SIGINT}) {
    RecordingProgram program;
    auto [svc, err] = platform::NewService(program, testConfig());
    ASSERT_FALSE(err);
    std::atomic<bool> returned{false};
    talvex::Error runErr;
    // Run blocks until the stop request, hence its own thread. runErr is not atomic and may be
    // read only after the join.
    std::thread runner([&] {
      runErr = svc->Run();
      returned = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (program.starts == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(program.starts, 1);
    // Without a signal Run must keep waiting; this pause would reveal one that returns right after
    // the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned);
    EXPECT_EQ(program.stops, 0);
    // raise sends the signal to the calling thread, which is not the one inside Run, so the
    // request has to work whichever thread receives it.
    std::raise(sig);
    runner.join();
    EXPECT_FALSE(runErr);
    EXPECT_EQ(program.stops, 1);
  }
}

#endif

// Also on Windows: outside the control manager Run falls back to the
// foreground.
TEST(ServiceRun, StartErrorEndsTheRunWithoutStop) {
  RecordingProgram program;
  program.startErr = talvex::Error("cannot start");
  auto [svc, err] = platform::NewService(program, testConfig());
  ASSERT_FALSE(err);
  // Start's error comes back unchanged, without the "Failed to" prefix that Control adds. A
  // program that never started is not stopped.
  EXPECT_EQ(svc->Run().message(), "cannot start");
  EXPECT_EQ(program.stops, 0);
}

}  // namespace
