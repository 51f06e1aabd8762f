// The running statistics of a connection against the list algorithm they
// replace: gaps between successive times as recorded, whole milliseconds
// truncated, MinimumSpan starting at 65535, TotalSpan wrapping at 32 bits,
// all spans 0 for a single arrival; a negative gap counts as 0 and squares
// are summed in 64 bits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "netflowlib/connection_stats.h"

namespace netflow {
namespace {

struct ListStats {
  std::int64_t first = 0, last = 0;
  std::uint64_t count = 0;
  std::uint32_t lastTimeSpan = 0, minimumSpan = 0, maximumSpan = 0, totalSpan = 0;
  std::uint64_t sqrTotalSpan = 0;
};

// The list algorithm, kept literal. Times must differ by less than 2^63 ns.
std::uint32_t gapMs(std::int64_t later, std::int64_t earlier) {
  const std::int64_t ms = (later - earlier) / 1000000;  // truncation toward zero
  return ms < 0 ? 0 : static_cast<std::uint32_t>(ms);
}

ListStats oracle(const std::vector<std::int64_t>& t) {
  ListStats s;
  const std::size_t n = t.size();
  s.count = n;
  s.first = t[0];
  s.last = t[n - 1];
  if (n > 1) {
    s.lastTimeSpan = gapMs(t[n - 1], t[n - 2]);
    s.minimumSpan = 65535;
    for (std::size_t i = 1; i < n; ++i) {
      const std::uint32_t span = gapMs(t[i], t[i - 1]);
      if (span < s.minimumSpan) s.minimumSpan = span;
      if (span > s.maximumSpan) s.maximumSpan = span;
      s.totalSpan += span;
      s.sqrTotalSpan += static_cast<std::uint64_t>(span) * span;
    }
  }
  return s;
}

ConnectionStats streamed(const std::vector<std::int64_t>& t) {
  ConnectionStats s;
  for (std::int64_t v : t) s.Add(v);
  return s;
}

void expectSame(const std::vector<std::int64_t>& t, const std::string& what) {
  const ListStats want = oracle(t);
  const ConnectionStats got = streamed(t);
  ASSERT_EQ(got.first, want.first) << what;
  ASSERT_EQ(got.last, want.last) << what;
  ASSERT_EQ(got.count, want.count) << what;
  ASSERT_EQ(got.lastTimeSpan, want.lastTimeSpan) << what;
  ASSERT_EQ(got.minimumSpan, want.minimumSpan) << what;
  ASSERT_EQ(got.maximumSpan, want.maximumSpan) << what;
  ASSERT_EQ(got.totalSpan, want.totalSpan) << what;
  ASSERT_EQ(got.sqrTotalSpan, want.sqrTotalSpan) << what;
}

constexpr std::int64_t kMs = 1000000;
constexpr std::int64_t kSec = 1000 * kMs;
constexpr std::int64_t kBase = 1767225600 * kSec;  // 2026-01-01T00:00:00Z

TEST(ConnectionStats, KnownSequences) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> times;
    std::uint32_t last, min, max, total;
    std::uint64_t sqr;
  };
  const Case cases[] = {
      {"single arrival: every span 0, MinimumSpan too", {kBase}, 0, 0, 0, 0, 0},
      {"sub-millisecond gaps truncate", {kBase, kBase + 1500000, kBase + 2499999}, 0, 0, 1, 1, 1},
      {"one gap above 65535 ms keeps the 65535 start",
       {kBase, kBase + 100 * kSec},
       100000,
       65535,
       100000,
       100000,
       10000000000ULL},
      {"equal times", {kBase, kBase, kBase}, 0, 0, 0, 0, 0},
      {"clock stepped back counts 0 ms",
       {kBase, kBase + 5 * kSec, kBase + 2 * kSec},
       0,
       0,
       5000,
       5000,
       25000000},
      {"backwards sub-millisecond is 0 as well", {kBase, kBase - 1}, 0, 0, 0, 0, 0},
      {"TotalSpan wraps at 32 bits",
       {kBase, kBase + 3000000 * kSec, kBase + 6000000 * kSec},
       3000000000u,
       65535,
       3000000000u,
       1705032704u,
       18000000000000000000ULL},
  };
  for (const Case& c : cases) {
    const ConnectionStats s = streamed(c.times);
    EXPECT_EQ(s.count, c.times.size()) << c.name;
    EXPECT_EQ(s.first, c.times.front()) << c.name;
    EXPECT_EQ(s.last, c.times.back()) << c.name;
    EXPECT_EQ(s.lastTimeSpan, c.last) << c.name;
    EXPECT_EQ(s.minimumSpan, c.min) << c.name;
    EXPECT_EQ(s.maximumSpan, c.max) << c.name;
    EXPECT_EQ(s.totalSpan, c.total) << c.name;
    EXPECT_EQ(s.sqrTotalSpan, c.sqr) << c.name;
    expectSame(c.times, c.name);
  }
}

