#pragma once

// Once per interval the connection cache hands its retired map here: every
// connection becomes one statistics record, the records are encoded, gzipped
// and posted to the management server (standalone) or the companion service.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "netflowlib/connection_map.h"
#include "netflowlib/settings.h"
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
  // before the next interval's; beyond these bounds the oldest are dropped.
  std::size_t heldIntervals = 3;
  std::size_t heldBytes = std::size_t{64} << 20;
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
  std::size_t held() const { return held_.size(); }

 private:
  // One interval's compressed records and the counts its summary names.
  struct Upload {
    std::vector<std::uint8_t> body;
    std::int64_t ips = 0;
    std::int64_t packets = 0;
    std::int64_t discarded = 0;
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
  UploadOutcome deliver(const Upload& upload) const;
  void hold(Upload upload);
  void noteHeld() const;

  talvex::TalvexLogger& logger_;
  const Settings& settings_;
  UploadTargets targets_;
  std::deque<Upload> held_;  // oldest first
  std::size_t heldBytes_ = 0;
};

std::unique_ptr<AnalyzerContext> InitAnalyzer(talvex::TalvexLogger& logger, const Settings& settings,
                                              UploadTargets targets = {});

// "talvex_corvane_<os>_<arch>_v1.0.0" of this build.
std::string SourceTag();

}  // namespace netflow
