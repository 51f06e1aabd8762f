// Sequence accounting through the decoding path: datagrams built for each
// format, fed in the orders a network produces, and the interval figures
// that come out.

#include "collector/intake_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "collector/extract_internal.h"
#include "tests/collector/extract_fixture.h"
#include "tools/packetbuild/packetbuild.h"

namespace collector::testing {
namespace {

using namespace packetbuild;

constexpr std::uint32_t kRecords = 3;  // records in every built datagram

Bytes TcpSample() {
  return RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv4, Ipv4Packet("10.0.0.1", "10.0.0.2", 6,
                                                                               TcpSegment(1000, 80))));
}

// A datagram of the format carrying kRecords TCP flows and the sequence
// number for datagram `index` counted from `base`.
Bytes Build(FlowFormat format, std::uint32_t base, std::int64_t index) {
  const bool recordsCounted = CountsRecords(format);
  const auto seq = static_cast<std::uint32_t>(base + (recordsCounted ? kRecords : 1) * index);
  switch (format) {
    case FlowFormat::kNetflowV1:
    case FlowFormat::kNetflowV5:
    case FlowFormat::kNetflowV7: {
      LegacyDatagram d(format == FlowFormat::kNetflowV1 ? 1 : format == FlowFormat::kNetflowV5 ? 5 : 7);
      d.sequence(seq);
      for (std::uint32_t i = 0; i < kRecords; i++) d.record("10.0.0.1", 1000, "10.0.0.2", 80);
      return d.bytes();
    }
    case FlowFormat::kNetflowV9:
    case FlowFormat::kIpfix: {
      std::vector<Bytes> records(kRecords, FiveTupleRecord("10.0.0.1", 1000, "10.0.0.2", 80, 6));
      if (format == FlowFormat::kNetflowV9) {
        return V9Datagram{}
            .sequence(seq)
            .domain(42)
            .templateSet(256, FiveTupleV4())
            .dataSet(256, records)
            .bytes();
      }
      return IpfixMessage{}
          .sequence(seq)
          .domain(42)
          .templateSet(256, FiveTupleV4())
          .dataSet(256, records)
          .bytes();
    }
    case FlowFormat::kSflow: {
      // One sampled packet per flow sample, the source's samples numbered
      // as the agent's datagrams are.
      SflowDatagram d;
      d.sequence(seq).subAgent(3);
      for (std::uint32_t i = 0; i < kRecords; i++) {
        d.flowSample({0, 3}, static_cast<std::uint32_t>(base + kRecords * index + i), {TcpSample()});
      }
      return d.bytes();
    }
    default:
      return {};
  }
}

class IntakeAccounting : public ExtractFixture {
 protected:
  IntakeAccounting() {
    settings_.Debug = false;
    sender_.len = 4;
    sender_.addr = {192, 0, 2, 9};
    sender_.port = 2055;
  }
  // The exporter's accounts hand their counter slots back to stats_ when
  // they go, so they go first.
  ~IntakeAccounting() override { exporter_.reset(); }

  void Feed(const Bytes& datagram, ExporterState* exporter = nullptr) {
    DecodeLineLimits limits(*logger_);
    ExtractContext ctx{settings_, *logger_, batch_, &FakeClock, limits, &stats_, &sender_};
    decodeAndExtract(exporter ? *exporter : *exporter_, datagram, ctx);
    batch_.Flush();
    std::vector<netflow::Entry> drain(queue_.size());
    std::size_t got = 0;
    while (got < drain.size()) got += queue_.TakeBatch(std::span(drain).subspan(got));
  }

  IntakeStats stats_;
  platform::UdpEndpoint sender_;
};

struct Order {
  const char* name;
  std::uint32_t base;
  std::vector<std::int64_t> indices;  // datagrams sent, by their place in the exporter's numbering
  std::uint64_t missing;              // datagrams that never came
};

