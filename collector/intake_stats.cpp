/*
 * Counts what arrives, what sequence numbers show as missing and what could not be read, and turns
 * the counts into log lines. ExporterAccounts follows the sequence domains of one exporter and
 * adds to the totals in IntakeStats and to a DomainSlot for each domain. takeInterval turns these
 * running counters into differences, which IntakeLines and SilentExporterLines format. A slot is
 * retired by its accounts, read a last time and freed by takeInterval, then handed out again by
 * newSlot.
 */
#include "collector/intake_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace collector {

std::string_view FormatName(FlowFormat format) {
  switch (format) {
    case FlowFormat::kNetflowV1:
      return "NetFlow v1";
    case FlowFormat::kNetflowV5:
      return "NetFlow v5";
    case FlowFormat::kNetflowV6:
      return "NetFlow v6";
    case FlowFormat::kNetflowV7:
      return "NetFlow v7";
    case FlowFormat::kNetflowV9:
      return "NetFlow v9";
    case FlowFormat::kIpfix:
      return "IPFIX";
    case FlowFormat::kSflow:
      return "sFlow v5";
    case FlowFormat::kNone:
      break;
  }
  return "unknown";
}

std::string DomainText(const DomainLabel& label) {
  switch (label.format) {
    case FlowFormat::kNetflowV5:
    case FlowFormat::kNetflowV6:
      // Undoes the packing done in ReadHeader: 258 prints as "1/2", engine type before engine id.
      return fmt::format("{}/{}", label.domain >> 8, label.domain & 0xff);
    case FlowFormat::kSflow: {
      platform::UdpEndpoint agent;
      agent.len = label.agentLen;
      agent.addr = label.agent;
      std::string text = platform::EndpointText(agent);  // "a.b.c.d:0" or "[v6]:0"
      // The last colon is the one before the port, while an IPv6 address has colons of its own.
      // "[v6]:0" becomes "[v6]" here and loses its brackets on the next line.
      text.resize(text.rfind(':'));
      if (!text.empty() && text.front() == '[') text = text.substr(1, text.size() - 2);
      return fmt::format("{}/{}", text.empty() ? "?" : text, label.domain);
    }
    default:
      return fmt::format("{}", label.domain);
  }
}

// --- registry ------------------------------------------------------------------

IntakeStats::IntakeStats() = default;

// The registry owns the slots, and accounts hold bare pointers to them that their destructor still
// uses, so every ExporterAccounts must be gone before this runs. Chunks not allocated are null,
// which delete[] ignores.
IntakeStats::~IntakeStats() {
  for (auto& c : chunks_) delete[] c.load();
}

// Valid only for an index below the published count, whose chunk exists. Chunks stay where they
// are as the registry grows, so slot pointers remain good.
DomainSlot* IntakeStats::slotAt(std::size_t i) const {
  DomainSlot* chunk = chunks_[i / kSlotsPerChunk].load(std::memory_order_acquire);
  return chunk + i % kSlotsPerChunk;
}

// Prefers a freed slot and otherwise appends one. Returns null when the registry is full; the
// domain is then still followed, but shows up only in the totals.
DomainSlot* IntakeStats::newSlot(const DomainLabel& label) {
  {
    std::lock_guard lock(freeMu_);
    if (!free_.empty()) {
      DomainSlot* slot = slotAt(free_.back());
      free_.pop_back();
      slot->label = label;
      // takeInterval zeroed its last reading when it freed the slot, so the counters must start
      // from zero too or the next difference would include the former domain's counts.
      for (RelaxedCounter* c : {&slot->datagrams, &slot->records, &slot->missedRecords,
                                &slot->missedDatagrams, &slot->unreadRecords, &slot->unreadDatagrams}) {
        c->reset();
      }
      slot->lastDatagram.store(0, std::memory_order_relaxed);
      // Released after the label and counters are written; takeInterval loads the state with
      // acquire before it reads them.
      slot->state.store(DomainSlot::kInUse, std::memory_order_release);
      return slot;
    }
  }
  // The count is loaded here and stored below as two steps, so two threads appending at once would
  // get the same slot. Appending must stay with one thread.
  const std::size_t n = published_.load(std::memory_order_relaxed);
  if (n >= kMaxChunks * kSlotsPerChunk) return nullptr;
  std::atomic<DomainSlot*>& chunk = chunks_[n / kSlotsPerChunk];
  if (chunk.load(std::memory_order_relaxed) == nullptr) {
    // Pairs with the acquire load in slotAt, so that a reader who sees the chunk also sees its
    // slots constructed.
    chunk.store(new DomainSlot[kSlotsPerChunk], std::memory_order_release);
  }
  DomainSlot* slot = chunk.load(std::memory_order_relaxed) + n % kSlotsPerChunk;
  slot->label = label;
  // The label is complete before the timer can see the slot.
  published_.store(n + 1, std::memory_order_release);
  return slot;
}

