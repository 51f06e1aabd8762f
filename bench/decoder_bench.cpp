// Records per second through the decoders on one core: each iteration
// decodes one datagram and reads every record's five-tuple the way the
// collector's extraction does (v9 and IPFIX by the plan made when the
// template was learned; the ...Walk cases field by field, by field type for
// v9 and by registry entry for IPFIX, as templates with a key field in or
// after a variable-length field are still read). The datagrams look like those of common
// exporters: NetFlow v5 with 30 records; v9 and IPFIX with 25 records of a
// router's usual 18- and 14-field template (the IPFIX one also with an
// interface name of variable length at the end), which arrived in an earlier
// datagram (or in the same one, for the template path); sFlow with 8
// sampled TCP packets and one counter sample.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "flowdecode/ipfix_registry.h"
#include "flowdecode/netflow.h"
#include "flowdecode/sflow.h"
#include "flowdecode/template_cache.h"
#include "tools/packetbuild/packetbuild.h"

namespace {

namespace pb = packetbuild;

std::string Source(int i) {
  return "10.1." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
}

pb::Bytes V5Datagram(int records) {
  pb::V5Datagram d;
  std::vector<std::string> sources;
  for (int i = 0; i < records; ++i) sources.push_back(Source(i + 1));
  for (int i = 0; i < records; ++i) {
    d.record(sources[static_cast<std::size_t>(i)], static_cast<std::uint16_t>(20000 + i), "10.2.0.1", 443, 6);
  }
  return d.bytes();
}

// One record for either router template.
pb::Bytes TemplatedRecord(const std::vector<pb::FieldSpec>& fields, int i) {
  return pb::FlowRecord(fields, Source(i + 1), static_cast<std::uint16_t>(20000 + i), "10.2.0.1", 443, 6,
                        static_cast<std::uint8_t>(i));
}

// What the collector takes from a record, folded so nothing is optimised away.
struct Tuple {
  std::uint64_t sum = 0;
  void add(std::span<const std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) sum += b;
  }
  void add(std::uint64_t v) { sum += v; }
};

void ReadLegacy(const flowdecode::LegacyPacket& p, Tuple& t) {
  for (std::size_t i = 0; i < p.size(); ++i) {
    const flowdecode::LegacyRecord r = p.record(i);
    t.add(r.srcAddr());
    t.add(r.dstAddr());
    t.add(r.srcPort());
    t.add(r.dstPort());
    t.add(r.protocol());
  }
}

// v9 picks fields by type number, IPFIX by registry entry: as the extraction
// does for a template with a key field at a varying offset (and did for all
// before templates were given a plan when learned).
std::size_t ReadTemplatedWalk(const flowdecode::TemplatePacket& p, Tuple& t) {
  static const flowdecode::ElementInfo* const kIpfixTuple[5] = {
      flowdecode::FindElementByName("sourceIPv4Address"),
      flowdecode::FindElementByName("destinationIPv4Address"),
      flowdecode::FindElementByName("sourceTransportPort"),
      flowdecode::FindElementByName("destinationTransportPort"),
      flowdecode::FindElementByName("protocolIdentifier")};
  const bool v9 = p.version == flowdecode::kNetflowV9;
  std::size_t records = 0;
  for (const flowdecode::DataSet& set : p.dataSets) {
    flowdecode::DataSet::RecordReader rr(set);
    flowdecode::DataRecord rec;
    while (rr.next(rec)) {
      records++;
      flowdecode::DataRecord::FieldReader fr(rec);
      flowdecode::Field f;
      while (fr.next(f)) {
        bool wanted = false;
        if (v9) {
          wanted = f.id == 4 || f.id == 7 || f.id == 8 || f.id == 11 || f.id == 12;
        } else {
          for (const flowdecode::ElementInfo* e : kIpfixTuple)
            wanted = wanted || (e != nullptr && f.element == e);
        }
        if (wanted) t.add(f.bytes);
      }
    }
  }
  return records;
}