std::vector<std::int64_t> Range(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = from; i < to; i++) out.push_back(i);
  return out;
}
std::vector<std::int64_t> Cat(std::initializer_list<std::vector<std::int64_t>> parts) {
  std::vector<std::int64_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const std::vector<Order> kOrders = {
    {"in order", 1000, Range(0, 12), 0},
    {"a gap of two", 1000, Cat({Range(0, 4), Range(6, 20)}), 2},
    {"wrap at 2^32", 0xfffffff0u, Range(0, 20), 0},
    {"gap across the wrap", 0xfffffff0u, Cat({Range(0, 4), Range(7, 22)}), 3},
    {"restart", 1000, Cat({Range(400, 410), Range(0, 10)}), 0},
    {"reordered by one", 1000, Cat({Range(0, 3), {4, 3}, Range(5, 12)}), 0},
    {"reordered by a few", 1000, Cat({Range(0, 3), {6, 4, 3, 5}, Range(7, 16)}), 0},
};

class FormatOrder : public IntakeAccounting,
                    public ::testing::WithParamInterface<std::tuple<FlowFormat, std::size_t>> {};

TEST_P(FormatOrder, MissedUnitsMatchTheDatagramsThatNeverCame) {
  const auto [format, orderIndex] = GetParam();
  const Order& order = kOrders[orderIndex];
  for (std::int64_t i : order.indices) Feed(Build(format, order.base, i));

  const IntakeInterval in = stats_.takeInterval(0, true);
  SCOPED_TRACE(std::string(FormatName(format)) + ", " + order.name);
  EXPECT_EQ(in.datagrams, order.indices.size());
  EXPECT_EQ(in.records, order.indices.size() * kRecords);
  EXPECT_EQ(in.exporters, 1u);
  const bool sequenced = format != FlowFormat::kNetflowV1;
  const std::uint64_t missed = sequenced ? order.missing : 0;
  // sFlow numbers its datagrams and, apart, each source's flow samples.
  const bool recordsNumbered = CountsRecords(format) || format == FlowFormat::kSflow;
  EXPECT_EQ(in.missedRecords, recordsNumbered ? missed * kRecords : 0);
  EXPECT_EQ(in.missedDatagrams, CountsRecords(format) ? 0 : missed);
  ASSERT_EQ(in.worst.size(), missed > 0 ? 1u : 0u);
  if (missed > 0) {
    EXPECT_EQ(in.worst[0].missedRecords + in.worst[0].missedDatagrams, in.missedRecords + in.missedDatagrams);
    EXPECT_EQ(in.worst[0].datagrams, order.indices.size());
  }
}

INSTANTIATE_TEST_SUITE_P(AllFormats, FormatOrder,
                         ::testing::Combine(::testing::Values(FlowFormat::kNetflowV1, FlowFormat::kNetflowV5,
                                                              FlowFormat::kNetflowV7, FlowFormat::kNetflowV9,
                                                              FlowFormat::kIpfix, FlowFormat::kSflow),
                                            ::testing::Range<std::size_t>(0, kOrders.size())),
                         [](const auto& info) {
                           std::string name = std::string(FormatName(std::get<0>(info.param))) + "_" +
                                              kOrders[std::get<1>(info.param)].name;
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

// Two sources of one agent, their flow samples interleaved in every
// datagram and numbered each on its own (and apart from the datagrams):
// every arrival order of the table holds for both.
class TwoSources : public IntakeAccounting, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(TwoSources, EachSourceIsFollowedOnItsOwn) {
  const Order& order = kOrders[GetParam()];
  SCOPED_TRACE(order.name);
  for (std::int64_t i : order.indices) {
    const auto n = static_cast<std::uint32_t>(i);
    Feed(SflowDatagram{}
             .sequence(order.base + n)
             .flowSample({0, 3}, order.base + 2 * n, {TcpSample()})
             .flowSample({1, 3}, order.base - 5 + n, {TcpSample()})  // a VLAN of the same index
             .flowSample({0, 3}, order.base + 2 * n + 1, {TcpSample()})
             .bytes());
  }
  const IntakeInterval in = stats_.takeInterval(0, true);
  EXPECT_EQ(in.records, order.indices.size() * 3);
  EXPECT_EQ(in.missedDatagrams, order.missing);
  EXPECT_EQ(in.missedRecords, order.missing * 3);
  EXPECT_EQ(in.uncheckedSamples, 0u);
}

INSTANTIATE_TEST_SUITE_P(Orders, TwoSources, ::testing::Range<std::size_t>(0, kOrders.size()));

TEST_F(IntakeAccounting, FlowSamplesTheAgentNeverSentAreMissedRecords) {
  settings_.Debug = true;
  // Two sub-agents sample an interface of the same index, each numbering its
  // own samples and datagrams; every datagram arrives, but sub-agent 1
  // skipped its samples 10 to 14. Counter samples have numbers of their own.
  std::uint32_t next[2] = {0, 0};
  for (std::uint32_t i = 0; i < 20; i++) {
    for (std::uint32_t sub : {1u, 2u}) {
      SflowDatagram d;
      d.subAgent(sub).sequence(i);
      for (int k = 0; k < 2; k++) {
        if (sub == 1 && next[0] == 10) next[0] += 5;
        d.flowSample({0, 5}, next[sub - 1]++, {TcpSample()});
      }
      d.counterSample({0, 5}, i, {GenericInterfaceCounters(5, i, i)});
      Feed(d.bytes());
    }
  }
  const IntakeInterval in = stats_.takeInterval(0, true);
  EXPECT_EQ(in.missedRecords, 5u);
  EXPECT_EQ(in.missedDatagrams, 0u);
  const std::vector<std::string> lines = IntakeLines(in);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "Exporter 192.0.2.9:2055 (sFlow v5, domain 192.0.2.1/1): missed 5 records, 0 datagrams; received "
            "40 records, 20 datagrams");

  const std::vector<std::string> samples = LogMessagesStartingWith("[DEBUG] Flow sample sequences");
  ASSERT_EQ(samples.size(), 40u);
  EXPECT_EQ(samples[0],
            "[DEBUG] Flow sample sequences 192.0.2.9:2055 (sFlow v5, domain 192.0.2.1/1): 2 checked, 0 out "
            "of order, 0 not followed, missed 0 records\n");
  EXPECT_EQ(samples[10],
            "[DEBUG] Flow sample sequences 192.0.2.9:2055 (sFlow v5, domain 192.0.2.1/1): 2 checked, 1 out "
            "of order, 0 not followed, missed 0 records\n");
  EXPECT_EQ(
      std::count_if(samples.begin(), samples.end(),
                    [](const std::string& l) { return l.find("missed 5 records") != std::string::npos; }),
      1);
}

TEST_F(IntakeAccounting, WhatIsNotFollowedIsCountedAsNotChecked) {
  // Sources beyond kMaxSources, in two rounds: their samples are neither
  // checked nor reported as complete.
  constexpr std::uint32_t kSources = ExporterAccounts::kMaxSources + 50;
  for (std::uint32_t round = 0; round < 2; round++) {
    for (std::uint32_t first = 0; first < kSources; first += 100) {
      SflowDatagram d;
      d.sequence(round * 11 + first / 100);
      for (std::uint32_t src = first; src < std::min(first + 100, kSources); src++) {
        d.flowSample({0, src}, round, {TcpSample()});
      }
      Feed(d.bytes());
    }
  }
  // Sequence domains beyond kMaxDomains, from another exporter: the
  // datagrams of further sub-agents, and their samples.
  const ExporterStatePtr other = NewExporterState();
  for (std::uint32_t sub = 0; sub < ExporterAccounts::kMaxDomains + 2; sub++) {
    Feed(SflowDatagram{}.subAgent(sub).sequence(5).flowSample({0, 1}, 9, {TcpSample()}).bytes(), other.get());
  }
  const IntakeInterval in = stats_.takeInterval(0, true);
  EXPECT_EQ(in.missedRecords, 0u);
  EXPECT_EQ(in.missedDatagrams, 0u);
  EXPECT_EQ(in.uncheckedDatagrams, 2u);
  EXPECT_EQ(in.uncheckedSamples, 2 * 50u + 2u);
  const std::vector<std::string> lines = IntakeLines(in);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "Not checked by sequence: 2 datagrams, 102 sFlow flow samples (more sequence domains or sampling "
            "sources per exporter than are followed, or no room under the decoder memory limit)");
  EXPECT_EQ(IntakeLines(stats_.takeInterval(0, true)).size(), 1u);
}

TEST_F(IntakeAccounting, EachEngineAndDomainHasItsOwnNumbers) {
  // Two v5 engines and two IPFIX domains from one sender, interleaved, each in order.
  for (std::uint32_t i = 0; i < 12; i++) {
    Feed(V5Datagram{}
             .engine(0, 1)
             .sequence(i * 2)
             .record("10.0.0.1", 1, "10.0.0.2", 2)
             .record("10.0.0.1", 1, "10.0.0.2", 2)
             .bytes());
    Feed(V5Datagram{}.engine(0, 2).sequence(900 + i).record("10.0.0.1", 1, "10.0.0.2", 2).bytes());
    for (std::uint32_t domain : {1u, 2u}) {
      Feed(IpfixMessage{}
               .domain(domain)
               .sequence(domain * 1000 + i * 2)
               .templateSet(256, FiveTupleV4())
               .dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6),
                              FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)})
               .bytes());
    }
  }
  const IntakeInterval in = stats_.takeInterval(0, true);
  EXPECT_EQ(in.missedRecords, 0u);
  EXPECT_EQ(in.datagrams, 48u);
  EXPECT_EQ(in.exporters, 1u);
}