// Each call ends one interval: a counter at 500 last time and 620 now yields 120. The last
// readings are plain members without a lock, so calls must not overlap.
IntakeInterval IntakeStats::takeInterval(std::uint64_t queueWaitNs, bool systemDropsKnown) {
  IntakeInterval out;
  // The counters go on rising while they are read. A datagram counted between this line and the
  // slot loop appears in its slot now and in the totals next time, so the two need not add up
  // exactly.
  const Reading totals{datagrams.load(), records.load(), missedRecords.load(), missedDatagrams.load()};
  out.datagrams = totals.datagrams - lastTotals_.datagrams;
  out.records = totals.records - lastTotals_.records;
  out.missedRecords = totals.missedRecords - lastTotals_.missedRecords;
  out.missedDatagrams = totals.missedDatagrams - lastTotals_.missedDatagrams;
  lastTotals_ = totals;
  const std::uint64_t uncheckedD = uncheckedDatagrams.load(), uncheckedS = uncheckedSamples.load();
  out.uncheckedDatagrams = uncheckedD - lastUncheckedDatagrams_;
  out.uncheckedSamples = uncheckedS - lastUncheckedSamples_;
  lastUncheckedDatagrams_ = uncheckedD;
  lastUncheckedSamples_ = uncheckedS;
  const std::uint64_t unreadR = unreadRecords.load(), unreadD = unreadDatagrams.load();
  out.unreadRecords = unreadR - lastUnreadRecords_;
  out.unreadDatagrams = unreadD - lastUnreadDatagrams_;
  lastUnreadRecords_ = unreadR;
  lastUnreadDatagrams_ = unreadD;
  out.systemDropsKnown = systemDropsKnown;
  const std::uint64_t drops = systemDrops.load();
  out.systemDrops = drops - lastDrops_;
  lastDrops_ = drops;
  out.queueWaitNs = queueWaitNs - lastQueueWaitNs_;
  lastQueueWaitNs_ = queueWaitNs;

  // Pairs with the release store in newSlot: the labels of all slots below n are complete.
  const std::size_t n = published_.load(std::memory_order_acquire);
  // Readings added here are zero, so everything a new domain has counted so far falls into this
  // interval.
  lastSlots_.resize(n);
  std::vector<IntakeInterval::Exporter> missing;
  struct EndpointHash {
    std::size_t operator()(const platform::UdpEndpoint& e) const {
      std::size_t h = e.port ^ (std::size_t{e.len} << 16) ^ e.zone;
      for (std::size_t i = 0; i < e.len; i++) h = h * 131 + e.addr[i];
      return h;
    }
  };
  // Sets, because an exporter with several domains has several slots but counts as one exporter.
  std::unordered_set<platform::UdpEndpoint, EndpointHash> active, unread;
  // Each exporter and format: whether it sent in the interval before, in
  // this one, and when it sent last.
  struct Seen {
    bool before = false, now = false;
    std::int64_t last = 0;
  };
  struct SeenKey {
    platform::UdpEndpoint exporter;
    FlowFormat format;
    bool operator==(const SeenKey&) const = default;
  };
  struct SeenHash {
    std::size_t operator()(const SeenKey& k) const {
      return EndpointHash{}(k.exporter) * 31 + static_cast<std::size_t>(k.format);
    }
  };
  std::unordered_map<SeenKey, Seen, SeenHash> seen;
  std::vector<std::uint32_t> freed;
  for (std::size_t i = 0; i < n; i++) {
    DomainSlot& s = *slotAt(i);
    const std::uint8_t state = s.state.load(std::memory_order_acquire);
    if (state == DomainSlot::kFree) continue;
    Reading now{s.datagrams.load(), s.records.load(), s.missedRecords.load(), s.missedDatagrams.load(),
                s.unreadRecords.load()};
    Reading& last = lastSlots_[i];
    IntakeInterval::Exporter e;
    e.label = s.label;
    e.datagrams = now.datagrams - last.datagrams;
    e.records = now.records - last.records;
    e.missedRecords = now.missedRecords - last.missedRecords;
    e.missedDatagrams = now.missedDatagrams - last.missedDatagrams;
    if (now.unreadRecords != last.unreadRecords) unread.insert(e.label.exporter);
    // Domains of one exporter and format are merged. If one domain stops while another still
    // sends, both before and now become true and the exporter is not reported as silent.
    if (last.intervalDatagrams > 0 || e.datagrams > 0) {
      Seen& x = seen[SeenKey{e.label.exporter, e.label.format}];
      x.before |= last.intervalDatagrams > 0;
      x.now |= e.datagrams > 0;
      x.last = std::max(x.last, s.lastDatagram.load(std::memory_order_relaxed));
    }
    // Kept so that the next call can tell whether this domain sent in the interval before.
    now.intervalDatagrams = e.datagrams;
    last = now;
    if (e.datagrams > 0) active.insert(e.label.exporter);
    if (e.missedRecords > 0 || e.missedDatagrams > 0) missing.push_back(e);
    if (state == DomainSlot::kRetired) {
      // Its counts up to the retirement were read above, and nothing adds to
      // them since: the slot starts again from zero for its next domain.
      last = Reading{};
      // Relaxed is enough, since the index reaches newSlot only through free_, and the mutex
      // orders the two threads.
      s.state.store(DomainSlot::kFree, std::memory_order_relaxed);
      freed.push_back(static_cast<std::uint32_t>(i));
    }
  }
  // The indexes are gathered first so that the lock is taken once and not held during the loop.
  if (!freed.empty()) {
    std::lock_guard lock(freeMu_);
    free_.insert(free_.end(), freed.begin(), freed.end());
  }
  out.exporters = active.size();
  out.unreadExporters = unread.size();
  for (const auto& [key, x] : seen) {
    if (x.before && !x.now) out.silent.push_back({key.exporter, key.format, x.last});
  }
  // The map's order is arbitrary, so sorting keeps the lines comparable between intervals.
  // Addresses compare as text, not as numbers.
  std::sort(out.silent.begin(), out.silent.end(), [](const auto& a, const auto& b) {
    const std::string ta = platform::EndpointText(a.exporter), tb = platform::EndpointText(b.exporter);
    return ta != tb ? ta < tb : a.format < b.format;
  });
  if (out.silent.size() > kListed) {
    // The remainder has to be worked out before resize cuts the list.
    out.moreSilent = out.silent.size() - kListed;
    out.silent.resize(kListed);
  }
  // Worst first by units missed; ties in a stable order for readers of two logs.
  std::sort(missing.begin(), missing.end(), [](const auto& a, const auto& b) {
    // Records and datagrams weigh the same here: 3 missed records and 2 missed datagrams rank as
    // 5.
    const std::uint64_t wa = a.missedRecords + a.missedDatagrams, wb = b.missedRecords + b.missedDatagrams;
    if (wa != wb) return wa > wb;
    return platform::EndpointText(a.label.exporter) < platform::EndpointText(b.label.exporter);
  });
  if (missing.size() > kListed) {
    out.more = missing.size() - kListed;
    missing.resize(kListed);
  }
  out.worst = std::move(missing);
  return out;
}

