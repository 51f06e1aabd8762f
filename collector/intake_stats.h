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
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/civil_date.h"
#include "collector/sequence_tracker.h"
#include "flowdecode/template_cache.h"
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
  // v9 and IPFIX data sets dropped for want of their template, and the
  // records they held as far as the datagram tells (v9: what its header
  // count leaves over; IPFIX: 0, the next message's number tells).
  std::uint32_t unreadSets = 0;
  std::uint32_t unreadRecords = 0;
  std::uint8_t agentLen = 0;
  std::array<std::uint8_t, 16> agent{};  // zero past agentLen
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
  void reset() { v_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> v_{0};
};

// A domain's counters. A slot goes round: in use by one domain, retired by
// the receive task when the domain's exporter is forgotten, read a last time
// and freed by the timer, then taken again by the receive task for a new
// domain. Only a free slot's label is written, and the timer never reads it.
struct DomainSlot {
  enum State : std::uint8_t { kInUse, kRetired, kFree };
  DomainLabel label;  // written while the slot is free (or not yet published)
  RelaxedCounter datagrams, records, missedRecords, missedDatagrams;
  // Records dropped for want of their template, and the datagrams that held them.
  RelaxedCounter unreadRecords, unreadDatagrams;
  // Steady clock of the receive that brought the domain's latest datagram.
  std::atomic<std::int64_t> lastDatagram{0};
  std::atomic<std::uint8_t> state{kInUse};

  // Receive task: the domain is gone; its last counts are still reported.
  void retire() { state.store(kRetired, std::memory_order_release); }
};

// One interval's figures, as the intake lines show them.
struct IntakeInterval {
  struct Exporter {
    DomainLabel label;
    std::uint64_t missedRecords = 0, missedDatagrams = 0, records = 0, datagrams = 0;
  };
  std::uint64_t datagrams = 0, records = 0, exporters = 0;
  std::uint64_t missedRecords = 0, missedDatagrams = 0;
  // What could not be checked against any sequence: datagrams of domains and
  // sFlow flow samples of sources beyond what is followed per exporter.
  std::uint64_t uncheckedDatagrams = 0, uncheckedSamples = 0;
  bool systemDropsKnown = false;
  std::uint64_t systemDrops = 0;
  std::uint64_t queueWaitNs = 0;
  std::vector<Exporter> worst;  // exporters that missed something, worst first, at most kListed
  std::size_t more = 0;         // further exporters that missed something
  // Records dropped for want of their template, the datagrams that held
  // them, and the exporters that sent them.
  std::uint64_t unreadRecords = 0, unreadDatagrams = 0, unreadExporters = 0;
  // Exporters (address, port and format) that sent datagrams in the
  // interval before and none in this one, by address, at most kListed.
  struct Silent {
    platform::UdpEndpoint exporter;
    FlowFormat format = FlowFormat::kNone;
    std::int64_t lastDatagram = 0;  // as the receive stamped it; wall clock (ns since 1970) in the lines
  };
  std::vector<Silent> silent;
  std::size_t moreSilent = 0;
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
  // A slot for a new domain; null while kMaxChunks * kSlotsPerChunk domains
  // hold one (their datagrams still count in the totals). Slots retired
  // before the timer's last reading are taken again first.
  DomainSlot* newSlot(const DomainLabel& label);
  RelaxedCounter datagrams, records, missedRecords, missedDatagrams;
  RelaxedCounter uncheckedDatagrams, uncheckedSamples;
  RelaxedCounter unreadRecords, unreadDatagrams;
  // Steady clock of the current receive, set once per receive: the time of
  // every datagram it brought.
  std::atomic<std::int64_t> receivedAt{0};
  // The steady clock that stamps sequence gaps when they open (none: 0).
  std::int64_t (*steady)() = nullptr;
  // Datagrams the system dropped on the listening socket, where it says so.
  RelaxedCounter systemDrops;

  // --- cache timer ---
  // The figures since the previous call (since the start for the first).
  // queueWaitNs is the producer's running total of waits on the entry queue.
  IntakeInterval takeInterval(std::uint64_t queueWaitNs, bool systemDropsKnown);

 private:
  struct Reading {
    std::uint64_t datagrams = 0, records = 0, missedRecords = 0, missedDatagrams = 0;
    std::uint64_t unreadRecords = 0;
    std::uint64_t intervalDatagrams = 0;  // those of the interval before (slots only)
  };
  std::uint64_t lastUncheckedDatagrams_ = 0, lastUncheckedSamples_ = 0;
  std::uint64_t lastUnreadRecords_ = 0, lastUnreadDatagrams_ = 0;
  DomainSlot* slotAt(std::size_t i) const;

