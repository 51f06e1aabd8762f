#pragma once

// The boundary between the UDP intake and the decoders: the intake keeps one
// ExporterState per exporter and hands it each datagram; decodeAndExtract
// decodes (NetFlow/IPFIX first, sFlow when that fails) and turns every flow
// record into an Entry in the batch.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "collector/intake_stats.h"
#include "flowdecode/netflow.h"
#include "netflowlib/entry.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/settings.h"
#include "talvexlogger/TalvexLogger.h"

namespace collector {

// One datagram's observations, handed to the queue together so that a
// datagram costs one synchronisation. The buffer is reserved once.
class EntryBatch {
 public:
  explicit EntryBatch(netflow::EntryQueue& queue, std::size_t capacity = 4096) : queue_(queue) {
    buf_.reserve(capacity);
    capacity_ = capacity;
  }
  void Add(const netflow::Entry& e) {
    added_++;
    buf_.push_back(e);
    if (buf_.size() >= capacity_) Flush();
  }
  void Flush() {
    if (buf_.empty()) return;
    queue_.PutBatch(buf_);
    buf_.clear();
  }
  std::size_t pending() const { return buf_.size(); }
  // Entries added since the batch was made.
  std::uint64_t added() const { return added_; }

 private:
  netflow::EntryQueue& queue_;
  std::vector<netflow::Entry> buf_;
  std::size_t capacity_;
  std::uint64_t added_ = 0;
};

// Wall clock in nanoseconds since the Unix epoch.
std::int64_t WallClockNs();

// The decoders' per-datagram complaints in debug mode: a broken or hostile
// exporter repeats them for every datagram, so each place writes at most
// one line a second (and the count of the rest).
struct DecodeLineLimits {
  explicit DecodeLineLimits(talvex::TalvexLogger& logger) : sflowError(logger), notHandled(logger) {}
  talvex::LineLimit sflowError;
  talvex::LineLimit notHandled;
};

struct ExtractContext {
  const netflow::Settings& settings;
  talvex::TalvexLogger& logger;
  EntryBatch& batch;
  std::int64_t (*now)();  // read once per record; WallClockNs in the program
  DecodeLineLimits& limits;
  // Where the datagram's sequence is accounted; none in tests of the
  // extraction alone.
  IntakeStats* stats = nullptr;
  const platform::UdpEndpoint* sender = nullptr;
};

// Decoder and template cache of one exporter (sender address and port).
class ExporterState;
struct ExporterStateDeleter {
  void operator()(ExporterState* p) const;
};
using ExporterStatePtr = std::unique_ptr<ExporterState, ExporterStateDeleter>;
// A new exporter's state. Its templates count against budget when one is
// given; with shared working memory, its decoded datagram lasts until any
// decoder sharing that memory decodes the next (the receive task decodes one
// datagram at a time, so its exporters share one).
ExporterStatePtr NewExporterState(flowdecode::StateBudget* budget = nullptr,
                                  flowdecode::DecodeScratch* shared = nullptr);
flowdecode::TemplateCache& TemplatesOf(ExporterState& exporter);
ExporterAccounts& AccountsOf(ExporterState& exporter);
// Bytes of one ExporterState object, not counting its templates.
std::size_t ExporterStateSize();

// Decodes one datagram with the exporter's state and adds its observations
// to ctx.batch in record order. Never throws on bad input. True when a
// decoder took the datagram (NetFlow, IPFIX or sFlow); false for whatever
// none reads.
bool decodeAndExtract(ExporterState& exporter, std::span<const std::uint8_t> datagram, ExtractContext& ctx);

}  // namespace collector
