// The logger end to end: files and modes, rendering of the call forms, the
// console echo, the bounded queue, Drain and HandlePanic.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/localtime.h"
#include "talvexlogger/TalvexLogger.h"
#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "tests/talvexlogger/test_util.h"

namespace talvex {
namespace {

using testing::FixedTime;
using testing::Lines;
using testsupport::ReadFile;
using testsupport::TempFolder;
using namespace std::chrono_literals;

constexpr Options kUnified{.UnifiedLogFile = true};
constexpr Options kUnifiedSync{.SynchronousMode = true, .UnifiedLogFile = true};

std::set<std::string> FileNames(const TempFolder& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("")))
    names.insert(e.path().filename().string());
  return names;
}

// The message part of a record line: what follows "FILE:LINE: ".
std::string MessageOf(const std::string& line) {
  const auto loc = line.find(".cpp:");
  if (loc == std::string::npos) return "<no location>";
  return line.substr(line.find(": ", loc) + 2);
}

// Counts how often a value is copied into an event and rendered, to show
// that a debug call with debug off does neither.
struct Probe {
  static inline int copies = 0;
  static inline int renders = 0;
  Probe() = default;
  Probe(const Probe&) { copies++; }
};

// Holds the writer inside the rendering of one record until the test opens it.
struct Gate {
  std::shared_future<void> open;
  std::atomic<bool>* entered;
};

struct Opaque {};

}  // namespace
}  // namespace talvex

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
    g.entered->store(true);
    g.open.wait();
    return fmt::formatter<fmt::string_view>::format("gate", ctx);
  }
};

