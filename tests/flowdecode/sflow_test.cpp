/*
 * Checks the sFlow version 5 decoder against datagrams put together by the packetbuild builders.
 * Decoded decodes its bytes on construction, and samples() walks the result with two nested
 * readers and turns it into short strings to compare. These show which samples and records are
 * delivered and how deep the sampled headers were decoded. Other tests read header and sample
 * fields directly, compare the full text form, or check the error code given for malformed input.
 */
#include "flowdecode/sflow.h"

#include <gtest/gtest.h>

#include "flowdecode/text.h"
#include "tools/packetbuild/packetbuild.h"

namespace {

using flowdecode::ErrorCode;
using namespace packetbuild;

std::string Addr(std::span<const std::uint8_t> a) {
  std::string s;
  flowdecode::AppendAddress(s, a);
  return s;
}

// What one delivered record of a flow sample shows, in a compact text:
// "tcp 192.0.2.10:443 -> 198.51.100.20:4000", "udp", "icmp", "ipv4", "eth", "none".
std::string Summary(const flowdecode::RawPacketHeader& raw) {
  const auto h = raw.decoded();
  std::string s = h.hasTcp        ? "tcp"
                  : h.hasUdp      ? "udp"
                  : h.hasIcmp     ? "icmp"
                  : h.hasIPv4     ? "ipv4"
                  : h.hasEthernet ? "eth"
                                  : "none";
  if (h.hasTcp) {
    s += " " + Addr(h.ipv4.src) + ":" + std::to_string(h.tcp.srcPort) + " -> " + Addr(h.ipv4.dst) + ":" +
         std::to_string(h.tcp.dstPort);
  }
  return s;
}

struct Decoded {
  Bytes bytes;
  flowdecode::SflowDatagram datagram;
  flowdecode::Error error;
  // The bytes are moved into the object and decoded from there, so they are still around when
  // samples() reads the datagram later.
  explicit Decoded(Bytes b) : bytes(std::move(b)) { error = flowdecode::DecodeSflow(bytes, datagram); }

  // "type: record summaries" for every sample.
  std::vector<std::string> samples() const {
    std::vector<std::string> out;
    flowdecode::SflowDatagram::SampleReader sr(datagram);
    flowdecode::SflowSample s;
    while (sr.next(s)) {
      std::string line = std::to_string(s.type()) + ":";
      flowdecode::SflowSample::RecordReader rr(s);
      flowdecode::SflowRecord rec;
      while (rr.next(rec)) {
        // Reading rec.raw without looking at the format relies on the record reader handing out
        // just raw packet headers for flow samples; other formats there are skipped, as
        // SamplesAndRecordsOfEveryKind checks.
        line += " [" + (s.isFlow() ? Summary(rec.raw) : "counter " + std::to_string(rec.format)) + "]";
      }
      out.push_back(line);
    }
    return out;
  }
};
using Strings = std::vector<std::string>;

// 20 bytes of IPv4 header and 20 of TCP make 40; with 14 bytes of Ethernet, kFrame has 54. kFrame
// is built from kTcp, so it must stay defined after it.
const Bytes kTcp = Ipv4Packet("192.0.2.10", "198.51.100.20", 6, TcpSegment(443, 4000));
const Bytes kFrame = EthernetFrame(kEtherIPv4, kTcp);
Bytes Prefix(const Bytes& b, std::size_t n) {
  return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n));
}

