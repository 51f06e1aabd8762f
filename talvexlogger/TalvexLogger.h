#pragma once

// The collector's leveled logger. A logging call only captures the caller's
// location, the time and copies of its arguments, and queues the event; one
// writer thread renders and writes events in queue order.
//
// Formats use fmt syntax ("{}", "{:.3f}") and are checked when the record is
// rendered: a bad format costs that record (reported on standard error), never
// the caller. A value's "%+v" form is its fmt::formatter. Plain calls render
// one text argument unchanged and any other argument list as "[a b c]".

#include <fmt/args.h>
#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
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
#include <utility>
#include <vector>

#include "base/error.h"
#include "talvexlogger/log_sink.h"

namespace talvex {

struct Options {
  // Debug records are made at all.
  bool DebugMode = false;
  // Each call renders and writes its record before it returns.
  bool SynchronousMode = false;
  // All levels go to one destination, which starts with one "Log started."
  // record; otherwise each level's starts with a record of its own.
  bool UnifiedLogFile = false;
};

// An argument that is made only when its line is written: for lines of a
// limited place (LineLimit) whose arguments cost something to build, e.g.
// Deferred{[&] { return Describe(datagram); }}. It runs in the caller's
// thread, so it may refer to the caller's data.
template <typename F>
struct Deferred {
  F make;
};
template <typename F>
Deferred(F) -> Deferred<F>;

template <typename T>
inline constexpr bool kIsDeferred = false;
template <typename F>
inline constexpr bool kIsDeferred<Deferred<F>> = true;

// The argument list of one call, copied so that it outlives the call.
class EventArgs {
 public:
  template <typename T>
  void push(const T& value) {
    if constexpr (kIsDeferred<T>) {
      push(value.make());
      return;
    } else if constexpr (std::is_same_v<T, std::nullptr_t>) {
      store_.push_back(std::string("<nil>"));
    } else if constexpr (std::is_same_v<T, char*> || std::is_same_v<T, const char*>) {
      // A null text pointer is a missing value, not a text.
      if (value == nullptr) {
        store_.push_back(std::string("<nil>"));
      } else {
        store_.push_back(std::string(value));
        texts_++;
      }
    } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      store_.push_back(std::string(std::string_view(value)));
      texts_++;
    } else {
      store_.push_back(value);
    }
    count_++;
  }

  std::size_t count() const { return count_; }
  // True when the call had exactly one argument and it was a text.
  bool singleText() const { return count_ == 1 && texts_ == 1; }
  const fmt::dynamic_format_arg_store<fmt::format_context>& store() const { return store_; }

 private:
  fmt::dynamic_format_arg_store<fmt::format_context> store_;
  std::size_t count_ = 0;
  std::size_t texts_ = 0;
};

// The first argument of a plain call, with the caller's location taken where
// the call is written. It only refers to the value: nothing is copied until
// the call has decided to log (a debug call with debug off costs nothing).
class FirstArg {
 public:
  template <typename T>
  FirstArg(const T& value, std::source_location loc = std::source_location::current())
      : value_(&value), push_(&pushAs<T>), loc_(loc) {}

  void pushTo(EventArgs& args) const { push_(args, value_); }
  const std::source_location& location() const { return loc_; }

 private:
  template <typename T>
  static void pushAs(EventArgs& args, const void* value) {
    args.push(*static_cast<const T*>(value));
  }

  const void* value_;
  void (*push_)(EventArgs&, const void*);
  std::source_location loc_;
};

// The format of a formatted call, with the caller's location.
struct FormatAt {
  template <typename S, typename = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  FormatAt(const S& format, std::source_location loc = std::source_location::current())
      : format(format), loc(loc) {}
  std::string_view format;
  std::source_location loc;
};

struct logEvent {
  EventType eventType = kInfo;
  std::string eventFormat;  // empty for a plain call
  std::chrono::system_clock::time_point eventTime;
  std::string_view eventFile;  // base name of the caller's source file, or "???"; static storage
  int eventLine = 0;
  EventArgs eventArgs;
};

