// The connection map on the entry processor's path (a new connection, and
// an arrival on a known one) with 10,000 and 1,000,000 connections, beside
// the node-based map it replaced; runs of 256 arrivals as the entry processor
// records them; and the analysis of a retired map without
// the upload: statistics, 85-byte records and gzip.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <span>
#include <unordered_map>
#include <vector>

#include "netflowlib/analyzer.h"
#include "netflowlib/connection_map.h"
#include "netflowlib/log_files.h"

namespace {

using namespace netflow;

// The map before: one node per connection.
using NodeMap = std::unordered_map<ConnectionKey, ConnectionStats, ConnectionKeyHash>;

// n distinct IPv4 conversations as getKey makes them.
std::vector<ConnectionKey> keys(std::size_t n) {
  std::vector<ConnectionKey> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    ConnectionKey& k = out[i];
    const auto c = static_cast<std::uint32_t>(i);
    k.protocol = i % 5 ? 6 : 17;
    k.ip1 = int2ip(0xc6330000u + (c >> 4));  // 198.51.x.y
    k.port1 = 443;
    k.ip2 = int2ip(0xcb007100u + (c & 15));  // 203.0.113.z
    k.port2 = static_cast<std::uint16_t>(1024 + (c >> 8));
  }
  return out;
}

// Arrivals spread at random over the connections.
std::vector<std::uint32_t> arrivals(std::size_t connections, std::size_t count) {
  std::mt19937 rng(11);
  std::vector<std::uint32_t> out(count);
  for (auto& a : out) a = static_cast<std::uint32_t>(rng() % connections);
  return out;
}

template <typename Map>
void BM_MapInsert(benchmark::State& state) {
  const auto ks = keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    Map m;
    std::int64_t t = 0;
    for (const ConnectionKey& k : ks) m[k].Add(t += 1000);
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename Map>
void BM_MapUpdate(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto ks = keys(n);
  const auto seq = arrivals(n, std::size_t{1} << 20);
  Map m;
  std::int64_t t = 0;
  for (const ConnectionKey& k : ks) m[k].Add(t += 1000);
  std::size_t i = 0;
  for (auto _ : state) {
    m[ks[seq[i]]].Add(t += 1000);
    i = (i + 1) & (seq.size() - 1);
  }
  state.SetItemsProcessed(state.iterations());
}

// The entry processor's form: runs of 256 observations recorded under one
// hold, by addAll (hashed first, slots and entries loaded ahead) or one
// lookup after another. Items are observations.
template <bool kAll>
void BM_MapRun(benchmark::State& state) {
  constexpr std::size_t kRunLength = 256;
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto ks = keys(n);
  std::vector<KeyedTimestamp> obs;
  std::int64_t t = 0;
  for (std::uint32_t a : arrivals(n, std::size_t{1} << 16)) obs.push_back({ks[a], t += 1000});
  ConnectionMap m;
  for (const ConnectionKey& k : ks) m[k].Add(0);
  std::size_t i = 0;
  for (auto _ : state) {
    const std::span<const KeyedTimestamp> run(obs.data() + i, kRunLength);
    if constexpr (kAll) {
      m.addAll(run);
    } else {
      for (const KeyedTimestamp& o : run) m[o.key].Add(o.Timestamp);
    }
    i = (i + kRunLength) & (obs.size() - 1);
  }
  benchmark::DoNotOptimize(m.size());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kRunLength));
}

BENCHMARK(BM_MapInsert<ConnectionMap>)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapInsert<NodeMap>)->Arg(10'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MapUpdate<ConnectionMap>)->Arg(10'000)->Arg(1'000'000);
BENCHMARK(BM_MapUpdate<NodeMap>)->Arg(10'000)->Arg(1'000'000);
BENCHMARK(BM_MapRun<true>)->Name("BM_MapRun/addAll")->Arg(10'000)->Arg(1'000'000);
BENCHMARK(BM_MapRun<false>)->Name("BM_MapRun/oneByOne")->Arg(10'000)->Arg(1'000'000);

struct AnalyzerRig {
  std::unique_ptr<talvex::TalvexLogger> logger = netflow::NewLogger(
      std::filesystem::temp_directory_path().string(), "connection-map-bench", talvex::Options{});
  Settings settings;
  std::unique_ptr<AnalyzerContext> ac = InitAnalyzer(*logger, settings);
};

// A retired map of n pairs of a few arrivals each, as the timer hands it
// over, to records and gzip: what AnalyzeData does before it sends.
void BM_AnalyzeWithoutUpload(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  AnalyzerRig rig;
  ConnectionMap m;
  std::int64_t t = std::int64_t{1'700'000'000} * 1'000'000'000;
  std::uint32_t x = 5;
  for (const ConnectionKey& k : keys(n)) {
    ConnectionStats& s = m[k];
    for (int a = 0; a < 3; ++a) {
      x = x * 1103515245u + 12345u;
      s.Add(t += (x >> 8) % 2'000'000'000);
    }
  }
  std::size_t body = 0;
  for (auto _ : state) {
    const CompressedInterval c = rig.ac->CompressRecords(m);
    body = c.body.size();
    benchmark::DoNotOptimize(c.body.data());
  }
  state.counters["gzip_bytes_per_pair"] = static_cast<double>(body) / static_cast<double>(n);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_AnalyzeWithoutUpload)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
