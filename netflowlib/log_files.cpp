/*
 * Writes finished log records to append-only files, either one file for all levels or one per
 * level, and keeps them reachable when someone removes or moves them. Write picks the slot for the
 * level, has the files checked at intervals, appends the record and echoes it to standard output
 * in debug mode. A failed write is counted and reported on standard error at a limited rate.
 * Nothing here takes a lock, so calls to Write must not overlap.
 */
#include "netflowlib/log_files.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <source_location>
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

constexpr std::chrono::seconds kCheckEvery{1};
constexpr std::chrono::seconds kReportEvery{1};

// Drops one line feed, so that the error text can follow the record on the same line.
std::string_view withoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

}  // namespace

LogFiles::LogFiles(const std::string& path, const std::string& appName, talvex::Options options,
                   talvex::LogSystem system)
    : path_(path),
      appName_(appName),
      unified_(options.UnifiedLogFile),
      echo_(options.DebugMode),
      system_(std::move(system)) {
  nextCheck_ = steadyNow() + kCheckEvery;
  // In the order of the start records, so that the reports of files that
  // cannot be opened come in that order too.
  if (unified_) {
    open(logFile_, "");
    return;
  }
  open(errorFile_, "error");
  open(panicFile_, "panic");
  open(infoFile_, "info");
  open(warningFile_, "warning");
  if (options.DebugMode) open(debugFile_, "debug");
}

LogFiles::~LogFiles() {
  // Failures inside the last report interval were only counted; without this line that count would
  // vanish.
  if (lost_ > 0) writeStderr(fmt::format("{} more log records were lost\n", lost_));
}

void LogFiles::open(Slot& slot, const std::string& logtype) {
  // One level only: a missing parent is left to the open below to report.
  std::error_code ignored;
  std::filesystem::create_directory(path_, ignored);
  // With path "logs" and name "app", type "error" gives logs/app_error.log and the empty type of
  // the unified file gives logs/app.log.
  const std::string suffix = logtype.empty() ? std::string() : "_" + logtype;
  slot.filename = path_ + "/" + appName_ + suffix + ".log";
  std::string error;
  slot.file = platform::AppendFile::Open(slot.filename, error);
  if (!slot.file) {
    writeStderr(fmt::format("cannot create or append log file: {}, error: {}\n", slot.filename, error));
    return;
  }
  // Set only when this first open succeeds, and not cleared by a later failure. Write and
  // checkFiles skip a slot without it, so a file that could not be opened at the start is not
  // tried again.
  slot.kept = true;
}

// The result is null for a level without a file, and may be a slot that was never opened, such as
// the debug file outside debug mode. Callers therefore test the slot before they write.
LogFiles::Slot* LogFiles::target(talvex::EventType level) {
  if (unified_) return &logFile_;
  switch (level) {
    case talvex::kDebug:
      return &debugFile_;
    case talvex::kError:
      return &errorFile_;
    case talvex::kPanic:
      return &panicFile_;
    case talvex::kInfo:
      return &infoFile_;
    case talvex::kWarning:
      return &warningFile_;
    default:
      return nullptr;
  }
}

std::chrono::steady_clock::time_point LogFiles::steadyNow() const {
  return system_.steadyNow ? system_.steadyNow() : std::chrono::steady_clock::now();
}

void LogFiles::checkFiles() {
  bool folderMade = false;
  std::string reopened;
  for (Slot* slot : {&logFile_, &errorFile_, &panicFile_, &infoFile_, &warningFile_, &debugFile_}) {
    // A kept slot without a file is one whose last reopening failed; it is tried again at each
    // check.
    if (!slot->kept || (slot->file && !slot->file->Orphaned())) continue;
    // A write to the old file would still succeed (on Linux it goes to the
    // removed file), so the old one is closed even when no new one opens.
    slot->file.reset();
    std::error_code ignored;
    // True only when the call really made the folder. Later slots in the same pass find it there,
    // so the flag is collected across the loop.
    if (std::filesystem::create_directory(path_, ignored)) folderMade = true;
    // The error stays in the slot, and Write reports it for each record until a reopening
    // succeeds.
    slot->file = platform::AppendFile::Open(slot->filename, slot->openError);
    if (!slot->file) continue;
    slot->openError.clear();
    if (!reopened.empty()) reopened += ", ";
    reopened += slot->filename;
  }
  // The record is written after the loop, when the info file has been reopened too, so it lands in
  // the new file.
  if (reopened.empty()) return;
  if (folderMade) {
    writeOwnRecord(fmt::format("The log folder {} was removed while in use: made it again and reopened {}",
                               path_, reopened),
                   std::source_location::current().line());
  } else {
    writeOwnRecord(fmt::format("The log file {} was removed or moved while in use: reopened it", reopened),
                   std::source_location::current().line());
  }
}

// The sink cannot log through the logger, which waits on it; it renders its
// one record the logger's way, at its own location.
void LogFiles::writeOwnRecord(const std::string& message, std::uint_least32_t line) {
  const auto now = system_.now ? system_.now() : std::chrono::system_clock::now();
  const int offset = system_.utcOffset ? system_.utcOffset(now) : 0;
  const auto [file, ln] = talvex::getCallerFileLine(std::source_location::current().file_name(), line);
  const std::string record = talvex::formatEvent(talvex::kInfo, now, offset, file, ln, message);
  Slot* slot = target(talvex::kInfo);
  if (slot && slot->file) {
    const std::string error = slot->file->Write(record);
    if (!error.empty()) lost(record, error);
  }
  echo(record);
}

// The count includes the current record. After a report, four failures within the next second only
// raise it to 4; a fifth after that second prints its line with "5 log records lost" and resets
// it.
void LogFiles::lost(std::string_view line, const std::string& error) {
  lost_++;
  const auto now = steadyNow();
  if (now < nextReport_) return;
  nextReport_ = now + kReportEvery;
  std::string text = fmt::format("error writing log entry: {} error: {}", withoutLineEnd(line), error);
  if (lost_ > 1) text += fmt::format(" ({} log records lost since the last such line)", lost_);
  text += '\n';
  writeStderr(text);
  lost_ = 0;
}

void LogFiles::echo(std::string_view line) const {
  if (!echo_ || line.empty()) return;
  const std::string text = "(" + appName_ + ") " + std::string(line);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void LogFiles::Write(talvex::EventType level, std::string_view line) {
  Slot* slot = target(level);
  if (slot && slot->kept) {
    const auto now = steadyNow();
    if (now >= nextCheck_) {
      // Moved on before the check and counted from now, so a long idle time leads to one check,
      // not several.
      nextCheck_ = now + kCheckEvery;
      checkFiles();
    }
    const std::string error = slot->file ? slot->file->Write(line) : slot->openError;
    if (!error.empty()) {
      lost(line, error);
    } else if (lost_ > 0) {
      writeStderr(fmt::format("{} more log records were lost before writing worked again\n", lost_));
      lost_ = 0;
    }
  }
  echo(line);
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
  return std::make_unique<talvex::TalvexLogger>(
      std::make_shared<LogFiles>(path, appName, options, SystemLogServices()), options, SystemLogServices());
}

}  // namespace netflow
