#pragma once

// What an extraction test needs around decodeAndExtract: a queue and a
// batch, settings, a logger in debug mode whose records stay in memory, and
// a clock that ticks by one for every reading.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/extract.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/settings.h"
#include "talvexlogger/TalvexLogger.h"
#include "tests/support/log_capture.h"

namespace collector::testing {

class ExtractFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t kClockStart = 1'700'000'000'000'000'000;

  ExtractFixture() {
    settings_.Debug = true;
    ticks_ = kClockStart;
  }

  static std::int64_t FakeClock() { return ++ticks_; }

  // Decodes one datagram with the given exporter's state (the fixture's own
  // by default) and returns the observations it queued.
  std::vector<netflow::Entry> Feed(const std::vector<std::uint8_t>& datagram,
                                   ExporterState* exporter = nullptr) {
    DecodeLineLimits limits(*logger_);  // fresh, so every datagram's lines are written
    ExtractContext ctx{settings_, *logger_, batch_, &FakeClock, limits};
    decodeAndExtract(exporter ? *exporter : *exporter_, datagram, ctx);
    batch_.Flush();
    std::vector<netflow::Entry> out(queue_.size());
    std::size_t got = 0;
    while (got < out.size()) got += queue_.TakeBatch(std::span(out).subspan(got));
    return out;
  }

  // Records written since the last call (not counting the logger's own start
  // record), each with its level but without time, file and line.
  std::vector<std::string> LogMessages() {
    const std::vector<testsupport::LogRecord> records = log_.Logged();
    std::vector<std::string> out;
    for (std::size_t i = consumed_; i < records.size(); i++) out.push_back(records[i].brief());
    consumed_ = records.size();
    return out;
  }

  // The lines written since the last call that begin with prefix.
  std::vector<std::string> LogMessagesStartingWith(std::string_view prefix) {
    std::vector<std::string> out;
    for (std::string& l : LogMessages()) {
      if (l.starts_with(prefix)) out.push_back(std::move(l));
    }
    return out;
  }

  netflow::Settings settings_;
  testsupport::LogCapture log_{talvex::Options{.DebugMode = true, .UnifiedLogFile = true}};
  talvex::TalvexLogger* logger_ = &log_.logger();
  netflow::EntryQueue queue_{10000};
  EntryBatch batch_{queue_};
  ExporterStatePtr exporter_ = NewExporterState();

 private:
  inline static std::int64_t ticks_ = 0;
  std::size_t consumed_ = 0;
};

}  // namespace collector::testing