TEST(Sflow, SampledHeadersByProtocol) {
  struct Case {
    const char* what;
    Bytes record;
    std::string summary;
  };
  // 14 + 20 + 20 header bytes plus a payload of 1500 - 54 = 1446 give a frame of exactly 1500
  // bytes, the longest that is delivered; tooLong has 1501.
  Bytes longFrame = EthernetFrame(kEtherIPv4, Ipv4Packet("192.0.2.10", "198.51.100.20", 6,
                                                         TcpSegment(443, 4000, 0x18, Bytes(1500 - 54, 0))));
  Bytes tooLong = longFrame;
  tooLong.push_back(0);
  // The summary shows where decoding stops. IPv6 is not decoded, so it leaves "eth" inside a frame
  // and "none" when bare. A later fragment carries payload where a TCP header would be, and 19
  // bytes are one short of the smallest TCP header, so both stop at "ipv4". An Ethernet header
  // takes 14 bytes, two addresses of 6 and a type of 2.
  const Case cases[] = {
      {"Ethernet, IPv4, TCP", RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv4, kTcp)),
       "tcp 192.0.2.10:443 -> 198.51.100.20:4000"},
      {"with an 802.1Q tag", RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv4, kTcp, 100)),
       "tcp 192.0.2.10:443 -> 198.51.100.20:4000"},
      {"bare IPv4", RawPacketHeader(kHeaderIPv4, kTcp), "tcp 192.0.2.10:443 -> 198.51.100.20:4000"},
      {"IPv4 options before TCP",
       RawPacketHeader(kHeaderIPv4,
                       Ipv4Packet("192.0.2.10", "198.51.100.20", 6, TcpSegment(443, 4000), {64, 0, 8})),
       "tcp 192.0.2.10:443 -> 198.51.100.20:4000"},
      {"UDP",
       RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv4, Ipv4Packet("192.0.2.10", "198.51.100.20",
                                                                             17, UdpDatagram(53, 53)))),
       "udp"},
      {"ICMP",
       RawPacketHeader(kHeaderEthernet,
                       EthernetFrame(kEtherIPv4, Ipv4Packet("192.0.2.10", "198.51.100.20", 1, IcmpEcho()))),
       "icmp"},
      {"IPv6 in Ethernet",
       RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv6, Ipv6Packet("2001:db8::1", "2001:db8::2", 6,
                                                                             TcpSegment(1, 2)))),
       "eth"},
      {"bare IPv6",
       RawPacketHeader(kHeaderIPv6, Ipv6Packet("2001:db8::1", "2001:db8::2", 6, TcpSegment(1, 2))), "none"},
      {"a later IPv4 fragment has no TCP header",
       RawPacketHeader(kHeaderIPv4,
                       Ipv4Packet("192.0.2.10", "198.51.100.20", 6, TcpSegment(443, 4000), {64, 185, 0})),
       "ipv4"},
      {"TCP header cut short", RawPacketHeader(kHeaderIPv4, Bytes(kTcp.begin(), kTcp.end() - 1)), "ipv4"},
      {"fewer than 14 bytes are not decoded", RawPacketHeader(kHeaderEthernet, Prefix(kFrame, 13)), "none"},
      {"exactly 14 bytes of Ethernet", RawPacketHeader(kHeaderEthernet, Prefix(kFrame, 14)), "eth"},
      {"1500 bytes are delivered", RawPacketHeader(kHeaderEthernet, longFrame),
       "tcp 192.0.2.10:443 -> 198.51.100.20:4000"},
  };
  for (const Case& c : cases) {
    Decoded d(SflowDatagram{}.flowSample({c.record}).bytes());
    ASSERT_FALSE(d.error) << c.what << ": " << flowdecode::ErrorText(d.error);
    EXPECT_EQ(d.samples(), Strings{"1: [" + c.summary + "]"}) << c.what;
  }
  // Above 1500 bytes the record is not delivered at all.
  Decoded big(SflowDatagram{}.flowSample({RawPacketHeader(kHeaderEthernet, tooLong)}).bytes());
  ASSERT_FALSE(big.error);
  EXPECT_EQ(big.samples(), Strings{"1:"});
}

