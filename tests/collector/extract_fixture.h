#pragma once

// What an extraction test needs around decodeAndExtract: a queue and a
// batch, settings, a logger writing one file in a temporary folder, and a
// clock that ticks by one for every reading.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "collector/extract.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/settings.h"
#include "talvexlogger/TalvexLogger.h"
#include "tests/support/temp_folder.h"

namespace collector::testing {

class ExtractFixture : public ::testing::Test {
 protected:
  static constexpr std::int64_t kClockStart = 1'700'000'000'000'000'000;

  ExtractFixture() {
    talvex::Options opts;
    opts.DebugMode = true;
    opts.UnifiedLogFile = true;
    logger_ = talvex::TalvexLogger::NewLogger(dir_.str(), "extract", opts);
    settings_.Debug = true;
    ticks_ = kClockStart;
  }
  ~ExtractFixture() override { logger_.reset(); }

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

  // Lines written since the last call (not counting the logger's own start
  // line), each with its level but without time, file and line.
  std::vector<std::string> LogMessages() {
    logger_->Drain();
    std::ifstream in(dir_.file("extract.log"), std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    std::size_t seen = 0;
    while (std::getline(in, line)) {
      if (line.find("Log started.") != std::string::npos || seen++ < consumed_) continue;
      // "[DEBUG] 2026-...+01:00 file.cpp:12: message"
      const auto level = line.substr(0, line.find(' '));
      const auto colon = line.find(": ", line.find(".cpp:"));
      out.push_back(level + " " + (colon == std::string::npos ? line : line.substr(colon + 2)) + "\n");
    }
    consumed_ += out.size();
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

  // The log file as written so far, without waiting for queued records.
  std::filesystem::path LogFile() const { return dir_.file("extract.log"); }

  netflow::Settings settings_;
  std::unique_ptr<talvex::TalvexLogger> logger_;
  netflow::EntryQueue queue_{10000};
  EntryBatch batch_{queue_};
  ExporterStatePtr exporter_ = NewExporterState();

 private:
  inline static std::int64_t ticks_ = 0;
  testsupport::TempFolder dir_{"extract-test"};
  std::size_t consumed_ = 0;
};

}  // namespace collector::testing