  std::array<std::atomic<DomainSlot*>, kMaxChunks> chunks_{};
  std::atomic<std::size_t> published_{0};
  // Slots the timer freed, for the receive task to take.
  std::mutex freeMu_;
  std::vector<std::uint32_t> free_;

  // Timer side only.
  Reading lastTotals_;
  std::uint64_t lastDrops_ = 0;
  std::uint64_t lastQueueWaitNs_ = 0;
  std::vector<Reading> lastSlots_;
};

// The intake lines of one interval: the summary, then one line per listed
// exporter and "and N more" when there are more, then what could not be
// checked and what was dropped for want of a template, if anything.
std::vector<std::string> IntakeLines(const IntakeInterval& interval);
// The warnings about exporters that fell silent in the interval, and
// "and N more"; localTime gives the civil time of a wall-clock reading.
std::vector<std::string> SilentExporterLines(const IntakeInterval& interval,
                                             talvex::CivilTime (*localTime)(std::int64_t ns));

// Per-exporter sequence state, kept beside the exporter's decoder state: one
// tracker per sequence domain, made when the domain first shows up, and one
// per sFlow sampling source (source id within agent and sub-agent), whose
// flow samples are numbered apart from the agent's datagrams. Both tables
// grow only when a new domain or source shows up, never per datagram. The
// IntakeStats its domains count into must outlive it: it hands their
// counter slots back when it goes.
class ExporterAccounts {
 public:
  // Domains tracked per exporter; datagrams of further domains count in the
  // totals and as not checked.
  static constexpr std::size_t kMaxDomains = 16;
  // sFlow sampling sources tracked per exporter, over all its agents and
  // sub-agents; flow samples of further sources count as not checked. A
  // large chassis samples a few hundred interfaces.
  static constexpr std::size_t kMaxSources = 1024;

  ExporterAccounts() = default;
  // The tables' memory is asked of budget as the exporter whose templates
  // are owner's (the budget never frees an exporter's own state to make
  // room for it); without one only the caps above hold.
  ExporterAccounts(flowdecode::StateBudget* budget, const flowdecode::TemplateCache* owner)
      : budget_(budget), owner_(owner) {}
  ~ExporterAccounts();
  ExporterAccounts(const ExporterAccounts&) = delete;
  ExporterAccounts& operator=(const ExporterAccounts&) = delete;

  // What the flow samples of one sFlow datagram showed: checked against
  // their sources' numbers, of those not in order, not followed, and the
  // samples found missing.
  struct SampleTally {
    std::uint32_t checked = 0, irregular = 0, unchecked = 0;
    std::uint64_t missed = 0;
  };
  struct Result {
    const DomainLabel* label = nullptr;  // null when the datagram was not checked
    SequenceCheck check;
    bool checked = false;
    SampleTally samples;
  };

  // One sequence domain of the exporter; callers only hand it back.
  struct Domain {
    DomainSlot* slot = nullptr;
    DomainLabel label;
    SequenceTracker tracker;
    std::uint64_t sourceKeys = 0;  // the domain's place, in the keys of its sampling sources
    // IPFIX: the number after the last message with data of unknown
    // templates, while the next message has still to tell how many records
    // those held.
    bool unreadPending = false;
    std::uint32_t unreadFrom = 0;

    bool holds(const DatagramHeader& h) const {
      return label.format == h.format && label.domain == h.domain && label.agentLen == h.agentLen &&
             SameAgent(label.agent, h.agent);
    }
  };

  // A datagram goes through in two steps, so that an sFlow datagram's flow
  // samples are checked on the extraction's own pass over them. First its
  // header: the datagram's sequence domain, made when it first shows up;
  // null for a datagram no decoder took and for domains beyond what is
  // followed (or without room). Valid until the next open. An exporter
  // nearly always sends one domain: the one of its datagram before matches
  // at once.
  Domain* open(const DatagramHeader& header, const platform::UdpEndpoint& sender, IntakeStats& stats) {
    datagramStamp_++;
    if (recent_ != nullptr && recent_->holds(header)) return recent_;
    return find(header, sender, stats);
  }

  // A flow sample of the sFlow datagram opened last: its source's number
  // checked (the source is followed from its first sample on).
  void sample(Domain* domain, std::uint32_t sourceType, std::uint32_t sourceIndex, std::uint32_t sequence,
              SampleTally& tally) {
    // Source types take 24 bits at most.
    Source* src =
        domain == nullptr
            ? nullptr
            : source(domain->sourceKeys | (std::uint64_t{sourceType & 0xffffff} << 32) | sourceIndex);
    if (src == nullptr) {
      tally.unchecked++;
      return;
    }
    tally.checked++;
    // The how-manieth sample of its source this datagram brings: a datagram
    // that comes late brings all its samples of a source at once, so the
    // source's reorder window spans that many.
    const std::uint32_t nth = src->stamp == datagramStamp_ ? src->inDatagram + 1 : 1;
    src->stamp = datagramStamp_;
    src->inDatagram = nth;
    if (src->tracker.advanceOne(sequence, nth)) return;
    sampleOther(*src, sequence, nth, tally, steady_);
  }

