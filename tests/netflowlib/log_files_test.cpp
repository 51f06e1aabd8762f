// The program's log: the files the logger's records go to, their names and
// modes, the console echo, the local zone and the system's stack traces, and
// the plain logger on standard error.

#include "netflowlib/log_files.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <set>
#include <stdexcept>
#include <string>

#include "netflowlib/plain_log.h"
#include "platform/localtime.h"
#include "tests/support/files.h"
#include "tests/support/log_text.h"
#include "tests/support/temp_folder.h"

namespace netflow {
namespace {

using talvex::Options;
using talvex::TalvexLogger;
using testsupport::FixedTime;
using testsupport::Lines;
using testsupport::ReadFile;
using TempDir = testsupport::TempFolder;

// For the tests that need a single log file; those that need per-level files, the echo or
// synchronous writing build their own Options.
constexpr Options kUnified{.UnifiedLogFile = true};

// Directory iteration has no fixed order, so the names go into a set and compare equal however the
// system lists them. Subfolders would show up by name but are not entered.
std::set<std::string> FileNames(const TempDir& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.file("")))
    names.insert(e.path().filename().string());
  return names;
}

// The message part of a record line: what follows "FILE:LINE: ".
std::string MessageOf(const std::string& line) {
  // Searching for ": " only from ".cpp:" on skips any earlier colon, such as those in the time. In
  // "TalvexLogger.cpp:12: Log started.\n" the colon before 12 has no space after it, so the match
  // is the one behind the number, and +2 steps over it. The line feed stays, which is why expected
  // messages end in "\n".
  const auto loc = line.find(".cpp:");
  // This text equals no expected message, so a line without a location fails the comparison and
  // shows up in its output.
  if (loc == std::string::npos) return "<no location>";
  return line.substr(line.find(": ", loc) + 2);
}

// The program's logger over its files, but stamping every record at
// FixedTime(): the local zone and stack traces stay the system's.
std::unique_ptr<TalvexLogger> FixedTimeLogger(const std::string& path, const std::string& app, Options options) {
  talvex::LogSystem system = SystemLogServices();
  system.now = [] { return FixedTime(); };
  // Sink and logger get the same options and the same services, so they agree on the file mode and
  // on the time.
  return std::make_unique<TalvexLogger>(std::make_shared<LogFiles>(path, app, options, system), options,
                                        system);
}

// The steady clock of the sink's once-a-second checks, moved by the test.
class SteadyClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks_.load()));
  }
  void advance(std::chrono::milliseconds d) {
    // The cast turns milliseconds into the steady clock's own ticks: 1500 ms adds 1,500,000,000
    // where a tick is a nanosecond.
    ticks_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }

 private:
  // Atomic, so that advance() in the test does not race with a now() called from another thread.
  std::atomic<std::chrono::steady_clock::rep> ticks_{1};
};

// The program's logger over its files, its checks on clock.
std::unique_ptr<TalvexLogger> ClockedLogger(const std::string& path, const SteadyClock& clock) {
  talvex::LogSystem system = SystemLogServices();
  // The lambda holds a reference, so the clock must outlive the logger. Tests declare the clock
  // first, which makes it the later of the two to be destroyed.
  system.steadyNow = [&clock] { return clock.now(); };
  return std::make_unique<TalvexLogger>(std::make_shared<LogFiles>(path, "app", kUnified, system), kUnified,
                                        system);
}

// Thrown by the HandlePanic test as something that does not derive from std::exception. Its name
// matters: the test looks for "Opaque" in the record.
struct Opaque {};

