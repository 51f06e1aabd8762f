#include "tools/flowgen/exporters.h"

#include <array>
#include <string>
#include <vector>

#include "base/byte_order.h"

namespace flowgen {

namespace {

packetbuild::Bytes legacy(std::uint16_t version, std::span<const Flow> flows, std::uint32_t sequence,
                          std::uint32_t uptimeMs) {
  packetbuild::LegacyDatagram d(version);
  d.sequence(sequence).uptime(uptimeMs);
  for (const Flow& f : flows) d.record(f.src, f.srcPort, f.dst, f.dstPort, f.protocol);
  return d.bytes();
}

void put32(packetbuild::Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 24);
  b[at + 1] = static_cast<std::uint8_t>(v >> 16);
  b[at + 2] = static_cast<std::uint8_t>(v >> 8);
  b[at + 3] = static_cast<std::uint8_t>(v);
}

// The legacy formats carry the uptime in the header and as every record's
// first and last switching time.
void restampLegacy(std::uint16_t version, packetbuild::Bytes& d, std::uint32_t sequence,
                   std::uint32_t uptimeMs) {
  const std::size_t header = packetbuild::LegacyDatagram::HeaderBytes(version);
  const std::size_t record = packetbuild::LegacyDatagram::RecordBytes(version);
  const std::size_t count = talvex::LoadBE16(d.data() + 2);
  put32(d, 4, uptimeMs);
  if (version != 1) put32(d, 16, sequence);
  for (std::size_t i = 0; i < count; ++i) {
    put32(d, header + i * record + 24, uptimeMs > 1000 ? uptimeMs - 1000 : 0);
    put32(d, header + i * record + 28, uptimeMs);
  }
}

constexpr std::uint16_t kTemplateV4 = 256;
constexpr std::uint16_t kTemplateV6 = 257;

bool isIPv6(const Flow& f) {
  return f.src.find(':') != std::string::npos;
}

// v9 and IPFIX exporters repeat their templates in every datagram: a
// collector that starts late, or loses a datagram, reads the next one whole.
packetbuild::Bytes v9(std::span<const Flow> flows, std::uint32_t sequence, std::uint32_t, SampleNumbers&) {
  packetbuild::V9Datagram d;
  d.sequence(sequence).domain(1);
  d.templateSet(kTemplateV4, packetbuild::FiveTupleV4());
  std::vector<packetbuild::Bytes> records;
  for (const Flow& f : flows) {
    records.push_back(packetbuild::FiveTupleRecord(f.src, f.srcPort, f.dst, f.dstPort, f.protocol));
  }
  if (!records.empty()) d.dataSet(kTemplateV4, records);
  return d.bytes();
}

// IPFIX records end in the interface name, a variable-length string, so
// that collectors have to walk each record rather than step a fixed size.
std::vector<packetbuild::FieldSpec> withInterfaceName(std::vector<packetbuild::FieldSpec> fields) {
  fields.push_back({packetbuild::field::kInterfaceName, 65535});
  return fields;
}

packetbuild::Bytes ipfix(std::span<const Flow> flows, std::uint32_t sequence, std::uint32_t, SampleNumbers&) {
  static const packetbuild::Bytes kInterface = {'e', 't', 'h', '0'};
  packetbuild::IpfixMessage m;
  m.sequence(sequence).domain(1);
  m.templateSet({{kTemplateV4, withInterfaceName(packetbuild::FiveTupleV4())},
                 {kTemplateV6, withInterfaceName(packetbuild::FiveTupleV6())}});
  std::vector<packetbuild::Bytes> v4, v6;
  for (const Flow& f : flows) {
    packetbuild::Writer w;
    w.raw(packetbuild::FiveTupleRecord(f.src, f.srcPort, f.dst, f.dstPort, f.protocol)).varlen(kInterface);
    (isIPv6(f) ? v6 : v4).push_back(w.take());
  }
  if (!v4.empty()) m.dataSet(kTemplateV4, v4);
  if (!v6.empty()) m.dataSet(kTemplateV6, v6);
  return m.bytes();
}

// One sampled packet per flow, as an Ethernet frame: TCP or UDP over IPv4
// (or IPv6). The first flow of a datagram goes into an expanded flow sample,
// and each datagram ends with an interface counter sample. Samples are
// numbered per source, on from the previous datagram, as agents do.
packetbuild::Bytes sflow(std::span<const Flow> flows, std::uint32_t sequence, std::uint32_t,
                         SampleNumbers& samples) {
  packetbuild::SflowDatagram d;
  d.agent("127.0.0.1").sequence(sequence);
  for (std::size_t i = 0; i < flows.size(); ++i) {
    const Flow& f = flows[i];
    const packetbuild::Bytes l4 = f.protocol == 6 ? packetbuild::TcpSegment(f.srcPort, f.dstPort)
                                                  : packetbuild::UdpDatagram(f.srcPort, f.dstPort);
    const packetbuild::Bytes frame =
        isIPv6(f) ? packetbuild::EthernetFrame(packetbuild::kEtherIPv6,
                                               packetbuild::Ipv6Packet(f.src, f.dst, f.protocol, l4))
                  : packetbuild::EthernetFrame(packetbuild::kEtherIPv4,
                                               packetbuild::Ipv4Packet(f.src, f.dst, f.protocol, l4));
    const std::vector<packetbuild::Bytes> records = {
        packetbuild::RawPacketHeader(packetbuild::kHeaderEthernet, frame)};
    if (i == 0) {
      d.expandedFlowSample({0, 70000}, ++samples.expandedSource, records);
    } else {
      d.flowSample({0, 3}, ++samples.compactSource, records);
    }
  }
  d.counterSample({0, 3}, ++samples.counters,
                  {packetbuild::GenericInterfaceCounters(3, 1000ULL * sequence, 2000ULL * sequence)});
  return d.bytes();
}

// Record limits: what fits one exporter datagram (the published limits for
// the fixed formats, a datagram well under 1500 bytes for the others).
// Headers: v9 has its sequence number at byte 12, IPFIX at byte 8; neither
// builder writes the uptime. sFlow's counters follow the sequence number.
const std::array<Format, 6> kFormats = {{
    {"v1", 24,
     [](std::span<const Flow> f, std::uint32_t s, std::uint32_t u, SampleNumbers&) {
       return legacy(1, f, s, u);
     },
     false, false,
     [](packetbuild::Bytes& d, std::uint32_t s, std::uint32_t u) { restampLegacy(1, d, s, u); }},
    {"v5", 30,
     [](std::span<const Flow> f, std::uint32_t s, std::uint32_t u, SampleNumbers&) {
       return legacy(5, f, s, u);
     },
     false, false,
     [](packetbuild::Bytes& d, std::uint32_t s, std::uint32_t u) { restampLegacy(5, d, s, u); }},
    {"v7", 27,
     [](std::span<const Flow> f, std::uint32_t s, std::uint32_t u, SampleNumbers&) {
       return legacy(7, f, s, u);
     },
     false, false,
     [](packetbuild::Bytes& d, std::uint32_t s, std::uint32_t u) { restampLegacy(7, d, s, u); }},
    {"v9", 30, v9, false, true,
     [](packetbuild::Bytes& d, std::uint32_t s, std::uint32_t) { put32(d, 12, s); }},
    {"ipfix", 30, ipfix, true, false,
     [](packetbuild::Bytes& d, std::uint32_t s, std::uint32_t) { put32(d, 8, s); }},
    {"sflow", 8, sflow, false, true},
}};

}  // namespace

const Format* FindFormat(std::string_view name) {
  for (const Format& f : kFormats) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

std::string FormatNames() {
  std::string out;
  for (const Format& f : kFormats) {
    if (!out.empty()) out += ", ";
    out += f.name;
  }
  return out;
}

}  // namespace flowgen
