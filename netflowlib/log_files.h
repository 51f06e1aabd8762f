#pragma once

// The program's log: the logger's records appended to files in the logs
// folder, rendered in the local zone, panic records with a stack trace.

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
class LogFiles : public talvex::LogSink {
 public:
  LogFiles(const std::string& path, const std::string& appName, talvex::Options options);

  void Write(talvex::EventType level, std::string_view line) override;

 private:
  std::unique_ptr<platform::AppendFile> open(const std::string& logtype) const;
  platform::AppendFile* target(talvex::EventType level) const;

  const std::string path_;
  const std::string appName_;
  const bool unified_;
  const bool echo_;
  std::unique_ptr<platform::AppendFile> logFile_;
  std::unique_ptr<platform::AppendFile> errorFile_;
  std::unique_ptr<platform::AppendFile> panicFile_;
  std::unique_ptr<platform::AppendFile> infoFile_;
  std::unique_ptr<platform::AppendFile> warningFile_;
  std::unique_ptr<platform::AppendFile> debugFile_;
};

// The system as the logger reads it: the system clock, the local zone, the
// steady clock, stack traces and the names of caught types.
talvex::LogSystem SystemLogServices();

// The program's logger over LogFiles. Never fails.
std::unique_ptr<talvex::TalvexLogger> NewLogger(const std::string& path, const std::string& appName,
                                                talvex::Options options);

}  // namespace netflow
