/*
 * Drives the service through start, stop and system shutdown and judges it by the log lines, the
 * intake's server pointer and callbacks that record what ran. The entry processor, control API,
 * process exit and finish step are replaced by lambdas writing to atomics in the fixture, since
 * they can run on other threads than the test's. Tests therefore wait for a log line or a flag
 * before they read results. NewMessages hands out the lines logged since its previous call, so
 * index 0 is the first line of the phase under test.
 */
#include "collector/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "tests/collector/intake_fixture.h"

namespace collector::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Compared as a whole line, newline included, while the exit callback searches for a part of it; a
// change of wording has to be made in both places.
constexpr const char* kCredentialsLine =
    "[ERROR] Please set Talvex app host, username and password. For additional parameters help use `-help` "
    "flag\n";

class ServiceTest : public IntakeFixture {
 protected:
  // Complete credentials by default, so that a test has to blank one to reach the refusal.
  ServiceTest() {
    settings_.Username = "user";
    settings_.Password = "secret-pw";
    settings_.Hostname = "host.example";
  }

  // A service whose entry processor and control API only mark that they ran,
  // and whose process exit only records the status (and how many credential
  // lines had reached the log's sink by then).
  std::unique_ptr<Service> NewService() {
    // The callbacks capture the fixture, so the service must be destroyed before it; the tests
    // hold it in a local variable.
    return std::make_unique<Service>(ServiceContext{
        .logger = *logger_,
        .settings = settings_,
        .nc = nc_,
        .entryProcessor = [this] { entryProcessorRan_ = true; },
        .controlAPI = [this] { controlAPIRan_ = true; },
        .exit =
            [this](int status) {
              int lines = 0;
              for (const testsupport::LogRecord& r : log_.Received()) {
                if (r.line.find("Please set Talvex app host") != std::string::npos) lines++;
              }
              // Stored before the status: the test waits for exitStatus_ to leave -1 and then
              // reads this count, which must be in place by then.
              linesInLogAtExit_ = lines;
              exitStatus_ = status;
            },
        .finish = [this](bool systemShutdown) { finishedWithShutdown_ = systemShutdown ? 1 : 0; },
    });
  }

  std::atomic<int> finishedWithShutdown_{-1};  // -1: finish did not run
  std::atomic<bool> entryProcessorRan_{false};
  std::atomic<bool> controlAPIRan_{false};
  std::atomic<int> linesInLogAtExit_{0};
  // -1 means that exit was not called.
  std::atomic<int> exitStatus_{-1};
};

TEST_F(ServiceTest, StandaloneWithoutCredentialsEndsWithStatus1AfterTheLineIsLogged) {
  struct Case {
    std::string username, password, hostname;
  };
  // The sink keeps the lines of earlier cases, so the expected count grows with each one: 1, 2,
  // then 3.
  int run = 0;
  // Each case blanks a different one of the three values, so a check that forgot one of them would
  // fail here.
  for (const Case& c : {Case{"user", "", "host.example"}, Case{"", "secret-pw", "host.example"},
                        Case{"user", "secret-pw", ""}}) {
    run++;
    SCOPED_TRACE(c.username + "/" + c.password + "/" + c.hostname);
    settings_.IsStandalone = true;
    settings_.Enabled = true;
    settings_.Username = c.username;
    settings_.Password = c.password;
    settings_.Hostname = c.hostname;
    // Without this reset the wait below would be satisfied at once by the status 1 of the previous
    // case.
    exitStatus_ = -1;
    {
      // The inner block destroys the service before the log is examined and the next case begins.
      auto service = NewService();
      EXPECT_FALSE(service->Start());
      ASSERT_TRUE(WaitFor([&] { return exitStatus_.load() != -1; }));
    }
    EXPECT_EQ(exitStatus_.load(), 1);
    EXPECT_EQ(linesInLogAtExit_.load(), run) << "the line must be in the log before the process ends";
    auto lines = NewMessages();
    // Guards the indexing below; further lines may follow the fourth.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[INFO] Talvex NetFlow collector service starting\n");
    EXPECT_EQ(lines[1], "[INFO] Talvex Netflow starting\n");
    EXPECT_THAT(lines[2], ::testing::StartsWith("[INFO] Settings: &{"));
    EXPECT_EQ(lines[3], kCredentialsLine);
    EXPECT_EQ(nc_.server.load(), nullptr);
    for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr("UDP server")));
    // The tasks of run were started before the check.
    EXPECT_TRUE(entryProcessorRan_.load());
    EXPECT_TRUE(controlAPIRan_.load());
  }
}

