#include "collector/sequence_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace collector {
namespace {

struct Step {
  std::uint32_t sequence;
  std::uint32_t units;
};

struct TrackerCase {
  const char* name;
  std::vector<Step> steps;
  std::uint64_t missed;  // over all steps
  std::uint64_t held;    // still in open gaps at the end
  SequenceVerdict last;  // the verdict of the last step
};

// Datagram-counting numbers (units 1) unless a step says otherwise.
std::vector<Step> Run(std::uint32_t from, int count, std::uint32_t units = 1) {
  std::vector<Step> out;
  for (int i = 0; i < count; i++) out.push_back({from + static_cast<std::uint32_t>(i) * units, units});
  return out;
}
std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class SequenceTrackerTest : public ::testing::TestWithParam<TrackerCase> {};

TEST_P(SequenceTrackerTest, CountsWhatNeverCame) {
  const TrackerCase& c = GetParam();
  SequenceTracker t;
  std::uint64_t missed = 0;
  SequenceCheck check;
  for (const Step& s : c.steps) {
    check = t.observe(s.sequence, s.units);
    missed += check.missed;
  }
  EXPECT_EQ(missed, c.missed);
  EXPECT_EQ(t.heldUnits(), c.held);
  EXPECT_EQ(check.verdict, c.last);
}

constexpr std::uint32_t kTop = 0xffffffffu;

INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceTrackerTest,
    ::testing::Values(
        TrackerCase{"InOrder", Run(100, 20), 0, 0, SequenceVerdict::kInOrder},
        TrackerCase{"FirstNumberIsTakenAsItComes", {{123456, 1}}, 0, 0, SequenceVerdict::kFirst},
        // Two datagrams missing, confirmed once eight more came after them.
        TrackerCase{"GapConfirmedAfterTheWindow", Join({Run(0, 5), Run(7, 8)}), 2, 0,
                    SequenceVerdict::kInOrder},
        TrackerCase{"GapStillHeldInsideTheWindow", Join({Run(0, 5), Run(7, 3)}), 0, 2,
                    SequenceVerdict::kInOrder},
        // Records: 30 per datagram, one datagram (30 records) missing.
        TrackerCase{"RecordGap", Join({Run(0, 4, 30), Run(150, 10, 30)}), 30, 0, SequenceVerdict::kInOrder},
        TrackerCase{"WrapInOrder", Run(kTop - 4, 10), 0, 0, SequenceVerdict::kInOrder},
        TrackerCase{"WrapInOrderRecords", Run(kTop - 44, 10, 30), 0, 0, SequenceVerdict::kInOrder},
        TrackerCase{"GapAcrossTheWrap", Join({Run(kTop - 2, 3), Run(2, 10)}), 2, 0,
                    SequenceVerdict::kInOrder},
        TrackerCase{
            "ReorderByOne", {{0, 1}, {1, 1}, {3, 1}, {2, 1}, {4, 1}}, 0, 0, SequenceVerdict::kInOrder},
        TrackerCase{"ReorderByAFew", Join({Run(0, 2), {{5, 1}, {3, 1}, {2, 1}, {4, 1}}, Run(6, 10)}), 0, 0,
                    SequenceVerdict::kInOrder},
        TrackerCase{"LateRecordsSplitAGap",
                    {{0, 10}, {40, 10}, {20, 10}, {50, 10}},
                    0,
                    20,
                    SequenceVerdict::kInOrder},
        TrackerCase{"LateFillsPartOfAGap", Join({Run(0, 2), {{6, 1}, {3, 1}}, Run(7, 10)}), 3, 0,
                    SequenceVerdict::kInOrder},
        TrackerCase{"DuplicateIsNeitherLostNorFound",
                    {{0, 1}, {1, 1}, {2, 1}, {1, 1}},
                    0,
                    0,
                    SequenceVerdict::kDuplicate},
        TrackerCase{"RestartFarBack", Join({Run(5000, 5), Run(0, 3)}), 0, 0, SequenceVerdict::kInOrder},
        TrackerCase{"RestartVerdict", Join({Run(5000, 5), {{0, 1}}}), 0, 0, SequenceVerdict::kRestart},
        // A jump of more than half the number space is not a gap of two
        // billion datagrams.
        TrackerCase{
            "HugeJumpIsARestart", {{10, 1}, {11, 1}, {11 + 0x80000001u, 1}}, 0, 0, SequenceVerdict::kRestart},
        TrackerCase{"JumpJustBelowHalfIsAGap", Join({{{10, 1}}, Run(10 + 0x7fffffffu, 9)}), 0x7ffffffeu, 0,
                    SequenceVerdict::kInOrder},
        // Gaps open at a restart were datagrams that never came.
        TrackerCase{"RestartConfirmsHeldGaps", Join({Run(5000, 3), {{5005, 1}}, Run(0, 2)}), 2, 0,
                    SequenceVerdict::kInOrder},
        // More gaps than can be held at once: the oldest is confirmed early.
        TrackerCase{"ManyGapsAtOnce",
                    {{0, 1}, {2, 1}, {4, 1}, {6, 1}, {8, 1}, {10, 1}},
                    1,
                    4,
                    SequenceVerdict::kGap}),
    [](const ::testing::TestParamInfo<TrackerCase>& info) { return std::string(info.param.name); });

