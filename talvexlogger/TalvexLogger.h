#pragma once

// The collector's leveled logger. A logging call only captures the caller's
// location, the time and copies of its arguments, and queues the event; one
// writer thread renders and writes events in queue order.
//
// Formats use fmt syntax ("{}", "{:.3f}"); a value's "%+v" form is its
// fmt::formatter. Plain calls render one text argument unchanged and any other
// argument list as "[a b c]".

#include <fmt/args.h>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "talvexlogger/Error.h"

namespace talvex {

struct Options {
  bool DebugMode = false;
  bool SynchronousMode = false;
  bool UnifiedLogFile = false;
};

// Level codes; they index the prefix table and pick the per-level file.
enum EventType : int {
  kDebug = 0,
  kError = 1,
  kPanic = 2,
  kInfo = 3,
  kWarning = 4,
  kJson = 5,
};

// The arguments of a plain call, with the caller's location taken where the
// call is written. Constructed implicitly from the call's first argument.
class PlainArgs {
 public:
  PlainArgs(std::source_location loc = std::source_location::current()) : loc_(loc) {}

  template <typename T>
  PlainArgs(const T& first, std::source_location loc = std::source_location::current())
      : loc_(loc) {
    push(first);
  }

  template <typename T>
  void push(const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      store_.push_back(std::string(std::string_view(value)));
      textCount_++;
    } else {
      store_.push_back(value);
    }
    count_++;
  }

  const std::source_location& location() const { return loc_; }
  // True when the call had exactly one argument and it was a text.
  bool singleText() const { return count_ == 1 && textCount_ == 1; }
  std::size_t count() const { return count_; }
  fmt::dynamic_format_arg_store<fmt::format_context>&& takeStore() { return std::move(store_); }

 private:
  fmt::dynamic_format_arg_store<fmt::format_context> store_;
  std::source_location loc_;
  std::size_t count_ = 0;
  std::size_t textCount_ = 0;
};

// The format of a formatted call, with the caller's location.
struct FormatAt {
  template <typename S, typename = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  FormatAt(const S& format, std::source_location loc = std::source_location::current())
      : format(format), loc(loc) {}
  std::string_view format;
  std::source_location loc;
};

class TalvexLogger;

struct logEvent {
  TalvexLogger* eventLogger = nullptr;
  EventType eventType = kInfo;
  std::string eventFormat;  // empty for a plain call
  std::chrono::system_clock::time_point eventTime;
  std::string eventFile;  // base name of the caller's source file, or "???"
  long eventLine = 0;
  bool singleText = false;
  std::size_t argCount = 0;
  fmt::dynamic_format_arg_store<fmt::format_context> eventArgs;
};

class TalvexLogger {
 public:
  // Never fails: a file that cannot be opened is reported on standard error.
  static std::unique_ptr<TalvexLogger> NewLogger(const std::string& path, const std::string& appName,
                                                 Options options);
  ~TalvexLogger();
  TalvexLogger(const TalvexLogger&) = delete;
  TalvexLogger& operator=(const TalvexLogger&) = delete;

  template <typename... Rest>
  void Debug(PlainArgs args, const Rest&... rest) {
    if (silent_ || !debugMode_) return;
    plain(kDebug, std::move(args), rest...);
  }
  template <typename... Rest>
  void Info(PlainArgs args, const Rest&... rest) {
    plain(kInfo, std::move(args), rest...);
  }
  template <typename... Rest>
  void Warning(PlainArgs args, const Rest&... rest) {
    plain(kWarning, std::move(args), rest...);
  }
  template <typename... Rest>
  void Error(PlainArgs args, const Rest&... rest) {
    plain(kError, std::move(args), rest...);
  }
  template <typename... Rest>
  void Panic(PlainArgs args, const Rest&... rest) {
    plain(kPanic, std::move(args), rest...);
  }

