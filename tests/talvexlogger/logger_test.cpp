// The logger over a sink in memory: start records and modes, rendering of
// the call forms, the clock and zone it is handed, the bounded queue, Drain
// and HandlePanic. Its files are the program's sink's (tests/netflowlib).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "talvexlogger/TalvexLogger.h"
#include "tests/support/log_capture.h"
#include "tests/support/log_text.h"

namespace talvex {
namespace {

using testsupport::FixedTime;
using testsupport::LogCapture;
using testsupport::LogRecord;
using namespace std::chrono_literals;

// Unified mode opens with a single start record, so tests built on this expect one record more
// than the calls they make, and their own records begin at index 1.
constexpr Options kUnified{.UnifiedLogFile = true};
// In synchronous mode a record reaches the sink before the call returns, so tests can read
// Received() straight away.
constexpr Options kUnifiedSync{.SynchronousMode = true, .UnifiedLogFile = true};

// Stamps every record at FixedTime(), rendered at the given offset.
LogSystem FixedClockAt(int utcOffsetSeconds) {
  // The offset is captured by value because the logger calls this function after FixedClockAt has
  // returned.
  return LogSystem{.now = [] { return FixedTime(); },
                   .utcOffset = [utcOffsetSeconds](std::chrono::system_clock::time_point) {
                     return utcOffsetSeconds;
                   }};
}

std::vector<std::string> LinesOf(const std::vector<LogRecord>& records) {
  std::vector<std::string> lines;
  for (const auto& r : records) lines.push_back(r.line);
  return lines;
}

// Counts how often a value is copied into an event and rendered, to show
// that a debug call with debug off does neither.
struct Probe {
  // The counters are shared by all Probe objects, so a test has to zero them before it counts.
  static inline int copies = 0;
  static inline int renders = 0;
  Probe() = default;
  // Declaring this copy constructor leaves the type without a move constructor, so moving a Probe
  // is counted as a copy too.
  Probe(const Probe&) { copies++; }
};

// Holds the writer inside the rendering of one record until the test opens it.
struct Gate {
  // The gate travels inside an event, so both members must be copyable: a shared_future instead of
  // a future, and a pointer because std::atomic cannot be copied. The flag stays in the test's
  // frame.
  std::shared_future<void> open;
  std::atomic<bool>* entered;
};

// Has no text, formatter or std::exception base, so HandlePanic can describe it only by its type
// name.
struct Opaque {};

}  // namespace
}  // namespace talvex

// A specialization must stand in a namespace that encloses fmt's template, so talvex is closed
// above and reopened below.
template <>
struct fmt::formatter<talvex::Probe> : fmt::formatter<fmt::string_view> {
  auto format(const talvex::Probe&, fmt::format_context& ctx) const {
    talvex::Probe::renders++;
    return fmt::formatter<fmt::string_view>::format("probe", ctx);
  }
};

template <>
struct fmt::formatter<talvex::Gate> : fmt::formatter<fmt::string_view> {
  auto format(const talvex::Gate& g, fmt::format_context& ctx) const {
    // The flag is set before the wait, since the test opens the gate only after seeing it. The
    // other way round, the test would give up first.
    g.entered->store(true);
    g.open.wait();
    return fmt::formatter<fmt::string_view>::format("gate", ctx);
  }
};