// The first line is written for every interval, even an empty one; the others appear only when
// they have something to report. The wait is cut to whole milliseconds, so 1999999 ns prints as 1
// ms.
std::vector<std::string> IntakeLines(const IntakeInterval& in) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format(
      "Intake: {} datagrams, {} records from {} exporters; missed by sequence: {} records, {} datagrams; "
      "dropped by the system: {} datagrams; waited on a full queue: {} ms",
      in.datagrams, in.records, in.exporters, in.missedRecords, in.missedDatagrams,
      in.systemDropsKnown ? fmt::format("{}", in.systemDrops) : std::string("unknown"),
      in.queueWaitNs / 1000000));
  for (const IntakeInterval::Exporter& e : in.worst) {
    lines.push_back(fmt::format(
        "Exporter {} ({}, domain {}): missed {} records, {} datagrams; received {} records, {} datagrams",
        platform::EndpointText(e.label.exporter), FormatName(e.label.format), DomainText(e.label),
        e.missedRecords, e.missedDatagrams, e.records, e.datagrams));
  }
  if (in.more > 0) lines.push_back(fmt::format("and {} more", in.more));
  if (in.uncheckedDatagrams > 0 || in.uncheckedSamples > 0) {
    lines.push_back(fmt::format(
        "Not checked by sequence: {} datagrams, {} sFlow flow samples (more sequence domains or sampling "
        "sources per exporter than are followed, or no room under the decoder memory limit)",
        in.uncheckedDatagrams, in.uncheckedSamples));
  }
  if (in.unreadDatagrams > 0) {
    lines.push_back(
        fmt::format("Without a template: {} records in {} datagrams from {} exporters (dropped until their "
                    "templates arrive)",
                    in.unreadRecords, in.unreadDatagrams, in.unreadExporters));
  }
  return lines;
}

