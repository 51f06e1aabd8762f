/*
 * Keeps rendered log lines in memory and takes them apart again for tests. The logger writes into
 * a sink shared with LogCapture, so records outlive the logger; Records() drains the queue first,
 * and Logged() and Text() build on it.
 */
#include "tests/support/log_capture.h"

#include <algorithm>
#include <utility>

namespace testsupport {

std::string LogRecord::prefix() const {
  return line.substr(0, line.find(' '));
}

std::string LogRecord::message() const {
  // "[LEVEL] TIME FILE:LINE: message": the place is the third word.
  const auto time = line.find(' ');
  const auto place = time == std::string::npos ? time : line.find(' ', time + 1);
  // Searching for colon and space skips the colon before the line number: in "file.cpp:12:
  // message" the second one matches. If a part is missing, npos is passed along and the whole line
  // is returned.
  const auto colon = place == std::string::npos ? place : line.find(": ", place + 1);
  return colon == std::string::npos ? line : line.substr(colon + 2);
}

std::string LogRecord::plain() const {
  const std::string p = prefix();
  std::string m = message();
  if (m.ends_with('\n')) m.pop_back();
  return (p.size() >= 2 ? p.substr(1, p.size() - 2) : p) + " " + m;
}

void MemoryLogSink::Write(talvex::EventType level, std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  // Copies the text, as the view need not stay valid after the call.
  records_.push_back(LogRecord{level, std::string(line)});
}

std::vector<LogRecord> MemoryLogSink::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

LogCapture::LogCapture(talvex::Options options, talvex::LogSystem system)
    : sink_(std::make_shared<MemoryLogSink>()),
      logger_(std::make_unique<talvex::TalvexLogger>(sink_, options, std::move(system))) {}

LogCapture::~LogCapture() = default;

std::vector<LogRecord> LogCapture::Records() {
  if (logger_) logger_->Drain();
  return sink_->Records();
}

std::vector<LogRecord> LogCapture::Logged() {
  std::vector<LogRecord> out = Records();
  std::erase_if(out, IsStartRecord);
  return out;
}

std::string LogCapture::Text() {
  std::string text;
  for (const LogRecord& r : Records()) text += r.line;
  return text;
}

void LogCapture::Close() {
  logger_.reset();
}

bool IsStartRecord(const LogRecord& record) {
  const std::string m = record.message();
  // "og started." fits both "Log" and "log"; the source file's name keeps a test's own message
  // with that ending from being dropped.
  return m.ends_with("og started.\n") && record.line.find(" TalvexLogger.cpp:") != std::string::npos;
}

}  // namespace testsupport