TEST_F(IntakeAccounting, IpfixRecordsOfAnUnknownTemplateCauseNoFalseGap) {
  // Records under a template we never got still advance the exporter's
  // count; we cannot tell how many, so the next message is taken as it comes.
  const Bytes rec = FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6);
  Feed(IpfixMessage{}.sequence(0).templateSet(256, FiveTupleV4()).dataSet(256, {rec}).bytes());
  Feed(IpfixMessage{}.sequence(1).dataSet(256, {rec}).dataSet(300, {rec, rec, rec}).bytes());
  for (std::uint32_t s = 6; s < 30; s++) Feed(IpfixMessage{}.sequence(s).dataSet(256, {rec}).bytes());
  EXPECT_EQ(stats_.takeInterval(0, true).missedRecords, 0u);
}

TEST_F(IntakeAccounting, IntervalsAreDeltasAndTheWorstComeFirst) {
  // 23 exporters; exporter k misses k sFlow datagrams of three flow samples each.
  std::vector<ExporterStatePtr> states;
  for (int k = 0; k < 23; k++) {
    states.push_back(NewExporterState());
    sender_.addr = {198, 51, 100, static_cast<std::uint8_t>(k)};
    std::int64_t next = 0;
    for (int i = 0; i < 10; i++) {
      Feed(Build(FlowFormat::kSflow, 0, next), states.back().get());
      next += 1 + (i == 0 ? k : 0);
    }
  }
  IntakeInterval in = stats_.takeInterval(5'000'000, false);
  EXPECT_EQ(in.exporters, 23u);
  EXPECT_EQ(in.missedDatagrams, 22u * 23u / 2u);
  EXPECT_EQ(in.missedRecords, 3 * 22u * 23u / 2u);
  ASSERT_EQ(in.worst.size(), IntakeStats::kListed);
  EXPECT_EQ(in.more, 2u);
  EXPECT_EQ(in.worst[0].missedDatagrams, 22u);
  EXPECT_EQ(in.worst[19].missedDatagrams, 3u);

  const std::vector<std::string> lines = IntakeLines(in);
  ASSERT_EQ(lines.size(), 22u);
  EXPECT_EQ(
      lines[0],
      "Intake: 230 datagrams, 690 records from 23 exporters; missed by sequence: 759 records, 253 datagrams; "
      "dropped by the system: unknown datagrams; waited on a full queue: 5 ms");
  EXPECT_EQ(lines[1],
            "Exporter 198.51.100.22:2055 (sFlow v5, domain 192.0.2.1/3): missed 66 records, 22 datagrams; "
            "received 30 "
            "records, 10 datagrams");
  EXPECT_EQ(lines[21], "and 2 more");

  // The next interval shows only what came after.
  sender_.addr = {198, 51, 100, 1};
  Feed(Build(FlowFormat::kSflow, 0, 11), states[1].get());
  in = stats_.takeInterval(7'999'999, true);
  EXPECT_EQ(in.datagrams, 1u);
  EXPECT_EQ(in.exporters, 1u);
  EXPECT_EQ(in.missedDatagrams, 0u);
  EXPECT_TRUE(in.worst.empty());
  EXPECT_EQ(IntakeLines(in)[0],
            "Intake: 1 datagrams, 3 records from 1 exporters; missed by sequence: 0 records, 0 datagrams; "
            "dropped by "
            "the system: 0 datagrams; waited on a full queue: 2 ms");
}