namespace talvex {
namespace {

TEST(TalvexLogger, UnifiedModeWritesOneFileStartingWithLogStarted) {
  TempFolder dir;
  auto log = TalvexLogger::NewLogger(dir.str(), "netflow-collector", kUnified);
  log->setZoneOffsetForTest(3600);
  log->setClockForTest([] { return FixedTime(); });
  const int line = __LINE__ + 1;
  log->Info("analyzer initialized");
  log->Drain();

  EXPECT_EQ(FileNames(dir), std::set<std::string>{"netflow-collector.log"});
  const auto lines = Lines(ReadFile(dir.file("netflow-collector.log")));
  ASSERT_EQ(lines.size(), 2u);
  // The start record carries the constructor's location in the library.
  EXPECT_EQ(lines[0].rfind("[INFO] ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" TalvexLogger.cpp:"), std::string::npos) << lines[0];
  EXPECT_EQ(MessageOf(lines[0]), "Log started.\n");
  EXPECT_EQ(lines[1], "[INFO] 2026-12-14T17:05:39+01:00 logger_test.cpp:" + std::to_string(line) +
                          ": analyzer initialized\n");
}

TEST(TalvexLogger, StampsTheLocalZoneOffsetByDefault) {
  TempFolder dir;
  auto log = TalvexLogger::NewLogger(dir.str(), "app", kUnified);
  log->setClockForTest([] { return FixedTime(); });
  const int line = __LINE__ + 1;
  log->Info("local");
  log->Drain();
  const auto lines = Lines(ReadFile(dir.file("app.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], formatEvent(kInfo, FixedTime(), platform::LocalUtcOffset(FixedTime()),
                                  "logger_test.cpp", line, "local"));
}

TEST(TalvexLogger, EveryCallFormCarriesItsCallersLine) {
  TempFolder dir;
  auto log = TalvexLogger::NewLogger(dir.str(), "app", kUnifiedSync);
  log->setZoneOffsetForTest(-(5 * 3600 + 30 * 60));
  log->setClockForTest([] { return FixedTime(); });
  std::vector<int> want;
  want.push_back(__LINE__ + 1);
  log->Info("a");
  want.push_back(__LINE__ + 1);
  log->Infof("{}", 1);
  want.push_back(__LINE__ + 1);
  log->Info();
  want.push_back(__LINE__ + 1);
  log->Warning(1, 2);
  want.push_back(__LINE__ + 1);
  log->Errorf("", "x");
  want.push_back(__LINE__ + 1);
  log->Panicf("{}", talvex::Error("e"));

  const auto lines = Lines(ReadFile(dir.file("app.log")));
  ASSERT_EQ(lines.size(), want.size() + 1);
  const std::string prefixes[] = {"[INFO] ", "[INFO] ", "[INFO] ", "[WARNING] ", "[ERROR] ", "[PANIC] "};
  const std::string messages[] = {"a", "1", "[]", "[1 2]", "x", "e"};
  for (std::size_t i = 0; i < want.size(); i++) {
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
         std::string s = "temporary";
         l.Infof("{}", s);
         s = "overwritten";
       },
       "temporary"},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    auto log = TalvexLogger::NewLogger(dir.str(), "app", kUnified);
    c.call(*log);
    log->Drain();
    const auto lines = Lines(ReadFile(dir.file("app.log")));
    ASSERT_EQ(lines.size(), 2u) << c.name;
    EXPECT_EQ(MessageOf(lines[1]), c.want + "\n") << c.name;
  }
}

TEST(TalvexLogger, BadFormatCostsOnlyItsRecord) {
  TempFolder dir;
  auto log = TalvexLogger::NewLogger(dir.str(), "app", kUnified);
  ::testing::internal::CaptureStderr();
  log->Infof("{:d}", "not a number");
  log->Infof("{} {}", 1);
  log->Info("still logging");
  log->Drain();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const auto errLines = Lines(err);
  ASSERT_EQ(errLines.size(), 2u) << err;
  for (const auto& l : errLines) {
    EXPECT_EQ(l.rfind("TalvexLogger::doLog panicked: ", 0), 0u) << l;
    EXPECT_GT(l.size(), std::string("TalvexLogger::doLog panicked: \n").size()) << l;
  }
  const auto lines = Lines(ReadFile(dir.file("app.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[1]), "still logging\n");
}

TEST(TalvexLogger, PerLevelModeWithoutDebugHasFourFilesAndNoDebugOutput) {
  TempFolder dir;
  Probe::copies = 0;
  Probe::renders = 0;
  int clockReads = 0;
  auto log = TalvexLogger::NewLogger(dir.str(), "app", Options{});
  log->setClockForTest([&] {
    clockReads++;
    return FixedTime();
  });
  ::testing::internal::CaptureStdout();
  Probe probe;
  log->Debug(probe);
  log->Debug(probe, 1, "x");
  log->Debug();
  log->Debugf("{}", probe);
  EXPECT_EQ(Probe::copies, 0);
  EXPECT_EQ(clockReads, 0);
  log->Error("e");
  log->Panic("p");
  log->Info("i");
  log->Warning("w");
  log->Drain();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Probe::renders, 0);

  EXPECT_EQ(FileNames(dir),
            (std::set<std::string>{"app_error.log", "app_panic.log", "app_info.log", "app_warning.log"}));
  const struct {
    const char* file;
    const char* prefix;
    const char* start;
    const char* record;
  } files[] = {
      {"app_error.log", "[ERROR] ", "Error log started.\n", "e\n"},
      {"app_panic.log", "[PANIC] ", "Panic log started.\n", "p\n"},
      {"app_info.log", "[INFO] ", "Info log started.\n", "i\n"},
      {"app_warning.log", "[WARNING] ", "Warning log started.\n", "w\n"},
  };
  for (const auto& f : files) {
    const auto lines = Lines(ReadFile(dir.file(f.file)));
    ASSERT_EQ(lines.size(), 2u) << f.file;
    EXPECT_EQ(lines[0].rfind(f.prefix, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" TalvexLogger.cpp:"), std::string::npos) << lines[0];
    EXPECT_EQ(MessageOf(lines[0]), f.start);
    EXPECT_EQ(lines[1].rfind(f.prefix, 0), 0u) << lines[1];
    EXPECT_EQ(MessageOf(lines[1]), f.record);
  }
}

TEST(TalvexLogger, DebugModeAddsDebugFileAndEchoesEveryRecordInOrder) {
  TempFolder dir;
  ::testing::internal::CaptureStdout();
  auto log = TalvexLogger::NewLogger(dir.str(), "app", Options{.DebugMode = true});
  log->setZoneOffsetForTest(0);
  log->setClockForTest([] { return FixedTime(); });
  const int line = __LINE__ + 1;
  log->Debugf("datagram of {} bytes", 1464);
  log->Drain();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(FileNames(dir), (std::set<std::string>{"app_error.log", "app_panic.log", "app_info.log",
                                                   "app_warning.log", "app_debug.log"}));
  const std::string record =
      "[DEBUG] 2026-12-14T16:05:39Z logger_test.cpp:" + std::to_string(line) + ": datagram of 1464 bytes\n";
  const auto debugLines = Lines(ReadFile(dir.file("app_debug.log")));
  ASSERT_EQ(debugLines.size(), 2u);
  EXPECT_EQ(MessageOf(debugLines[0]), "Debug log started.\n");
  EXPECT_EQ(debugLines[1], record);

  // The start records echo in the order the files are opened.
  const auto echoed = Lines(out);
  ASSERT_EQ(echoed.size(), 6u) << out;
  const char* starts[] = {"(app) [ERROR] ", "(app) [PANIC] ", "(app) [INFO] ", "(app) [WARNING] ",
                          "(app) [DEBUG] "};
  for (std::size_t i = 0; i < 5; i++) EXPECT_EQ(echoed[i].rfind(starts[i], 0), 0u) << echoed[i];
  EXPECT_EQ(echoed[5], "(app) " + record);
}

TEST(TalvexLogger, UnopenableFileIsReportedAndTheLoggerGoesOn) {
  TempFolder dir;
  const std::string path = dir.str() + "/missing/deeper";
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto log = TalvexLogger::NewLogger(path, "app", Options{.DebugMode = true, .UnifiedLogFile = true});
  log->Info("echoed only");
  log->Drain();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  // One level only: the missing parent is not created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
  const std::string head =
      "cannot create or append log file: " + path + "/app.log, error: open " + path + "/app.log: ";
  EXPECT_EQ(err.rfind(head, 0), 0u) << err;
  EXPECT_GT(err.size(), head.size() + 1) << err;
  EXPECT_EQ(Lines(err).size(), 1u) << err;
  EXPECT_EQ(err.back(), '\n');
  const auto echoed = Lines(out);
  ASSERT_EQ(echoed.size(), 2u) << out;
  EXPECT_EQ(MessageOf(echoed[1]), "echoed only\n");
}

TEST(TalvexLogger, CreatesAMissingDirectoryOneLevelDeep) {
  TempFolder dir;
  const std::string path = dir.str() + "/logs";
  { auto log = TalvexLogger::NewLogger(path, "app", kUnified); }
  EXPECT_TRUE(std::filesystem::exists(dir.file("logs/app.log")));
}

TEST(TalvexLogger, AppendsAcrossLoggers) {
  TempFolder dir;
  for (const char* text : {"first run", "second run"}) {
    auto log = TalvexLogger::NewLogger(dir.str(), "app", kUnified);
    log->Info(text);
  }  // the destructor writes what is queued
  const auto lines = Lines(ReadFile(dir.file("app.log")));
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(MessageOf(lines[0]), "Log started.\n");
  EXPECT_EQ(MessageOf(lines[1]), "first run\n");
  EXPECT_EQ(MessageOf(lines[2]), "Log started.\n");
  EXPECT_EQ(MessageOf(lines[3]), "second run\n");
}

TEST(TalvexLogger, FullQueueMakesTheCallerWaitAndLosesNothing) {
  TempFolder dir;
  auto log = TalvexLogger::NewLogger(dir.str(), "app", kUnified);
  std::promise<void> open;
  std::atomic<bool> entered{false};
  log->Info(Gate{open.get_future().share(), &entered});
  for (int i = 0; i < 500 && !entered; i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(entered) << "the writer never took the first event";

  // The writer is busy: 100 more events fit in the queue...
  auto fill = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; i++) log->Infof("queued {}", i);
  });
  const bool filled = fill.wait_for(5s) == std::future_status::ready;
  // ...and the next call waits until the writer takes one.
  std::atomic<bool> returned{false};
  std::thread extra([&] {
    log->Info("one more");
    returned = true;
  });
  std::this_thread::sleep_for(300ms);
  const bool waited = !returned;
  open.set_value();
  extra.join();
  fill.wait();
  log->Drain();
  EXPECT_TRUE(filled) << "100 events did not fit in the queue";
  EXPECT_TRUE(waited) << "the 101st event did not wait";

  const auto lines = Lines(ReadFile(dir.file("app.log")));
  ASSERT_EQ(lines.size(), 103u);
  EXPECT_EQ(MessageOf(lines[1]), "[gate]\n");
  for (int i = 0; i < 100; i++) EXPECT_EQ(MessageOf(lines[2 + i]), "queued " + std::to_string(i) + "\n");
  EXPECT_EQ(MessageOf(lines[102]), "one more\n");
}

TEST(TalvexLogger, ManyThreadsKeepTheirOrderAndLoseNothing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2500;
  for (const Options options : {kUnified, kUnifiedSync}) {
    TempFolder dir;
    auto log = TalvexLogger::NewLogger(dir.str(), "app", options);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kEach; i++) log->Infof("t{} {}", t, i);
      });
    }
    for (auto& th : threads) th.join();
    log->Drain();
    const auto lines = Lines(ReadFile(dir.file("app.log")));
    ASSERT_EQ(lines.size(), 1u + kThreads * kEach) << "synchronous " << options.SynchronousMode;
    std::vector<int> next(kThreads, 0);
    for (std::size_t n = 1; n < lines.size(); n++) {
      int t = -1;
      int i = -1;
      const std::string msg = MessageOf(lines[n]);
      ASSERT_EQ(std::sscanf(msg.c_str(), "t%d %d\n", &t, &i), 2) << lines[n];
      ASSERT_TRUE(t >= 0 && t < kThreads) << lines[n];
      ASSERT_EQ(i, next[t]++) << lines[n];
    }
  }
}