void BM_DecodeV5(benchmark::State& state) {
  const pb::Bytes datagram = V5Datagram(30);
  flowdecode::TemplateCache cache;
  flowdecode::NetflowDecoder decoder(cache);
  flowdecode::Packet packet;
  Tuple t;
  std::int64_t records = 0;
  for (auto _ : state) {
    if (decoder.decode(datagram, packet)) state.SkipWithError("decode failed");
    ReadLegacy(packet.legacy, t);
    records += packet.legacy.count;
  }
  benchmark::DoNotOptimize(t.sum);
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_DecodeV5);

// By the plan the template was given when it was learned, as the extraction
// reads records of templates whose key fields sit at fixed offsets.
std::size_t ReadTemplatedPlan(const flowdecode::TemplatePacket& p, Tuple& t) {
  std::size_t records = 0;
  for (const flowdecode::DataSet& set : p.dataSets) {
    const flowdecode::KeyPlan& plan = set.tmpl->keyPlan();
    flowdecode::DataSet::RecordReader rr(set);
    flowdecode::DataRecord rec;
    while (rr.next(rec)) {
      records++;
      if (!plan.fits(rec.bytes().size())) continue;
      for (const flowdecode::KeyField& k : plan.fields()) {
        if (k.role == flowdecode::KeyField::Role::kSrcAddr ||
            k.role == flowdecode::KeyField::Role::kDstAddr) {
          t.add(k.bytes(rec.bytes()));
        } else {
          t.add(k.number(rec.bytes()));
        }
      }
    }
  }
  return records;
}

using Reader = std::size_t (*)(const flowdecode::TemplatePacket&, Tuple&);

// Where the template travels: in an earlier datagram; in every datagram
// (learned again, identical); or in every datagram after a withdrawal of all
// the domain's templates (IPFIX only), so that the plan made when a
// template is stored is paid for each time.
enum class TemplateIn { kEarlierDatagram, kEveryDatagram, kEveryDatagramAfterWithdrawal };

template <typename Message>
void DecodeTemplated(benchmark::State& state, const std::vector<pb::FieldSpec>& fields,
                     Reader read = ReadTemplatedPlan, TemplateIn where = TemplateIn::kEarlierDatagram) {
  std::vector<pb::Bytes> recs;
  for (int i = 0; i < 25; ++i) recs.push_back(TemplatedRecord(fields, i));
  Message m;
  m.domain(1);
  if (where == TemplateIn::kEveryDatagramAfterWithdrawal) m.templateSet(2, {});
  if (where != TemplateIn::kEarlierDatagram) m.templateSet(256, fields);
  const pb::Bytes datagram = m.dataSet(256, recs).bytes();
  flowdecode::TemplateCache cache;
  flowdecode::NetflowDecoder decoder(cache);
  flowdecode::Packet packet;
  if (decoder.decode(Message{}.domain(1).templateSet(256, fields).bytes(), packet))
    state.SkipWithError("template not learned");
  Tuple t;
  std::int64_t records = 0;
  for (auto _ : state) {
    if (decoder.decode(datagram, packet)) state.SkipWithError("decode failed");
    records += static_cast<std::int64_t>(read(packet.templated, t));
  }
  if (records != 25 * static_cast<std::int64_t>(state.iterations())) state.SkipWithError("records missing");
  benchmark::DoNotOptimize(t.sum);
  state.SetItemsProcessed(records);
}

void BM_DecodeV9(benchmark::State& state) {
  DecodeTemplated<pb::V9Datagram>(state, pb::RouterV9Template());
}
BENCHMARK(BM_DecodeV9);

void BM_DecodeIpfix(benchmark::State& state) {
  DecodeTemplated<pb::IpfixMessage>(state, pb::RouterIpfixTemplate());
}
BENCHMARK(BM_DecodeIpfix);

void BM_DecodeV9Walk(benchmark::State& state) {
  DecodeTemplated<pb::V9Datagram>(state, pb::RouterV9Template(), ReadTemplatedWalk);
}
BENCHMARK(BM_DecodeV9Walk);