// The time conversion is passed in by the caller and receives nanoseconds, as stored in
// lastDatagram.
std::vector<std::string> SilentExporterLines(const IntakeInterval& in,
                                             talvex::CivilTime (*localTime)(std::int64_t ns)) {
  std::vector<std::string> lines;
  for (const IntakeInterval::Silent& s : in.silent) {
    const talvex::CivilTime t = localTime(s.lastDatagram);
    lines.push_back(fmt::format(
        "Exporter {} ({}) sent nothing this interval; its last datagram came at {:04}-{:02}-{:02} "
        "{:02}:{:02}:{:02}",
        platform::EndpointText(s.exporter), FormatName(s.format), t.year, t.month, t.day, t.hour, t.minute,
        t.second));
  }
  if (in.moreSilent > 0) lines.push_back(fmt::format("and {} more", in.moreSilent));
  return lines;
}

// --- per exporter --------------------------------------------------------------

namespace {

// Must be a power of two: growSources only doubles it, and the probing wraps with a mask of slots
// - 1.
constexpr std::size_t kFirstSourceSlots = 8;

}  // namespace

// Slots are retired rather than freed, so that takeInterval can still report what they counted
// since its last reading. A domain has no slot when the registry was full.
ExporterAccounts::~ExporterAccounts() {
  for (Domain& d : domains_) {
    if (d.slot != nullptr) d.slot->retire();
  }
  refund(held_);
}

// On refusal nothing has changed. held_ is kept even without a budget, so that charge and refund
// stay balanced either way.
bool ExporterAccounts::charge(std::size_t bytes) {
  if (budget_ != nullptr && !budget_->reserve(*owner_, bytes)) return false;
  held_ += bytes;
  return true;
}

void ExporterAccounts::refund(std::size_t bytes) {
  held_ -= bytes;
  if (budget_ != nullptr && bytes > 0) budget_->release(bytes);
}

// Finds the header's domain or starts following it. Returns null for a datagram without a format,
// at the domain limit, or when the budget refuses the memory. Adding a domain may move the vector,
// so earlier Domain pointers hold only until then; recent_ is set anew on each success.
ExporterAccounts::Domain* ExporterAccounts::find(const DatagramHeader& h, const platform::UdpEndpoint& sender,
                                                 IntakeStats& stats) {
  if (h.format == FlowFormat::kNone) return nullptr;
  for (Domain& d : domains_) {
    if (d.holds(h)) return recent_ = &d;
  }
  if (domains_.size() >= kMaxDomains) return nullptr;
  if (domains_.size() == domains_.capacity()) {
    const std::size_t old = domains_.capacity();
    const std::size_t grown = std::min(kMaxDomains, std::max<std::size_t>(1, old * 2));
    const auto bytes = [](std::size_t n) {
      return n == 0 ? 0 : flowdecode::HeapBlockBytes(n * sizeof(Domain));
    };
    // The new block is charged before the old one is refunded, because both exist while reserve
    // moves the domains. Capacity goes 1, 2, 4 and so on up to kMaxDomains.
    if (!charge(bytes(grown))) return nullptr;
    domains_.reserve(grown);
    refund(bytes(old));
  }
  Domain& d = domains_.emplace_back();
  d.label.exporter = sender;
  d.label.format = h.format;
  d.label.domain = h.domain;
  d.label.agentLen = h.agentLen;
  d.label.agent = h.agent;
  d.slot = stats.newSlot(d.label);
  steady_ = stats.steady;
  // The top byte is the domain's place counted from 1, so the third domain gets 3 << 56. This lets
  // all domains share one source table, and expireGaps turns the byte back into an index. Domains
  // must therefore keep their places, and kMaxDomains must not pass 255.
  d.sourceKeys = std::uint64_t{domains_.size()} << 56;
  return recent_ = &d;
}