// Provider networks put a service tag over the customer's; up to two tags of
// any of the three kinds come before the IPv4 header.
TEST(Sflow, VlanTagsBeforeIPv4) {
  struct Case {
    const char* what;
    std::vector<VlanTag> tags;
    std::string summary;
    std::uint8_t tagsSeen;
  };
  const std::string tcp = "tcp 192.0.2.10:443 -> 198.51.100.20:4000";
  // The VLAN id is the low 12 bits of the tag value: 0x2014 & 0x0fff = 20, so the priority bits
  // above must not show in innerVlan. With three tags, the type found after the second is again a
  // tag and not IPv4, which ends decoding at "eth".
  const Case cases[] = {
      {"802.1Q", {{0x8100, 10}}, tcp, 1},
      {"802.1ad service tag", {{0x88a8, 10}}, tcp, 1},
      {"0x9100", {{0x9100, 10}}, tcp, 1},
      {"802.1ad over 802.1Q", {{0x88a8, 10}, {0x8100, 0x2014}}, tcp, 2},
      {"QinQ, 0x8100 twice", {{0x8100, 10}, {0x8100, 20}}, tcp, 2},
      {"QinQ, 0x9100 over 0x8100", {{0x9100, 10}, {0x8100, 20}}, tcp, 2},
      {"0x88a8 twice", {{0x88a8, 10}, {0x88a8, 20}}, tcp, 2},
      {"three tags are not stepped over", {{0x88a8, 10}, {0x8100, 20}, {0x8100, 30}}, "eth", 2},
  };
  for (const Case& c : cases) {
    const Bytes frame = EthernetFrame(kEtherIPv4, kTcp, c.tags);
    Decoded d(SflowDatagram{}.flowSample({RawPacketHeader(kHeaderEthernet, frame)}).bytes());
    ASSERT_FALSE(d.error) << c.what;
    EXPECT_EQ(d.samples(), Strings{"1: [" + c.summary + "]"}) << c.what;
    const flowdecode::EthernetHeader eth = flowdecode::DecodeHeaders(kHeaderEthernet, frame).ethernet;
    EXPECT_EQ(eth.tags, c.tagsSeen) << c.what;
    EXPECT_EQ(eth.vlan, 10) << c.what;
    // The inner id is that of the second tag, also when a third follows, and 0 when there is one
    // tag.
    EXPECT_EQ(eth.innerVlan, c.tagsSeen == 2 ? 20 : 0) << c.what;
  }
  // A second tag cut short leaves nothing decoded.
  const Bytes twoTags = EthernetFrame(kEtherIPv4, kTcp, {{0x88a8, 10}, {0x8100, 20}});
  // The addresses fill bytes 0 to 11, the first tag 12 to 15 and the second 16 to 19, so 19 bytes
  // end one short of the second tag.
  EXPECT_FALSE(flowdecode::DecodeHeaders(kHeaderEthernet, Prefix(twoTags, 19)).hasEthernet);
}

TEST(Sflow, SamplesAndRecordsOfEveryKind) {
  // Sample types and record formats pack an enterprise number above a 12-bit format. (9 << 12) | 1
  // shares its low bits with the raw packet header, format 1, but belongs to enterprise 9, so it
  // must not be decoded as one.
  const Bytes tcp = RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv4, kTcp));
  Decoded d(
      SflowDatagram{}
          .counterSample({GenericInterfaceCounters(3, 1000, 2000), SflowRecord(2, Bytes(52, 0))})
          .flowSample({SflowRecord(1001, Bytes(16, 0)), tcp, SflowRecord((9 << 12) | 1, Bytes(8, 0)), tcp})
          .sample((4413 << 12) | 5, Bytes(20, 0xee))  // an enterprise sample: stepped over
          .sample(7, Bytes(12, 0xee))                 // an unknown standard sample type
          .expandedFlowSample({tcp})
          .expandedCounterSample({GenericInterfaceCounters(70000, 1, 2)})
          .bytes());
  ASSERT_FALSE(d.error) << flowdecode::ErrorText(d.error);
  const std::string t = "[tcp 192.0.2.10:443 -> 198.51.100.20:4000]";
  // Stepped-over samples still appear by type, in their place in the order and with no records.
  EXPECT_EQ(d.samples(),
            (Strings{"2: [counter 1] [counter 2]", "1: " + t + " " + t,
                     std::to_string((4413 << 12) | 5) + ":", "7:", "3: " + t, "4: [counter 1]"}));
}

