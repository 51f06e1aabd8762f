/*
 * Sorts each datagram's sequence number into first, in order, gap, late, duplicate or restart, and
 * counts units as missed only when the gap holding them is closed. Numbers that the header's fast
 * step refuses come to observeOther, which widens the window, lets observeWidened decide and then
 * recomputes the in-order run. Gaps sit in a small array, oldest first. Distances are unsigned
 * 32-bit differences, so they hold across the wrap at 2^32.
 */
#include "collector/sequence_tracker.h"

#include <algorithm>

namespace collector {

namespace {
constexpr std::uint32_t kHalfSpace = 0x80000000u;
}  // namespace

// Subtracting modulo 2^32 keeps a wrapped gap right: start 0xFFFFFFFE and end 3 give 5 units.
std::uint64_t SequenceTracker::heldUnits() const {
  std::uint64_t sum = 0;
  for (int i = 0; i < gapCount_; i++) sum += gaps_[i].end - gaps_[i].start;
  return sum;
}

void SequenceTracker::removeGap(int i) {
  for (int j = i + 1; j < gapCount_; j++) gaps_[j - 1] = gaps_[j];
  gapCount_--;
}

std::uint64_t SequenceTracker::expire(std::int64_t cutoff) {
  std::uint64_t missed = 0;
  for (int i = 0; i < gapCount_;) {
    if (gaps_[i].opened <= cutoff) {
      missed += gaps_[i].end - gaps_[i].start;
      removeGap(i);
    } else {
      i++;
    }
  }
  // No held gap is empty, so zero means nothing was closed; otherwise the run may have been
  // bounded by a gap now gone.
  if (missed > 0) resetRun();
  return missed;
}

std::uint64_t SequenceTracker::addGap(std::uint32_t start, std::uint32_t end, std::int64_t opened) {
  std::uint64_t missed = 0;
  if (gapCount_ == kHeldGaps) {
    missed = gaps_[0].end - gaps_[0].start;
    removeGap(0);
  }
  gaps_[gapCount_++] = Gap{start, end, opened};
  return missed;
}

std::uint64_t SequenceTracker::ageGaps() {
  std::uint64_t missed = 0;
  for (int i = 0; i < gapCount_;) {
    if (next_ - gaps_[i].end >= window()) {
      missed += gaps_[i].end - gaps_[i].start;
      removeGap(i);
    } else {
      i++;
    }
  }
  return missed;
}

std::uint64_t SequenceTracker::closeAllGaps() {
  const std::uint64_t missed = heldUnits();
  gapCount_ = 0;
  return missed;
}

bool SequenceTracker::fill(std::uint32_t sequence, std::uint32_t units, std::uint64_t& missed) {
  if (units == 0) return false;
  for (int i = 0; i < gapCount_; i++) {
    Gap& g = gaps_[i];
    const std::uint32_t offset = sequence - g.start;
    const std::uint32_t length = g.end - g.start;
    // A number before start wraps to a huge offset, so one test rejects both sides: for a gap from
    // 10 to 15, number 8 gives 2^32 - 2.
    if (offset >= length) continue;
    const std::uint32_t stop =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{offset} + units, length));
    if (offset == 0 && stop == length) {
      removeGap(i);
    } else if (offset == 0) {
      g.start += stop;
    } else if (stop == length) {
      g.end = g.start + offset;
    } else {
      // The datagram lands inside the gap and splits it in two.
      const Gap after{g.start + stop, g.end, g.opened};
      g.end = g.start + offset;
      // The back part was copied first because a removal shifts the slots under g. If the split
      // gap is itself the oldest, its front part is counted as missed, i becomes -1 and the back
      // part goes into slot 0.
      if (gapCount_ == kHeldGaps) {
        missed += gaps_[0].end - gaps_[0].start;
        removeGap(0);
        i--;
      }
      for (int j = gapCount_; j > i + 1; j--) gaps_[j] = gaps_[j - 1];
      gaps_[i + 1] = after;
      gapCount_++;
    }
    return true;
  }
  return false;
}

SequenceCheck SequenceTracker::observeOther(std::uint32_t sequence, std::uint32_t units,
                                            std::int64_t (*now)()) {
  widen(units);
  SequenceCheck out = observeWidened(sequence, units, now);
  resetRun();
  return out;
}

void SequenceTracker::resetRun() {
  inOrderRun_ = 0;
  if (started_ && synced_) {
    // Every gap still held is less than a window behind next_ (ageGaps ran
    // at the last observe, and advance stops short of the window), so each
    // leaves a run of at least one unit.
    inOrderRun_ = UINT32_MAX;
    // With a window of 8, next_ at 105 and a gap ending at 101, the run is 4; step takes fewer
    // units than that, so next_ stops at 108, one short of ageing the gap out.
    for (int i = 0; i < gapCount_; i++)
      inOrderRun_ = std::min(inOrderRun_, window() - (next_ - gaps_[i].end));
  }
}

SequenceCheck SequenceTracker::observeWidened(std::uint32_t sequence, std::uint32_t units,
                                              std::int64_t (*now)()) {
  SequenceCheck out;
  out.expected = next_;
  if (!started_ || !synced_) {
    // After a resync a late datagram may still fill a held gap; it must not become the new
    // position.
    if (started_ && fill(sequence, units, out.missed)) {
      out.verdict = SequenceVerdict::kLate;
      return out;
    }
    started_ = synced_ = true;
    out.expected = sequence;
    next_ = sequence + units;
    out.verdict = SequenceVerdict::kFirst;
    out.missed += ageGaps();
    return out;
  }
  const std::uint32_t ahead = sequence - next_;
  if (ahead == 0) {
    next_ += units;
    out.verdict = SequenceVerdict::kInOrder;
  } else if (ahead < kHalfSpace) {
    out.missed += addGap(next_, sequence, now != nullptr ? now() : 0);
    next_ = sequence + units;
    out.verdict = SequenceVerdict::kGap;
  } else if (fill(sequence, units, out.missed)) {
    out.verdict = SequenceVerdict::kLate;
  } else if (next_ - sequence <= window()) {
    // next_ stays where it is. With next_ at 100 and a window of 8, number 95 outside every gap is
    // a duplicate, while 50 is a restart.
    out.verdict = SequenceVerdict::kDuplicate;
  } else {
    // Gaps held before a restart were real: the datagrams never came.
    out.missed += closeAllGaps();
    next_ = sequence + units;
    out.verdict = SequenceVerdict::kRestart;
  }
  out.missed += ageGaps();
  return out;
}

}  // namespace collector
