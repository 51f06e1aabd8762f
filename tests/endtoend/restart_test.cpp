// A stop in the middle of an interval loses nothing: the interval is sent
// as the process ends, or kept on disk when the server cannot take it and
// sent by the next start.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/endtoend/flow_checks.h"
#include "tests/support/child_process.h"
#include "tests/support/endtoend_fixture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/private_network.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace endtoend;

constexpr int kLongInterval = 300;
const std::string kServerPath = "/api/1.0/service_ip_port_packet/compressed/";

class Restart : public EndToEnd {
 protected:
  // A standalone collector with a five-minute interval, so that only a stop
  // can make it upload during the test.
  void startLongIntervalCollector(int httpPort, int udpPort) {
    collector = start(TALVEX_COLLECTOR_EXE,
                      {"-h", "http://127.0.0.1:" + std::to_string(httpPort), "-u", kUser, "-p", kPassword, "-i",
                       std::to_string(kLongInterval), "-addr", "127.0.0.1:" + std::to_string(udpPort)},
                      "collector");
    ASSERT_TRUE(collectorListening()) << collector->out() << collector->err() << collectorLog();
  }

  // Starts the collector again in its folder, whose log has the earlier
  // runs' lines too, and waits until the new run listens.
  void restartCollector(const std::vector<std::string>& args) {
    const auto runs = [&] {
      const std::string log = collectorLog();
      std::size_t n = 0;
      for (std::size_t at = log.find("UDP server started"); at != std::string::npos;
           at = log.find("UDP server started", at + 1))
        ++n;
      return n;
    };
    const std::size_t before = runs();
    collector = start(TALVEX_COLLECTOR_EXE, args, "collector");
    ASSERT_TRUE(WaitUntil(30s, [&] { return runs() > before || !collector->running(); }));
    ASSERT_TRUE(collector->running()) << collectorLog();
  }

  // Stops the collector with sig and waits for its end, well within the
  // stop's budget; true when it ended with status 0.
  void stopCollector(int sig) {
    const auto started = std::chrono::steady_clock::now();
    collector->signal(sig);
    ASSERT_TRUE(collector->wait(15s)) << "the collector did not end";
    EXPECT_EQ(collector->exitStatus(), 0) << collector->err();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  }

  std::vector<fs::path> spooled() const {
    std::vector<fs::path> files;
    const fs::path spool = dir() / "collector" / "unsent";
    if (!fs::exists(spool)) return files;
    for (const auto& e : fs::directory_iterator(spool)) files.push_back(e.path());
    return files;
  }
};

TEST_F(Restart, AStopMidIntervalDeliversTheIntervalBeforeTheProcessEnds) {
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const int httpPort = startStatsink(0, {"--user", kUser, "--password", kPassword});
    ASSERT_GT(httpPort, 0);
    const int udpPort = FreeUdpPort();
    ASSERT_NO_FATAL_FAILURE(startLongIntervalCollector(httpPort, udpPort));
    sendFlows(udpPort, "v5", 30, 300);
    ASSERT_NO_FATAL_FAILURE(stopCollector(sig));
    // Everything the collector sent is with statsink once the process has
    // ended: nothing waits.
    checkRecords(readExpected(dir() / "expected-v5.jsonl"), kServerPath, true, kLongInterval);
    const std::string log = collectorLog();
    EXPECT_NE(log.find("Stopping: sent the current interval (30 pairs)"), std::string::npos) << log;
    EXPECT_TRUE(spooled().empty());

    statsink->signal(SIGTERM);
    statsink->wait(5s);
    statsink.reset();
    collector.reset();
    fs::remove_all(dir() / "collector");
    fs::remove(dir() / "records.jsonl");
    fs::remove(dir() / "statsink.port");
  }
}

TEST_F(Restart, WhatTheServerCouldNotTakeAtTheStopIsSentByTheNextStart) {
  // No server at first: its port is free.
  const int httpPort = testsupport::UnusedLoopbackPort();
  const int udpPort = FreeUdpPort();
  ASSERT_NO_FATAL_FAILURE(startLongIntervalCollector(httpPort, udpPort));
  sendFlows(udpPort, "v5", 20, 200);
  ASSERT_NO_FATAL_FAILURE(stopCollector(SIGTERM));
  const std::string log = collectorLog();
  EXPECT_NE(log.find("Stopping: kept 20 pairs of the current interval and 0 held uploads in "),
            std::string::npos)
      << log;
  ASSERT_EQ(spooled().size(), 1u);

  // The server is back, and so is the collector: the kept interval goes out
  // at once, long before the first interval of the new run ends.
  ASSERT_EQ(startStatsink(httpPort, {"--user", kUser, "--password", kPassword}), httpPort);
  ASSERT_NO_FATAL_FAILURE(restartCollector({"-h", "http://127.0.0.1:" + std::to_string(httpPort), "-u", kUser,
                                            "-p", kPassword, "-i", std::to_string(kLongInterval), "-addr",
                                            "127.0.0.1:" + std::to_string(udpPort)}));
  checkRecords(readExpected(dir() / "expected-v5.jsonl"), kServerPath, true, kLongInterval);
  EXPECT_TRUE(WaitUntil(10s, [&] { return spooled().empty(); }));
}