TEST(LogFiles, UnifiedModeWritesOneFileStartingWithLogStartedInTheLocalZone) {
  TempDir dir;
  auto log = FixedTimeLogger(dir.str(), "netflow-collector", kUnified);
  // The record carries the line number of the logging call, so this must stay directly above that
  // call; a line put between them breaks the comparison below.
  const int line = __LINE__ + 1;
  log->Info("analyzer initialized");
  log->Drain();

  EXPECT_EQ(FileNames(dir), std::set<std::string>{"netflow-collector.log"});
  const auto lines = Lines(ReadFile(dir.file("netflow-collector.log")));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("[INFO] ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find(" TalvexLogger.cpp:"), std::string::npos) << lines[0];
  EXPECT_EQ(MessageOf(lines[0]), "Log started.\n");
  // The whole record is compared, location included. The offset is taken for the same instant as
  // the stamp, so the test holds in whatever zone the machine is set to.
  EXPECT_EQ(lines[1], talvex::formatEvent(talvex::kInfo, FixedTime(), platform::LocalUtcOffset(FixedTime()),
                                          "log_files_test.cpp", line, "analyzer initialized"));
}

TEST(LogFiles, PerLevelModeWithoutDebugHasFourFilesAndNoEcho) {
  TempDir dir;
  ::testing::internal::CaptureStdout();
  auto log = NewLogger(dir.str(), "app", Options{});
  // Debug mode is off, so this record must leave no trace: no app_debug.log, and no third line in
  // one of the other files.
  log->Debug("d");
  log->Error("e");
  log->Panic("p");
  log->Info("i");
  log->Warning("w");
  log->Drain();
  // The capture began before the logger was made, so an echoed start record would be caught here
  // as well.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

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
    // The start record and the one record of that level; a record that strayed into another
    // level's file would make it three.
    ASSERT_EQ(lines.size(), 2u) << f.file;
    EXPECT_EQ(lines[0].rfind(f.prefix, 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(" TalvexLogger.cpp:"), std::string::npos) << lines[0];
    EXPECT_EQ(MessageOf(lines[0]), f.start);
    EXPECT_EQ(lines[1].rfind(f.prefix, 0), 0u) << lines[1];
    EXPECT_EQ(MessageOf(lines[1]), f.record);
  }
}

TEST(LogFiles, DebugModeAddsDebugFileAndEchoesEveryRecordInOrder) {
  TempDir dir;
  ::testing::internal::CaptureStdout();
  auto log = FixedTimeLogger(dir.str(), "app", Options{.DebugMode = true});
  const int line = __LINE__ + 1;
  log->Debugf("datagram of {} bytes", 1464);
  log->Drain();
  const std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_EQ(FileNames(dir), (std::set<std::string>{"app_error.log", "app_panic.log", "app_info.log",
                                                   "app_warning.log", "app_debug.log"}));
  const std::string record = talvex::formatEvent(talvex::kDebug, FixedTime(), platform::LocalUtcOffset(FixedTime()),
                                                 "log_files_test.cpp", line, "datagram of 1464 bytes");
  const auto debugLines = Lines(ReadFile(dir.file("app_debug.log")));
  ASSERT_EQ(debugLines.size(), 2u);
  EXPECT_EQ(MessageOf(debugLines[0]), "Debug log started.\n");
  EXPECT_EQ(debugLines[1], record);

  // The start records echo in the order the files are opened.
  const auto echoed = Lines(out);
  // Five start records, one for each file, and then the debug record.
  ASSERT_EQ(echoed.size(), 6u) << out;
  const char* starts[] = {"(app) [ERROR] ", "(app) [PANIC] ", "(app) [INFO] ", "(app) [WARNING] ",
                          "(app) [DEBUG] "};
  for (std::size_t i = 0; i < 5; i++) EXPECT_EQ(echoed[i].rfind(starts[i], 0), 0u) << echoed[i];
  // The "(app) " prefix belongs to the echo only; the same record stands in app_debug.log without
  // it.
  EXPECT_EQ(echoed[5], "(app) " + record);
}

TEST(LogFiles, UnopenableFileIsReportedAndTheLoggerGoesOn) {
  TempDir dir;
  // Two levels are missing here, "missing" and "deeper" below it, so making just the last one
  // cannot succeed.
  const std::string path = dir.str() + "/missing/deeper";
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // With no file to write to, the console echo is what shows that the logger still handles
  // records.
  auto log = NewLogger(path, "app", Options{.DebugMode = true, .UnifiedLogFile = true});
  log->Info("echoed only");
  log->Drain();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();

  // One level only: the missing parent is not created.
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));
  // The expected text stops before the system's own reason, whose wording differs between
  // platforms. The size check below only asks that more than a line feed follows.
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

TEST(LogFiles, CreatesAMissingDirectoryOneLevelDeep) {
  TempDir dir;
  // Only the last folder is missing, since the temporary folder above it exists.
  const std::string path = dir.str() + "/logs";
  { auto log = NewLogger(path, "app", kUnified); }
  EXPECT_TRUE(std::filesystem::exists(dir.file("logs/app.log")));
}

TEST(LogFiles, AppendsAcrossLoggers) {
  TempDir dir;
  for (const char* text : {"first run", "second run"}) {
    auto log = NewLogger(dir.str(), "app", kUnified);
    log->Info(text);
  }  // the destructor writes what is queued
  const auto lines = Lines(ReadFile(dir.file("app.log")));
  // Two runs of a start record and a text each; a logger that truncated the file on opening would
  // leave only the second pair.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(MessageOf(lines[0]), "Log started.\n");
  EXPECT_EQ(MessageOf(lines[1]), "first run\n");
  EXPECT_EQ(MessageOf(lines[2]), "Log started.\n");
  EXPECT_EQ(MessageOf(lines[3]), "second run\n");
}