  // Then the datagram as a whole: counts it and its records, checks its
  // number, and adds up what its flow samples showed.
  Result close(Domain* domain, const DatagramHeader& header, std::uint64_t records, IntakeStats& stats,
               const SampleTally& samples);

  // Counts the sequence gaps held since `cutoff` (the stats' steady clock)
  // or before as missed; run on the receive task, or while it is held.
  void expireGaps(std::int64_t cutoff, IntakeStats& stats);

  // The same where nobody reads the result. The datagram that is in order
  // and of a known domain, nothing found missing among its samples, is
  // counted right here.
  void count(Domain* domain, const DatagramHeader& header, std::uint64_t records, IntakeStats& stats,
             const SampleTally& samples) {
    if (domain != nullptr && samples.unchecked == 0 && samples.missed == 0 && header.unreadSets == 0 &&
        (!header.sequenced ||
         (header.unitsKnown && domain->tracker.advance(header.sequence, header.units)))) {
      countReceived(domain, records, stats);
      return;
    }
    close(domain, header, records, stats, samples);
  }

  // Bytes held outside the object (charged to the budget when there is one).
  std::size_t heldBytes() const { return held_; }

  // Visits (label, tracker) of every domain followed.
  template <typename Visit>
  void forEachDomain(Visit&& visit) const {
    for (const Domain& d : domains_) visit(d.label, d.tracker);
  }

 private:
  static bool SameAgent(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b) {
    std::uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.data(), 8);
    std::memcpy(&a1, a.data() + 8, 8);
    std::memcpy(&b0, b.data(), 8);
    std::memcpy(&b1, b.data() + 8, 8);
    return ((a0 ^ b0) | (a1 ^ b1)) == 0;
  }
  static constexpr std::uint64_t kNoSource = 0;
  struct Source {
    std::uint64_t key = kNoSource;  // or domain place, source type and index
    std::uint32_t stamp = 0;        // the datagram that carried the source's latest samples
    std::uint32_t inDatagram = 0;   // how many samples of the source that datagram held
    SequenceTracker tracker;
  };
  static void countReceived(Domain* d, std::uint64_t records, IntakeStats& stats) {
    stats.datagrams.add(1);
    stats.records.add(records);
    if (d != nullptr && d->slot != nullptr) {
      d->slot->datagrams.add(1);
      d->slot->records.add(records);
      d->slot->lastDatagram.store(stats.receivedAt.load(std::memory_order_relaxed),
                                  std::memory_order_relaxed);
    }
  }
  Domain* find(const DatagramHeader& header, const platform::UdpEndpoint& sender, IntakeStats& stats);
  // Data dropped for want of its template, as far as this datagram tells.
  void countUnread(Domain& d, const DatagramHeader& h, IntakeStats& stats);
  // Where a source's probe starts in a table of 2^(64 - shift) slots.
  static std::size_t SourceAt(std::uint64_t key, int shift) {
    return static_cast<std::size_t>((key * 0x9e3779b97f4a7c15ull) >> shift);
  }
  // The source's state; a source not yet followed is added out of line.
  Source* source(std::uint64_t key) {
    if (sourceSlots_ > 0) {
      for (std::size_t at = SourceAt(key, sourceShift_);; at = (at + 1) & (sourceSlots_ - 1)) {
        Source& s = sources_[at];
        if (s.key == key) return &s;
        if (s.key == kNoSource) break;
      }
    }
    return addSource(key);
  }
  Source* addSource(std::uint64_t key);
  static void sampleOther(Source& src, std::uint32_t sequence, std::uint32_t nth, SampleTally& tally,
                          std::int64_t (*now)());
  bool growSources();
  bool charge(std::size_t bytes);
  void refund(std::size_t bytes);

  std::vector<Domain> domains_;  // its capacity grows 1, 2, 4, ..., kMaxDomains
  Domain* recent_ = nullptr;     // the domain opened last
  // Open addressing, at most half full.
  std::unique_ptr<Source[]> sources_;
  std::size_t sourceSlots_ = 0, sourceCount_ = 0;
  int sourceShift_ = 64;
  std::uint32_t datagramStamp_ = 0;
  std::int64_t (*steady_)() = nullptr;  // the stats' clock, from the first domain on
  flowdecode::StateBudget* budget_ = nullptr;
  const flowdecode::TemplateCache* owner_ = nullptr;
  std::size_t held_ = 0;
};

}  // namespace collector