namespace talvex {
namespace {

TEST(TalvexLogger, UnifiedModeStartsWithLogStartedAndRendersAtTheHandedInZone) {
  LogCapture capture(kUnified, FixedClockAt(3600));
  // The logged call must stay on the very next line, because its line number is part of the
  // expected record.
  const int line = __LINE__ + 1;
  capture.logger().Info("analyzer initialized");

  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  // The start record carries the constructor's location in the library.
  EXPECT_EQ(records[0].level, kInfo);
  // rfind with position 0 tests for a prefix. The comparison stops at the file name so that edits
  // to the library, which shift the line number, do not break the test.
  EXPECT_EQ(records[0].line.rfind("[INFO] 2026-12-14T17:05:39+01:00 TalvexLogger.cpp:", 0), 0u)
      << records[0].line;
  EXPECT_EQ(records[0].message(), "Log started.\n");
  EXPECT_EQ(records[1].level, kInfo);
  EXPECT_EQ(records[1].line, "[INFO] 2026-12-14T17:05:39+01:00 logger_test.cpp:" + std::to_string(line) +
                                 ": analyzer initialized\n");
}

TEST(TalvexLogger, WithoutAZoneRendersUtcOnTheSystemClock) {
  LogCapture capture(kUnified);
  // Records show whole seconds, so the search starts on one. With readings at 10.9 and 12.1 it
  // tries 10, 11 and 12; unrounded it would try 10.9 and 11.9 and miss second 12.
  const auto before = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const int line = __LINE__ + 1;
  capture.logger().Info("utc");
  const auto after = std::chrono::system_clock::now();
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 2u);
  // One of the seconds between the two readings, in UTC.
  bool matched = false;
  for (auto t = before; t <= after && !matched; t += std::chrono::seconds(1)) {
    matched = records[1].line == formatEvent(kInfo, t, 0, "logger_test.cpp", line, "utc");
  }
  EXPECT_TRUE(matched) << records[1].line;
}

TEST(TalvexLogger, EveryCallFormCarriesItsCallersLine) {
  // The offset is -19800 seconds, so 16:05:39 UTC becomes 10:35:39-05:30. A negative zone with a
  // half hour exercises both the sign and the minutes.
  LogCapture capture(kUnifiedSync, FixedClockAt(-(5 * 3600 + 30 * 60)));
  TalvexLogger* log = &capture.logger();
  std::vector<int> want;
  // Each push_back records the number of the line below it, so the pairs must stay adjacent and in
  // the order of the two arrays further down.
  want.push_back(__LINE__ + 1);
  log->Info("a");
  want.push_back(__LINE__ + 1);
  log->Infof("{}", 1);
  want.push_back(__LINE__ + 1);
  log->Info();
  want.push_back(__LINE__ + 1);
  log->Warning(1, 2);
  want.push_back(__LINE__ + 1);
  // An empty format makes this a plain call, so the text is rendered alone, without brackets.
  log->Errorf("", "x");
  want.push_back(__LINE__ + 1);
  log->Panicf("{}", talvex::Error("e"));

  const auto lines = LinesOf(capture.Received());
  ASSERT_EQ(lines.size(), want.size() + 1);
  const std::string prefixes[] = {"[INFO] ", "[INFO] ", "[INFO] ", "[WARNING] ", "[ERROR] ", "[PANIC] "};
  const std::string messages[] = {"a", "1", "[]", "[1 2]", "x", "e"};
  for (std::size_t i = 0; i < want.size(); i++) {
    // Index 0 holds the start record, so call i is found at i + 1.
    EXPECT_EQ(lines[i + 1], prefixes[i] + "2026-12-14T10:35:39-05:30 logger_test.cpp:" +
                                std::to_string(want[i]) + ": " + messages[i] + "\n");
  }
}

TEST(TalvexLogger, RendersPlainAndFormattedCalls) {
  struct Case {
    const char* name;
    std::function<void(TalvexLogger&)> call;
    std::string want;
  };
  const std::string text = "from a string";
  const char* nullText = nullptr;
  // The rule behind the expected texts: a single text is written as it is, while anything else is
  // joined with spaces inside brackets. So "a" and "b" give [a b], 42 gives [42], and a null text
  // counts as a value, giving [<nil>].
  const Case cases[] = {
      {"one text unchanged", [](TalvexLogger& l) { l.Info("connection cache initialized"); },
       "connection cache initialized"},
      {"one std::string", [&](TalvexLogger& l) { l.Info(text); }, text},
      {"one text with brackets kept", [](TalvexLogger& l) { l.Info("[x] {}"); }, "[x] {}"},
      {"number and text", [](TalvexLogger& l) { l.Info(3, "x"); }, "[3 x]"},
      {"no arguments", [](TalvexLogger& l) { l.Info(); }, "[]"},
      {"error alone", [](TalvexLogger& l) { l.Error(talvex::Error("dial failed")); }, "[dial failed]"},
      {"no error", [](TalvexLogger& l) { l.Error(talvex::Error()); }, "[<nil>]"},
      {"one number", [](TalvexLogger& l) { l.Info(42); }, "[42]"},
      {"two texts", [](TalvexLogger& l) { l.Info("a", "b"); }, "[a b]"},
      {"bool and float", [](TalvexLogger& l) { l.Info(true, 2.5); }, "[true 2.5]"},
      {"null pointer", [](TalvexLogger& l) { l.Info(nullptr); }, "[<nil>]"},
      {"null text", [&](TalvexLogger& l) { l.Info(nullText); }, "[<nil>]"},
      {"empty format is a plain call", [](TalvexLogger& l) { l.Infof("", "only"); }, "only"},
      {"empty format, two values", [](TalvexLogger& l) { l.Infof("", 1, 2); }, "[1 2]"},
      {"three decimals", [](TalvexLogger& l) { l.Infof("Collected data size: {:.3f} MB", 1.23456); },
       "Collected data size: 1.235 MB"},
      {"error in a format", [](TalvexLogger& l) { l.Errorf("upload: {}", talvex::Error("timeout")); },
       "upload: timeout"},
      {"format without values", [](TalvexLogger& l) { l.Infof("netflow initialized"); },
       "netflow initialized"},
      {"text copied before the caller's buffer dies",
       [](TalvexLogger& l) {
         // The writer may render the record after this lambda has ended, so the event needs its
         // own copy of the text. Overwriting s makes a kept reference show up as a wrong message.
         std::string s = "temporary";
         l.Infof("{}", s);
         s = "overwritten";
       },
       "temporary"},
  };
  for (const auto& c : cases) {
    // A fresh logger for each case keeps the case's record at index 1.
    LogCapture capture(kUnified);
    c.call(capture.logger());
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 2u) << c.name;
    EXPECT_EQ(records[1].message(), c.want + "\n") << c.name;
  }
}