// In-order datagrams while gaps are held take a short path; each gap must
// still be confirmed by exactly the datagram that completes its window.
struct AgingCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> confirmed;  // sequence of the step, units missed
};

class SequenceAgingTest : public ::testing::TestWithParam<AgingCase> {};

TEST_P(SequenceAgingTest, ConfirmsEachGapOnTheDatagramThatFillsItsWindow) {
  const AgingCase& c = GetParam();
  SequenceTracker t;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> confirmed;
  for (const Step& s : c.steps) {
    const std::uint64_t missed = t.observe(s.sequence, s.units).missed;
    if (missed > 0) confirmed.emplace_back(s.sequence, missed);
  }
  EXPECT_EQ(confirmed, c.confirmed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SequenceAgingTest,
    ::testing::Values(
        // Gap [5, 7): next reaches 7 + 8 with datagram 14.
        AgingCase{"OneGap", Join({Run(0, 5), Run(7, 20)}), {{14, 2}}},
        // Gap [120, 150) of 30-record datagrams: window 240 records.
        AgingCase{"OneGapOfRecords", Join({Run(0, 4, 30), Run(150, 20, 30)}), {{360, 30}}},
        // Two gaps of different ages, each confirmed on its own datagram.
        AgingCase{"TwoGaps", Join({Run(0, 3), Run(4, 3), Run(8, 20)}), {{11, 1}, {15, 1}}},
        // A late datagram splits a gap; each part ages by its own end.
        AgingCase{"SplitGap", Join({Run(0, 2), {{6, 1}, {3, 1}}, Run(7, 20)}), {{10, 1}, {13, 2}}},
        // A larger datagram widens the window while a gap is held.
        AgingCase{
            "WindowWidenedWhileHeld", Join({Run(0, 2, 10), Run(30, 2, 10), Run(50, 30, 20)}), {{170, 10}}},
        // Across the wrap of the number space.
        AgingCase{"GapAcrossTheWrap", Join({Run(kTop - 2, 3), Run(2, 20)}), {{9, 2}}}),
    [](const ::testing::TestParamInfo<AgingCase>& info) { return std::string(info.param.name); });

TEST(SequenceTracker, ResyncTakesTheNextNumberWithoutAGap) {
  SequenceTracker t;
  t.observe(100, 5);
  t.resync();  // a datagram whose records could not be counted came between
  const SequenceCheck c = t.observe(180, 5);
  EXPECT_EQ(c.verdict, SequenceVerdict::kFirst);
  EXPECT_EQ(t.heldUnits(), 0u);
  EXPECT_EQ(t.observe(185, 5).verdict, SequenceVerdict::kInOrder);
}

// Gaps opened at or before the cutoff are missed at once; a younger one stays
// held, and the run in order goes on as if the expired gaps had aged out.
TEST(SequenceTracker, ExpireCountsOnlyGapsOpenedByTheCutoff) {
  static std::int64_t now = 0;
  auto clock = [] { return now; };
  SequenceTracker t;
  t.observe(0, 1, clock);
  now = 10;
  EXPECT_EQ(t.observe(3, 1, clock).verdict, SequenceVerdict::kGap);  // 1, 2 missing
  now = 20;
  EXPECT_EQ(t.observe(6, 1, clock).verdict, SequenceVerdict::kGap);  // 4, 5 missing
  EXPECT_EQ(t.expire(9), 0u);
  EXPECT_EQ(t.expire(10), 2u);
  EXPECT_EQ(t.heldUnits(), 2u);
  EXPECT_EQ(t.observe(2, 1, clock).verdict, SequenceVerdict::kDuplicate) << "already counted";
  EXPECT_EQ(t.observe(4, 1, clock).verdict, SequenceVerdict::kLate);
  std::uint64_t missed = 0;
  for (std::uint32_t n = 7; n < 30; n++) missed += t.observe(n, 1, clock).missed;
  EXPECT_EQ(missed, 1u) << "the younger gap's rest ages out as before";
  EXPECT_EQ(t.heldUnits(), 0u);
}

}  // namespace
}  // namespace collector
