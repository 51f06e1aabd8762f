// A stop in the middle of an interval loses nothing: the interval is sent
// as the process ends, or kept on disk when the server cannot take it and
// sent by the next start.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/endtoend/flow_checks.h"
#include "tests/support/child_process.h"
#include "tests/support/endtoend_fixture.h"
#include "tests/support/loopback_http.h"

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
  ASSERT_NO_FATAL_FAILURE(startLongIntervalCollector(httpPort, udpPort));
  checkRecords(readExpected(dir() / "expected-v5.jsonl"), kServerPath, true, kLongInterval);
  EXPECT_TRUE(WaitUntil(10s, [&] { return spooled().empty(); }));
}

}  // namespace