// Doubles the source table and places every source again. If the budget refuses, the old table
// stays in use unchanged; on success, earlier Source pointers are no longer valid.
bool ExporterAccounts::growSources() {
  const std::size_t slots = sourceSlots_ == 0 ? kFirstSourceSlots : sourceSlots_ * 2;
  const auto bytes = [](std::size_t n) {
    return n == 0 ? 0 : flowdecode::HeapBlockBytes(n * sizeof(Source));
  };
  if (!charge(bytes(slots))) return false;
  auto table = std::make_unique<Source[]>(slots);
  // Ends as 64 minus the base-two logarithm of slots: 8 slots give 61, and a 64-bit value shifted
  // right by 61 lies between 0 and 7.
  int shift = 64;
  for (std::size_t n = slots; n > 1; n /= 2) shift--;
  for (std::size_t i = 0; i < sourceSlots_; i++) {
    const Source& s = sources_[i];
    if (s.key == kNoSource) continue;
    // A source's place depends on the shift, so a plain copy would leave it where lookups do not
    // search. Probing wraps at the end: after slot 7 of 8 comes (7 + 1) & 7 = 0.
    std::size_t at = SourceAt(s.key, shift);
    while (table[at].key != kNoSource) at = (at + 1) & (slots - 1);
    table[at] = s;
  }
  refund(bytes(sourceSlots_));
  sources_ = std::move(table);
  sourceSlots_ = slots;
  sourceShift_ = shift;
  return true;
}

// The key must not be in the table yet, since no check for a duplicate is made. Returns null at
// kMaxSources or when the table cannot grow.
ExporterAccounts::Source* ExporterAccounts::addSource(std::uint64_t key) {
  if (sourceCount_ >= kMaxSources) return nullptr;
  // Keeps the table at most half full, so the probing loop always meets an empty slot. With 8
  // slots the fourth source still fits, while the fifth needs 10 > 8 and doubles the table to 16.
  if (2 * (sourceCount_ + 1) > sourceSlots_ && !growSources()) return nullptr;
  std::size_t at = SourceAt(key, sourceShift_);
  while (sources_[at].key != kNoSource) at = (at + 1) & (sourceSlots_ - 1);
  sources_[at].key = key;
  sourceCount_++;
  return &sources_[at];
}

void ExporterAccounts::sampleOther(Source& src, std::uint32_t sequence, std::uint32_t nth, SampleTally& tally,
                                   std::int64_t (*now)()) {
  src.tracker.widen(nth);
  const SequenceCheck c = src.tracker.observe(sequence, 1, now);
  // Gaps, late samples, duplicates and restarts all count as irregular; missed grows only by what
  // the check itself reports as lost.
  if (c.verdict != SequenceVerdict::kInOrder && c.verdict != SequenceVerdict::kFirst) tally.irregular++;
  tally.missed += c.missed;
}

