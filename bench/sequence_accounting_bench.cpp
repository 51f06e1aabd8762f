// What the intake's loss accounting adds per datagram: counting the datagram
// and its records and checking its sequence numbers (for sFlow also every
// flow sample's against its source's). Each datagram takes the receive
// task's own path, decodeAndExtract with the exporter's state, once without
// and once with the intake's statistics; each pair differs only by the
// accounting, so "added" is the difference of the two figures. The
// sequence runs in order, or with one datagram in 16 left out and two in 16
// swapped.
//
//   BM_Extract/v5/gaps:0             decode and extract alone
//   BM_ExtractAndAccount/v5/gaps:0   the same, and account

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "collector/extract.h"
#include "collector/intake_stats.h"
#include "netflowlib/entry_queue.h"
#include "netflowlib/settings.h"
#include "talvexlogger/TalvexLogger.h"
#include "talvexlogger/log_sink.h"
#include "tools/packetbuild/packetbuild.h"

namespace {

using packetbuild::Bytes;

constexpr std::uint32_t kV5Records = 30;
constexpr std::uint32_t kSflowCompactSamples = 7;  // and one expanded sample: as flowgen sends

// The place in the exporter's numbering of the i-th datagram to arrive.
std::uint32_t Arrival(std::uint32_t i, bool gaps) {
  if (!gaps) return i;
  switch (i % 16) {
    case 3:  // never sent: its successor comes in its place ...
    case 8:  // ... and this one comes after its successor
      return i + 1;
    case 9:
      return i - 1;
    default:
      return i;
  }
}

void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 |
         b[at + 3];
}

// One datagram whose numbers are rewritten in place for each arrival, so
// that the decoder reads the same bytes from its cache every time.
struct Stream {
  Bytes datagram;
  std::size_t sequenceAt = 0;
  std::vector<std::size_t> compactSamplesAt, expandedSampleAt;  // sFlow sample numbers

  void number(std::uint32_t k, bool sflow) {
    if (!sflow) {
      Put32(datagram, sequenceAt, k * kV5Records);
      return;
    }
    Put32(datagram, sequenceAt, k);
    for (std::size_t j = 0; j < compactSamplesAt.size(); j++) {
      Put32(datagram, compactSamplesAt[j], k * kSflowCompactSamples + static_cast<std::uint32_t>(j) + 1);
    }
    for (std::size_t at : expandedSampleAt) Put32(datagram, at, k + 1);
  }
};

Stream V5Stream() {
  packetbuild::V5Datagram d;
  for (std::uint32_t i = 0; i < kV5Records; i++) d.record("10.1.0.1", 20000, "10.2.0.1", 443, 6);
  return Stream{d.bytes(), 16, {}, {}};
}

Stream SflowStream() {
  const Bytes record = packetbuild::RawPacketHeader(
      packetbuild::kHeaderEthernet,
      packetbuild::EthernetFrame(
          packetbuild::kEtherIPv4,
          packetbuild::Ipv4Packet("10.1.0.1", "10.2.0.1", 6, packetbuild::TcpSegment(20000, 443))));
  packetbuild::SflowDatagram d;
  d.agent("192.0.2.1").expandedFlowSample({0, 70000}, 1, {record});
  for (std::uint32_t i = 0; i < kSflowCompactSamples; i++) d.flowSample({0, 3}, i + 1, {record});
  d.counterSample({0, 3}, 1, {packetbuild::GenericInterfaceCounters(3, 1000, 2000)});
  Stream s{d.bytes(), 16, {}, {}};
  // Header of 28 bytes (IPv4 agent), then each sample: type, length, body
  // whose first word is the sample's number.
  std::size_t at = 28;
  while (at + 8 <= s.datagram.size()) {
    const std::uint32_t type = Get32(s.datagram, at);
    if (type == 1) s.compactSamplesAt.push_back(at + 8);
    if (type == 3) s.expandedSampleAt.push_back(at + 8);
    at += 8 + Get32(s.datagram, at + 4);
  }
  return s;
}

std::int64_t StillClock() {
  return 1'700'000'000'000'000'000;
}

// The receive task's surroundings: settings without debug output, a logger
// that writes nothing, the entry queue and its batch.
struct DiscardSink : talvex::LogSink {
  void Write(talvex::EventType, std::string_view) override {}
};

struct Rig {
  std::unique_ptr<talvex::TalvexLogger> logger =
      std::make_unique<talvex::TalvexLogger>(std::make_shared<DiscardSink>(), talvex::Options{});
  netflow::Settings settings;
  collector::DecodeLineLimits limits{*logger};
  netflow::EntryQueue queue;
  collector::EntryBatch batch{queue};
  std::vector<netflow::Entry> drained = std::vector<netflow::Entry>(queue.capacity());
  collector::IntakeStats stats;
  platform::UdpEndpoint sender;

  Rig() {
    sender.len = 4;
    sender.addr = {192, 0, 2, 1};
    sender.port = 6343;
  }
  // Hands the batch over and empties the queue, now and then, so that
  // its cost is spread thin over many datagrams.
  void drain() {
    batch.Flush();
    while (queue.size() > 0) queue.TakeBatch(drained);
  }
};

template <bool kSflow, bool kAccount>
void Run(benchmark::State& state) {
  const bool gaps = state.range(0) != 0;
  Stream stream = kSflow ? SflowStream() : V5Stream();
  Rig rig;
  collector::ExporterStatePtr exporter = collector::NewExporterState();
  collector::ExtractContext ctx{rig.settings, *rig.logger, rig.batch, &StillClock, rig.limits};
  if constexpr (kAccount) {
    ctx.stats = &rig.stats;
    ctx.sender = &rig.sender;
  }
  std::uint32_t i = 0;
  for (auto _ : state) {
    stream.number(Arrival(i++, gaps), kSflow);
    benchmark::DoNotOptimize(collector::decodeAndExtract(*exporter, stream.datagram, ctx));
    if (i % 64 == 0) rig.drain();
  }
  // The accounting must have seen what the pattern left out.
  if constexpr (kAccount) {
    state.counters["missed_records"] = static_cast<double>(rig.stats.missedRecords.load());
    state.counters["missed_datagrams"] = static_cast<double>(rig.stats.missedDatagrams.load());
  }
}

void Patterns(benchmark::internal::Benchmark* b) {
  b->ArgName("gaps")->Arg(0)->Arg(1);
}

BENCHMARK_TEMPLATE(Run, false, false)->Name("BM_Extract/v5")->Apply(Patterns);
BENCHMARK_TEMPLATE(Run, false, true)->Name("BM_ExtractAndAccount/v5")->Apply(Patterns);
BENCHMARK_TEMPLATE(Run, true, false)->Name("BM_Extract/sflow")->Apply(Patterns);
BENCHMARK_TEMPLATE(Run, true, true)->Name("BM_ExtractAndAccount/sflow")->Apply(Patterns);

}  // namespace