// Base name and line of a captured call site; "???" and 0 when unknown.
// The name points into fileName, which for a source location is static.
std::pair<std::string_view, int> getCallerFileLine(const char* fileName, std::uint_least32_t line);
inline std::pair<std::string_view, int> getCallerFileLine(const std::source_location& loc) {
  return getCallerFileLine(loc.file_name(), loc.line());
}

class TalvexLogger;

// Collapses the bursts of one call site. A hostile or broken peer can make a
// per-datagram complaint (a failed forward, an undecodable datagram) repeat
// thousands of times a second; with a limit, that place writes at most one
// line per window (one second) and counts the rest. The count is written as
// "(N similar lines suppressed)", at the same level and place, when the
// burst ends: before the next line that place writes, or by the log writer
// once the window has passed without one. A suppressed call only reads the
// clock and counts: its arguments are neither copied nor formatted.
//
// One limit per call site, owned by the object that logs there; it must not
// outlive the logger. Safe to use from several threads.
class LineLimit {
 public:
  explicit LineLimit(TalvexLogger& logger, std::chrono::milliseconds window = std::chrono::seconds(1));
  // Writes what is still counted.
  ~LineLimit();
  LineLimit(const LineLimit&) = delete;
  LineLimit& operator=(const LineLimit&) = delete;

 private:
  friend class TalvexLogger;

  TalvexLogger& logger_;
  const std::chrono::steady_clock::duration window_;
  std::mutex mu_;  // taken after the logger's own lock, never before it
  bool open_ = false;
  std::chrono::steady_clock::time_point windowEnd_{};
  std::uint64_t suppressed_ = 0;
  // The place whose lines are being counted.
  EventType type_ = kError;
  std::source_location loc_{};
};

class TalvexLogger {
 public:
  // Starts the writer and writes the start records into sink.
  TalvexLogger(std::shared_ptr<LogSink> sink, Options options, LogSystem system = {});
  // Writes what is still queued, then stops the writer. The program never
  // destroys its logger; tests do.
  ~TalvexLogger();
  TalvexLogger(const TalvexLogger&) = delete;
  TalvexLogger& operator=(const TalvexLogger&) = delete;

  // Plain calls: Info("text"), Info(3, "x"), Error(err), Info().
  template <typename... Rest>
  void Debug(FirstArg first, const Rest&... rest) {
    if (silent_ || !debugMode_) return;
    plain(kDebug, first, rest...);
  }
  void Debug(std::source_location loc = std::source_location::current()) {
    if (silent_ || !debugMode_) return;
    queueEvent(kDebug, {}, loc, EventArgs{});
  }
  template <typename... Rest>
  void Info(FirstArg first, const Rest&... rest) {
    plain(kInfo, first, rest...);
  }
  void Info(std::source_location loc = std::source_location::current()) {
    queueEvent(kInfo, {}, loc, EventArgs{});
  }
  template <typename... Rest>
  void Warning(FirstArg first, const Rest&... rest) {
    plain(kWarning, first, rest...);
  }
  void Warning(std::source_location loc = std::source_location::current()) {
    queueEvent(kWarning, {}, loc, EventArgs{});
  }
  template <typename... Rest>
  void Error(FirstArg first, const Rest&... rest) {
    plain(kError, first, rest...);
  }
  void Error(std::source_location loc = std::source_location::current()) {
    queueEvent(kError, {}, loc, EventArgs{});
  }
  template <typename... Rest>
  void Panic(FirstArg first, const Rest&... rest) {
    plain(kPanic, first, rest...);
  }
  void Panic(std::source_location loc = std::source_location::current()) {
    queueEvent(kPanic, {}, loc, EventArgs{});
  }

  // Formatted calls: Infof("size: {:.3f} MB", x). An empty format makes a
  // plain call of the arguments.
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

