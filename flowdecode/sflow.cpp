/*
 * Turns an sFlow datagram into views of its samples and records, finds the packet headers inside
 * sampled frames, and prints all of it as text. DecodeSflow reads the fixed header, then runs
 * ReadSample and ReadRecord over the whole datagram without keeping their results. SampleReader
 * and RecordReader later repeat those two calls lazily on the same bytes, so a datagram that
 * passed the check reads the same way again. Header decoding is separate and tolerant: whatever
 * does not fit or is not recognised leaves its has-flag false and is no error.
 */
#include "flowdecode/sflow.h"

#include <fmt/format.h>

#include <iterator>

#include "flowdecode/text.h"

namespace flowdecode {

namespace {

constexpr std::uint32_t kAgentIPv4 = 1;
constexpr std::uint32_t kAgentIPv6 = 2;
constexpr std::uint16_t kEtherTypeIPv4 = 0x0800;
// Bounds the tag loop in DecodeHeaders. A third tag is not stepped over: its type stays in
// etherType, so no IPv4 is looked for.
constexpr int kMaxVlanTags = 2;

bool IsVlanTag(std::uint16_t etherType) {
  return etherType == 0x8100 || etherType == 0x88a8 || etherType == 0x9100;
}
constexpr std::uint32_t kCounterGenericInterface = 1;
// The summed width of the fields appendCounterText reads: sixteen 32-bit and three 64-bit values,
// 64 + 24 = 88.
constexpr std::size_t kGenericInterfaceBytes = 88;

// Reads a sample's header fields; `out.records` is left at its record area.
// False when the sample does not fit its bounds.
bool ReadSample(ByteReader& r, SflowSample& out) {
  // Callers reuse one object across samples, so everything is reset first. Otherwise a sample of
  // another type would keep the previous one's counts and records.
  out = SflowSample{};
  std::uint32_t dataFormat = 0, length = 0;
  ByteReader body;
  if (!r.u32(dataFormat) || !r.u32(length) || !r.sub(length, body)) return false;
  // For example, 0x2003 gives enterprise 2 and format 3.
  out.enterprise = dataFormat >> 12;
  out.format = dataFormat & 0xfff;
  // recordCount is still 0 and records empty here, so record loops over such a sample do nothing.
  if (!out.isFlow() && !out.isCounter()) return true;  // stepped over by its length
  // From here on reads go through body, which ends at the sample's stated length, so a wrong count
  // inside cannot reach into the next sample. A failed read turns ok false and the later reads are
  // short-circuited.
  bool ok = body.u32(out.sequence);
  std::uint32_t unused = 0;
  switch (out.format) {
    case kSflowFlowSample: {
      std::uint32_t sourceId = 0;
      ok = ok && body.u32(sourceId) && body.u32(out.samplingRate) && body.u32(out.samplePool) &&
           body.u32(out.drops) && body.u32(out.input) && body.u32(out.output);
      // The compact form packs both parts into one word: 0x02000005 gives type 2 and index 5. The
      // expanded forms carry a full word for each.
      out.sourceIdType = sourceId >> 24;
      out.sourceIdIndex = sourceId & 0xffffff;
      break;
    }
    case kSflowCounterSample: {
      std::uint32_t sourceId = 0;
      ok = ok && body.u32(sourceId);
      out.sourceIdType = sourceId >> 24;
      out.sourceIdIndex = sourceId & 0xffffff;
      break;
    }
    case kSflowExpandedFlowSample:
      // Interfaces come as a format word and a value each.
      ok = ok && body.u32(out.sourceIdType) && body.u32(out.sourceIdIndex) && body.u32(out.samplingRate) &&
           body.u32(out.samplePool) && body.u32(out.drops) && body.u32(unused) && body.u32(out.input) &&
           body.u32(unused) && body.u32(out.output);
      break;
    // Only this format can get here, because the test above has already returned for everything
    // that is neither flow nor counter.
    default:  // expanded counter sample
      ok = ok && body.u32(out.sourceIdType) && body.u32(out.sourceIdIndex);
      break;
  }
  ok = ok && body.u32(out.recordCount);
  // Every record takes at least its 8-byte header: checked before any loop.
  if (!ok || !body.has(std::size_t{out.recordCount} * 8)) return false;
  // May include bytes beyond the last record; readers stop by recordCount, not at the end of this
  // span.
  out.records = body.rest();
  return true;
}

// Reads one record and moves r past it by its stated length, whether or not its content is
// understood. flowSample is needed because format 1 means a raw packet header in a flow sample but
// generic interface counters in a counter sample.
bool ReadRecord(ByteReader& r, bool flowSample, SflowRecord& out) {
  out = SflowRecord{};
  std::uint32_t dataFormat = 0, length = 0;
  if (!r.u32(dataFormat) || !r.u32(length) || !r.bytes(length, out.data)) return false;
  out.enterprise = dataFormat >> 12;
  out.format = dataFormat & 0xfff;
  if (flowSample && out.enterprise == 0 && out.format == kSflowRawPacketHeader) {
    // Parsing a second reader over the record's own data keeps headerSize from reaching past the
    // record. With a record length of 80 and a header size of 61, 16 bytes of fields and 61 of
    // header are used and 3 bytes of padding stay unread.
    ByteReader d(out.data);
    std::uint32_t headerSize = 0;
    if (!d.u32(out.raw.protocol) || !d.u32(out.raw.frameLength) || !d.u32(out.raw.stripped) ||
        !d.u32(headerSize) || !d.bytes(headerSize, out.raw.header)) {
      return false;
    }
  }
  return true;
}

// A filter, not a check: a record refused here is well formed and merely passed over by
// RecordReader::next.
bool Delivered(const SflowSample& s, const SflowRecord& rec) {
  if (s.isCounter()) return true;
  return rec.enterprise == 0 && rec.format == kSflowRawPacketHeader &&
         rec.raw.header.size() <= kSflowMaxHeaderSize;
}

// Each case tests the full length first, so the reads after it cannot fail and their results are
// ignored. A header cut short by sampling leaves its flag false and its fields zero.
void DecodeTransport(ByteReader r, DecodedHeaders& h) {
  switch (h.ipv4.protocol) {
    case 6:
      if (r.has(20)) {
        h.hasTcp = true;
        std::uint8_t offset = 0;
        r.u16(h.tcp.srcPort);
        r.u16(h.tcp.dstPort);
        r.u32(h.tcp.seq);
        r.u32(h.tcp.ack);
        // Read only to move on to the flags byte; the value is dropped.
        r.u8(offset);
        r.u8(h.tcp.flags);
        r.u16(h.tcp.window);
      }
      break;
    case 17:
      if (r.has(8)) {
        h.hasUdp = true;
        r.u16(h.udp.srcPort);
        r.u16(h.udp.dstPort);
        r.u16(h.udp.length);
      }
      break;
    case 1:
      if (r.has(4)) {
        h.hasIcmp = true;
        r.u8(h.icmp.type);
        r.u8(h.icmp.code);
      }
      break;
    default:
      break;
  }
}

void DecodeIPv4(ByteReader r, DecodedHeaders& h) {
  std::uint8_t versionIhl = 0, ttl = 0, protocol = 0;
  std::uint16_t fragment = 0;
  if (!r.has(20)) return;
  r.u8(versionIhl);
  // The low four bits count 32-bit words: 5 gives 20 bytes, 6 gives 24, which leaves 4 bytes of
  // options to skip before the transport header.
  const std::size_t headerLength = std::size_t{versionIhl & 0x0fu} * 4;
  if ((versionIhl >> 4) != 4 || headerLength < 20) return;
  IPv4Header& ip = h.ipv4;
  ip.headerLength = static_cast<std::uint8_t>(headerLength);
  r.u8(ip.tos);
  r.u16(ip.totalLength);
  r.u16(ip.id);
  r.u16(fragment);
  // For example, 0x20b9 means more fragments follow and an offset of 185 units, that is 1480
  // bytes.
  ip.moreFragments = (fragment & 0x2000) != 0;
  ip.fragmentOffset = fragment & 0x1fff;
  r.u8(ttl);
  r.u8(protocol);
  ip.ttl = ttl;
  ip.protocol = protocol;
  r.skip(2);  // checksum
  r.bytes(4, ip.src);
  r.bytes(4, ip.dst);
  // Set before the options are skipped, so a packet cut off inside them still reports its IPv4
  // header.
  h.hasIPv4 = true;
  // Only the first fragment carries the transport header; in later ones
  // the same bytes are payload and would read as made-up ports.
  if (ip.fragmentOffset != 0 || !r.skip(headerLength - 20)) return;
  DecodeTransport(r, h);
}

}  // namespace

DecodedHeaders DecodeHeaders(std::uint32_t headerProtocol, std::span<const std::uint8_t> header) {
  DecodedHeaders h;
  // Fourteen bytes are exactly the two addresses and the type read below, so those three reads
  // need no check.
  if (header.size() < kSflowMinDecodedHeader) return h;
  ByteReader r(header);
  if (headerProtocol == kHeaderProtocolEthernet) {
    EthernetHeader& eth = h.ethernet;
    r.bytes(6, eth.dst);
    r.bytes(6, eth.src);
    r.u16(eth.etherType);
    // Provider networks stack a service tag over the customer's: 802.1ad
    // (0x88a8), or QinQ with 0x8100 or the older 0x9100 for both.
    for (int i = 0; i < kMaxVlanTags && IsVlanTag(eth.etherType); i++) {
      // The low 12 bits of this word are the VLAN id: 0x6064 gives VLAN 100.
      std::uint16_t tci = 0;
      // A sample ending inside a tag returns with hasEthernet false, although the addresses are
      // already filled in; test the flag before using the fields.
      if (!r.u16(tci) || !r.u16(eth.etherType)) return h;
      (i == 0 ? eth.vlan : eth.innerVlan) = tci & 0x0fff;
      eth.tags++;
    }
    h.hasEthernet = true;
    if (eth.etherType == kEtherTypeIPv4) DecodeIPv4(r, h);
  } else if (headerProtocol == kHeaderProtocolIPv4) {
    DecodeIPv4(r, h);
  }
  return h;
}

// Passes over undelivered records until one qualifies, using out as the buffer. After a false
// return, out may therefore hold a record that was refused.
bool SflowSample::RecordReader::next(SflowRecord& out) {
  const bool flow = sample_->isFlow();
  if (!flow && !sample_->isCounter()) return false;
  while (done_ < sample_->recordCount) {
    // Counts records read, not records delivered, so that it keeps step with recordCount.
    done_++;
    if (!ReadRecord(reader_, flow, out)) return false;
    if (Delivered(*sample_, out)) return true;
  }
  return false;
}

// Samples of other types are returned too, with only enterprise and format filled in.
bool SflowDatagram::SampleReader::next(SflowSample& out) {
  if (done_ >= datagram_->sampleCount) return false;
  done_++;
  return ReadSample(reader_, out);
}

Error DecodeSflow(std::span<const std::uint8_t> datagram, SflowDatagram& out) {
  out = SflowDatagram{};
  ByteReader r(datagram);
  // Captures the reader by reference, so the reported offset is the one at the time of the call.
  auto truncated = [&r] {
    return Error{ErrorCode::kSflowTruncated, 5, static_cast<std::uint32_t>(r.offset())};
  };
  if (!r.u32(out.version)) return truncated();
  if (out.version != 5) return {ErrorCode::kSflowVersion, 5, out.version};
  if (!r.u32(out.agentAddressType)) return truncated();
  std::size_t addressBytes = 0;
  if (out.agentAddressType == kAgentIPv4) {
    addressBytes = 4;
  } else if (out.agentAddressType == kAgentIPv6) {
    addressBytes = 16;
  } else {
    return {ErrorCode::kSflowAddressType, 5, out.agentAddressType};
  }
  if (!r.bytes(addressBytes, out.agentAddress) || !r.u32(out.subAgentId) || !r.u32(out.sequence) ||
      !r.u32(out.uptime) || !r.u32(out.sampleCount)) {
    return truncated();
  }
  // Every sample takes at least its 8-byte header.
  if (!r.has(std::size_t{out.sampleCount} * 8)) return truncated();
  out.samples = r.rest();
  // Check every bound now so that the readers cannot meet a surprise later.
  ByteReader samples(out.samples);
  // Uses the same functions as the readers, so both must keep agreeing on bounds. Sample and
  // record positions in errors count from 1.
  for (std::uint32_t i = 0; i < out.sampleCount; i++) {
    SflowSample s;
    if (!ReadSample(samples, s)) return {ErrorCode::kSflowSampleTruncated, 5, i + 1};
    ByteReader records(s.records);
    for (std::uint32_t j = 0; j < s.recordCount; j++) {
      SflowRecord rec;
      if (!ReadRecord(records, s.isFlow(), rec)) return {ErrorCode::kSflowRecordTruncated, 5, i + 1, j + 1};
    }
  }
  // Bytes after the last sample are ignored.
  return {};
}

// --- readable forms -----------------------------------------------------------

void SflowRecord::appendFlowText(std::string& out) const {
  // The iterator appends to the same string as the direct += calls, so the two can be mixed and
  // the text keeps its order.
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{{Kind:RawPacketHeader Protocol:{} FrameLength:{} Stripped:{} HeaderSize:{}",
                 raw.protocol, raw.frameLength, raw.stripped, raw.header.size());
  // Headers are decoded anew on each call; the record keeps only the raw bytes.
  const DecodedHeaders h = raw.decoded();
  if (h.hasEthernet) {
    out += " Ethernet:{Dst:";
    AppendMac(out, h.ethernet.dst);
    out += " Src:";
    AppendMac(out, h.ethernet.src);
    fmt::format_to(it, " Type:0x{:04x}", h.ethernet.etherType);
    // Printed by tag count rather than by value, so a tag with VLAN id 0 still shows.
    if (h.ethernet.tags > 0) fmt::format_to(it, " VLAN:{}", h.ethernet.vlan);
    if (h.ethernet.tags > 1) fmt::format_to(it, " InnerVLAN:{}", h.ethernet.innerVlan);
    out += '}';
  }
  if (h.hasIPv4) {
    out += " IPv4:{Src:";
    AppendAddress(out, h.ipv4.src);
    out += " Dst:";
    AppendAddress(out, h.ipv4.dst);
    fmt::format_to(it, " Protocol:{} TTL:{} TotalLength:{} FragmentOffset:{}}}", h.ipv4.protocol, h.ipv4.ttl,
                   h.ipv4.totalLength, h.ipv4.fragmentOffset);
  }
  if (h.hasTcp) {
    fmt::format_to(it, " TCP:{{SrcPort:{} DstPort:{} Flags:0x{:02x}}}", h.tcp.srcPort, h.tcp.dstPort,
                   h.tcp.flags);
  }
  if (h.hasUdp) fmt::format_to(it, " UDP:{{SrcPort:{} DstPort:{}}}", h.udp.srcPort, h.udp.dstPort);
  if (h.hasIcmp) fmt::format_to(it, " ICMP:{{Type:{} Code:{}}}", h.icmp.type, h.icmp.code);
  out += '}';
}

void SflowRecord::appendCounterText(std::string& out) const {
  auto it = std::back_inserter(out);
  // A longer record is accepted and its extra bytes ignored; a shorter one falls through to the
  // generic line at the end.
  if (enterprise == 0 && format == kCounterGenericInterface && data.size() >= kGenericInterfaceBytes) {
    ByteReader r(data);
    std::uint32_t ifIndex = 0, ifType = 0, direction = 0, status = 0, inUcast = 0, inMulticast = 0,
                  inBroadcast = 0, inDiscards = 0, inErrors = 0, unknownProtos = 0, outUcast = 0,
                  outMulticast = 0, outBroadcast = 0, outDiscards = 0, outErrors = 0, promiscuous = 0;
    std::uint64_t speed = 0, inOctets = 0, outOctets = 0;
    // The order of these reads is the record's layout, and the length test above lets them go
    // unchecked.
    r.u32(ifIndex);
    r.u32(ifType);
    r.u64(speed);
    r.u32(direction);
    r.u32(status);
    r.u64(inOctets);
    r.u32(inUcast);
    r.u32(inMulticast);
    r.u32(inBroadcast);
    r.u32(inDiscards);
    r.u32(inErrors);
    r.u32(unknownProtos);
    r.u64(outOctets);
    r.u32(outUcast);
    r.u32(outMulticast);
    r.u32(outBroadcast);
    r.u32(outDiscards);
    r.u32(outErrors);
    r.u32(promiscuous);
    fmt::format_to(
        it,
        "{{Kind:GenericInterface IfIndex:{} IfType:{} IfSpeed:{} IfDirection:{} IfStatus:{} "
        "InOctets:{} InUcastPkts:{} InMulticastPkts:{} InBroadcastPkts:{} InDiscards:{} InErrors:{} "
        "InUnknownProtos:{} OutOctets:{} OutUcastPkts:{} OutMulticastPkts:{} OutBroadcastPkts:{} "
        "OutDiscards:{} OutErrors:{} PromiscuousMode:{}}}",
        ifIndex, ifType, speed, direction, status, inOctets, inUcast, inMulticast, inBroadcast, inDiscards,
        inErrors, unknownProtos, outOctets, outUcast, outMulticast, outBroadcast, outDiscards, outErrors,
        promiscuous);
    return;
  }
  fmt::format_to(it, "{{Kind:Counters Enterprise:{} Format:{} Length:{}}}", enterprise, format, data.size());
}

void SflowDatagram::appendText(std::string& out) const {
  auto it = std::back_inserter(out);
  fmt::format_to(it, "{{Version:{} AgentAddressType:{} AgentAddress:", version, agentAddressType);
  AppendAddress(out, agentAddress);
  fmt::format_to(it, " SubAgentId:{} SequenceNumber:{} Uptime:{} SamplesCount:{} Samples:[", subAgentId,
                 sequence, uptime, sampleCount);
  SampleReader samplesReader(*this);
  SflowSample s;
  bool firstSample = true;
  while (samplesReader.next(s)) {
    if (!firstSample) out += ' ';
    firstSample = false;
    fmt::format_to(it, "{{Type:{} Sequence:{} SourceIdType:{} SourceIdIndex:{}", s.type(), s.sequence,
                   s.sourceIdType, s.sourceIdIndex);
    if (s.isFlow()) {
      fmt::format_to(it, " SamplingRate:{} SamplePool:{} Drops:{} Input:{} Output:{}", s.samplingRate,
                     s.samplePool, s.drops, s.input, s.output);
    }
    // Samples of other types print just their type and zeros, since ReadSample stops before their
    // sequence. A flow sample with nothing deliverable prints an empty list.
    if (s.isFlow() || s.isCounter()) {
      out += " Records:[";
      SflowSample::RecordReader records(s);
      SflowRecord rec;
      bool firstRecord = true;
      while (records.next(rec)) {
        if (!firstRecord) out += ' ';
        firstRecord = false;
        // The record does not know which kind of sample it came from, so the choice is made here.
        if (s.isFlow()) {
          rec.appendFlowText(out);
        } else {
          rec.appendCounterText(out);
        }
      }
      out += ']';
    }
    out += '}';
  }
  out += "]}";
}

}  // namespace flowdecode