TEST(Sflow, ExpandedSamplesCarryTheirFields) {
  Decoded d(SflowDatagram{}.expandedFlowSample({}, 512).bytes());
  ASSERT_FALSE(d.error);
  flowdecode::SflowDatagram::SampleReader sr(d.datagram);
  flowdecode::SflowSample s;
  ASSERT_TRUE(sr.next(s));
  EXPECT_TRUE(s.isFlow());
  // 70000 does not fit in 16 bits, so a narrowed index or interface number would show here and in
  // the checks below.
  EXPECT_EQ(s.sourceIdIndex, 70000u);
  EXPECT_EQ(s.samplingRate, 512u);
  EXPECT_EQ(s.input, 70000u);
  EXPECT_EQ(s.output, 70001u);
}

TEST(Sflow, Header) {
  Decoded v4(SflowDatagram{}.agent("192.0.2.99").bytes());
  ASSERT_FALSE(v4.error);
  EXPECT_EQ(Addr(v4.datagram.agentAddress), "192.0.2.99");
  EXPECT_EQ(v4.datagram.sequence, 7u);
  EXPECT_EQ(v4.datagram.sampleCount, 0u);
  Decoded v6(SflowDatagram{}.agent("2001:db8::9").counterSample({}).bytes());
  ASSERT_FALSE(v6.error);
  EXPECT_EQ(v6.datagram.agentAddressType, 2u);
  EXPECT_EQ(v6.datagram.agentAddress.size(), 16u);
  // An IPv6 agent address is 12 bytes longer than an IPv4 one and moves the fields behind it;
  // finding the sample shows that the decoder moved with them.
  EXPECT_EQ(v6.samples(), Strings{"2:"});
}

TEST(Sflow, MalformedDatagramsAreRejected) {
  const Bytes tcp = RawPacketHeader(kHeaderIPv4, kTcp);
  Bytes badAddressType = SflowDatagram{}.bytes();
  // Bytes 4 to 7 hold the address type, big-endian, so byte 7 is its low byte.
  badAddressType[7] = 3;
  Bytes cutHeader = SflowDatagram{}.bytes();
  // With an IPv4 agent the header is seven 4-byte fields, 28 bytes; 20 leaves out the uptime and
  // the sample count.
  cutHeader.resize(20);
  Bytes cutRecord = SflowDatagram{}.flowSample({tcp}).bytes();
  // The sample's length field still counts the 4 bytes taken off, so the cut shows at the sample
  // before its record is looked at.
  cutRecord.resize(cutRecord.size() - 4);
  // A record whose length runs past its sample: the sample is cut short around it.
  Bytes recordPastSample = SflowDatagram{}.counterSample({SflowRecord(1, Bytes(8, 0))}).bytes();
  // The datagram ends in a 4-byte length and 8 data bytes, so size - 9 is the length's low byte.
  // The record now claims 40 bytes where 8 remain, while the sample's own length stays right.
  recordPastSample[recordPastSample.size() - 9] = 40;  // the record's length
  struct Case {
    const char* what;
    Bytes bytes;
    ErrorCode code;
  };
  // sFlow reads a 4-byte version, so the NetFlow v5 datagram starts with 0x00050001 and not 5. A
  // flow sample needs 32 bytes of fixed fields, and 8 are given. The record count of 50 has no
  // records behind it. The last case claims a 200-byte header where the packet has 40.
  const Case cases[] = {
      {"version 4", SflowDatagram{}.version(4).bytes(), ErrorCode::kSflowVersion},
      {"NetFlow v5", V5Datagram{}.record("10.0.0.1", 1, "10.0.0.2", 2).bytes(), ErrorCode::kSflowVersion},
      {"empty", Bytes{}, ErrorCode::kSflowTruncated},
      {"address type 3", badAddressType, ErrorCode::kSflowAddressType},
      {"cut inside the header", cutHeader, ErrorCode::kSflowTruncated},
      {"more samples counted than bytes", SflowDatagram{}.sampleCount(1000).bytes(),
       ErrorCode::kSflowTruncated},
      {"sample longer than the datagram", SflowDatagram{}.sample(1, Bytes(8, 0), 64).bytes(),
       ErrorCode::kSflowSampleTruncated},
      {"flow sample too short for its fields", SflowDatagram{}.sample(1, Bytes(8, 0)).bytes(),
       ErrorCode::kSflowSampleTruncated},
      {"record count beyond the sample",
       SflowDatagram{}.sample(2, Writer{}.u32(1).u32(3).u32(50).take()).bytes(),
       ErrorCode::kSflowSampleTruncated},
      {"cut inside a record", cutRecord, ErrorCode::kSflowSampleTruncated},
      {"record past its sample", recordPastSample, ErrorCode::kSflowRecordTruncated},
      {"header size past its record",
       SflowDatagram{}.flowSample({RawPacketHeader(kHeaderIPv4, kTcp, 200)}).bytes(),
       ErrorCode::kSflowRecordTruncated},
  };
  for (const Case& c : cases) EXPECT_EQ(Decoded(c.bytes).error.code, c.code) << c.what;
}

