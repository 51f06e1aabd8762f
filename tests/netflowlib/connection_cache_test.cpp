// The connection key and the double-buffered cache: one key for both
// directions, the swap, and the timer's tick rules under a hand-driven clock.

#include "netflowlib/connection_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tests/netflowlib/entry_test_support.h"
#include "tests/netflowlib/manual_clock.h"

namespace netflow {
namespace {

using namespace std::chrono_literals;
using test_support::ManualClock;
using test_support::Mapped;

// Timestamps are in nanoseconds. The key tests leave ts at 0 because the key is built from
// protocol, addresses and ports only.
Entry entry(std::uint8_t proto, std::string_view src, std::uint16_t sport, std::string_view dst,
            std::uint16_t dport, std::int64_t ts = 0) {
  return test_support::MakeEntry(proto, src, sport, dst, dport, ts);
}

// The text is the protocol followed by two address and port pairs, with the lower address first
// whichever side sent the packet. When both addresses are the same, the destination pair comes
// first, hence 5353 before 53.
TEST(ConnectionKey, TextOfTheKey) {
  struct Case {
    Entry e;
    const char* key;
  };
  Entry mappedSrc = entry(6, "192.0.2.10", 51000, "192.0.2.1", 443);
  // The same address in its sixteen-byte IPv4-mapped form must give the same key text as the
  // four-byte form.
  mappedSrc.SrcIP = Mapped("192.0.2.10");
  const Case cases[] = {
      {entry(6, "192.0.2.10", 51000, "192.0.2.1", 443), "6!192.0.2.1!443!192.0.2.10!51000"},
      {entry(6, "192.0.2.1", 443, "192.0.2.10", 51000), "6!192.0.2.1!443!192.0.2.10!51000"},
      {entry(17, "192.0.2.5", 53, "192.0.2.5", 5353), "17!192.0.2.5!5353!192.0.2.5!53"},
      {mappedSrc, "6!192.0.2.1!443!192.0.2.10!51000"},
      {entry(17, "2001:db8::1", 0, "2001:db8::2", 65535), "17!2001:db8::1!0!2001:db8::2!65535"},
      // Compared as unsigned: 200.x.x.x is above 10.x.x.x.
      {entry(6, "200.0.0.1", 80, "10.0.0.1", 1024), "6!10.0.0.1!1024!200.0.0.1!80"},
      {entry(0, "0.0.0.1", 1, "255.255.255.254", 2), "0!0.0.0.1!1!255.255.255.254!2"},
  };
  for (const Case& c : cases) EXPECT_EQ(KeyText(getKey(c.e)), c.key);
}

// The order of the two ends is decided by a number taken from the last four bytes of each address.
// If those are equal, neither end is lower and the destination is put first, so the two directions
// yield different keys. That happens for one address talking to itself, and for different IPv6
// addresses that both end in c000:201.
TEST(ConnectionKey, BothDirectionsShareOneKeyUnlessTheNumbersAreEqual) {
  struct Case {
    const char* name;
    Entry there, back;
    bool shared;
  };
  const Case cases[] = {
      {"IPv4 conversation", entry(6, "192.0.2.10", 51000, "192.0.2.1", 443),
       entry(6, "192.0.2.1", 443, "192.0.2.10", 51000), true},
      {"IPv6 conversation", entry(17, "2001:db8::a", 5000, "2001:db8::b", 53),
       entry(17, "2001:db8::b", 53, "2001:db8::a", 5000), true},
      {"4-byte one way, IPv4-mapped the other", entry(6, "192.0.2.10", 51000, "192.0.2.1", 443),
       [] {
         Entry e = entry(6, "192.0.2.1", 443, "192.0.2.10", 51000);
         e.SrcIP = Mapped("192.0.2.1");
         return e;
       }(),
       true},
      {"same address, two ports", entry(17, "192.0.2.5", 53, "192.0.2.5", 5353),
       entry(17, "192.0.2.5", 5353, "192.0.2.5", 53), false},
      {"IPv6 with equal last four bytes",
       entry(6, "2001:db8::1:c000:201", 1000, "2001:db8:ffff::c000:201", 22),
       entry(6, "2001:db8:ffff::c000:201", 22, "2001:db8::1:c000:201", 1000), false},
  };
  ConnectionKeyHash hash;
  for (const Case& c : cases) {
    const ConnectionKey a = getKey(c.there), b = getKey(c.back);
    EXPECT_EQ(a == b, c.shared) << c.name;
    EXPECT_EQ(KeyText(a) == KeyText(b), c.shared) << c.name;
    // Equal keys must hash alike for lookups in a hash map to work. Unequal keys may collide, so
    // their hashes are not compared.
    if (c.shared) {
      EXPECT_EQ(hash(a), hash(b)) << c.name;
    }
  }
  // With equal numbers the destination always comes first.
  EXPECT_EQ(KeyText(getKey(cases[4].there)), "6!2001:db8:ffff::c000:201!22!2001:db8::1:c000:201!1000");
  // The reply has the other address as its destination, so the pairs change places. The index
  // refers to the last row of the table; new rows belong after it.
  EXPECT_EQ(KeyText(getKey(cases[4].back)), "6!2001:db8::1:c000:201!1000!2001:db8:ffff::c000:201!22");
}

// Records what each tick handed over; an analysis can be held open.
struct AnalysisProbe {
  // Guards handed and hold, which the timer's thread and the test both use; cv signals changes to
  // either.
  std::mutex mu;
  std::condition_variable cv;
  // Full copies, because the cache empties and reuses its own maps on later swaps.
  std::vector<ConnectionMap> handed;
  bool hold = false;

