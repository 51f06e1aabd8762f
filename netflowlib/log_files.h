#pragma once

// The program's log: the logger's records appended to files in the logs
// folder, rendered in the local zone, panic records with a stack trace.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/append_file.h"
#include "talvexlogger/TalvexLogger.h"

namespace netflow {

// Records appended to APP.log in folder path (UnifiedLogFile), else to
// APP_error.log, APP_panic.log, APP_info.log, APP_warning.log and, in debug
// mode, APP_debug.log. In debug mode every record is also echoed on standard
// output as "(APP) record". The folder is created when missing (one level
// only); a file that cannot be opened is reported on standard error and its
// records are left out.
//
// The log outlives its folder: at most once a second, before a write, the
// open files are checked against their names, and one that was removed or
// moved (with its folder or alone) is opened again, the folder made again,
// and an information record says so. Records that cannot be written (a full
// disk, a folder that cannot be made again) are counted, and standard error
// gets at most one line a second about them, each with the count, so that a
// full disk does not flood it.
class LogFiles : public talvex::LogSink {
 public:
  // system gives the clock and zone of the sink's own record and the steady
  // clock of its once-a-second checks.
  LogFiles(const std::string& path, const std::string& appName, talvex::Options options,
           talvex::LogSystem system = {});
  ~LogFiles() override;

  void Write(talvex::EventType level, std::string_view line) override;

 private:
  struct Slot {
    std::string filename;
    std::unique_ptr<platform::AppendFile> file;
    // Opened at start, so kept open from then on; a file that could not be
    // opened at start is left out for good.
    bool kept = false;
    // Why the file is closed, while reopening it fails.
    std::string openError;
  };

  void open(Slot& slot, const std::string& logtype);
  Slot* target(talvex::EventType level);
  void checkFiles();
  void writeOwnRecord(const std::string& message, std::uint_least32_t line);
  void lost(std::string_view line, const std::string& error);
  void echo(std::string_view line) const;
  std::chrono::steady_clock::time_point steadyNow() const;

  const std::string path_;
  const std::string appName_;
  const bool unified_;
  const bool echo_;
  const talvex::LogSystem system_;
  Slot logFile_;
  Slot errorFile_;
  Slot panicFile_;
  Slot infoFile_;
  Slot warningFile_;
  Slot debugFile_;
  // The writer's own state: the logger never overlaps two writes.
  std::chrono::steady_clock::time_point nextCheck_{};
  std::chrono::steady_clock::time_point nextReport_{};
  std::uint64_t lost_ = 0;  // records lost since the last line on standard error
};

// The system as the logger reads it: the system clock, the local zone, the
// steady clock, stack traces and the names of caught types.
talvex::LogSystem SystemLogServices();

// The program's logger over LogFiles. Never fails.
std::unique_ptr<talvex::TalvexLogger> NewLogger(const std::string& path, const std::string& appName,
                                                talvex::Options options);

}  // namespace netflow
