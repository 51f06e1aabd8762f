// Per-observation cost of the entry processor's hot path: the verdict
// (isOK with its set lookups), the key and AddConnection into the active
// map, and the whole take-filter-record loop.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <vector>

#include "netflowlib/connection_cache.h"
#include "netflowlib/entry_context.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/log_files.h"

namespace {

using namespace netflow;

// Measures single-threaded entry handling at three depths: the verdict alone, the cache insert
// alone, and the full queue-to-cache loop. Each benchmark builds its own rig and its entries
// before timing starts, so setup is not counted. The rig fills in the settings before handing them
// to the cache and the context, and members are destroyed in reverse order, so the context goes
// before the cache it points to.
struct Rig {
  std::unique_ptr<talvex::TalvexLogger> logger = netflow::NewLogger(
      std::filesystem::temp_directory_path().string(), "entry-processing-bench", talvex::Options{});
  Settings settings;
  EntryQueue queue;
  std::unique_ptr<ConnectionCache> cache;
  std::unique_ptr<EntryContext> ec;

  Rig() {
    settings.Interval = 1 << 30;  // the timer never ticks during a run
    // None of these addresses or ports occurs in the generated traffic, so every lookup against
    // them misses.
    settings.IgnoredIps.AddBlock(*ParseIP("10.0.0.0"), 8);
    settings.IgnoredIps.Add(*ParseIP("192.0.2.254"));
    settings.IgnoredIps.AddBlock(*ParseIP("2001:db8:ffff::"), 48);
    settings.IgnoredPorts.Add(22);
    settings.IgnoredPorts.Add(3389);
    cache = InitConnectionCache(*logger, settings, nullptr);
    ec = InitEntryContext(*logger, queue, settings, cache.get());
  }
};

// `connections` distinct IPv4 conversations, both directions, a few
// rejected ones mixed in.
std::vector<Entry> traffic(std::size_t count, std::size_t connections) {
  // The fixed seed gives every run the same entries.
  std::mt19937 rng(7);
  std::vector<Entry> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t c = static_cast<std::uint32_t>(rng() % connections);
    Entry& e = out[i];
    const std::uint8_t a[4] = {198, 51, static_cast<std::uint8_t>(c >> 8), static_cast<std::uint8_t>(c)};
    const std::uint8_t b[4] = {203, 0, 113, static_cast<std::uint8_t>(c % 7)};
    const bool back = rng() & 1;
    e.SrcIP = IPAddr::FromBytes(back ? b : a);
    e.DstIP = IPAddr::FromBytes(back ? a : b);
    e.SrcPort = static_cast<std::uint16_t>(back ? 443 : 40000 + c % 20000);
    e.DstPort = static_cast<std::uint16_t>(back ? 40000 + c % 20000 : 443);
    e.Protocol = (i % 16 == 0) ? 1 : 6;
    e.Timestamp = static_cast<std::int64_t>(i) * 1000;
    e.Version = 5;
  }
  return out;
}

void BM_IsOK(benchmark::State& state) {
  Rig rig;
  const auto entries = traffic(4096, 50000);
  std::string reason;
  std::size_t i = 0, accepted = 0;
  for (auto _ : state) {
    // The mask wraps the index, 4096 back to 0, and works only while the entry count is a power of
    // two and the mask one less.
    accepted += rig.ec->isOK(entries[i++ & 4095], reason);
  }
  benchmark::DoNotOptimize(accepted);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsOK);

void BM_AddConnection(benchmark::State& state) {
  Rig rig;
  // At most 65536 conversations can occur, even when the argument is 1000000.
  const auto entries = traffic(1 << 16, static_cast<std::size_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    const Entry& e = entries[i++ & 0xffff];
    rig.cache->AddConnection(getKey(e), e);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddConnection)->Arg(100)->Arg(50000)->Arg(1000000);

// Take, filter and record, from a queue that is already full.
void BM_EntryProcessorLoop(benchmark::State& state) {
  Rig rig;
  const auto entries = traffic(50000, 50000);
  for (auto _ : state) {
    state.PauseTiming();
    rig.queue.PutBatch(entries);
    state.ResumeTiming();
    // Runs on the thread that filled the queue, asking for exactly the number of entries just put.
    rig.ec->EntryProcessor(entries.size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries.size()));
}
BENCHMARK(BM_EntryProcessorLoop)->Unit(benchmark::kMillisecond);

}  // namespace