  // The map is recorded before the wait, so awaitTicks can see a tick whose analysis is still held
  // open. Waiting gives up the lock, which lets the test read or release meanwhile. The callback
  // keeps a pointer to this probe, so the probe must outlive the cache.
  AnalyzeFunc func() {
    return [this](const ConnectionMap& m) {
      std::unique_lock lock(mu);
      handed.push_back(m);
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
    };
  }
  // Waits in real time, not on the manual clock, and returns false after ten seconds so that a
  // missing tick fails the test instead of hanging it. The count is a total since handed was last
  // emptied, not the number of new ticks.
  bool awaitTicks(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return handed.size() >= n; });
  }
  std::size_t ticks() {
    std::lock_guard lock(mu);
    return handed.size();
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
};

const TickClock::time_point kStart = TickClock::time_point{} + 1000h;

// Tests keep the cache in a local variable, so it is destroyed before the settings, probe and log
// that it works with.
struct CacheFixture : ::testing::Test {
  testsupport::LogCapture capture;
  talvex::TalvexLogger* logger = &capture.logger();
  Settings settings;
  AnalysisProbe probe;
  // Not owned: the cache holds the clock, so this pointer is usable only while the cache from the
  // latest makeCache call is alive.
  ManualClock* clock = nullptr;

  std::unique_ptr<ConnectionCache> makeCache(MachineInt interval) {
    settings.Interval = interval;
    auto c = std::make_unique<ManualClock>(kStart);
    // The raw pointer has to be taken before the move, which leaves c empty.
    clock = c.get();
    return InitConnectionCache(*logger, settings, probe.func(), std::move(c));
  }
  std::string log() { return capture.Text(); }
  // Returns void because the ASSERT macros leave the function with a plain return.
  void checkSwapsUnderLoad(std::size_t run);
};

// The clock is never advanced here, so the timer causes no swap and the order of the direct
// nextCache calls is fixed.
TEST_F(CacheFixture, SwapHandsOverWhatWasRecordedSinceThePreviousSwap) {
  auto cc = makeCache(60);
  const Entry a1 = entry(6, "192.0.2.10", 51000, "192.0.2.1", 443, 1000000000);
  const Entry a2 = entry(6, "192.0.2.1", 443, "192.0.2.10", 51000, 1250000000);
  const Entry b = entry(17, "192.0.2.5", 53, "192.0.2.5", 5353, 3000000000);
  cc->AddConnection(getKey(a1), a1);
  cc->AddConnection(getKey(a2), a2);

  // A reference to one of the cache's own maps, not a copy. Its contents last until the next swap,
  // which empties that map for recording.
  const ConnectionMap& first = cc->nextCache();
  cc->AddConnection(getKey(b), b);  // after the swap: not in `first`
  ASSERT_EQ(first.size(), 1u);
  const ConnectionStats& s = first.at(getKey(a1));
  EXPECT_EQ(s.count, 2u);
  EXPECT_EQ(s.first, a1.Timestamp);
  EXPECT_EQ(s.last, a2.Timestamp);
  // The gap between the last two packets in milliseconds: 1250000000 - 1000000000 ns is 250 ms.
  EXPECT_EQ(s.lastTimeSpan, 250u);

  // The next swap makes the first map active again, started empty, and
  // hands over the other one.
  const ConnectionMap& second = cc->nextCache();
  EXPECT_NE(&first, &second);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second.count(getKey(b)), 1u);
  EXPECT_TRUE(first.empty());