TEST_F(IntakeAccounting, DebugShowsTheCheckOfEveryDatagram) {
  settings_.Debug = true;
  Feed(Build(FlowFormat::kNetflowV9, 500, 0));
  Feed(Build(FlowFormat::kNetflowV9, 500, 2));
  Feed(Build(FlowFormat::kNetflowV9, 500, 1));
  Feed(Build(FlowFormat::kNetflowV9, 0, 0));
  Feed(Build(FlowFormat::kNetflowV1, 0, 0));
  const std::vector<std::string> seq = LogMessagesStartingWith("[DEBUG] Sequence");
  ASSERT_EQ(seq.size(), 5u);
  EXPECT_EQ(seq[0],
            "[DEBUG] Sequence 192.0.2.9:2055 (NetFlow v9, domain 42): 500 (+1 datagrams), expected 500: "
            "first number\n");
  EXPECT_EQ(seq[1],
            "[DEBUG] Sequence 192.0.2.9:2055 (NetFlow v9, domain 42): 502 (+1 datagrams), expected 501: gap "
            "held\n");
  EXPECT_EQ(seq[2],
            "[DEBUG] Sequence 192.0.2.9:2055 (NetFlow v9, domain 42): 501 (+1 datagrams), expected 503: "
            "late, fills a gap\n");
  EXPECT_EQ(seq[3],
            "[DEBUG] Sequence 192.0.2.9:2055 (NetFlow v9, domain 42): 0 (+1 datagrams), expected 503: "
            "exporter restarted\n");
  EXPECT_EQ(seq[4], "[DEBUG] Sequence 192.0.2.9:2055 (NetFlow v1, domain 0): none in this format\n");
}

