#pragma once

// What the logger is handed where it is made: the place its rendered records
// go and the few things it reads from the system. The logger itself knows no
// files, time zones or stacks, so it runs the same over the program's log
// files and over a test's memory.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace talvex {

// Level codes; they index the prefix table and let a sink pick a per-level
// destination.
enum EventType : int {
  kDebug = 0,
  kError = 1,
  kPanic = 2,
  kInfo = 3,
  kWarning = 4,
  kJson = 5,
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One rendered record, ending with a line feed, of the given level. The
  // logger never overlaps two calls. A sink reports its own write failures:
  // the logger cannot log them without waiting on itself.
  virtual void Write(EventType level, std::string_view line) = 0;
};

// The system's side of logging. A member left empty falls back to what needs
// no system support: the system clock stamps records, they are rendered in
// UTC, line limits measure on the steady clock, a panic record carries no
// stack trace and names a caught value of another type "unknown".
struct LogSystem {
  // The time that stamps a record.
  std::function<std::chrono::system_clock::time_point()> now{};
  // The zone offset, in seconds east of UTC, a record stamped t is rendered at.
  std::function<int(std::chrono::system_clock::time_point t)> utcOffset{};
  // The clock the windows of line limits are measured on.
  std::function<std::chrono::steady_clock::time_point()> steadyNow{};
  // A stack trace of the calling thread, for panic records.
  std::function<std::string()> stackTrace{};
  // Called inside a catch handler: the type name of the value being handled.
  std::function<std::string()> caughtTypeName{};
};

}  // namespace talvex