  const Entry c = entry(6, "192.0.2.7", 1, "192.0.2.8", 2, 4000000000);
  cc->AddConnection(getKey(c), c);
  const ConnectionMap& third = cc->nextCache();
  // There are just two maps, used in turn, so the third swap hands over the same object as the
  // first.
  EXPECT_EQ(&third, &first);
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third.count(getKey(c)), 1u);
  EXPECT_TRUE(second.empty());
}

TEST_F(CacheFixture, TicksFollowThePeriodFromCreation) {
  auto cc = makeCache(300);
  EXPECT_NE(log().find("[INFO] "), std::string::npos);
  EXPECT_NE(log().find("connection cache initialized"), std::string::npos);
  EXPECT_EQ(log().find("[WARNING]"), std::string::npos);

  // Confirms that the timer has worked out its due time and is waiting before the clock moves.
  // Without this step the advance could come before the timer's first wait.
  ASSERT_TRUE(clock->AwaitWaiting(kStart + 300s));
  clock->Advance(299s);
  // One second short of the period: the timer must still be waiting for the same instant, with
  // nothing handed over.
  EXPECT_TRUE(clock->AwaitWaiting(kStart + 300s));
  EXPECT_EQ(probe.ticks(), 0u);

  clock->Advance(1s);  // an empty tick still reaches the analysis
  ASSERT_TRUE(probe.awaitTicks(1));
  ASSERT_TRUE(clock->AwaitWaiting(kStart + 600s));
  EXPECT_TRUE(probe.handed[0].empty());

  // A tick served late keeps the grid's rhythm.
  clock->Advance(310s);
  ASSERT_TRUE(probe.awaitTicks(2));
  // The clock stands at 610 s, ten seconds after the tick due at 600. The next one is due at 900,
  // not 910, because due times are counted from creation and not from when a tick was served.
  EXPECT_TRUE(clock->AwaitWaiting(kStart + 900s));
}

TEST_F(CacheFixture, ALongAnalysisKeepsOnePendingTickAndDropsTheRest) {
  auto cc = makeCache(300);
  ASSERT_TRUE(clock->AwaitWaiting(kStart + 300s));
  // Set before the clock moves, so the very first analysis stays open until release.
  probe.hold = true;
  clock->Advance(300s);
  ASSERT_TRUE(probe.awaitTicks(1));
  // Ticks at 600, 900 and 1200 fall due while the analysis runs.
  clock->Advance(950s);  // now 1250
  const Entry e = entry(6, "192.0.2.10", 51000, "192.0.2.1", 443, 7);
  // Recording has to work while an analysis is running; if it waited for the analysis, this call
  // would never return, since release comes after it.
  cc->AddConnection(getKey(e), e);
  probe.release();
  // One switch follows at once, carrying what came meanwhile; the next one
  // is due at 1500, not earlier.
  ASSERT_TRUE(probe.awaitTicks(2));
  ASSERT_TRUE(clock->AwaitWaiting(kStart + 1500s));
  // The tick at 300 and one for those missed at 600, 900 and 1200; three separate catch-up ticks
  // would make this 4.
  EXPECT_EQ(probe.ticks(), 2u);
  EXPECT_EQ(probe.handed[1].size(), 1u);
}

