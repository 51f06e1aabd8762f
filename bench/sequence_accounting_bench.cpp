// What the intake's loss accounting costs per datagram: counting the
// datagram and its records and checking its sequence number, for an exporter
// in order and for one whose datagrams arrive with gaps and out of order.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "collector/intake_stats.h"

namespace {

collector::DatagramHeader V5Header(std::uint32_t sequence) {
  collector::DatagramHeader h;
  h.format = collector::FlowFormat::kNetflowV5;
  h.sequenced = true;
  h.sequence = sequence;
  h.units = 30;
  return h;
}

void BM_AccountInOrder(benchmark::State& state) {
  collector::IntakeStats stats;
  collector::ExporterAccounts accounts;
  platform::UdpEndpoint sender;
  sender.len = 4;
  sender.addr = {192, 0, 2, 1};
  std::uint32_t seq = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(accounts.account(V5Header(seq), 30, sender, stats));
    seq += 30;
  }
}
BENCHMARK(BM_AccountInOrder);

// Every 16 datagrams: one left out (its successor comes twice) and two swapped.
void BM_AccountGapsAndReordering(benchmark::State& state) {
  collector::IntakeStats stats;
  collector::ExporterAccounts accounts;
  platform::UdpEndpoint sender;
  sender.len = 4;
  sender.addr = {192, 0, 2, 1};
  std::uint32_t i = 0;
  for (auto _ : state) {
    std::uint32_t k = i++;
    if (k % 16 == 3)
      k++;  // never sent
    else if (k % 16 == 8)
      k++;  // sent after its successor
    else if (k % 16 == 9)
      k--;
    benchmark::DoNotOptimize(accounts.account(V5Header(k * 30), 30, sender, stats));
  }
}
BENCHMARK(BM_AccountGapsAndReordering);

}  // namespace