TEST(TalvexLogger, BadFormatCostsOnlyItsRecord) {
  LogCapture capture(kUnified);
  ::testing::internal::CaptureStderr();
  // The first call gives a number format a text, the second has two placeholders for one value.
  // Both fail while rendering, not in the caller.
  capture.logger().Infof("{:d}", "not a number");
  capture.logger().Infof("{} {}", 1);
  capture.logger().Info("still logging");
  const auto records = capture.Records();
  // Stderr is read after Records(), because the writer may still be working on the bad events when
  // the calls return.
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto errLines = testsupport::Lines(err);
  ASSERT_EQ(errLines.size(), 2u) << err;
  for (const auto& l : errLines) {
    EXPECT_EQ(l.rfind("TalvexLogger::doLog panicked: ", 0), 0u) << l;
    // A longer line means some reason follows the prefix. Its wording is left open.
    EXPECT_GT(l.size(), std::string("TalvexLogger::doLog panicked: \n").size()) << l;
  }
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].message(), "still logging\n");
}

TEST(TalvexLogger, PerLevelModeStartsEachLevelAndMakesNoDebugRecordsWithoutDebug) {
  Probe::copies = 0;
  Probe::renders = 0;
  int clockReads = 0;
  LogCapture capture(Options{}, LogSystem{.now = [&] {
                                            clockReads++;
                                            return FixedTime();
                                          }});
  TalvexLogger* log = &capture.logger();
  // The start records are stamped as well, so the baseline is taken after construction instead of
  // assuming zero.
  const int startReads = clockReads;
  ::testing::internal::CaptureStdout();
  Probe probe;
  log->Debug(probe);
  log->Debug(probe, 1, "x");
  log->Debug();
  log->Debugf("{}", probe);
  // Copies would happen in the calling thread, so they can be checked at once. Renders are checked
  // after Records(), since they may happen later on the writer.
  EXPECT_EQ(Probe::copies, 0);
  EXPECT_EQ(clockReads, startReads);
  log->Error("e");
  log->Panic("p");
  log->Info("i");
  log->Warning("w");
  const auto records = capture.Records();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Probe::renders, 0);

  const struct {
    EventType level;
    const char* prefix;
    const char* message;
    // True for records written by the constructor, which carry the library's file name; the others
    // must not carry it.
    bool start;
  } want[] = {
      {kError, "[ERROR] ", "Error log started.\n", true},  {kPanic, "[PANIC] ", "Panic log started.\n", true},
      {kInfo, "[INFO] ", "Info log started.\n", true},     {kWarning, "[WARNING] ", "Warning log started.\n", true},
      {kError, "[ERROR] ", "e\n", false},                  {kPanic, "[PANIC] ", "p\n", false},
      {kInfo, "[INFO] ", "i\n", false},                    {kWarning, "[WARNING] ", "w\n", false},
  };
  // Four start records and four calls make eight; the four debug calls above add none.
  ASSERT_EQ(records.size(), std::size(want));
  for (std::size_t i = 0; i < records.size(); i++) {
    EXPECT_EQ(records[i].level, want[i].level) << records[i].line;
    EXPECT_EQ(records[i].line.rfind(want[i].prefix, 0), 0u) << records[i].line;
    EXPECT_EQ(records[i].message(), want[i].message);
    EXPECT_EQ(records[i].line.find(" TalvexLogger.cpp:") != std::string::npos, want[i].start) << records[i].line;
  }
}