// However long the interval, and however late on the clock, the timer's
// next tick never wraps round to the past: a period beyond 2^30 seconds
// counts as that long, and a tick beyond the clock's range never comes.
TEST_F(CacheFixture, AnyIntervalGivesATickThatDoesNotWrap) {
  // The end of the clock's range doubles as the due time of a tick that never comes.
  constexpr auto kNever = TickClock::time_point::max();
  // Only 1000 s remain from here, so periods of 1 s and 300 s still fit, while the capped period
  // of 2^30 s does not.
  const auto late = kNever - 1000s;
  // 1073741824 seconds. The interval 2147483647 lies above it and is therefore cut down to it.
  const auto kLongest = std::chrono::seconds(std::int64_t{1} << 30);
  struct Case {
    MachineInt interval;
    TickClock::time_point start;
    TickClock::time_point due;
  };
  std::vector<Case> cases = {
      {1, kStart, kStart + 1s},
      {300, kStart, kStart + 300s},
      {MachineInt{2147483647}, kStart, kStart + kLongest},
      {std::numeric_limits<MachineInt>::max(), kStart, kStart + kLongest},
      {1, late, late + 1s},
      {300, late, late + 300s},
      {MachineInt{2147483647}, late, kNever},
      {std::numeric_limits<MachineInt>::max(), late, kNever},
  };
  // 2^62 needs an eight-byte MachineInt. This is not a template, so the branch is compiled for
  // narrower words too, and the explicit cast keeps the braces free of a narrowing conversion.
  if constexpr (sizeof(MachineInt) == 8) {
    cases.push_back({static_cast<MachineInt>(std::int64_t{1} << 62), kStart, kStart + kLongest});
    cases.push_back({static_cast<MachineInt>(std::int64_t{1} << 62), late, kNever});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("interval {} from {} s before the clock's end", c.interval,
                             std::chrono::duration_cast<std::chrono::seconds>(kNever - c.start).count()));
    settings.Interval = c.interval;
    auto owned = std::make_unique<ManualClock>(c.start);
    ManualClock* manual = owned.get();
    // Declared before the cache so that it is destroyed after it; the callback still points here
    // while the cache shuts down.
    AnalysisProbe local;
    auto cc = InitConnectionCache(*logger, settings, local.func(), std::move(owned));
    EXPECT_TRUE(manual->AwaitWaiting(c.due));
    // There is no later instant to advance to, so waiting at the end of the range is all that can
    // be checked.
    if (c.due == kNever) continue;
    // Advances by the distance to the due time, not by the configured interval, which can be
    // larger than the cap.
    manual->Advance(c.due - c.start);
    EXPECT_TRUE(local.awaitTicks(1));
  }
}

TEST_F(CacheFixture, NonPositiveIntervalRunsOnTheDefaultWithOneWarning) {
  for (MachineInt configured : {MachineInt{0}, MachineInt{-5}}) {
    // A fresh capture for each value, so the warning count below covers a single cache.
    testsupport::LogCapture log;
    settings.Interval = configured;
    auto c = std::make_unique<ManualClock>(kStart);
    ManualClock* manual = c.get();
    // No analysis is supplied because the clock never moves and no tick falls due.
    auto cc = InitConnectionCache(log.logger(), settings, nullptr, std::move(c));
    EXPECT_TRUE(manual->AwaitWaiting(kStart + 300s)) << "the timer runs on 300 seconds";
    const std::string text = log.Text();
    const std::string warning =
        fmt::format("interval {} is not a positive number of seconds, using 300 seconds", configured);
    EXPECT_NE(text.find("[WARNING] "), std::string::npos) << text;
    EXPECT_NE(text.find(warning), std::string::npos) << text;
    // The first and last match are at the same place, so the warning appears exactly once.
    EXPECT_EQ(text.find(warning), text.rfind(warning));
  }
}

