#pragma once

// The entry processor: the one consumer of the entry queue. It fills in a
// missing protocol, decides whether each observation is accepted, writes the
// report row for observations that touch a report address, and records the
// accepted ones in the connection cache.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "netflowlib/connection_cache.h"
#include "netflowlib/csv_writer.h"
#include "netflowlib/entry.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/settings.h"
#include "platform/append_file.h"
#include "base/error.h"
#include "talvexlogger/TalvexLogger.h"

namespace netflow {

// Where the entry processor's own outputs go. The program keeps the
// defaults; tests capture them.
struct EntryOptions {
  // The report file, relative to the working directory.
  std::string reportPath = "report.csv";
  // Where the report rows go instead of that file, when set.
  CsvWriter::Sink reportSink;
  // Receives each "OK"/"NOK" verdict line; default: standard error with the
  // local "YYYY/MM/DD hh:mm:ss " prefix.
  std::function<void(std::string_view)> verdictOut;
  // Receives the report's fault print; default: standard output.
  std::function<void(std::string_view)> faultOut;
};

inline constexpr std::string_view kReasonMissingIP = "Missing source or destination IP address";
inline constexpr std::string_view kReasonInvalidIP = "Invalid source or destination IP address";
inline constexpr std::string_view kReasonIgnoredIP = "Source or destination IP is in the ignored IP list";
inline constexpr std::string_view kReasonIgnoredPort = "Source or destination port is in ignored Port list";
inline constexpr std::string_view kReasonProtocol = "Protocol is not TCP or UDP";

class EntryContext {
 public:
  EntryContext(talvex::TalvexLogger& logger, EntryQueue& entryChan, const Settings& settings,
               ConnectionCache* cc, EntryOptions options);

  // Takes and handles entries: `count` of them, by default until the queue
  // is closed and empty. A fault ends it (the guard logs it at panic level).
  void EntryProcessor(std::uint64_t count = std::numeric_limits<std::uint64_t>::max());

  // Waits until the entry processor has ended (the queue was closed and
  // every entry in it recorded, or a fault ended it), at most until
  // deadline; true when it has.
  bool WaitFinished(std::chrono::steady_clock::time_point deadline);

  // The verdict on one entry: true when accepted. reason receives the
  // rejection reasons joined by ", " (empty when accepted); passing the same
  // string each time reuses its storage. Also writes the report row for an
  // entry that touches a report address.
  bool isOK(const Entry& entry, std::string& reason);

  // Opens the report (the file, or the sink of the options) and makes the
  // writer over it.
  void initCSVWriter();
  // Appends one report row for entry and flushes it.
  void reportIP(const Entry& entry);


 private:
  void handle(Entry& entry);
  void recordAccepted();
  void run(std::uint64_t limit);

  EntryQueue& entryChan;
  talvex::TalvexLogger& logger;
  const Settings& settings;
  ConnectionCache* cc;
  std::unique_ptr<CsvWriter> csvWriter;
  std::unique_ptr<platform::AppendFile> csvFile;

  EntryOptions options_;
  std::vector<Entry> batch_;
  // A batch's accepted observations, recorded under one hold of the cache lock.
  std::vector<KeyedTimestamp> accepted_;
  std::string reason_;                 // reused for every entry
  std::array<std::string, 6> fields_;  // reused for every report row
  std::string print_;

  std::mutex finishedMu_;
  std::condition_variable finishedCv_;
  bool finished_ = false;
};

// Makes the entry processor's context; opens the report when any report list
// text is set.
std::unique_ptr<EntryContext> InitEntryContext(talvex::TalvexLogger& logger, EntryQueue& entryChan,
                                               const Settings& settings, ConnectionCache* cc,
                                               EntryOptions options = {});

}  // namespace netflow