// A server that takes the request and never answers holds the stop no
// longer than its budget: the interval is kept for the next start.
TEST_F(Restart, AServerThatHangsHoldsTheStopNoLongerThanItsBudget) {
  std::atomic<bool> released{false};
  testsupport::LoopbackHttpServer server;
  server.route("/api/1.0/remote_agent_update/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 204;
  });
  server.route(kServerPath, [&](const httplib::Request&, httplib::Response& res) {
    for (int i = 0; i < 600 && !released; ++i) std::this_thread::sleep_for(50ms);
    res.set_content("late", "text/plain");
  });
  const int httpPort = server.start();
  ASSERT_GT(httpPort, 0);
  const int udpPort = FreeUdpPort();
  ASSERT_NO_FATAL_FAILURE(startLongIntervalCollector(httpPort, udpPort));
  sendFlows(udpPort, "v5", 10, 100);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(stopCollector(SIGTERM));
  const auto took = std::chrono::steady_clock::now() - started;
  released = true;
  EXPECT_LT(took, 15s);
  const std::string log = collectorLog();
  EXPECT_EQ(server.requests().size(), 2u);  // the update check and the one upload
  EXPECT_NE(log.find("The stop cut the upload short"), std::string::npos) << log;
  EXPECT_NE(log.find("Stopping: kept 10 pairs of the current interval and 0 held uploads in "), std::string::npos)
      << log;
  EXPECT_EQ(spooled().size(), 1u);
  std::cerr << "the stop took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
}

// The companion's own restart: it changes the settings, calls the control
// API, and restarts the collector when asked to. Runs itself again in a
// private network namespace, where the fixed ports are free.
constexpr const char* kInnerEnv = "TALVEX_PRIVATE_NET_RESTART";

TEST(CompanionRestart, LosesNoPairAcrossTheRestart) {
  testsupport::RunInPrivateNetwork(kInnerEnv, "Restart.CompanionRestartInPrivateNetwork",
                                   "talvex-restart-outer", std::chrono::seconds(120));
}

TEST_F(Restart, CompanionRestartInPrivateNetwork) {
  if (std::getenv(kInnerEnv) == nullptr) GTEST_SKIP() << "runs only inside CompanionRestart";
  if (fs::exists("/opt/vq/configs/client-tools.json")) {
    GTEST_SKIP() << "a companion configuration file on this machine would override the test's settings";
  }
  ASSERT_EQ(startStatsink(10252), 10252) << statsink->err();
  testsupport::LoopbackHttpServer companion;
  companion.route("/restart", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("restarting", "text/plain");
  });
  ASSERT_EQ(companion.start(10258), 10258);

  const int udpPort = FreeUdpPort();
  fs::create_directories(dir() / "collector");
  std::ofstream(dir() / "collector" / "settings.json")
      << Json{{"enabled", true},
              {"listen_on", "127.0.0.1:" + std::to_string(udpPort)},
              {"interval", kLongInterval},
              {"default_protocol", "tcp"}}
             .dump();
  collector = start(TALVEX_COLLECTOR_EXE, {"internal"}, "collector");
  ASSERT_TRUE(collectorListening()) << collectorLog();
  sendFlows(udpPort, "v5", 20, 200);

  // The companion has changed the settings and says so; the collector asks
  // to be restarted, and the companion restarts it.
  httplib::Client api("127.0.0.1", 10256);
  api.set_connection_timeout(1, 0);
  httplib::Result res = api.Get("/settings-updated");
  for (int i = 0; !res && i < 100; i++) {
    std::this_thread::sleep_for(20ms);
    res = api.Get("/settings-updated");
  }
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, "ok");
  ASSERT_EQ(companion.waitFor(1, 20s).size(), 1u);
  ASSERT_NO_FATAL_FAILURE(stopCollector(SIGTERM));
  ASSERT_NO_FATAL_FAILURE(restartCollector({"internal"}));
  sendFlows(udpPort, "v9", 10, 100);
  ASSERT_NO_FATAL_FAILURE(stopCollector(SIGTERM));

  Expected expected;
  const auto all = [](const PairKey&) { return true; };
  addExpected(expected, readExpected(dir() / "expected-v5.jsonl"), all);
  addExpected(expected, readExpected(dir() / "expected-v9.jsonl"), all);
  checkRecords(expected, "/netflow-processing", false, kLongInterval);
}

}  // namespace