void BM_DecodeIpfixWalk(benchmark::State& state) {
  DecodeTemplated<pb::IpfixMessage>(state, pb::RouterIpfixTemplate(), ReadTemplatedWalk);
}
BENCHMARK(BM_DecodeIpfixWalk);

// The router's IPFIX template with the interface name, a variable-length
// string, at the end: the key fields still sit at fixed offsets.
std::vector<pb::FieldSpec> WithInterfaceName() {
  std::vector<pb::FieldSpec> fields = pb::RouterIpfixTemplate();
  fields.push_back({pb::field::kInterfaceName, 65535});
  return fields;
}

void BM_DecodeIpfixInterfaceName(benchmark::State& state) {
  DecodeTemplated<pb::IpfixMessage>(state, WithInterfaceName());
}
BENCHMARK(BM_DecodeIpfixInterfaceName);

void BM_DecodeIpfixInterfaceNameWalk(benchmark::State& state) {
  DecodeTemplated<pb::IpfixMessage>(state, WithInterfaceName(), ReadTemplatedWalk);
}
BENCHMARK(BM_DecodeIpfixInterfaceNameWalk);

void BM_DecodeV9TemplateEveryDatagram(benchmark::State& state) {
  DecodeTemplated<pb::V9Datagram>(state, pb::RouterV9Template(), ReadTemplatedPlan,
                                  TemplateIn::kEveryDatagram);
}
BENCHMARK(BM_DecodeV9TemplateEveryDatagram);

void BM_DecodeIpfixTemplateEveryDatagram(benchmark::State& state) {
  DecodeTemplated<pb::IpfixMessage>(state, pb::RouterIpfixTemplate(), ReadTemplatedPlan,
                                    TemplateIn::kEveryDatagram);
}
BENCHMARK(BM_DecodeIpfixTemplateEveryDatagram);

void BM_DecodeIpfixWithdrawAllAndLearn(benchmark::State& state) {
  DecodeTemplated<pb::IpfixMessage>(state, pb::RouterIpfixTemplate(), ReadTemplatedPlan,
                                    TemplateIn::kEveryDatagramAfterWithdrawal);
}
BENCHMARK(BM_DecodeIpfixWithdrawAllAndLearn);

void BM_DecodeSflow(benchmark::State& state) {
  pb::SflowDatagram d;
  d.agent("127.0.0.1").sequence(1);
  for (int i = 0; i < 8; ++i) {
    const pb::Bytes frame = pb::EthernetFrame(
        pb::kEtherIPv4, pb::Ipv4Packet(Source(i + 1), "10.2.0.1", 6,
                                       pb::TcpSegment(static_cast<std::uint16_t>(20000 + i), 443)));
    d.flowSample({pb::RawPacketHeader(pb::kHeaderEthernet, frame)});
  }
  d.counterSample({pb::GenericInterfaceCounters(3, 1000, 2000)});
  const pb::Bytes datagram = d.bytes();
  Tuple t;
  std::int64_t records = 0;
  for (auto _ : state) {
    flowdecode::SflowDatagram s;
    if (flowdecode::DecodeSflow(datagram, s)) state.SkipWithError("decode failed");
    flowdecode::SflowDatagram::SampleReader samples(s);
    flowdecode::SflowSample sample;
    while (samples.next(sample)) {
      if (!sample.isFlow()) continue;
      flowdecode::SflowSample::RecordReader rr(sample);
      flowdecode::SflowRecord rec;
      while (rr.next(rec)) {
        const flowdecode::DecodedHeaders h = rec.raw.decoded();
        if (!h.hasIPv4 || !h.hasTcp) continue;
        t.add(h.ipv4.src);
        t.add(h.ipv4.dst);
        t.add(h.tcp.srcPort);
        t.add(h.tcp.dstPort);
        records++;
      }
    }
  }
  if (records != 8 * static_cast<std::int64_t>(state.iterations())) state.SkipWithError("records missing");
  benchmark::DoNotOptimize(t.sum);
  state.SetItemsProcessed(records);
}
BENCHMARK(BM_DecodeSflow);

}  // namespace