TEST(ConnectionStats, ExtremeTimestampsDoNotOverflow) {
  // The true gap, 2^64 - 1 ns, cut to 32 bits of milliseconds like any
  // other gap; no signed overflow on the way.
  const ConnectionStats s =
      streamed({std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()});
  const auto span = static_cast<std::uint32_t>(18446744073709ULL);  // (2^64 - 1) / 10^6
  EXPECT_EQ(s.lastTimeSpan, span);
  EXPECT_EQ(s.maximumSpan, span);
  EXPECT_EQ(s.minimumSpan, 65535u);
  EXPECT_EQ(s.sqrTotalSpan, std::uint64_t{span} * span);
}

// Next time after prev, drawn from a mix of the shapes that matter.
std::int64_t nextTime(std::mt19937_64& rng, std::int64_t prev) {
  constexpr std::int64_t kLimit = 4000000000000000000LL;  // keeps every difference inside 64 bits
  auto uniform = [&rng](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  std::int64_t t;
  switch (uniform(0, 9)) {
    case 0:
      t = prev;
      break;  // equal
    case 1:
      t = prev + uniform(0, 3 * kMs);
      break;  // sub-ms and ms
    case 2:
      t = prev + uniform(0, 100 * kSec);
      break;  // everyday
    case 3:
      t = prev + 65535 * kMs + uniform(-3 * kMs, 3 * kMs);
      break;  // around the 65535 start
    case 4:
      t = prev + (std::int64_t{1} << 32) * kMs + uniform(-5 * kMs, 5 * kMs);
      break;  // 32-bit wrap
    case 5:
      t = prev - uniform(0, 3 * kMs);
      break;  // stepped back a little
    case 6:
      t = prev - uniform(0, 3600 * kSec);
      break;  // stepped back far
    case 7:
      t = uniform(-kLimit, kLimit);
      break;  // anywhere
    case 8:
      t = prev + uniform(0, std::int64_t{1} << 50);
      break;  // huge
    default:
      t = prev + uniform(65536 * kMs, 200000 * kMs);
      break;  // every gap above 65535 ms
  }
  return std::clamp(t, -kLimit, kLimit);
}

TEST(ConnectionStats, MatchesListAlgorithmOnRandomSequences) {
  std::mt19937_64 rng(20260101);
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::int64_t> t;
    const int n = std::uniform_int_distribution<int>(1, 40)(rng);
    t.push_back(std::uniform_int_distribution<std::int64_t>(kBase - 1000 * kSec, kBase + 1000 * kSec)(rng));
    // Some sequences keep one shape throughout, so that long runs of equal,
    // backwards or large gaps occur too.
    const bool oneShape = round % 4 == 0;
    std::mt19937_64 shapeRng(rng());
    for (int i = 1; i < n; ++i) {
      if (oneShape) {
        std::mt19937_64 fixed = shapeRng;  // same draw of shape and size every step
        t.push_back(nextTime(fixed, t.back()));
      } else {
        t.push_back(nextTime(rng, t.back()));
      }
    }
    expectSame(t, "round " + std::to_string(round));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace netflow
