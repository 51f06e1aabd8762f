/*
 * Feeds sFlow datagrams through the same entry point as NetFlow and checks which sampled packets
 * become entries: TCP over IPv4 does, while the other packets tried here leave only log lines. The
 * NetFlow decoder sees a datagram first, and its complaint turns up in the line for a datagram
 * that gave nothing. LogMessages returns what was written since its last call, so a test that
 * calls it inside a loop checks one datagram at a time, and one that calls it at the end checks
 * them all together.
 */
#include <gtest/gtest.h>

#include "base/address.h"
#include "tests/collector/extract_fixture.h"
#include "tools/packetbuild/packetbuild.h"

namespace collector::testing {
namespace {

using namespace packetbuild;
using Strings = std::vector<std::string>;

// Version and Timestamp are not part of the text, so tests that care about them check them
// separately.
std::string Flow(const netflow::Entry& e) {
  return netflow::AddressText(e.SrcIP.span()) + ":" + std::to_string(e.SrcPort) + " -> " +
         netflow::AddressText(e.DstIP.span()) + ":" + std::to_string(e.DstPort) + " " +
         std::to_string(e.Protocol);
}

// The record below is built from this packet while the program starts. Constants in one source
// file are initialised from top to bottom, so this one has to stay first.
const Bytes kTcp = Ipv4Packet("192.0.2.10", "198.51.100.20", 6, TcpSegment(443, 4000));
const Bytes kTcpRecord = RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv4, kTcp));

std::vector<std::string> Levels(const Strings& lines) {
  Strings out;
  // Cuts at the second space. In "[DEBUG] FLOW Record" the first is at 7, the search resumes at 8
  // and finds the next at 12, so 12 characters remain. A line without a second space is kept
  // whole.
  for (const auto& l : lines) out.push_back(l.substr(0, l.find(' ', l.find(' ') + 1)));  // "[DEBUG] FLOW"
  return out;
}

using SflowExtract = ExtractFixture;

TEST_F(SflowExtract, SampledTcpOverIPv4GivesAnObservation) {
  struct Case {
    const char* what;
    Bytes record;
  };
  // The same packet in three wrappings has to give the same entry, so neither the Ethernet header
  // nor the VLAN tag may shift where the addresses and ports are read.
  const Case cases[] = {
      {"Ethernet", kTcpRecord},
      {"802.1Q tagged", RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv4, kTcp, 42))},
      {"bare IPv4", RawPacketHeader(kHeaderIPv4, kTcp)},
  };
  for (const Case& c : cases) {
    auto entries = Feed(SflowDatagram{}.flowSample({c.record}).bytes());
    ASSERT_EQ(entries.size(), 1u) << c.what;
    EXPECT_EQ(Flow(entries[0]), "192.0.2.10:443 -> 198.51.100.20:4000 6") << c.what;
    // Entries from sFlow carry 15 here, not the version in the datagram, which is 5.
    EXPECT_EQ(entries[0].Version, 15);
    EXPECT_EQ(entries[0].SrcIP.len, 4);
  }
}

TEST_F(SflowExtract, OtherSampledPacketsGiveNothingButTheirDebugLine) {
  // UDP and ICMP over IPv4 fail on the protocol. The last record is TCP and fails only because it
  // is carried by IPv6.
  const Bytes records[] = {
      RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv4, Ipv4Packet("192.0.2.10", "198.51.100.20", 17,
                                                                            UdpDatagram(53, 53)))),
      RawPacketHeader(kHeaderEthernet,
                      EthernetFrame(kEtherIPv4, Ipv4Packet("192.0.2.10", "198.51.100.20", 1, IcmpEcho()))),
      RawPacketHeader(kHeaderEthernet, EthernetFrame(kEtherIPv6, Ipv6Packet("2001:db8::1", "2001:db8::2", 6,
                                                                            TcpSegment(1, 2)))),
  };
  for (const Bytes& r : records) {
    EXPECT_TRUE(Feed(SflowDatagram{}.flowSample({r}).bytes()).empty());
    auto lines = LogMessages();
    // The sample is logged as it is read, and the INFO line follows because the whole datagram
    // gave no entry.
    EXPECT_EQ(Levels(lines), (Strings{"[DEBUG] FLOW", "[INFO] flow"}));
  }
}

TEST_F(SflowExtract, EveryTcpRecordInOrderWithItsOwnClockReading) {
  const Bytes second =
      RawPacketHeader(kHeaderIPv4, Ipv4Packet("192.0.2.11", "198.51.100.21", 6, TcpSegment(1, 2)));
  const Bytes third =
      RawPacketHeader(kHeaderIPv4, Ipv4Packet("192.0.2.12", "198.51.100.22", 6, TcpSegment(3, 4)));
  auto entries = Feed(SflowDatagram{}.flowSample({kTcpRecord, second, third}).bytes());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(Flow(entries[1]), "192.0.2.11:1 -> 198.51.100.21:2 6");
  EXPECT_EQ(Flow(entries[2]), "192.0.2.12:3 -> 198.51.100.22:4 6");
  // The clock is read once for each entry, so the three entries of one sample get kClockStart + 1,
  // + 2 and + 3.
  for (std::size_t i = 0; i < 3; i++)
    EXPECT_EQ(entries[i].Timestamp, kClockStart + 1 + static_cast<std::int64_t>(i));
}