TEST(TalvexLogger, DebugModeStartsTheDebugLevelLastAndWritesDebugRecords) {
  LogCapture capture(Options{.DebugMode = true}, FixedClockAt(0));
  const int line = __LINE__ + 1;
  capture.logger().Debugf("datagram of {} bytes", 1464);
  const auto records = capture.Records();
  const std::vector<std::string> starts = {"Error log started.\n", "Panic log started.\n", "Info log started.\n",
                                           "Warning log started.\n", "Debug log started.\n"};
  ASSERT_EQ(records.size(), starts.size() + 1);
  for (std::size_t i = 0; i < starts.size(); i++) EXPECT_EQ(records[i].message(), starts[i]);
  // Index 4 is the debug level's own start record and index 5 the call.
  EXPECT_EQ(records[4].level, kDebug);
  EXPECT_EQ(records[5].level, kDebug);
  EXPECT_EQ(records[5].line,
            "[DEBUG] 2026-12-14T16:05:39Z logger_test.cpp:" + std::to_string(line) + ": datagram of 1464 bytes\n");
}

TEST(TalvexLogger, FullQueueMakesTheCallerWaitAndLosesNothing) {
  LogCapture capture(kUnified);
  TalvexLogger* log = &capture.logger();
  std::promise<void> open;
  std::atomic<bool> entered{false};
  log->Info(Gate{open.get_future().share(), &entered});
  // Waits at most 500 times 10 ms, or 5 seconds. Until the writer has taken the gate event, that
  // event fills a place in the queue and the 100 below would not all fit.
  for (int i = 0; i < 500 && !entered; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered) << "the writer never took the first event";

  // The writer is busy: 100 more events fit in the queue...
  auto fill = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; i++) log->Infof("queued {}", i);
  });
  // The result is only stored here. An assertion that returned before the gate opens would hang,
  // because the destructor of fill waits for its task and the task could be waiting for the
  // writer.
  const bool filled = fill.wait_for(5s) == std::future_status::ready;
  // ...and the next call waits until the writer takes one.
  std::atomic<bool> returned{false};
  std::thread extra([&] {
    log->Info("one more");
    returned = true;
  });
  // Gives the extra call time to return if the queue had room for it. The flag must be read before
  // the gate opens, as the call is free to finish afterwards.
  std::this_thread::sleep_for(300ms);
  const bool waited = !returned;
  // Has to come before the join: the extra thread cannot finish while the writer is held.
  open.set_value();
  extra.join();
  fill.wait();
  EXPECT_TRUE(filled) << "100 events did not fit in the queue";
  EXPECT_TRUE(waited) << "the 101st event did not wait";

  const auto records = capture.Records();
  // One start record, the gate, 100 queued events and the extra one make 103, with the last at
  // index 102.
  ASSERT_EQ(records.size(), 103u);
  EXPECT_EQ(records[1].message(), "[gate]\n");
  for (int i = 0; i < 100; i++) EXPECT_EQ(records[2 + i].message(), "queued " + std::to_string(i) + "\n");
  EXPECT_EQ(records[102].message(), "one more\n");
}

TEST(TalvexLogger, ManyThreadsKeepTheirOrderAndLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2500;
  // The 10000 records far exceed the queue of 100, so in queued mode the threads also run into the
  // wait for room.
  for (const Options options : {kUnified, kUnifiedSync}) {
    LogCapture capture(options);
    TalvexLogger* log = &capture.logger();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([log, t] {
        for (int i = 0; i < kEach; i++) log->Infof("t{} {}", t, i);
      });
    }
    for (auto& th : threads) th.join();
    const auto records = capture.Records();
    ASSERT_EQ(records.size(), 1u + kThreads * kEach) << "synchronous " << options.SynchronousMode;
    // The number expected next from each thread. Threads may interleave freely, but after "t2 7"
    // the next record of thread 2 must be "t2 8", so a gap, a repeat or a swap fails.
    std::vector<int> next(kThreads, 0);
    for (std::size_t n = 1; n < records.size(); n++) {
      int t = -1;
      int i = -1;
      const std::string msg = records[n].message();
      ASSERT_EQ(std::sscanf(msg.c_str(), "t%d %d\n", &t, &i), 2) << records[n].line;
      // Must precede the lookup below, which uses t as an index.
      ASSERT_TRUE(t >= 0 && t < kThreads) << records[n].line;
      ASSERT_EQ(i, next[t]++) << records[n].line;
    }
  }
}