TEST(TalvexLogger, SynchronousModeWritesBeforeTheCallReturns) {
  TempFolder dir;
  auto log = TalvexLogger::NewLogger(dir.str(), "app", kUnifiedSync);
  log->Warning("now");
  const auto lines = Lines(ReadFile(dir.file("app.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[1]), "now\n");
}

TEST(TalvexLoggerDeathTest, DrainBeforeExitWithStatusOneKeepsTheLastRecord) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the top, so the folder must have a
  // name that both processes know.
  const auto dir = std::filesystem::temp_directory_path() / "talvexlogger-drain-before-exit";
  const std::string path = dir.generic_string();
  EXPECT_EXIT(
      {
        std::filesystem::remove_all(dir);
        auto log = TalvexLogger::NewLogger(path, "app", kUnified);
        for (int i = 0; i < 300; i++) log->Infof("record {}", i);
        log->Errorf("Failed to {} {}: {}", "stop", "TalvexNetflow", talvex::Error("not running"));
        log->Drain();
        std::exit(1);
      },
      ::testing::ExitedWithCode(1), "");
  const auto lines = Lines(ReadFile(dir / "app.log"));
  std::filesystem::remove_all(dir);
  ASSERT_EQ(lines.size(), 302u);
  EXPECT_EQ(MessageOf(lines[301]), "Failed to stop TalvexNetflow: not running\n");
}

TEST(TalvexLogger, HandlePanicNamesTheFaultAndLogsAStackTrace) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string wantError;
    std::string wantShown;  // the start of what the record shows
  };
  const Case cases[] = {
      {"exception", [] { throw std::runtime_error("index out of range"); }, "index out of range",
       "index out of range"},
      {"error value", [] { throw talvex::Error("bad entry"); }, "bad entry", "bad entry"},
      {"std::string", [] { throw std::string("text fault"); }, "text fault", "text fault"},
      {"text literal", [] { throw "literal fault"; }, "literal fault", "literal fault"},
      {"number", [] { throw 42; }, "unexpected recover() value", "42"},
      {"other type", [] { throw Opaque{}; }, "unexpected recover() value", "value of type "},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    auto log = TalvexLogger::NewLogger(dir.str(), "app", kUnifiedSync);
    talvex::Error err;
    try {
      c.raise();
    } catch (...) {
      err = log->HandlePanic(std::current_exception());
    }
    EXPECT_EQ(err, talvex::Error(c.wantError)) << c.name;
    const std::string text = ReadFile(dir.file("app.log"));
    const auto first = Lines(text)[1];
    EXPECT_EQ(first.rfind("[PANIC] ", 0), 0u) << c.name << ": " << first;
    EXPECT_NE(first.find(" TalvexLogger.cpp:"), std::string::npos) << c.name << ": " << first;
    const std::string head = "Panic! recover() returned: " + c.wantShown;
    const auto at = text.find(head);
    ASSERT_NE(at, std::string::npos) << c.name << ": " << text;
    const auto trace = text.find("\nStacktrace: ", at);
    ASSERT_NE(trace, std::string::npos) << c.name;
    EXPECT_GT(text.size(), trace + std::string("\nStacktrace: ").size() + 1)
        << c.name << ": empty stack trace";
    if (std::string(c.name) == "other type") {
      EXPECT_NE(text.find("Opaque", at), std::string::npos) << text;
    }
  }
}

