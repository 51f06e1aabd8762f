#pragma once

// What the intake received and what it can tell was lost on the way:
// counters per exporter and sequence domain, kept by the receive task and
// read once per interval by the cache timer for the intake lines of the log.
//
// The receive task is the only writer of every counter here. It updates
// them with plain relaxed loads and stores (no read-modify-write, no lock),
// and the timer reads running totals and subtracts what it read the interval
// before. Per-domain counters live in slots that are published once and
// never move or go away while the process runs, so the timer can walk them
// while the intake goes on.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "collector/sequence_tracker.h"
#include "platform/udp.h"

namespace collector {

enum class FlowFormat : std::uint8_t {
  kNone,
  kNetflowV1,
  kNetflowV5,
  kNetflowV6,
  kNetflowV7,
  kNetflowV9,
  kIpfix,
  kSflow
};

// "NetFlow v5", "IPFIX", "sFlow v5", ...
std::string_view FormatName(FlowFormat format);

// Whether the format's sequence numbers count records (gaps add to the
// missed records) rather than datagrams.
constexpr bool CountsRecords(FlowFormat f) {
  return f == FlowFormat::kNetflowV5 || f == FlowFormat::kNetflowV7 || f == FlowFormat::kIpfix;
}

// What one decoded datagram says about its sequence, filled by the decoding
// path. The domain is the NetFlow v5 engine (type << 8 | id), the v9 source
// id, the IPFIX observation domain, or the sFlow sub-agent of `agent`.
struct DatagramHeader {
  FlowFormat format = FlowFormat::kNone;  // none: no decoder accepted the datagram
  bool sequenced = false;                 // false for NetFlow v1 and v6
  bool unitsKnown = true;                 // false: IPFIX records of unknown templates
  std::uint32_t sequence = 0;
  std::uint32_t units = 0;  // what the sequence number counts in this datagram
  std::uint32_t domain = 0;
  std::uint8_t agentLen = 0;
  std::array<std::uint8_t, 16> agent{};
};

// Who a domain's counters belong to.
struct DomainLabel {
  platform::UdpEndpoint exporter;
  FlowFormat format = FlowFormat::kNone;
  std::uint32_t domain = 0;
  std::uint8_t agentLen = 0;
  std::array<std::uint8_t, 16> agent{};
};

// "0/1" (v5 engine type and id), "256" (v9 source id, IPFIX domain),
// "192.0.2.1/0" (sFlow agent and sub-agent).
std::string DomainText(const DomainLabel& label);

// A running total with one writer.
class RelaxedCounter {
 public:
  void add(std::uint64_t n) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  std::uint64_t load() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

struct DomainSlot {
  DomainLabel label;  // written before the slot is published, never after
  RelaxedCounter datagrams, records, missedRecords, missedDatagrams;
};

// One interval's figures, as the intake lines show them.
struct IntakeInterval {
  struct Exporter {
    DomainLabel label;
    std::uint64_t missedRecords = 0, missedDatagrams = 0, records = 0, datagrams = 0;
  };
  std::uint64_t datagrams = 0, records = 0, exporters = 0;
  std::uint64_t missedRecords = 0, missedDatagrams = 0;
  bool systemDropsKnown = false;
  std::uint64_t systemDrops = 0;
  std::uint64_t queueWaitNs = 0;
  std::vector<Exporter> worst;  // exporters that missed something, worst first, at most kListed
  std::size_t more = 0;         // further exporters that missed something
};

class IntakeStats {
 public:
  static constexpr std::size_t kListed = 20;
  static constexpr std::size_t kSlotsPerChunk = 1024;
  static constexpr std::size_t kMaxChunks = 64;

  IntakeStats();
  ~IntakeStats();
  IntakeStats(const IntakeStats&) = delete;
  IntakeStats& operator=(const IntakeStats&) = delete;

  // --- receive task ---
  // A slot for a new domain; null once kMaxChunks * kSlotsPerChunk domains
  // were made (their datagrams still count in the totals).
  DomainSlot* newSlot(const DomainLabel& label);
  RelaxedCounter datagrams, records, missedRecords, missedDatagrams;
  // Datagrams the system dropped on the listening socket, where it says so.
  RelaxedCounter systemDrops;

  // --- cache timer ---
  // The figures since the previous call (since the start for the first).
  // queueWaitNs is the producer's running total of waits on the entry queue.
  IntakeInterval takeInterval(std::uint64_t queueWaitNs, bool systemDropsKnown);

 private:
  struct Reading {
    std::uint64_t datagrams = 0, records = 0, missedRecords = 0, missedDatagrams = 0;
  };
  DomainSlot* slotAt(std::size_t i) const;

  std::array<std::atomic<DomainSlot*>, kMaxChunks> chunks_{};
  std::atomic<std::size_t> published_{0};

  // Timer side only.
  Reading lastTotals_;
  std::uint64_t lastDrops_ = 0;
  std::uint64_t lastQueueWaitNs_ = 0;
  std::vector<Reading> lastSlots_;
};

// The intake lines of one interval: the summary, then one line per listed
// exporter and "and N more" when there are more.
std::vector<std::string> IntakeLines(const IntakeInterval& interval);

// Per-exporter sequence state, kept beside the exporter's decoder state: one
// tracker per sequence domain, made when the domain first shows up.
class ExporterAccounts {
 public:
  // Domains tracked per exporter; datagrams of further domains count in the
  // totals but are not checked.
  static constexpr std::size_t kMaxDomains = 16;

  struct Result {
    const DomainLabel* label = nullptr;  // null when the datagram was not checked
    SequenceCheck check;
    bool checked = false;
  };
  // Counts one datagram and its records, and checks its sequence number.
  Result account(const DatagramHeader& header, std::uint64_t records, const platform::UdpEndpoint& sender,
                 IntakeStats& stats);

 private:
  struct Domain {
    DomainSlot* slot = nullptr;
    DomainLabel label;
    SequenceTracker tracker;
  };
  Domain* find(const DatagramHeader& header, const platform::UdpEndpoint& sender, IntakeStats& stats);

  std::vector<Domain> domains_;  // grows only when a new domain shows up
  std::size_t last_ = 0;
};

}  // namespace collector