TEST_F(ServiceTest, StandaloneWithCredentialsStartsTheIntakeEvenWhenDisabled) {
  settings_.IsStandalone = true;
  // Disabled on purpose: standalone mode has to start the intake regardless of this setting.
  settings_.Enabled = false;
  auto service = NewService();
  EXPECT_FALSE(service->Start());
  ASSERT_TRUE(WaitForLine("UDP server started"));
  EXPECT_EQ(CountLines("[INFO] In standalone netflow mode, starting netflow UDP server.\n"), 1u);
  EXPECT_EQ(CountLines("secret-pw"), 0u) << "the settings line masks the password";
  EXPECT_EQ(exitStatus_.load(), -1);
  EXPECT_FALSE(service->Stop());
}

TEST_F(ServiceTest, ServiceModeDisabledOnlyStopsTheIntake) {
  settings_.IsStandalone = false;
  settings_.Enabled = false;
  auto service = NewService();
  EXPECT_FALSE(service->Start());
  // This is the last of the six expected lines, so waiting for it makes the exact count below
  // reliable.
  ASSERT_TRUE(WaitForLine("Talvex NetFlow collector service started"));
  auto lines = NewMessages();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[INFO] Talvex NetFlow collector service starting\n");
  EXPECT_EQ(lines[1], "[INFO] Talvex Netflow starting\n");
  EXPECT_THAT(lines[2], ::testing::StartsWith("[INFO] Settings: &{"));
  // The stop is logged even though no server was opened in this run.
  EXPECT_EQ(lines[3], "[INFO] Stopping UDP server\n");
  EXPECT_EQ(lines[4], "[INFO] UDP server stopped\n");
  EXPECT_EQ(lines[5], "[INFO] Talvex NetFlow collector service started\n");
  EXPECT_EQ(nc_.server.load(), nullptr);
  EXPECT_TRUE(WaitFor([&] { return entryProcessorRan_ && controlAPIRan_; }));
}

TEST_F(ServiceTest, StopLogsFirstThenClosesTheIntakeAndFiresExit) {
  settings_.IsStandalone = false;
  settings_.Enabled = true;
  auto service = NewService();
  EXPECT_FALSE(service->Start());
  ASSERT_TRUE(WaitForLine("UDP server started"));
  // Holds its own reference, so the signal can still be queried after the stop.
  std::shared_ptr<StopSignal> exit = service->exit;
  ASSERT_TRUE(exit);
  EXPECT_FALSE(exit->Fired());
  // Drops the lines of the start, so that lines[0] below is the first one the stop logs.
  NewMessages();

  // Taken before Stop, so the two seconds cover both the stop and the wait in the destructor.
  auto stopped = std::chrono::steady_clock::now();
  EXPECT_FALSE(service->Stop());
  EXPECT_TRUE(exit->Fired());
  // 0 is an ordinary stop; -1 would mean that finish never ran. There is no wait here, so finish
  // must have run by the time Stop returns.
  EXPECT_EQ(finishedWithShutdown_, 0) << "the stop did not hand over to what delivers the run's statistics";
  EXPECT_EQ(nc_.server.load(), nullptr);
  auto lines = NewMessages();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[INFO] Talvex NetFlow collector service stopped\n");
  EXPECT_EQ(lines[1], "[INFO] Stopping UDP server\n");
  EXPECT_EQ(lines[2], "[INFO] UDP server stopped\n");
  service.reset();  // waits for the intake task, which the stop has ended
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, std::chrono::seconds(2));
}

// At a system shutdown the stop keeps what it has and sends nothing.
TEST_F(ServiceTest, AShutdownIsPassedOnToTheStop) {
  auto service = NewService();
  EXPECT_FALSE(service->Start());
  // Has to come before Stop, which hands the shutdown on to finish; the recorded value is then 1
  // instead of 0.
  service->SystemShutdown();
  EXPECT_FALSE(service->Stop());
  EXPECT_EQ(finishedWithShutdown_, 1);
}

}  // namespace
}  // namespace collector::testing