  template <typename... Args>
  void Debugf(FormatAt format, const Args&... args) {
    if (silent_ || !debugMode_) return;
    formatted(kDebug, format, args...);
  }
  template <typename... Args>
  void Infof(FormatAt format, const Args&... args) {
    formatted(kInfo, format, args...);
  }
  template <typename... Args>
  void Warningf(FormatAt format, const Args&... args) {
    formatted(kWarning, format, args...);
  }
  template <typename... Args>
  void Errorf(FormatAt format, const Args&... args) {
    formatted(kError, format, args...);
  }
  template <typename... Args>
  void Panicf(FormatAt format, const Args&... args) {
    formatted(kPanic, format, args...);
  }

  // Logs a caught fault at panic level with a stack trace and returns it as
  // an error: a std::exception gives its message, a thrown text that text,
  // anything else "unexpected recover() value". A null pointer logs nothing
  // and returns no error.
  talvex::Error HandlePanic(std::exception_ptr caught,
                            std::source_location loc = std::source_location::current());

  // Blocks until every event queued so far has been written. For callers
  // that end the process themselves.
  void Drain();

  bool debugMode() const { return debugMode_; }

  // Test hook: the clock that stamps events (default: the system clock).
  void setClockForTest(std::function<std::chrono::system_clock::time_point()> clock);

 private:
  TalvexLogger() = default;

  template <typename... Rest>
  void plain(EventType type, PlainArgs args, const Rest&... rest) {
    if (silent_) return;
    (args.push(rest), ...);
    logEvent ev;
    ev.eventType = type;
    ev.singleText = args.singleText();
    ev.argCount = args.count();
    ev.eventArgs = args.takeStore();
    auto loc = args.location();
    queueEvent(std::move(ev), loc);
  }

  template <typename... Args>
  void formatted(EventType type, const FormatAt& format, const Args&... args) {
    if (silent_) return;
    if (format.format.empty()) {
      // A formatted call with an empty format is a plain call.
      PlainArgs p(format.loc);
      (p.push(args), ...);
      logEvent ev;
      ev.eventType = type;
      ev.singleText = p.singleText();
      ev.argCount = p.count();
      ev.eventArgs = p.takeStore();
      queueEvent(std::move(ev), format.loc);
      return;
    }
    logEvent ev;
    ev.eventType = type;
    ev.eventFormat = std::string(format.format);
    PlainArgs p(format.loc);
    (p.push(args), ...);
    ev.argCount = p.count();
    ev.eventArgs = p.takeStore();
    queueEvent(std::move(ev), format.loc);
  }

  void queueEvent(logEvent ev, const std::source_location& loc);
  void doLog(logEvent& ev);
  void writerLoop();
  std::FILE* createLogFile(const std::string& path, const std::string& name, const std::string& logtype);

  std::FILE* logFile_ = nullptr;
  std::FILE* debugFile_ = nullptr;
  std::FILE* warningFile_ = nullptr;
  std::FILE* errorFile_ = nullptr;
  std::FILE* panicFile_ = nullptr;
  std::FILE* infoFile_ = nullptr;
  bool debugMode_ = false;
  bool synchronousMode_ = false;
  bool unifiedLogFile_ = false;
  bool consoleLogging_ = false;
  bool silent_ = false;
  std::string appName_;
  std::string path_;

  std::function<std::chrono::system_clock::time_point()> clock_;

  // The bounded event queue (100 events) and its single writer.
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable idle_;
  std::deque<logEvent> eventChannel_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread writer_;
};

// Renders one record line (prefix, RFC 3339 local time with offset, file,
// line, message, line feed). utcOffsetSeconds is the local zone's offset at
// eventTime.
std::string formatEvent(EventType type, std::chrono::system_clock::time_point eventTime,
                        int utcOffsetSeconds, std::string_view file, long line, std::string_view message);

// The process-wide plain logger on standard error: each line prefixed with
// the local "YYYY/MM/DD hh:mm:ss ".
void PlainLog(std::string_view text);
template <typename... Args>
void PlainLogf(fmt::format_string<Args...> format, Args&&... args) {
  PlainLog(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace talvex