TEST_F(CacheFixture, NoObservationIsLostOrHandedOverTwiceUnderConcurrentSwaps) {
  // One at a time, and in runs under one hold of the lock as the entry
  // processor records them.
  for (const std::size_t run : {std::size_t{1}, std::size_t{256}}) {
    SCOPED_TRACE(run);
    // Both runs share the fixture's probe; leftovers from the first would spoil the tick count and
    // the total of the second.
    probe.handed.clear();
    checkSwapsUnderLoad(run);
  }
}

// A producer thread records numbered observations while this thread drives the ticks. Afterwards
// the maps handed over must together hold each observation once, in order.
void CacheFixture::checkSwapsUnderLoad(std::size_t run) {
  auto cc = makeCache(1);
  constexpr int kObservations = 200000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<KeyedTimestamp> pending;
    for (int i = 0; i < kObservations; ++i) {
      // The loop index serves as the timestamp, which gives all observations one sequence. Fifty
      // source ports spread them over fifty keys, so the maps stay small while the counts grow.
      const Entry e = entry(17, "192.0.2.1", static_cast<std::uint16_t>(1 + i % 50), "192.0.2.2", 53, i);
      if (run == 1) {
        cc->AddConnection(getKey(e), e);
        continue;
      }
      pending.push_back({getKey(e), e.Timestamp});
      // The second condition flushes the incomplete last batch: 200000 is 781 batches of 256 plus
      // 64 more.
      if (pending.size() == run || i + 1 == kObservations) {
        cc->AddConnections(pending);
        pending.clear();
      }
    }
    done = true;
  });
  // Tick as fast as the timer task serves the ticks while the producer runs.
  std::size_t ticks = 0;
  auto deadline = kStart + 1s;
  while (!done) {
    // Each step waits for the timer to be ready and then for the tick to arrive. Advancing faster
    // would let ticks merge, and the count of handed maps would fall behind.
    ASSERT_TRUE(clock->AwaitWaiting(deadline));
    clock->Advance(1s);
    deadline += 1s;
    ASSERT_TRUE(probe.awaitTicks(++ticks));
  }
  producer.join();
  // One more tick after the producer has ended collects whatever was recorded since the last swap.
  ASSERT_TRUE(clock->AwaitWaiting(deadline));
  clock->Advance(1s);
  ASSERT_TRUE(probe.awaitTicks(++ticks));

  std::uint64_t total = 0;
  // Below the first timestamp, which is 0, so the first non-empty map passes the comparison.
  std::int64_t lastSeen = -1;
  for (const ConnectionMap& m : probe.handed) {
    std::int64_t lo = std::numeric_limits<std::int64_t>::max(), hi = -1;
    for (const auto& [key, stats] : m) {
      total += stats.count;
      lo = std::min(lo, stats.first);
      hi = std::max(hi, stats.last);
    }
    // Each interval holds a later stretch of the sequence than the one before.
    if (!m.empty()) {
      // The smallest timestamp of a map must exceed the largest of the previous non-empty one; an
      // observation landing in a map already handed over would break this.
      EXPECT_GT(lo, lastSeen);
      lastSeen = hi;
    }
  }
  // A smaller sum means observations were lost in a swap, a larger one that some were handed over
  // twice.
  EXPECT_EQ(total, static_cast<std::uint64_t>(kObservations));
}

}  // namespace
}  // namespace netflow