TEST(LogFiles, AFileRemovedWhileInUseIsReopenedAndSaysSo) {
  // Each returns false where the system refuses: Windows keeps a folder
  // that holds an open file.
  struct Case {
    const char* name;
    std::function<bool(const std::filesystem::path& folder)> remove;
    std::string wantMessage;  // %F: the folder, %L: the log file
  };
  const Case cases[] = {
      {"folder removed",
       [](const std::filesystem::path& folder) {
         std::error_code error;
         // The error_code overload turns a refusal by the system into a false result instead of an
         // exception that would end the test.
         std::filesystem::remove_all(folder, error);
         return !error && !std::filesystem::exists(folder);
       },
       "The log folder %F was removed while in use: made it again and reopened %L\n"},
      {"file moved aside",
       [](const std::filesystem::path& folder) {
         // On POSIX systems an open file follows the rename, so writes would go on succeeding into
         // app.log.1; only a look at the path reveals the move.
         std::filesystem::rename(folder / "app.log", folder / "app.log.1");
         return true;
       },
       "The log file %L was removed or moved while in use: reopened it\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string folder = dir.str() + "/logs";
    const std::string file = folder + "/app.log";
    std::string want = c.wantMessage;
    // Each wanted message must contain %L, because replace() throws when find() gives npos. %F is
    // in only one of them and is therefore checked first.
    want.replace(want.find("%L"), 2, file);
    if (want.find("%F") != std::string::npos) want.replace(want.find("%F"), 2, folder);

    SteadyClock clock;
    ::testing::internal::CaptureStderr();
    auto log = ClockedLogger(folder, clock);
    log->Info("before");
    // Puts "before" into the old file ahead of the removal, so it cannot turn up in the reopened
    // one.
    log->Drain();
    // The capture has to be ended before skipping the case, as GoogleTest allows only one capture
    // of standard error at a time.
    if (!c.remove(folder)) {
      ::testing::internal::GetCapturedStderr();
      std::cout << c.name << ": not possible on this system\n";
      continue;
    }
    // Moves past the one-second interval, so the next record makes the sink look at its file
    // again.
    clock.advance(std::chrono::milliseconds(1500));
    log->Info("after");
    log->Drain();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name;

    const auto lines = Lines(ReadFile(file));
    // The note about the reopening comes first, then the record that led to it. No second "Log
    // started." is written.
    ASSERT_EQ(lines.size(), 2u) << c.name << ": " << ReadFile(file);
    EXPECT_EQ(lines[0].rfind("[INFO] ", 0), 0u) << lines[0];
    // The note comes from the sink itself, so its location is log_files.cpp and not
    // TalvexLogger.cpp as for start records.
    EXPECT_NE(lines[0].find(" log_files.cpp:"), std::string::npos) << lines[0];
    EXPECT_EQ(MessageOf(lines[0]), want) << c.name;
    EXPECT_EQ(MessageOf(lines[1]), "after\n") << c.name;
  }
}

#if defined(__linux__)
// A log file that refuses every write for want of room, as on a full disk,
// and later works again.
TEST(LogFiles, AFullDiskCostsOneLineASecondOnStandardErrorWithTheCount) {
  TempDir dir;
  const std::string file = dir.str() + "/app.log";
  // Linux's /dev/full opens normally but fails each write with "No space left on device", so the
  // link gives a full disk without filling one.
  std::filesystem::create_symlink("/dev/full", file);
  const std::string noRoom = " error: write " + file + ": No space left on device";
  SteadyClock clock;

  ::testing::internal::CaptureStderr();
  auto log = ClockedLogger(dir.str(), clock);  // its start record is lost first
  for (int i = 0; i < 999; i++) log->Infof("record {}", i);
  log->Drain();
  clock.advance(std::chrono::milliseconds(1500));
  // More than a second has passed, so this loss is reported again. Its count is the 999 silent
  // records plus this one, 1000; the start record had its own line and is not counted again.
  log->Info("a second later");
  for (int i = 0; i < 5; i++) log->Infof("after the line {}", i);
  log->Drain();
  // Room again: the file is replaced by one that takes writes.
  std::filesystem::remove(file);
  // Removing the path took away the link, not the device, so the check now due finds no file and
  // opens an ordinary one.
  clock.advance(std::chrono::milliseconds(1500));
  log->Info("room again");
  log->Drain();
  const std::string text = ::testing::internal::GetCapturedStderr();
  const auto err = Lines(text);

  ASSERT_EQ(err.size(), 3u) << text;
  for (const auto& line : err) EXPECT_EQ(line.back(), '\n') << text;
  EXPECT_EQ(err[0].rfind("error writing log entry: [INFO] ", 0), 0u) << err[0];
  EXPECT_EQ(MessageOf(err[0]), "Log started." + noRoom + "\n");
  EXPECT_EQ(err[1].rfind("error writing log entry: [INFO] ", 0), 0u) << err[1];
  EXPECT_EQ(MessageOf(err[1]),
            "a second later" + noRoom + " (1000 log records lost since the last such line)\n");
  // The five records after the second line fell within the same second and were only counted; the
  // total comes out once writing works.
  EXPECT_EQ(err[2], "5 more log records were lost before writing worked again\n");

  const auto lines = Lines(ReadFile(file));
  ASSERT_EQ(lines.size(), 2u) << ReadFile(file);
  EXPECT_EQ(MessageOf(lines[0]),
            "The log file " + file + " was removed or moved while in use: reopened it\n");
  EXPECT_EQ(MessageOf(lines[1]), "room again\n");
}
#endif

TEST(LogFilesDeathTest, DrainBeforeExitWithStatusOneKeepsTheLastRecord) {
  // The threadsafe style starts the child by running the test program anew rather than continuing
  // in a bare fork, which is risky once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child runs this test again from the top, so the folder must have a
  // name that both processes know.
  const auto dir = std::filesystem::temp_directory_path() / "talvexlogger-drain-before-exit";
  const std::string path = dir.generic_string();
  // The block runs only in the child. std::exit does not destroy local objects, so the logger's
  // destructor never runs there and Drain alone must get the queued records into the file.
  EXPECT_EXIT(
      {
        std::filesystem::remove_all(dir);
        auto log = NewLogger(path, "app", kUnified);
        for (int i = 0; i < 300; i++) log->Infof("record {}", i);
        log->Errorf("Failed to {} {}: {}", "stop", "TalvexNetflow", talvex::Error("not running"));
        log->Drain();
        std::exit(1);
      },
      ::testing::ExitedWithCode(1), "");
  const auto lines = Lines(ReadFile(dir / "app.log"));
  // The lines are already in memory, so the folder can go before the assertions, and a failing one
  // leaves nothing behind.
  std::filesystem::remove_all(dir);
  // One start record, 300 numbered ones and the error, which makes the error index 301.
  ASSERT_EQ(lines.size(), 302u);
  EXPECT_EQ(MessageOf(lines[301]), "Failed to stop TalvexNetflow: not running\n");
}

TEST(LogFiles, HandlePanicLogsTheSystemsStackTraceAndNamesOtherTypes) {
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::string wantShown;  // the start of what the record shows
  };
  const Case cases[] = {
      {"exception", [] { throw std::runtime_error("index out of range"); }, "index out of range"},
      {"other type", [] { throw Opaque{}; }, "value of type "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Synchronous mode lets the test read the file right after HandlePanic, without a Drain and
    // with the logger still alive.
    auto log = NewLogger(dir.str(), "app", Options{.SynchronousMode = true, .UnifiedLogFile = true});
    try {
      c.raise();
    } catch (...) {
      log->HandlePanic(std::current_exception());
    }
    const std::string text = ReadFile(dir.file("app.log"));
    const std::string head = "Panic! recover() returned: " + c.wantShown;
    const auto at = text.find(head);
    ASSERT_NE(at, std::string::npos) << c.name << ": " << text;
    const auto trace = text.find("\nStacktrace: ", at);
    ASSERT_NE(trace, std::string::npos) << c.name;
    // The 1 allows for the closing line feed, so a heading with nothing behind it fails.
    EXPECT_GT(text.size(), trace + std::string("\nStacktrace: ").size() + 1) << c.name << ": empty stack trace";
    // How a type's name is spelled depends on the compiler, possibly with mangling or a namespace,
    // so only the bare name is looked for.
    if (std::string(c.name) == "other type") {
      EXPECT_NE(text.find("Opaque", at), std::string::npos) << text;
    }
  }
}

TEST(PlainLog, PrefixesLocalDateAndTimeAndEndsTheLineOnce) {
  // One text brings its own line feed and the other does not; both must come out with exactly one.
  for (const std::string text : {"Valid actions: [\"start\"]\n", "Failed to stop TalvexNetflow: x"}) {
    ::testing::internal::CaptureStderr();
    PlainLog(text);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // "YYYY/MM/DD hh:mm:ss "
    ASSERT_GT(err.size(), 20u);
    // Ten characters of date, a space, eight of time and a space make 20.
    const std::string stamp = err.substr(0, 20);
    for (std::size_t i = 0; i < stamp.size(); i++) {
      // Gives the character expected at each place, with '0' standing for any digit: slashes at 4
      // and 7, spaces at 10 and 19, colons at 13 and 16.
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
}  // namespace netflow
