#pragma once

// Loss seen through an exporter's own sequence numbers. One tracker follows
// one sequence space (a NetFlow v5 engine, a v9 source id, an IPFIX
// observation domain, an sFlow agent and sub-agent). Fixed size, no
// allocation: it sits beside the exporter's decoder state and costs a few
// comparisons per datagram.

#include <algorithm>
#include <cstdint>

namespace collector {

enum class SequenceVerdict : std::uint8_t {
  kFirst,      // the first number seen (or the first after a resync)
  kInOrder,    // exactly the expected number
  kGap,        // ahead of the expected number: the units between are held as a gap
  kLate,       // behind, inside a held gap: found after all, not lost
  kDuplicate,  // behind by a little, outside every gap: already accounted for
  kRestart,    // far behind (or more than 2^31 ahead): the exporter started again
};

struct SequenceCheck {
  SequenceVerdict verdict = SequenceVerdict::kFirst;
  std::uint32_t expected = 0;  // the number expected before this datagram
  std::uint64_t missed = 0;    // units found missing by this datagram (gaps that aged out)
};

class SequenceTracker {
 public:
  // A gap stays open while fewer than this many datagrams' worth of units
  // came after it: datagrams a little out of order fill it and nothing is
  // reported as lost.
  static constexpr std::uint32_t kReorderDatagrams = 8;
  // Gaps held at once; a further one ages the oldest out at once.
  static constexpr int kHeldGaps = 4;

  // A datagram whose first unit carries `sequence` and which carries `units`
  // units (records for NetFlow v5/v7 and IPFIX, 1 for v9 and sFlow, whose
  // numbers count datagrams). Numbers wrap at 2^32. A gap it opens is
  // stamped with now(), read only then (none: 0).
  SequenceCheck observe(std::uint32_t sequence, std::uint32_t units, std::int64_t (*now)() = nullptr) {
    SequenceCheck out;
    out.expected = next_;
    if (advance(sequence, units)) {
      out.verdict = SequenceVerdict::kInOrder;
      return out;
    }
    return observeOther(sequence, units, now);
  }

  // The datagram every exporter sends nearly always: exactly the expected
  // number, no larger than any before, and too short to age a held gap out.
  // Takes it (as observe would, verdict in order) and returns true; false
  // changes nothing and leaves the datagram to observe.
  bool advance(std::uint32_t sequence, std::uint32_t units) {
    return units <= unitsPerDatagram_ && step(sequence, units);
  }

  // advance for a number that counts one unit, the nth of its datagram:
  // false also when the nth would widen the reorder window (see widen).
  bool advanceOne(std::uint32_t sequence, std::uint32_t nth) {
    return nth <= unitsPerDatagram_ && step(sequence, 1);
  }

  // Widens the reorder window for numbers that come several to a datagram
  // but are observed one at a time (an sFlow source's flow samples).
  void widen(std::uint32_t unitsPerDatagram) {
    if (unitsPerDatagram > unitsPerDatagram_)
      unitsPerDatagram_ = std::min(unitsPerDatagram, kMaxUnitsPerDatagram);
  }

  // The units of a datagram cannot be told (IPFIX records of templates not
  // yet known): the next number is taken as it comes, without a gap check.
  // Held gaps stay held.
  void resync() {
    synced_ = false;
    inOrderRun_ = 0;
  }

  // Units held in open gaps: neither lost nor found yet.
  std::uint64_t heldUnits() const;

  // Closes the gaps opened at or before `cutoff` (the clock of observe) and
  // returns their units, now missed. The reorder window waits for later
  // datagrams, which an exporter that falls silent, or sends one datagram a
  // minute, does not send. A datagram that still comes for such a gap is
  // taken as already counted.
  std::uint64_t expire(std::int64_t cutoff);

  // Whether the number expected next is known, and that number.
  bool following() const { return started_ && synced_; }
  std::uint32_t expected() const { return next_; }

 private:
  struct Gap {
    std::uint32_t start;  // first missing number
    std::uint32_t end;    // one past the last; end - start > 0, modulo 2^32
    std::int64_t opened;  // when the datagram after it came
  };
  // Bounds the reorder window of record-counting formats: no datagram of
  // ours holds more records than this.
  static constexpr std::uint32_t kMaxUnitsPerDatagram = 1u << 16;

  std::uint32_t window() const { return kReorderDatagrams * unitsPerDatagram_; }
  // The in-order step of advance, for units inside the reorder window.
  bool step(std::uint32_t sequence, std::uint32_t units) {
    if (sequence != next_ || units >= inOrderRun_) return false;
    next_ += units;
    inOrderRun_ -= units;
    return true;
  }
  // Every other datagram, out of line.
  SequenceCheck observeOther(std::uint32_t sequence, std::uint32_t units, std::int64_t (*now)());
  SequenceCheck observeWidened(std::uint32_t sequence, std::uint32_t units, std::int64_t (*now)());
  void resetRun();
  std::uint64_t ageGaps();
  std::uint64_t closeAllGaps();
  bool fill(std::uint32_t sequence, std::uint32_t units, std::uint64_t& missed);
  void removeGap(int i);
  std::uint64_t addGap(std::uint32_t start, std::uint32_t end, std::int64_t opened);

  bool started_ = false;
  bool synced_ = false;
  std::uint32_t next_ = 0;  // the number expected next
  // Units that may still come in order before the oldest-to-age held gap
  // ages out (all of them when no gap is held); 0 until started and synced.
  // Never more than the truth: a window widened since only lets more come.
  std::uint32_t inOrderRun_ = 0;
  std::uint32_t unitsPerDatagram_ = 1;  // the largest datagram seen, for the reorder window
  int gapCount_ = 0;
  Gap gaps_[kHeldGaps] = {};  // oldest first
};

}  // namespace collector