TEST(Sflow, BytesAfterTheLastSampleAreIgnored) {
  Bytes b = SflowDatagram{}.counterSample({GenericInterfaceCounters(1, 2, 3)}).bytes();
  b.insert(b.end(), {1, 2, 3, 4, 5});
  Decoded d(b);
  ASSERT_FALSE(d.error);
  EXPECT_EQ(d.samples(), Strings{"2: [counter 1]"});
}

TEST(Sflow, DatagramText) {
  Decoded d(SflowDatagram{}
                .counterSample({GenericInterfaceCounters(3, 1000, 2000)})
                .flowSample({RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv4, kTcp, 100))})
                .bytes());
  ASSERT_FALSE(d.error);
  std::string text;
  d.datagram.appendText(text);
  // HeaderSize is 14 + 4 + 40 = 58 with the VLAN tag, and FrameLength 62 adds the 4 stripped
  // bytes. Type is the one behind the tag, 0x0800. The whole string is compared, so a change to
  // order, spacing or a label in the text form must be made here too.
  EXPECT_EQ(
      text,
      "{Version:5 AgentAddressType:1 AgentAddress:192.0.2.1 SubAgentId:0 SequenceNumber:7 Uptime:123456 "
      "SamplesCount:2 Samples:[{Type:2 Sequence:1 SourceIdType:0 SourceIdIndex:3 "
      "Records:[{Kind:GenericInterface "
      "IfIndex:3 IfType:6 IfSpeed:1000000000 IfDirection:1 IfStatus:3 InOctets:1000 InUcastPkts:100 "
      "InMulticastPkts:0 InBroadcastPkts:0 InDiscards:0 InErrors:0 InUnknownProtos:0 OutOctets:2000 "
      "OutUcastPkts:200 OutMulticastPkts:0 OutBroadcastPkts:0 OutDiscards:0 OutErrors:0 PromiscuousMode:0}]} "
      "{Type:1 Sequence:2 SourceIdType:0 SourceIdIndex:3 SamplingRate:1000 SamplePool:2000 Drops:0 Input:3 "
      "Output:4 Records:[{Kind:RawPacketHeader Protocol:1 FrameLength:62 Stripped:4 HeaderSize:58 "
      "Ethernet:{Dst:00:1b:21:0a:0b:0c Src:00:1b:21:01:02:03 Type:0x0800 VLAN:100} IPv4:{Src:192.0.2.10 "
      "Dst:198.51.100.20 Protocol:6 TTL:64 TotalLength:40 FragmentOffset:0} TCP:{SrcPort:443 DstPort:4000 "
      "Flags:0x18}}]}]}");
}

}  // namespace
