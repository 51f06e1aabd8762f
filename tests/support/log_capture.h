#pragma once

// A logger whose records stay in memory, for tests that check what was
// logged: the records arrive exactly as a log file would receive them
// (rendered, in order, with their levels), without a file to read back.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "talvexlogger/TalvexLogger.h"
#include "talvexlogger/log_sink.h"

namespace testsupport {

struct LogRecord {
  talvex::EventType level = talvex::kInfo;
  // As rendered: "[INFO] 2026-12-14T16:05:39Z file.cpp:12: message\n".
  std::string line;

  // The level's prefix without its space: "[INFO]".
  std::string prefix() const;
  // What follows "FILE:LINE: ", line feed included.
  std::string message() const;
  // "[INFO] message\n": the record without its time and place.
  std::string brief() const { return prefix() + " " + message(); }
  // "INFO message": the level's name and the message without its final
  // line feed.
  std::string plain() const;
};

class MemoryLogSink : public talvex::LogSink {
 public:
  void Write(talvex::EventType level, std::string_view line) override;
  // Every record received so far.
  std::vector<LogRecord> Records() const;

 private:
  mutable std::mutex mu_;
  std::vector<LogRecord> records_;
};

// A logger over a MemoryLogSink. By default one stream of records (starting
// with "Log started."), rendered in UTC on the system clock.
class LogCapture {
 public:
  explicit LogCapture(talvex::Options options = talvex::Options{.UnifiedLogFile = true},
                      talvex::LogSystem system = {});
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  talvex::TalvexLogger& logger() { return *logger_; }

  // Every record logged so far, once the queued ones are written; the start
  // records included.
  std::vector<LogRecord> Records();
  // The same without the start records.
  std::vector<LogRecord> Logged();
  // The records so far as one text, as the log file would hold them.
  std::string Text();
  // The records the sink has received, without waiting for queued ones.
  std::vector<LogRecord> Received() const { return sink_->Records(); }

  // Writes what is queued and ends the logger; the records stay readable.
  void Close();

 private:
  std::shared_ptr<MemoryLogSink> sink_;
  std::unique_ptr<talvex::TalvexLogger> logger_;
};

// True for the records a logger writes on its own when it starts.
bool IsStartRecord(const LogRecord& record);

}  // namespace testsupport
