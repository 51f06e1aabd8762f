#include "netflowlib/entry_queue.h"

#include "platform/memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace netflow {
namespace {

using namespace std::chrono_literals;

Entry numbered(std::int64_t i) {
  Entry e;
  e.Timestamp = i;
  e.SrcPort = static_cast<std::uint16_t>(i);
  e.Version = 5;
  return e;
}

// Polls until cond holds or the deadline passes; tests stay bounded even
// when the queue is broken.
template <typename F>
bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
  return testsupport::WaitUntil(limit, cond, 1ms);
}

TEST(EntryQueue, DefaultCapacityIs100000) {
  EntryQueue q;
  EXPECT_EQ(q.capacity(), 100000u);
  EXPECT_EQ(q.size(), 0u);
}

TEST(EntryQueue, ComesOutInPutOrderAcrossTheWrapAndBlockEnds) {
  // A small queue wraps many times; batches of odd sizes straddle the end of
  // the capacity and, with small blocks, several block ends at once.
  for (std::size_t blockEntries : {std::size_t{1}, std::size_t{3}, std::size_t{7}, kEntryQueueBlockEntries}) {
    SCOPED_TRACE(blockEntries);
    EntryQueue q(7, kEntryQueueDoze, blockEntries);
    std::int64_t next = 0, expect = 0;
    std::vector<Entry> batch;
    std::vector<Entry> out(5);
    for (int round = 0; round < 50; ++round) {
      batch.clear();
      for (int i = 0; i < round % 6 + 1; ++i) batch.push_back(numbered(next++));
      q.PutBatch(batch);
      while (q.size() > 2) {
        std::size_t n = q.TakeBatch(out);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(out[i].Timestamp, expect++);
      }
    }
    while (q.size() > 0) ASSERT_EQ(q.Take().Timestamp, expect++);
    EXPECT_EQ(expect, next);
  }
}

// A stop closes the queue behind the last put: the consumer still gets every
// entry, in order, and then the end, whether it was asleep, dozing or busy
// when the queue was closed.
TEST(EntryQueue, ClosedQueueGivesItsLastEntriesAndThenTheEnd) {
  struct Case {
    const char* name;
    std::size_t entries;
    std::chrono::milliseconds pauseBeforeClose;
  };
  const Case cases[] = {{"empty, consumer asleep", 0, 20ms},
                        {"a few, consumer dozing", 3, 0ms},
                        {"many, consumer busy", 5000, 0ms},
                        {"a few, consumer asleep again", 7, 20ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryQueue q(1000, kEntryQueueDoze, 16);
    std::vector<std::int64_t> got;
    std::atomic<bool> ended{false};
    std::thread consumer([&] {
      std::vector<Entry> out(64);
      for (;;) {
        const std::size_t n = q.TakeBatch(out);
        if (n == 0) break;
        for (std::size_t i = 0; i < n; ++i) got.push_back(out[i].Timestamp);
      }
      ended = true;
    });
    for (std::size_t i = 0; i < c.entries; ++i) q.Put(numbered(static_cast<std::int64_t>(i)));
    std::this_thread::sleep_for(c.pauseBeforeClose);
    q.Close();
    ASSERT_TRUE(eventually([&] { return ended.load(); })) << "the consumer never saw the end";
    consumer.join();
    ASSERT_EQ(got.size(), c.entries);
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::int64_t>(i));
    // The end stays: a later take returns at once.
    std::vector<Entry> out(4);
    EXPECT_EQ(q.TakeBatch(out), 0u);
  }
}

