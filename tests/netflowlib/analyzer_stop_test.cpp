// What the analysis does with the interval that a stop ends early, and with
// uploads it could not deliver: kept on disk, sent at the next start.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "netflowlib/analyzer.h"
#include "tests/netflowlib/record_test_support.h"
#include "tests/support/gzip.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_http.h"
#include "tests/support/temp_folder.h"

namespace netflow {
namespace {

namespace fs = std::filesystem;
using testsupport::LoopbackHttpServer;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::int64_t kBase = std::int64_t{1'700'000'000} * 1'000'000'000;

ConnectionMap pairs(int n) {
  ConnectionMap m;
  for (int i = 1; i <= n; ++i) {
    const ConnectionKey k = test_support::Key(6, "10.0.0.1", static_cast<std::uint16_t>(i), "10.0.0.2", 80);
    m[k].Add(kBase);
    m[k].Add(kBase + 1'000'000);
  }
  return m;
}

std::size_t countPrefix(const std::vector<std::string>& records, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& r : records) n += r.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

std::size_t recordsIn(const std::string& body) {
  return testsupport::Gunzip(body).value_or("").size() / kRecordSize;
}

class AnalyzerStopTest : public ::testing::Test {
 protected:
  AnalyzerStopTest() {
    settings.Interval = 300;
    settings.OnlyStats = true;
    settings.IsStandalone = false;
  }

  UploadTargets targets(const std::string& url) {
    UploadTargets t;
    t.companionURL = url;
    t.limits = platform::HttpLimits{2000ms, 5000ms};
    t.spoolDir = spool.str();
    return t;
  }
  std::string unreachable() {
    return "http://127.0.0.1:" + std::to_string(testsupport::UnusedLoopbackPort()) + "/netflow-processing";
  }
  std::vector<std::string> spooled() {
    std::vector<std::string> names;
    if (!fs::exists(spool.path())) return names;
    for (const auto& e : fs::directory_iterator(spool.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> records() {
    std::vector<std::string> out;
    for (const testsupport::LogRecord& r : log.Logged()) out.push_back(r.plain());
    return out;
  }

  Settings settings;
  testsupport::TempFolder spool{"spool"};
  testsupport::LogCapture log;
};

TEST_F(AnalyzerStopTest, TheStopSendsTheIntervalWithTheLinesOfAnIntervalEnd) {
  LoopbackHttpServer server;
  server.answer(200, "ok");
  server.start();
  AnalyzerContext ac(log.logger(), settings, targets(server.url("/netflow-processing")));
  ac.Finish(pairs(4), Clock::now() + 5s, true);
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(recordsIn(got[0].body), 4u);
  const auto lines = records();
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0].rfind("INFO Collected data size: ", 0), 0u);
  EXPECT_EQ(lines[2],
            "INFO Information about 4 unique IP:PORT:IP:PORT pairs (from 8 packets) has been sent. 0 pairs were "
            "ingored because port information was empty.");
  EXPECT_EQ(lines.back(), "INFO Stopping: sent the current interval (4 pairs)");
  EXPECT_TRUE(spooled().empty());
}

// Refused, cut short by the stop's budget, or not tried at all when the
// system shuts down: the interval is on disk, and the next start sends it
// before anything else.
TEST_F(AnalyzerStopTest, WhatTheStopCannotDeliverIsSentAtTheNextStart) {
  enum class Peer { kRefuses, kHangs, kShutdown };
  struct Case {
    const char* name;
    Peer peer;
  };
  for (const Case& c : {Case{"refused", Peer::kRefuses}, Case{"server hangs", Peer::kHangs},
                        Case{"system shutdown", Peer::kShutdown}}) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture local;
    LoopbackHttpServer hanging;
    hanging.holdAnswers();
    std::string url = unreachable();
    if (c.peer != Peer::kRefuses) {
      hanging.start();
      url = hanging.url("/netflow-processing");
    }
    {
      AnalyzerContext ac(local.logger(), settings, targets(url));
      const auto started = Clock::now();
      ac.Finish(pairs(3), started + 1500ms, c.peer != Peer::kShutdown);
      EXPECT_LT(Clock::now() - started, 10s);
    }
    hanging.release();
    EXPECT_EQ(hanging.requests().size(), c.peer == Peer::kHangs ? 1u : 0u);
    std::vector<std::string> lines;
    for (const auto& r : local.Logged()) lines.push_back(r.plain());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), fmt::format("INFO Stopping: kept 3 pairs of the current interval and 0 held uploads "
                                        "in {} for the next start",
                                        spool.str()))
        << fmt::format("{}", fmt::join(lines, "\n"));
    ASSERT_EQ(spooled().size(), 1u);

    LoopbackHttpServer server;
    server.answer(200, "ok");
    server.start();
    testsupport::LogCapture next;
    AnalyzerContext restarted(next.logger(), settings, targets(server.url("/netflow-processing")));
    EXPECT_EQ(restarted.held(), 1u);
    restarted.SendHeld();
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(recordsIn(got[0].body), 3u);
    EXPECT_TRUE(spooled().empty());
    EXPECT_EQ(restarted.held(), 0u);
  }
}

TEST_F(AnalyzerStopTest, HeldUploadsAreOnDiskAsSoonAsTheyAreHeld) {
  AnalyzerContext ac(log.logger(), settings, targets(unreachable()));
  ac.AnalyzeData(pairs(2));
  // A kill now would lose nothing held.
  EXPECT_EQ(spooled().size(), 1u);
  LoopbackHttpServer server;
  server.answer(200, "ok");
  server.start();
  AnalyzerContext restarted(log.logger(), settings, targets(server.url("/netflow-processing")));
  restarted.AnalyzeData(pairs(5));
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(recordsIn(got[0].body), 2u);  // the kept one first
  EXPECT_EQ(recordsIn(got[1].body), 5u);
  EXPECT_TRUE(spooled().empty());
}

TEST_F(AnalyzerStopTest, TenStopsWithTheServerDownKeepTheSpoolWithinItsBounds) {
  for (int i = 1; i <= 10; ++i) {
    testsupport::LogCapture local;
    AnalyzerContext ac(local.logger(), settings, targets(unreachable()));
    ac.SendHeld();
    ac.Finish(pairs(i), Clock::now() + 2s, true);
    EXPECT_LE(spooled().size(), 3u) << i;
  }
  // The newest three are what is left.
  LoopbackHttpServer server;
  server.answer(200, "ok");
  server.start();
  AnalyzerContext ac(log.logger(), settings, targets(server.url("/netflow-processing")));
  ac.SendHeld();
  std::vector<std::size_t> sizes;
  for (const auto& r : server.requests()) sizes.push_back(recordsIn(r.body));
  EXPECT_EQ(sizes, (std::vector<std::size_t>{8, 9, 10}));
}

// The stop does not wait for the timer's upload to a server that hangs: the
// upload is on disk already, and the stop keeps its own interval beside it
// within its time. Where the client can cut an exchange short (not the
// Windows one) the timer's upload ends at once and the stop's own attempt
// gets the rest of the time.
TEST_F(AnalyzerStopTest, AnUploadInProgressDoesNotHoldTheStop) {
  LoopbackHttpServer hanging;
  hanging.holdAnswers();
  hanging.start();
  UploadTargets t = targets(hanging.url("/netflow-processing"));
  t.limits = platform::HttpLimits{2000ms, 20000ms};
  AnalyzerContext ac(log.logger(), settings, t);
  auto interval = std::async(std::launch::async, [&] { ac.AnalyzeData(pairs(6)); });
  ASSERT_EQ(hanging.waitFor(1).size(), 1u);
  // On disk while it is being sent: a process that ends now loses nothing.
  EXPECT_EQ(spooled().size(), 1u);
  const auto started = Clock::now();
  ac.CancelUploads();
  ac.Finish(pairs(2), started + 3s, true);
  EXPECT_LT(Clock::now() - started, 6s);
  EXPECT_EQ(spooled().size(), 2u);
  const auto lines = records();
#ifndef _WIN32
  EXPECT_EQ(countPrefix(lines, "WARNING The stop cut the upload short"), 2u) << fmt::format("{}", fmt::join(lines, "\n"));
#endif
  EXPECT_EQ(countPrefix(lines, "INFO Stopping: kept 2 pairs of the current interval "), 1u)
      << fmt::format("{}", fmt::join(lines, "\n"));
  hanging.release();
  interval.wait();
}

}  // namespace
}  // namespace netflow
