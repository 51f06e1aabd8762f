#include "netflowlib/log_files.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/localtime.h"
#include "platform/stacktrace.h"

namespace netflow {

namespace {

// Failures of the log itself can only go to standard error.
void writeStderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

LogFiles::LogFiles(const std::string& path, const std::string& appName, talvex::Options options)
    : path_(path), appName_(appName), unified_(options.UnifiedLogFile), echo_(options.DebugMode) {
  // In the order of the start records, so that the reports of files that
  // cannot be opened come in that order too.
  if (unified_) {
    logFile_ = open("");
    return;
  }
  errorFile_ = open("error");
  panicFile_ = open("panic");
  infoFile_ = open("info");
  warningFile_ = open("warning");
  if (options.DebugMode) debugFile_ = open("debug");
}

std::unique_ptr<platform::AppendFile> LogFiles::open(const std::string& logtype) const {
  // One level only: a missing parent is left to the open below to report.
  std::error_code ignored;
  std::filesystem::create_directory(path_, ignored);
  const std::string suffix = logtype.empty() ? std::string() : "_" + logtype;
  const std::string filename = path_ + "/" + appName_ + suffix + ".log";
  std::string error;
  auto file = platform::AppendFile::Open(filename, error);
  if (!file) writeStderr(fmt::format("cannot create or append log file: {}, error: {}\n", filename, error));
  return file;
}

platform::AppendFile* LogFiles::target(talvex::EventType level) const {
  if (unified_) return logFile_.get();
  switch (level) {
    case talvex::kDebug:
      return debugFile_.get();
    case talvex::kError:
      return errorFile_.get();
    case talvex::kPanic:
      return panicFile_.get();
    case talvex::kInfo:
      return infoFile_.get();
    case talvex::kWarning:
      return warningFile_.get();
    default:
      return nullptr;
  }
}

void LogFiles::Write(talvex::EventType level, std::string_view line) {
  if (platform::AppendFile* file = target(level)) {
    const std::string error = file->Write(line);
    if (!error.empty()) writeStderr(fmt::format("error writing log entry: {} error: {}", line, error));
  }
  if (echo_ && !line.empty()) {
    const std::string echo = "(" + appName_ + ") " + std::string(line);
    std::fwrite(echo.data(), 1, echo.size(), stdout);
    std::fflush(stdout);
  }
}

talvex::LogSystem SystemLogServices() {
  return talvex::LogSystem{
      .now = [] { return std::chrono::system_clock::now(); },
      .utcOffset = [](std::chrono::system_clock::time_point t) { return platform::LocalUtcOffset(t); },
      .steadyNow = [] { return std::chrono::steady_clock::now(); },
      .stackTrace = [] { return platform::StackTrace(); },
      .caughtTypeName = [] { return platform::CurrentExceptionTypeName(); },
  };
}

std::unique_ptr<talvex::TalvexLogger> NewLogger(const std::string& path, const std::string& appName,
                                                talvex::Options options) {
  return std::make_unique<talvex::TalvexLogger>(std::make_shared<LogFiles>(path, appName, options), options,
                                                SystemLogServices());
}

}  // namespace netflow