TEST(EntryQueue, HoldsLittleMemoryWhileTheConsumerKeepsUp) {
  // A full-size queue through which a million entries pass in small steps
  // needs a few blocks, not room for its whole capacity (6.4 MB).
  const std::size_t before = platform::HeapBytesInUse();
  if (before == 0) GTEST_SKIP() << "the heap in use is not known on this system";
  EntryQueue q;
  std::vector<Entry> batch(30), out(256);
  std::size_t peak = 0;
  for (int round = 0; round < 1000000 / 30; ++round) {
    q.PutBatch(batch);
    if (round % 8 == 7) {
      while (q.size() > 0) q.TakeBatch(out);
      peak = std::max(peak, platform::HeapBytesInUse());
    }
  }
  EXPECT_LT(peak - before, 1u << 20);
}

TEST(EntryQueue, FullQueueHoldsTheProducerUntilOneIsTaken) {
  EntryQueue q;
  std::vector<Entry> fill(q.capacity());
  for (std::size_t i = 0; i < fill.size(); ++i) fill[i] = numbered(static_cast<std::int64_t>(i));
  q.PutBatch(fill);
  ASSERT_EQ(q.size(), 100000u);
  EXPECT_EQ(q.producerWaitNs(), 0u) << "a put that found room did not wait";

  std::atomic<bool> done{false};
  const auto started = std::chrono::steady_clock::now();
  std::thread producer([&] {
    q.Put(numbered(100000));
    done = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done.load()) << "a put into a full queue must wait";

  EXPECT_EQ(q.Take().Timestamp, 0);
  EXPECT_TRUE(eventually([&] { return done.load(); })) << "one take must let the waiting put finish";
  producer.join();
  EXPECT_EQ(q.size(), 100000u);
  // The wait is on the books, in nanoseconds: most of the 100 ms before the
  // take (the thread may start late) and no more than the whole test took.
  EXPECT_GE(q.producerWaitNs(), static_cast<std::uint64_t>(std::chrono::nanoseconds(20ms).count()));
  EXPECT_LE(q.producerWaitNs(),
            static_cast<std::uint64_t>(
                std::chrono::nanoseconds(std::chrono::steady_clock::now() - started).count()));

  // Nothing was lost or reordered by the wait.
  std::vector<Entry> out(q.capacity());
  std::size_t got = 0;
  while (got < out.size()) got += q.TakeBatch(std::span<Entry>(out).subspan(got));
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i].Timestamp, static_cast<std::int64_t>(i + 1));
}

TEST(EntryQueue, EmptyQueueHoldsTheConsumerUntilAPut) {
  EntryQueue q(4);
  std::atomic<std::int64_t> taken{-1};
  std::thread consumer([&] { taken = q.Take().Timestamp; });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(taken.load(), -1);
  q.Put(numbered(42));
  EXPECT_TRUE(eventually([&] { return taken.load() == 42; }));
  consumer.join();
}

TEST(EntryQueue, BatchLargerThanCapacityGoesThroughWhole) {
  // A put bigger than the ring must wait for room part by part, never drop.
  EntryQueue q(16);
  constexpr int kCount = 1000;
  std::vector<Entry> batch;
  for (int i = 0; i < kCount; ++i) batch.push_back(numbered(i));
  std::thread producer([&] { q.PutBatch(batch); });
  int outOfOrder = 0;
  for (int i = 0; i < kCount; ++i) outOfOrder += q.Take().Timestamp != i;
  producer.join();
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(q.size(), 0u);
}

TEST(EntryQueue, FastProducerSlowConsumerLosesNothing) {
  // Blocks far smaller than the capacity: the two sides hand blocks over
  // thousands of times, from the spares and from the heap.
  EntryQueue q(1000, kEntryQueueDoze, 16);
  constexpr std::int64_t kCount = 200000;
  std::thread producer([&] {
    std::vector<Entry> batch;
    std::int64_t i = 0;
    while (i < kCount) {
      batch.clear();
      for (int k = 0; k < 30 && i < kCount; ++k) batch.push_back(numbered(i++));
      q.PutBatch(batch);
    }
  });
  std::vector<Entry> out(64);
  std::int64_t taken = 0, outOfOrder = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (taken < kCount && std::chrono::steady_clock::now() < deadline) {
    // The consumer is the slow side: it takes little at a time and pauses.
    std::size_t n = q.TakeBatch(std::span<Entry>(out).first(static_cast<std::size_t>(taken % 7 + 1)));
    for (std::size_t i = 0; i < n; ++i, ++taken) outOfOrder += out[i].Timestamp != taken;
    if (taken % 5000 < 7) std::this_thread::sleep_for(1ms);
  }
  producer.join();
  EXPECT_EQ(taken, kCount);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(q.size(), 0u);
}