// An exporter's datagrams straight into its accounts: `missing` of them
// never come (each one a confirmed gap, its window filled after it).
void SendThrough(ExporterAccounts& accounts, IntakeStats& stats, const platform::UdpEndpoint& sender,
                 std::uint32_t missing) {
  DatagramHeader h;
  h.format = FlowFormat::kNetflowV9;
  h.sequenced = true;
  h.units = 1;
  h.domain = 7;
  std::uint32_t next = 0;
  for (std::uint32_t i = 0; i < 1 + missing; i++) {
    h.sequence = next;
    next += i < missing ? 2 : 1;
    accounts.count(accounts.open(h, sender, stats), h, 1, stats, {});
  }
  for (std::uint32_t i = 0; i < SequenceTracker::kReorderDatagrams; i++, next++) {
    h.sequence = next;
    accounts.count(accounts.open(h, sender, stats), h, 1, stats, {});
  }
}

platform::UdpEndpoint Sender(std::uint32_t k) {
  platform::UdpEndpoint e;
  e.len = 4;
  e.addr = {10, static_cast<std::uint8_t>(k >> 16), static_cast<std::uint8_t>(k >> 8), static_cast<std::uint8_t>(k)};
  e.port = 2055;
  return e;
}

// Exporters come and go for as long as the service runs (a device that
// restarts sends from a new port; the exporter table forgets the idle ones):
// the counters of a forgotten exporter are reported a last time and then
// serve a new one, well past the number of slots there are.
TEST_F(IntakeAccounting, ForgottenExportersLeaveTheirCountersToNewOnes) {
  IntakeStats stats;
  constexpr std::uint32_t kPerInterval = 1000;
  const std::uint32_t intervals =
      IntakeStats::kMaxChunks * IntakeStats::kSlotsPerChunk / kPerInterval + 3;
  for (std::uint32_t r = 0; r < intervals; r++) {
    const bool last = r + 1 == intervals;
    for (std::uint32_t j = 0; j < kPerInterval; j++) {
      ExporterAccounts accounts;  // forgotten before the interval ends
      SendThrough(accounts, stats, Sender(r * kPerInterval + j), last && j == 5 ? 2 : 0);
    }
    const IntakeInterval in = stats.takeInterval(0, true);
    ASSERT_EQ(in.exporters, kPerInterval) << "interval " << r;
    ASSERT_EQ(in.datagrams, kPerInterval * (1 + SequenceTracker::kReorderDatagrams) + (last ? 2 : 0));
    if (last) {
      ASSERT_EQ(in.worst.size(), 1u);
      EXPECT_EQ(platform::EndpointText(in.worst[0].label.exporter),
                platform::EndpointText(Sender(r * kPerInterval + 5)));
      EXPECT_EQ(in.worst[0].missedDatagrams, 2u);
      EXPECT_EQ(in.worst[0].datagrams, 3u + SequenceTracker::kReorderDatagrams);
    } else {
      EXPECT_TRUE(in.worst.empty());
    }
  }
}

// The receive task forgets exporters while the timer reads: every exporter's
// loss is reported once, none lost, none twice.
TEST_F(IntakeAccounting, ForgettingWhileTheTimerReadsReportsEveryExporterOnce) {
  IntakeStats stats;
  constexpr std::uint32_t kExporters = 5000;
  std::atomic<bool> done{false};
  std::thread receive([&] {
    for (std::uint32_t k = 0; k < kExporters; k++) {
      ExporterAccounts accounts;
      SendThrough(accounts, stats, Sender(k), 1);
    }
    done = true;
  });
  std::uint64_t reported = 0, missed = 0;
  const auto take = [&] {
    const IntakeInterval in = stats.takeInterval(0, true);
    reported += in.worst.size() + in.more;
    missed += in.missedDatagrams;
  };
  while (!done.load()) take();
  receive.join();
  take();
  EXPECT_EQ(missed, kExporters);
  EXPECT_EQ(reported, kExporters);
}

}  // namespace
}  // namespace collector::testing