  // Formatted calls of a call site whose bursts are collapsed (LineLimit).
  template <typename... Args>
  void Debugf(LineLimit& limit, FormatAt format, const Args&... args) {
    if (silent_ || !debugMode_ || !admit(limit, kDebug, format.loc)) return;
    formatted(kDebug, format, args...);
  }
  template <typename... Args>
  void Infof(LineLimit& limit, FormatAt format, const Args&... args) {
    if (silent_ || !admit(limit, kInfo, format.loc)) return;
    formatted(kInfo, format, args...);
  }
  template <typename... Args>
  void Warningf(LineLimit& limit, FormatAt format, const Args&... args) {
    if (silent_ || !admit(limit, kWarning, format.loc)) return;
    formatted(kWarning, format, args...);
  }
  template <typename... Args>
  void Errorf(LineLimit& limit, FormatAt format, const Args&... args) {
    if (silent_ || !admit(limit, kError, format.loc)) return;
    formatted(kError, format, args...);
  }

  // For the outermost catch of a task: logs the caught fault at panic level
  // with a stack trace and returns it as an error. A std::exception gives
  // its what(), a thrown text that text, a talvex::Error itself; anything else
  // gives "unexpected recover() value" (the record still shows the value).
  // A null pointer (nothing caught) logs nothing and returns no error.
  // Like every record the library makes itself, the panic record carries
  // the library's own location; the stack trace shows where it came from.
  // loc is accepted for the guards that pass their own location along.
  talvex::Error HandlePanic(std::exception_ptr caught,
                            std::source_location loc = std::source_location::current());

  // Blocks until every event queued before the call has been written. For
  // callers that end the process themselves.
  void Drain();

  bool debugMode() const { return debugMode_; }

 private:
  friend class LineLimit;

  // True when the call may write its line now; otherwise it is counted.
  // Writes the count of the burst that ended, if any, first.
  bool admit(LineLimit& limit, EventType type, const std::source_location& loc);
  void queueSuppressed(EventType type, const std::source_location& loc, std::uint64_t count);
  logEvent suppressedEvent(EventType type, const std::source_location& loc, std::uint64_t count);
  // Writer side: counts of bursts whose window has passed. Called with mu_ held.
  void collectEndedBursts(std::vector<logEvent>& out, std::chrono::steady_clock::time_point& nextEnd);
  std::chrono::steady_clock::time_point steadyNow() const;

  template <typename... Rest>
  void plain(EventType type, const FirstArg& first, const Rest&... rest) {
    if (silent_) return;
    EventArgs args;
    first.pushTo(args);
    (args.push(rest), ...);
    queueEvent(type, {}, first.location(), std::move(args));
  }

  template <typename... Args>
  void formatted(EventType type, const FormatAt& format, const Args&... args) {
    if (silent_) return;
    EventArgs list;
    (list.push(args), ...);
    queueEvent(type, format.format, format.loc, std::move(list));
  }

  void queueEvent(EventType type, std::string_view format, const std::source_location& loc, EventArgs args);
  void doLog(const logEvent& ev);
  void writerLoop();
  std::chrono::system_clock::time_point eventNow() const;

  const std::shared_ptr<LogSink> sink_;
  // Held while the sink writes: in synchronous mode callers write from
  // their own threads, beside the writer's counts of ended bursts.
  std::mutex sinkMu_;
  const LogSystem system_;
  const bool debugMode_ = false;
  const bool synchronousMode_ = false;
  bool silent_ = false;  // no operation sets it

  // The bounded event queue and its single writer. queued_ and written_
  // count events in and out, so that Drain waits for exactly what came
  // before it even while others keep logging.
  static constexpr std::size_t kQueueSize = 100;
  std::mutex mu_;
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::condition_variable drained_;
  std::deque<logEvent> eventChannel_;
  std::uint64_t queued_ = 0;
  std::uint64_t written_ = 0;
  bool stopping_ = false;
  // The line limits of this logger, and whether one of them counts lines
  // whose count the writer must write once its window has passed.
  std::vector<LineLimit*> limits_;
  bool burstPending_ = false;
  std::thread writer_;
};

// Renders one record line: prefix, RFC 3339 time at the given zone offset
// (whole seconds; Z for a zero offset), " FILE:LINE: ", the message, and a
// line feed unless the message already ends with one.
std::string formatEvent(EventType type, std::chrono::system_clock::time_point eventTime, int utcOffsetSeconds,
                        std::string_view file, int line, std::string_view message);

}  // namespace talvex
