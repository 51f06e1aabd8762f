// Throughput of the entry queue between one producer and one consumer
// thread, as the receive task and the entry processor use it: the producer
// puts one datagram's entries per call (range(0) entries), the consumer
// takes up to range(1) at a time.

#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>
#include <vector>

#include "netflowlib/entry_queue.h"

namespace {

constexpr std::int64_t kPerIteration = 100000;

void BM_EntryQueueHandOver(benchmark::State& state) {
  const auto putBatch = static_cast<std::size_t>(state.range(0));
  const auto takeBatch = static_cast<std::size_t>(state.range(1));
  netflow::EntryQueue queue;
  std::vector<netflow::Entry> in(putBatch);
  for (std::size_t i = 0; i < in.size(); ++i) in[i].SrcPort = static_cast<std::uint16_t>(i);
  std::vector<netflow::Entry> out(takeBatch);

  for (auto _ : state) {
    std::thread producer([&] {
      for (std::int64_t sent = 0; sent < kPerIteration; sent += static_cast<std::int64_t>(putBatch)) {
        queue.PutBatch(in);
      }
    });
    std::int64_t target = (kPerIteration + static_cast<std::int64_t>(putBatch) - 1) /
                          static_cast<std::int64_t>(putBatch) * static_cast<std::int64_t>(putBatch);
    std::int64_t got = 0;
    std::uint64_t sum = 0;
    while (got < target) {
      std::size_t n = queue.TakeBatch(out);
      for (std::size_t i = 0; i < n; ++i) sum += out[i].SrcPort;
      got += static_cast<std::int64_t>(n);
    }
    benchmark::DoNotOptimize(sum);
    producer.join();
    state.SetItemsProcessed(state.items_processed() + got);
  }
}

BENCHMARK(BM_EntryQueueHandOver)
    ->Args({1, 1})
    ->Args({1, 256})
    ->Args({30, 1})
    ->Args({30, 256})
    ->Args({1000, 256})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same hand-over when the consumer always keeps up: every put finds a
// sleeping consumer, the worst case for the wake-up path. Without a doze, as
// a dozing consumer would make each round last a doze.
void BM_EntryQueuePingPong(benchmark::State& state) {
  netflow::EntryQueue queue(netflow::kEntryQueueCapacity, std::chrono::microseconds(0));
  netflow::Entry e;
  constexpr int kRounds = 10000;
  for (auto _ : state) {
    std::thread consumer([&] {
      for (int i = 0; i < kRounds; ++i) benchmark::DoNotOptimize(queue.Take());
    });
    for (int i = 0; i < kRounds; ++i) {
      queue.Put(e);
      while (queue.size() != 0) std::this_thread::yield();
    }
    consumer.join();
    state.SetItemsProcessed(state.items_processed() + kRounds);
  }
}

BENCHMARK(BM_EntryQueuePingPong)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