TEST(EntryQueue, DozingConsumerIsWokenOnlyOnceManyEntriesWait) {
  // A doze far longer than the test: whatever is taken before it ends was
  // taken because the producer woke the consumer. Every return from a take
  // is a wake-up of the consumer (or it found entries waiting).
  EntryQueue q(kEntryQueueCapacity, std::chrono::seconds(30));
  std::atomic<std::int64_t> taken{0};
  std::atomic<int> takes{0};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    std::vector<Entry> out(8192);
    while (!stop.load()) {
      taken += static_cast<std::int64_t>(q.TakeBatch(out));
      takes++;
    }
  });

  // The consumer runs dry at once and dozes. Should the few entries come
  // before it got there (a loaded machine), it takes them right away and
  // dozes after: the next try finds it dozing.
  std::vector<Entry> few(10);
  bool dozedThrough = false;
  std::int64_t takenBefore = 0;
  int takesBefore = 0;
  for (int attempt = 0; attempt < 5 && !dozedThrough; ++attempt) {
    std::this_thread::sleep_for(100ms);
    takenBefore = taken.load();
    takesBefore = takes.load();
    q.PutBatch(few);
    std::this_thread::sleep_for(200ms);
    dozedThrough = takes.load() == takesBefore;
  }
  EXPECT_TRUE(dozedThrough) << "a few entries must not cut the doze short";

  std::vector<Entry> many(kEntryQueueWakeDepth);
  q.PutBatch(many);
  const std::int64_t expected = takenBefore + 10 + static_cast<std::int64_t>(many.size());
  EXPECT_TRUE(eventually([&] { return taken.load() == expected; })) << "a deep queue must wake the dozing consumer";
  EXPECT_EQ(takes.load(), takesBefore + 1) << "woken once, it takes all that waits at once";

  stop = true;
  q.PutBatch(many);  // wakes the consumer, dozing again, to see the stop
  consumer.join();
}

TEST(EntryQueue, SteadyTrafficWakesTheConsumerFarLessThanOncePerPut) {
  // A datagram's worth of entries every 100 microseconds, as at 10,000
  // datagrams a second: the consumer keeps up, so it runs dry after almost
  // every batch. Without the doze each such put would wake it.
  EntryQueue q;
  constexpr int kPuts = 2000;
  constexpr int kPerPut = 30;
  std::thread producer([&] {
    std::vector<Entry> batch(kPerPut);
    std::int64_t next = 0;
    // On a fixed schedule, so that a loaded machine's late wake-ups do not
    // spread the puts further apart than a doze.
    auto due = std::chrono::steady_clock::now();
    for (int p = 0; p < kPuts; ++p) {
      for (Entry& e : batch) e = numbered(next++);
      q.PutBatch(batch);
      due += 100us;
      std::this_thread::sleep_until(due);
    }
  });
  // Each take returns after a wake-up or finds entries waiting: takes bound
  // the wake-ups. With the doze the consumer comes about once a millisecond,
  // for several puts at a time.
  std::vector<Entry> out(8192);
  std::int64_t expect = 0, outOfOrder = 0;
  int takes = 0;
  while (expect < kPuts * kPerPut) {
    const std::size_t n = q.TakeBatch(out);
    takes++;
    for (std::size_t i = 0; i < n; ++i) outOfOrder += out[i].Timestamp != expect++;
  }
  producer.join();
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_LT(takes, kPuts / 3);
}

}  // namespace
}  // namespace netflow