TEST(TalvexLogger, SynchronousModeWritesBeforeTheCallReturns) {
  LogCapture capture(kUnifiedSync);
  capture.logger().Warning("now");
  const auto received = capture.Received();  // nothing drained
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].message(), "now\n");
}

TEST(TalvexLogger, DestroyingTheLoggerWritesWhatIsQueued) {
  LogCapture capture(kUnified);
  // Three times what the queue holds, so part of it is probably still waiting when Close() is
  // called without an earlier Records().
  for (int i = 0; i < 300; i++) capture.logger().Infof("record {}", i);
  capture.Close();
  const auto received = capture.Received();
  ASSERT_EQ(received.size(), 301u);
  // Messages count from 0 and follow the start record, so index 300 holds record 299.
  EXPECT_EQ(received[300].message(), "record 299\n");
}

TEST(TalvexLogger, HandlePanicNamesTheFaultAndLogsTheHandedInStackTrace) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    // The text of the returned error. It differs from wantShown for values that carry no text:
    // throwing 42 returns "unexpected recover() value" while the record shows 42.
    std::string wantError;
    std::string wantShown;  // what the record shows before the stack trace
  };
  const Case cases[] = {
      {"exception", [] { throw std::runtime_error("index out of range"); }, "index out of range",
       "index out of range"},
      {"error value", [] { throw talvex::Error("bad entry"); }, "bad entry", "bad entry"},
      {"std::string", [] { throw std::string("text fault"); }, "text fault", "text fault"},
      {"text literal", [] { throw "literal fault"; }, "literal fault", "literal fault"},
      {"null text", [] { throw static_cast<const char*>(nullptr); }, "unexpected recover() value", "<nil>"},
      {"number", [] { throw 42; }, "unexpected recover() value", "42"},
      {"other type", [] { throw Opaque{}; }, "unexpected recover() value", "value of type Opaque"},
  };
  const LogSystem system{
      .stackTrace = [] { return std::string("frame 1\nframe 2"); },
      // Asked while the value is being handled: names it only when it is one.
      .caughtTypeName =
          [] {
            try {
              // A bare throw raises the exception being handled again, and ends the program if
              // there is none. HandlePanic must therefore ask for the name while a handler is
              // active.
              throw;
            } catch (const Opaque&) {
              return std::string("Opaque");
            } catch (...) {
              return std::string("something else");
            }
          },
  };
  for (const auto& c : cases) {
    LogCapture capture(kUnifiedSync, system);
    talvex::Error err;
    try {
      c.raise();
    } catch (...) {
      // Called inside the handler, where current_exception() still refers to the thrown value.
      err = capture.logger().HandlePanic(std::current_exception());
    }
    EXPECT_EQ(err, talvex::Error(c.wantError)) << c.name;
    const auto records = capture.Received();
    ASSERT_EQ(records.size(), 2u) << c.name;
    EXPECT_EQ(records[1].level, kPanic) << c.name;
    EXPECT_EQ(records[1].line.rfind("[PANIC] ", 0), 0u) << c.name << ": " << records[1].line;
    // HandlePanic writes the record itself, so it carries the library's file and not the caller's
    // line as other calls do.
    EXPECT_NE(records[1].line.find(" TalvexLogger.cpp:"), std::string::npos) << c.name << ": " << records[1].line;
    EXPECT_EQ(records[1].message(),
              "Panic! recover() returned: " + c.wantShown + "\nStacktrace: frame 1\nframe 2\n")
        << c.name;
  }
}

TEST(TalvexLogger, HandlePanicWithoutSystemServicesStillNamesTheFault) {
  LogCapture capture(kUnifiedSync);
  try {
    throw Opaque{};
  } catch (...) {
    EXPECT_EQ(capture.logger().HandlePanic(std::current_exception()), talvex::Error("unexpected recover() value"));
  }
  const auto records = capture.Received();
  ASSERT_EQ(records.size(), 2u);
  // Without the two services the type name falls back to "unknown" and the trace is empty, but its
  // heading is still written.
  EXPECT_EQ(records[1].message(), "Panic! recover() returned: value of type unknown\nStacktrace: \n");
}

TEST(TalvexLogger, HandlePanicWithNothingCaughtLogsNothing) {
  LogCapture capture(kUnifiedSync);
  EXPECT_FALSE(capture.logger().HandlePanic(nullptr));
  // Only the start record is there.
  EXPECT_EQ(capture.Received().size(), 1u);
}

}  // namespace
}  // namespace talvex
