#pragma once

// Once per interval the connection cache hands its retired map here: every
// connection becomes one statistics record, the records are encoded, gzipped
// and posted to the management server (standalone) or the companion service.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "netflowlib/connection_map.h"
#include "netflowlib/settings.h"
#include "netflowlib/upload_spool.h"
#include "platform/http_client.h"
#include "statsrecord/record.h"
#include "talvexlogger/TalvexLogger.h"

namespace netflow {

// Where and how the statistics go. The program always uses the defaults;
// tests point them at their own loopback servers and shorten the limits.
struct UploadTargets {
  // Appended to the Hostname setting as it is, in standalone mode.
  std::string serverPath = "/api/1.0/service_ip_port_packet/compressed/";
  std::string companionURL = "http://127.0.0.1:10252/netflow-processing";
  // A server that never answers must not hold up every later interval.
  platform::HttpLimits limits{};
  // Uploads that the server surely did not take are held and sent again
  // with the next interval's; beyond these bounds the oldest are dropped.
  std::size_t heldIntervals = 3;
  std::size_t heldBytes = std::size_t{64} << 20;
  // An upload that failed this many times (its first attempt included) is
  // given up: a server that refuses one upload for good must not keep it
  // in every later round.
  int maxFailures = 5;
  // Where held uploads are kept on disk, so that a stop or a crash does not
  // lose them; they are sent at the next start. Empty: memory only.
  std::string spoolDir;
};

// What one interval's analysis produced, before sending.
struct IntervalData {
  std::vector<std::uint8_t> payload;  // 85 bytes per kept pair
  std::int64_t ips = 0;               // every pair of the interval
  std::int64_t packets = 0;           // arrivals of the kept pairs
  std::int64_t discarded = 0;         // pairs without port information
};

// One interval's records, compressed, before sending.
struct CompressedInterval {
  std::vector<std::uint8_t> body;  // the gzip stream of the payload
  std::size_t payloadBytes = 0;    // 85 bytes per kept pair
  std::int64_t ips = 0;
  std::int64_t packets = 0;
  std::int64_t discarded = 0;
  talvex::Error error;  // compression failed: body is empty
};

// How one upload attempt ended, as far as a later attempt is concerned.
enum class UploadOutcome {
  kAccepted,            // a 2xx answer
  kRejected,            // another answer that sending again would not change
  kRefusedCredentials,  // 401 or 403
  kRetry,               // surely not taken: no connection, TLS failure, 429 or 5xx
  kMaybeTaken,          // failed after the request went out: sending again could duplicate it
};

// The outcome of an exchange; status is only read when the exchange
// completed.
UploadOutcome ClassifyUpload(const platform::HttpResult& result);

class AnalyzerContext {
 public:
  AnalyzerContext(talvex::TalvexLogger& logger, const Settings& settings, UploadTargets targets = {});

  // Turns the retired map into records and uploads them, after whatever an
  // earlier interval left to send again. Never throws: a fault is logged at
  // panic level and the call returns. One call at a time (the cache timer).
  // The records are encoded and compressed in small pieces, never held whole.
  void AnalyzeData(const ConnectionMap& cm);
  // The same for a map that is not read again: its storage is freed as the
  // records are made, so that the upload never holds the map and the
  // compressed records at full size together. The map is empty afterwards.
  void AnalyzeData(ConnectionMap&& cm);

  // The statistics half alone.
  IntervalData BuildPayload(const ConnectionMap& cm) const;

  // The records of every kept pair, encoded and compressed some 64 KiB at a
  // time (the payload is never held whole): what AnalyzeData sends. The
  // second form frees the map's storage as it goes and leaves it empty.
  CompressedInterval CompressRecords(const ConnectionMap& cm) const;
  CompressedInterval CompressRecords(ConnectionMap&& cm) const;

  // The record of one connection; false when it is dropped for a zero port.
  bool FillRecord(const ConnectionKey& key, const ConnectionStats& stats, ServiceIpPort& sip) const;

  // The number of intervals held for sending again.
  std::size_t held() const;

  // Sends what an earlier run kept on disk, oldest first. Called once on
  // the timer task when it starts, before the first interval's upload.
  void SendHeld();

  // The stop is coming: an upload in progress ends soon (as a failure that
  // leaves it held), and none starts until Finish. Callable from any task.
  void CancelUploads();

  // The stop's upload of the interval that ends early: its records, made
  // and logged as at an interval's end, are first kept on disk with every
  // held upload, then sent with them oldest first while time is left before
  // deadline (not at all when send is false: the system is shutting down).
  // What is delivered leaves the disk; the rest is sent at the next start.
  // Logs one line that says which. The map is empty afterwards.
  void Finish(ConnectionMap&& last, std::chrono::steady_clock::time_point deadline, bool send);

 private:
  // One interval's compressed records and the counts its summary names.
  struct Upload {
    std::vector<std::uint8_t> body;
    std::int64_t ips = 0;
    std::int64_t packets = 0;
    std::int64_t discarded = 0;
    std::string spoolName;  // its file in the spool, once kept there
    int failures = 0;
    bool tried = false;    // the interval's own first attempt was made
    bool current = false;  // the interval that a stop ended
  };
  struct Attempt {
    UploadOutcome outcome;
    bool answered;  // the server gave an HTTP answer
  };
  struct Round {
    bool failed = false;       // an upload was kept for a later round
    bool unreachable = false;  // the server could not be reached: the rest were not tried
    std::size_t heldSent = 0;       // earlier intervals that the server answered
    bool currentAnswered = false;  // the server answered the stop's own interval
  };

  struct Counts {
    std::int64_t ips = 0;
    std::int64_t packets = 0;
    std::int64_t discarded = 0;
  };
  class Encoder;
  template <typename ForEach>
  CompressedInterval compress(ForEach&& forEach, bool releasing) const;
  void send(CompressedInterval data);
  void logSize(const CompressedInterval& data) const;
  static Upload uploadOf(CompressedInterval& data);
  Round sendRound(std::optional<std::chrono::steady_clock::time_point> deadline);
  Attempt deliver(const Upload& upload, const platform::HttpLimits& limits,
                  std::optional<std::chrono::steady_clock::time_point> deadline) const;
  std::deque<Upload>::iterator forget(std::deque<Upload>::iterator it);
  void keepWithinBounds();
  void keepOnDisk();
  void loadSpool();
  void noteHeld() const;

  talvex::TalvexLogger& logger_;
  const Settings& settings_;
  UploadTargets targets_;
  // Set by CancelUploads: every exchange ends as soon as it sees it.
  std::atomic<bool> cancel_{false};
  // Held by whoever sends: the timer task, or the stop.
  mutable std::timed_mutex mu_;
  std::deque<Upload> held_;  // oldest first
  std::size_t heldBytes_ = 0;
  std::optional<UploadSpool> spool_;
};

std::unique_ptr<AnalyzerContext> InitAnalyzer(talvex::TalvexLogger& logger, const Settings& settings,
                                              UploadTargets targets = {});

// "talvex_corvane_<os>_<arch>_v1.0.0" of this build.
std::string SourceTag();

}  // namespace netflow