// Books one datagram: records received, losses among its flow samples, data without a template,
// then its own sequence number. With a null domain only the totals are touched and the label stays
// null, which account takes as nothing to print.
ExporterAccounts::Result ExporterAccounts::close(Domain* d, const DatagramHeader& h, std::uint64_t records,
                                                 IntakeStats& stats, const SampleTally& samples) {
  Result out;
  out.samples = samples;
  countReceived(d, records, stats);
  if (samples.unchecked > 0) stats.uncheckedSamples.add(samples.unchecked);
  if (samples.missed > 0) {
    // A flow sample is one sampled packet: as far as loss goes, a record.
    // Samples are checked only within a domain followed.
    stats.missedRecords.add(samples.missed);
    if (d->slot != nullptr) d->slot->missedRecords.add(samples.missed);
  }
  if (d == nullptr) {
    // Formats without a usable sequence, such as NetFlow v1 and v6, are not reported as unchecked.
    if (h.sequenced) stats.uncheckedDatagrams.add(1);
    if (h.unreadSets > 0) {
      stats.unreadDatagrams.add(1);
      // Each unread set counts as at least one record: 2 sets with an unreadRecords of 0 add 2.
      stats.unreadRecords.add(std::max(h.unreadRecords, h.unreadSets));
    }
    return out;
  }
  // Points into the domain vector, so it must be used before another domain is added.
  out.label = &d->label;
  countUnread(*d, h, stats);
  if (!h.sequenced) return out;
  out.checked = true;
  if (!h.unitsKnown) {
    // The number of records in this message is unknown, so the sequence number of the next one
    // cannot be derived from it. The check gets 0 units and the tracker is resynchronised
    // afterwards.
    out.check = d->tracker.observe(h.sequence, 0, stats.steady);
    d->tracker.resync();
  } else {
    out.check = d->tracker.observe(h.sequence, h.units, stats.steady);
  }
  if (out.check.missed > 0) {
    // The missed units are records or datagrams depending on what the format numbers, and go to
    // the matching counter.
    const bool recordsCounted = CountsRecords(h.format);
    (recordsCounted ? stats.missedRecords : stats.missedDatagrams).add(out.check.missed);
    if (d->slot != nullptr) {
      (recordsCounted ? d->slot->missedRecords : d->slot->missedDatagrams).add(out.check.missed);
    }
  }
  return out;
}

void ExporterAccounts::countUnread(Domain& d, const DatagramHeader& h, IntakeStats& stats) {
  std::uint64_t records = 0;
  if (d.unreadPending) {
    // IPFIX numbers every data record, also those of unknown templates: the
    // message after tells how many the one before held (as long as none
    // between was lost).
    d.unreadPending = false;
    // If unreadFrom is 1010 and this message starts at 1025, the one before held 15 unread
    // records. The unsigned subtraction also works across the 32-bit wrap: from 4294967290 to 4 is
    // 10.
    const std::uint32_t held = h.sequence - d.unreadFrom;
    // A sequence that went backwards wraps to a huge difference; that and jumps of 65536 or more
    // are not taken as unread records.
    if (held < (1u << 16)) records += held;
  }
  if (h.unreadSets > 0) {
    stats.unreadDatagrams.add(1);
    if (d.slot != nullptr) d.slot->unreadDatagrams.add(1);
    if (h.format == FlowFormat::kIpfix) {
      d.unreadPending = true;
      // The datagram is counted now, its records only with the domain's next message. The start is
      // the number that would follow if the readable records were all there were.
      d.unreadFrom = h.sequence + h.units;
    } else {
      records += std::max(h.unreadRecords, h.unreadSets);
    }
  }
  if (records == 0) return;
  stats.unreadRecords.add(records);
  if (d.slot != nullptr) d.slot->unreadRecords.add(records);
}

// Books the units that trackers give up as lost at the cutoff. A domain's units are records or
// datagrams by its format, while those of a sampling source are always records and go to the
// domain named in its key.
void ExporterAccounts::expireGaps(std::int64_t cutoff, IntakeStats& stats) {
  auto missed = [&stats](Domain& d, std::uint64_t units, bool records) {
    if (units == 0) return;
    (records ? stats.missedRecords : stats.missedDatagrams).add(units);
    if (d.slot != nullptr) (records ? d.slot->missedRecords : d.slot->missedDatagrams).add(units);
  };
  for (Domain& d : domains_) missed(d, d.tracker.expire(cutoff), CountsRecords(d.label.format));
  for (std::size_t i = 0; i < sourceSlots_; i++) {
    Source& s = sources_[i];
    if (s.key == kNoSource) continue;
    // A flow sample is one sampled packet: a record. The key's top byte is
    // the place of its domain, from 1.
    missed(domains_[(s.key >> 56) - 1], s.tracker.expire(cutoff), true);
  }
}

}  // namespace collector