TEST_F(SflowExtract, CountersAndAFlowGiveOneObservationAndNoComplaint) {
  auto entries = Feed(
      SflowDatagram{}.counterSample({GenericInterfaceCounters(3, 10, 20)}).flowSample({kTcpRecord}).bytes());
  EXPECT_EQ(entries.size(), 1u);
  // There is no INFO line although the counter sample gave nothing: one entry from anywhere in the
  // datagram is enough.
  EXPECT_EQ(Levels(LogMessages()), (Strings{"[DEBUG] COUNTER", "[DEBUG] FLOW"}));
}

TEST_F(SflowExtract, CountersAloneAreNotHandled) {
  // An sFlow datagram starts with its version as a 32-bit number, 0 0 0 5. The NetFlow decoder
  // reads just the first two bytes, hence the version 0 in its complaint below.
  EXPECT_TRUE(Feed(SflowDatagram{}.counterSample({SflowRecord(2, Bytes(8, 0))}).bytes()).empty());
  auto lines = LogMessages();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[DEBUG] COUNTER Record: {Kind:Counters Enterprise:0 Format:2 Length:8}\n");
  // The NetFlow decoder's complaint, then the datagram's text.
  EXPECT_EQ(
      lines[1],
      "[INFO] flow not handled unsupported netflow version 0 in the first two bytes {Version:5 "
      "AgentAddressType:1 "
      "AgentAddress:192.0.2.1 SubAgentId:0 SequenceNumber:7 Uptime:123456 SamplesCount:1 Samples:[{Type:2 "
      "Sequence:1 SourceIdType:0 SourceIdIndex:3 Records:[{Kind:Counters Enterprise:0 Format:2 "
      "Length:8}]}]}\n");
}

TEST_F(SflowExtract, NeitherNetflowNorSflow) {
  Bytes eight = V5Datagram{}.record("10.0.0.1", 1, "10.0.0.2", 2).bytes();
  // The header now starts 0 8 0 1, version 8 and a count of 1. Read as one 32-bit sFlow version
  // that is 8 * 65536 + 1 = 524289, the number in the second message.
  eight[1] = 8;  // the first two bytes read 8
  const Bytes cases[] = {SflowDatagram{}.version(4).bytes(), eight};
  for (const Bytes& b : cases) EXPECT_TRUE(Feed(b).empty());
  EXPECT_EQ(LogMessages(), (Strings{"[INFO] Error sflow: unsupported version 4:\n",
                                    "[INFO] Error sflow: unsupported version 524289:\n"}));
}

TEST_F(SflowExtract, NoLinesWithoutDebug) {
  settings_.Debug = false;
  Feed(SflowDatagram{}.version(4).bytes());
  Feed(SflowDatagram{}.counterSample({}).bytes());
  EXPECT_EQ(Feed(SflowDatagram{}.flowSample({kTcpRecord}).bytes()).size(), 1u);
  // Read once after three datagrams, so it covers the unsupported version, the counters alone and
  // the flow.
  EXPECT_TRUE(LogMessages().empty());
}

// Expanded samples are read like their plain kinds, and samples of other
// types are stepped over, so a datagram mixing them loses nothing.
TEST_F(SflowExtract, ExpandedAndUnknownSamplesDoNotCostTheOthers) {
  const Bytes other =
      RawPacketHeader(kHeaderIPv4, Ipv4Packet("192.0.2.11", "198.51.100.21", 6, TcpSegment(1, 2)));
  // A sample type holds the enterprise in its upper 20 bits and the format in the lower 12. (4413
  // << 12) | 1 is 18075649: its format is 1, like a plain flow sample's, but the enterprise makes
  // it another type. It has to be stepped over by its length for the samples behind it to be
  // found.
  auto entries = Feed(SflowDatagram{}
                          .flowSample({kTcpRecord})
                          .sample((4413 << 12) | 1, Bytes(16, 0))
                          .expandedFlowSample({other})
                          .expandedCounterSample({GenericInterfaceCounters(70000, 1, 2)})
                          .bytes());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(Flow(entries[0]), "192.0.2.10:443 -> 198.51.100.20:4000 6");
  EXPECT_EQ(Flow(entries[1]), "192.0.2.11:1 -> 198.51.100.21:2 6");
  auto lines = LogMessages();
  // The lines follow the order of the samples, and an expanded sample is labelled like its plain
  // kind.
  EXPECT_EQ(Levels(lines), (Strings{"[DEBUG] FLOW", "[DEBUG] OTHER", "[DEBUG] FLOW", "[DEBUG] COUNTER"}));
  EXPECT_EQ(lines[1], "[DEBUG] OTHER SampleType: " + std::to_string((4413 << 12) | 1) + "\n");
}

}  // namespace
}  // namespace collector::testing