TEST(TalvexLogger, HandlePanicWithNothingCaughtLogsNothing) {
  TempFolder dir;
  auto log = TalvexLogger::NewLogger(dir.str(), "app", kUnifiedSync);
  EXPECT_FALSE(log->HandlePanic(nullptr));
  EXPECT_EQ(Lines(ReadFile(dir.file("app.log"))).size(), 1u);
}

TEST(PlainLog, PrefixesLocalDateAndTimeAndEndsTheLineOnce) {
  for (const std::string text : {"Valid actions: [\"start\"]\n", "Failed to stop TalvexNetflow: x"}) {
    ::testing::internal::CaptureStderr();
    PlainLog(text);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // "YYYY/MM/DD hh:mm:ss "
    ASSERT_GT(err.size(), 20u);
    const std::string stamp = err.substr(0, 20);
    for (std::size_t i = 0; i < stamp.size(); i++) {
      const char want = i == 4 || i == 7 ? '/' : i == 10 || i == 19 ? ' ' : i == 13 || i == 16 ? ':' : '0';
      if (want == '0') {
        EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
      } else {
        EXPECT_EQ(stamp[i], want) << stamp;
      }
    }
    std::string body = text;
    if (body.back() != '\n') body += '\n';
    EXPECT_EQ(err.substr(20), body);
  }
}

}  // namespace
}  // namespace talvex
