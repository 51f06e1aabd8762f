// Collapsed bursts: one line per window and place, the count of the rest
// written when the burst ends, nothing copied or formatted for a suppressed
// call.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "talvexlogger/TalvexLogger.h"
#include "tests/support/log_capture.h"

namespace talvex {
namespace {

using namespace std::chrono_literals;

// Counts how often it is copied into an event or rendered.
struct Counted {
  static inline std::atomic<int> copies = 0;
  static inline std::atomic<int> renders = 0;
  Counted() = default;
  Counted(const Counted&) { copies++; }
};

}  // namespace
}  // namespace talvex

template <>
struct fmt::formatter<talvex::Counted> : fmt::formatter<fmt::string_view> {
  auto format(const talvex::Counted&, fmt::format_context& ctx) const {
    talvex::Counted::renders++;
    return fmt::formatter<fmt::string_view>::format("counted", ctx);
  }
};

namespace talvex {
namespace {

// A logger whose line limits run on a clock the test moves.
class LineLimitTest : public ::testing::Test {
 protected:
  void advance(std::chrono::milliseconds d) { now = now.load() + d; }

  // Records after "Log started.", as "[LEVEL] FILE:LINE: message".
  std::vector<std::string> records() { return recordsOf(capture); }
  static std::vector<std::string> recordsOf(testsupport::LogCapture& c) {
    std::vector<std::string> out;
    for (const auto& r : c.Logged()) {
      const auto rest = r.line.substr(r.line.find(' ', r.line.find(' ') + 1) + 1);
      out.push_back(r.prefix() + " " + rest.substr(0, rest.size() - 1));
    }
    return out;
  }

  // Waits (bounded) until the log holds n records.
  std::vector<std::string> waitForRecords(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::vector<std::string> got = records();
    while (got.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      got = records();
    }
    return got;
  }

  static std::string at(int line) { return "line_limit_test.cpp:" + std::to_string(line) + ": "; }

  std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
  // A logger whose line limits run on the clock above.
  testsupport::LogCapture capture{
      Options{.UnifiedLogFile = true},
      LogSystem{.steadyNow = [this] { return std::chrono::steady_clock::time_point(now.load()); }}};
  TalvexLogger* log = &capture.logger();
};

TEST_F(LineLimitTest, ABurstWritesOneLineAndItsCountBeforeThePlacesNextLine) {
  LineLimit limit(*log);
  int line = 0;
  auto forward = [&](int written) {
    line = __LINE__ + 1;
    log->Errorf(limit, "Error forwarding packet: {} {}", written, "connection refused");
  };
  for (int i = 0; i < 500; i++) forward(i);
  advance(999ms);
  forward(500);  // still inside the first second
  advance(1ms);
  forward(501);
  const std::vector<std::string> want = {
      "[ERROR] " + at(line) + "Error forwarding packet: 0 connection refused",
      "[ERROR] " + at(line) + "(500 similar lines suppressed)",
      "[ERROR] " + at(line) + "Error forwarding packet: 501 connection refused",
  };
  EXPECT_EQ(records(), want);
}

TEST_F(LineLimitTest, TheWriterReportsABurstThatEndsWithoutAFurtherLine) {
  LineLimit limit(*log);
  const int line = __LINE__ + 2;
  for (int i = 0; i < 20; i++) {
    log->Infof(limit, "Error {}:\n", "sflow: unsupported version");
  }
  // The writer looks at the window again at least every quarter second.
  advance(1s);
  const auto got = waitForRecords(2);
  const std::vector<std::string> want = {
      "[INFO] " + at(line) + "Error sflow: unsupported version:",
      "[INFO] " + at(line) + "(19 similar lines suppressed)",
  };
  EXPECT_EQ(got, want);
}

TEST_F(LineLimitTest, TheWriterReportsABurstOnTheRealClock) {
  testsupport::LogCapture real;  // line limits on the steady clock
  LineLimit limit(real.logger(), 50ms);
  // However the threads are scheduled, every call is either written or
  // counted, and the counts come out without a further call.
  const int calls = 200;
  for (int i = 0; i < calls; i++) real.logger().Errorf(limit, "Error reading from UDP connection: {}\n", i);
  std::this_thread::sleep_for(60ms);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  int accounted = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    accounted = 0;
    std::vector<std::string> got = recordsOf(real);
    for (const auto& r : got) {
      const auto open = r.find(": (");
      accounted += open == std::string::npos ? 1 : std::stoi(r.substr(open + 3));
    }
    if (accounted == calls) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(accounted, calls);
}

TEST_F(LineLimitTest, ASuppressedCallNeitherCopiesNorFormatsItsArguments) {
  LineLimit limit(*log);
  const Counted value;
  log->Errorf(limit, "{}", value);
  log->Drain();
  const int copies = Counted::copies;
  const int renders = Counted::renders;
  for (int i = 0; i < 1000; i++) log->Errorf(limit, "{}", value);
  log->Drain();
  EXPECT_EQ(Counted::copies, copies);
  EXPECT_EQ(Counted::renders, renders);
}

TEST_F(LineLimitTest, PlacesAreLimitedApartAndALimitWritesItsCountWhenDestroyed) {
  auto forwarding = std::make_unique<LineLimit>(*log);
  LineLimit reading(*log);
  const int first = __LINE__ + 3;
  const int second = __LINE__ + 3;
  for (int i = 0; i < 3; i++) {
    log->Errorf(*forwarding, "Error forwarding packet: {} {}", 0, "refused");
    log->Errorf(reading, "Error reading from UDP connection: {}\n", "closed");
  }
  forwarding.reset();
  const std::vector<std::string> want = {
      "[ERROR] " + at(first) + "Error forwarding packet: 0 refused",
      "[ERROR] " + at(second) + "Error reading from UDP connection: closed",
      "[ERROR] " + at(first) + "(2 similar lines suppressed)",
  };
  EXPECT_EQ(records(), want);
}

TEST_F(LineLimitTest, DebugLinesWithDebugOffAreNotCounted) {
  LineLimit limit(*log);
  for (int i = 0; i < 5; i++) log->Debugf(limit, "flow not handled {}", i);
  advance(2s);
  log->Infof(limit, "after");
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
}  // namespace talvex
