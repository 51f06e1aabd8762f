/*
 * Checks how NetFlow v9 and IPFIX records become entries through the templates that describe them.
 * A template is kept in the exporter state, which the fixture holds for the whole test, so one
 * Feed can teach a template and a later one use it. Most tests run for both versions with the same
 * sets, and message() picks the builder. Results are mostly compared as one line of text per
 * entry, and the last tests compare the debug lines themselves.
 */
#include <gtest/gtest.h>

#include "base/address.h"
#include "tests/collector/extract_fixture.h"
#include "tools/packetbuild/packetbuild.h"

namespace collector::testing {
namespace {

using packetbuild::Bytes;
using packetbuild::FieldSpec;
using packetbuild::FiveTupleRecord;
using packetbuild::FiveTupleV4;
using packetbuild::FiveTupleV6;
using packetbuild::IpfixMessage;
using packetbuild::V9Datagram;
using packetbuild::Writer;
namespace field = packetbuild::field;

std::string Text(const netflow::IPAddr& a) {
  return netflow::AddressText(a.span());
}

// "src:port -> dst:port proto" of an entry, enough to compare whole entries.
std::string Flow(const netflow::Entry& e) {
  return Text(e.SrcIP) + ":" + std::to_string(e.SrcPort) + " -> " + Text(e.DstIP) + ":" +
         std::to_string(e.DstPort) + " " + std::to_string(e.Protocol);
}
std::vector<std::string> Flows(const std::vector<netflow::Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(Flow(e));
  return out;
}
using Strings = std::vector<std::string>;

// The parameter is the version in the message header, 9 or 10, and also the Version expected in
// the entries.
class TemplatedExtract : public ExtractFixture, public ::testing::WithParamInterface<std::uint16_t> {
 protected:
  // Returned as the common type so that the tests can chain sets without knowing the version.
  packetbuild::TemplatedMessage message() const {
    if (GetParam() == 9) return V9Datagram{};
    return IpfixMessage{};
  }
};

TEST_P(TemplatedExtract, TemplateAndDataInOneDatagram) {
  // The template set comes first because the data set behind it is read with it, within the same
  // datagram.
  auto entries = Feed(message()
                          .templateSet(256, FiveTupleV4())
                          .dataSet(256, {FiveTupleRecord("10.0.0.1", 1234, "10.0.0.2", 80, 6),
                                         FiveTupleRecord("10.0.0.3", 53, "10.0.0.4", 5353, 17)})
                          .bytes());
  EXPECT_EQ(Flows(entries), (Strings{"10.0.0.1:1234 -> 10.0.0.2:80 6", "10.0.0.3:53 -> 10.0.0.4:5353 17"}));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].Version, GetParam());
  EXPECT_EQ(entries[0].Timestamp, kClockStart + 1);
  EXPECT_EQ(entries[1].Timestamp, kClockStart + 2);
}

TEST_P(TemplatedExtract, DataBeforeTemplateThenAfter) {
  // The same bytes are fed twice, so only the template learned in between can explain the
  // different result.
  const Bytes data = message().dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)}).bytes();
  EXPECT_TRUE(Feed(data).empty());
  EXPECT_TRUE(Feed(message().templateSet(256, FiveTupleV4()).bytes()).empty());
  // Exactly one flow comes back. The records that arrived before the template were dropped, not
  // kept until it came.
  EXPECT_EQ(Flows(Feed(data)), Strings{"10.0.0.1:1 -> 10.0.0.2:2 6"});
}

TEST_P(TemplatedExtract, AReplacedTemplateAppliesToLaterData) {
  Feed(message().templateSet(256, FiveTupleV4()).bytes());
  Feed(message().templateSet(256, {{field::kDstPort, 2}, {field::kSrcPort, 2}}).bytes());
  // The new template puts the destination port first, so 80 is the destination and 1234 the
  // source. The addresses and the protocol of the first template are gone, not carried over.
  EXPECT_EQ(Flows(Feed(message().dataSet(256, {Writer{}.u16(80).u16(1234).take()}).bytes())),
            Strings{"<nil>:1234 -> <nil>:80 0"});
}

TEST_P(TemplatedExtract, EveryRecordGivesOneObservationWhateverItsFields) {
  // No addresses and no protocol: an entry all the same, with zeros.
  auto entries = Feed(message()
                          .templateSet(256, {{field::kOctets, 4}, {field::kSrcPort, 2}})
                          .dataSet(256, {Writer{}.u32(1500).u16(443).take()})
                          .bytes());
  // The octet count has no place in the entry, but its four bytes must be passed over to reach the
  // port.
  EXPECT_EQ(Flows(entries), Strings{"<nil>:443 -> <nil>:0 0"});
}

TEST_P(TemplatedExtract, TheLaterFieldWins) {
  // IPv4 source then IPv6 source: the 16-byte address is kept.
  auto entries = Feed(
      message()
          .templateSet(256, {{field::kSrcIPv4, 4},
                             {field::kSrcIPv6, 16},
                             {field::kDstIPv4, 4},
                             {field::kProtocol, 1},
                             {field::kProtocol, 1}})
          .dataSet(256, {Writer{}.addr("10.0.0.1").addr("2001:db8::1").addr("10.0.0.2").u8(6).u8(17).take()})
          .bytes());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].SrcIP.len, 16);
  // The source is IPv6 and the destination IPv4: each endpoint takes its own last field, so one
  // entry can mix the families. Of the protocols 6 and 17 the second stays.
  EXPECT_EQ(Flow(entries[0]), "2001:db8::1:0 -> 10.0.0.2:0 17");
}

// Devices whose templates carry both the IPv4 and the IPv6 element of an
// endpoint send zeros in the one a flow does not use.
TEST_P(TemplatedExtract, AZeroAddressDoesNotReplaceAnEarlierAddress) {
  // The family is not stored, as the loop below tells it from the text.
  struct Address {
    bool source;
    const char* text;
  };
  struct Case {
    const char* what;
    std::vector<Address> fields;  // in template order
    std::string flow;
  };
  // The rule behind the rows: a non-zero address replaces whatever is there, while a zero one is
  // taken only if no non-zero address came before it for the same endpoint. In the expected texts
  // ":::1" is the address "::" followed by ":1" for the port.
  const Case cases[] = {
      {"IPv4 flow, then :: in the IPv6 fields",
       {{true, "10.0.0.1"}, {false, "10.0.0.2"}, {true, "::"}, {false, "::"}},
       "10.0.0.1:1 -> 10.0.0.2:2 6"},
      {"IPv6 flow, then 0.0.0.0 in the IPv4 fields",
       {{true, "2001:db8::1"}, {false, "2001:db8::2"}, {true, "0.0.0.0"}, {false, "0.0.0.0"}},
       "2001:db8::1:1 -> 2001:db8::2:2 6"},
      {"only zero addresses: the later one, as ever",
       {{true, "0.0.0.0"}, {false, "::"}, {true, "::"}, {false, "0.0.0.0"}},
       ":::1 -> 0.0.0.0:2 6"},
      {"a zero address alone", {{true, "0.0.0.0"}, {false, "::"}}, "0.0.0.0:1 -> :::2 6"},
      {"a later non-zero address replaces a zero one",
       {{true, "0.0.0.0"}, {false, "::"}, {true, "10.0.0.1"}, {false, "2001:db8::2"}},
       "10.0.0.1:1 -> 2001:db8::2:2 6"},
      {"a later non-zero address replaces a non-zero one (outer, then inner)",
       {{true, "192.0.2.1"}, {false, "192.0.2.2"}, {true, "10.0.0.1"}, {false, "2001:db8::2"}},
       "10.0.0.1:1 -> 2001:db8::2:2 6"},
      {"each endpoint on its own",
       {{true, "10.0.0.1"}, {false, "0.0.0.0"}, {true, "::"}, {false, "::"}},
       "10.0.0.1:1 -> :::2 6"},
  };
  // The exporter state outlives the loop, so each case gets an id of its own and no template
  // replaces another. Ids below 256 are reserved for the sets that carry templates and options.
  std::uint16_t id = 256;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<FieldSpec> fields;
    Writer record;
    for (const Address& a : c.fields) {
      const bool v6 = std::string_view(a.text).find(':') != std::string_view::npos;
      const std::uint16_t type =
          a.source ? (v6 ? field::kSrcIPv6 : field::kSrcIPv4) : (v6 ? field::kDstIPv6 : field::kDstIPv4);
      // The field and its bytes are added in the same pass, which keeps the template and the
      // record in step.
      fields.push_back({type, static_cast<std::uint16_t>(v6 ? 16 : 4)});
      record.addr(a.text);
    }
    // These three come after the addresses, and the next line writes their values in the same
    // order: ports 1 and 2, protocol 6.
    fields.insert(fields.end(), {{field::kSrcPort, 2}, {field::kDstPort, 2}, {field::kProtocol, 1}});
    record.u16(1).u16(2).u8(6);
    auto entries = Feed(message().templateSet(id, fields).dataSet(id, {record.take()}).bytes());
    id++;
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(Flow(entries[0]), c.flow);
  }
}

// The zero-padded datagrams of a firewall: the set before the zeros counts.
TEST_F(ExtractFixture, ZeroPaddedV9DatagramsGiveTheirFlows) {
  // The 1200 zeros do not form a valid set, since a set's length counts its own four-byte header
  // and cannot be 0. They have to be taken as padding.
  const Bytes padded = V9Datagram{}
                           .templateSet(257, FiveTupleV4())
                           .dataSet(257, {FiveTupleRecord("134.220.2.6", 88, "134.220.1.156", 50234, 6)})
                           .rawBytes(Bytes(1200, 0))
                           .bytes();
  EXPECT_EQ(Flows(Feed(padded)), Strings{"134.220.2.6:88 -> 134.220.1.156:50234 6"});
  Bytes garbage = padded;
  // One non-zero byte at the very end means the rest is no longer padding. The datagram then gives
  // nothing at all, although its data set is intact and template 257 is known from the first Feed.
  garbage.back() = 0x5a;
  EXPECT_TRUE(Feed(garbage).empty());
}

TEST_P(TemplatedExtract, IPv6Addresses) {
  auto entries = Feed(message()
                          .templateSet(300, FiveTupleV6())
                          .dataSet(300, {FiveTupleRecord("2001:db8::1", 443, "2001:db8::2", 50000, 6)})
                          .bytes());
  ASSERT_EQ(entries.size(), 1u);
  // The length tells the family of an address: 16 bytes for IPv6, 4 for IPv4.
  EXPECT_EQ(entries[0].SrcIP.len, 16);
  EXPECT_EQ(entries[0].DstIP.len, 16);
  EXPECT_EQ(Flow(entries[0]), "2001:db8::1:443 -> 2001:db8::2:50000 6");
  EXPECT_EQ(entries[0].Version, GetParam());
}

// Fields of a used type whose value is not of the kind the entry needs are
// skipped as if absent; an earlier good field for the same entry field stays.
TEST_P(TemplatedExtract, ValuesOfTheWrongKindAreSkipped) {
  struct Case {
    const char* what;
    std::vector<FieldSpec> fields;
    Bytes record;
    std::string flow;
  };
  const Case cases[] = {
      {"IPv4 element of 16 bytes",
       {{field::kSrcIPv4, 16}},
       Writer{}.addr("2001:db8::1").take(),
       "<nil>:0 -> <nil>:0 0"},
      {"IPv4 element of 5 bytes after a good one",
       {{field::kSrcIPv4, 4}, {field::kSrcIPv4, 5}},
       Writer{}.addr("10.0.0.1").addr("10.0.0.9").u8(1).take(),
       "10.0.0.1:0 -> <nil>:0 0"},
      {"IPv4 element of 3 bytes", {{field::kDstIPv4, 3}}, Bytes{10, 0, 0}, "<nil>:0 -> <nil>:0 0"},
      {"IPv6 element of 4 bytes",
       {{field::kDstIPv6, 4}},
       Writer{}.addr("10.0.0.1").take(),
       "<nil>:0 -> <nil>:0 0"},
      {"IPv6 element of 17 bytes", {{field::kSrcIPv6, 17}}, Bytes(17, 1), "<nil>:0 -> <nil>:0 0"},
      {"port of 4 bytes",
       {{field::kSrcPort, 2}, {field::kSrcPort, 4}},
       Writer{}.u16(80).u32(443).take(),
       "<nil>:80 -> <nil>:0 0"},
      {"port of 1 byte", {{field::kDstPort, 1}}, Bytes{53}, "<nil>:0 -> <nil>:53 0"},
      // Only a variable-length field can be empty: templates with fields of 0 bytes are refused.
      {"port of 0 bytes",
       {{field::kDstPort, 2}, {field::kDstPort, 65535}, {field::kOctets, 4}},
       Writer{}.u16(80).varlen({}).u32(1).take(),
       "<nil>:0 -> <nil>:80 0"},
      {"protocol of 0 bytes",
       {{field::kProtocol, 1}, {field::kProtocol, 65535}, {field::kOctets, 4}},
       Writer{}.u8(6).varlen({}).u32(1).take(),
       "<nil>:0 -> <nil>:0 6"},
      {"protocol of 2 bytes: its first byte", {{field::kProtocol, 2}}, Bytes{17, 1}, "<nil>:0 -> <nil>:0 17"},
  };
  std::uint16_t id = 256;
  for (const Case& c : cases) {
    // Skipping a field must not cost the record: each case still gives one entry, with the unused
    // parts at their empty values.
    auto entries = Feed(message().templateSet(id, c.fields).dataSet(id, {c.record}).bytes());
    id++;
    ASSERT_EQ(entries.size(), 1u) << c.what;
    EXPECT_EQ(Flow(entries[0]), c.flow) << c.what;
  }
}

TEST_P(TemplatedExtract, TemplatesBelongToOneExporter) {
  // A second, empty state stands for another exporter. The template goes to the fixture's own
  // state because Feed is called without one.
  ExporterStatePtr otherPort = NewExporterState();
  Feed(message().templateSet(256, FiveTupleV4()).bytes());
  const Bytes data = message().dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)}).bytes();
  // The other state must not find the template. The same bytes are then fed to the first state,
  // which shows that the data was good and that the failed attempt did not disturb the template
  // there.
  EXPECT_TRUE(Feed(data, otherPort.get()).empty());
  EXPECT_EQ(Feed(data).size(), 1u);
}

// The function gives the runs readable names in place of the indexes 0 and 1. Names have to be
// unique and may not contain spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Netflow, TemplatedExtract, ::testing::Values(9, 10),
                         [](const auto& info) { return info.param == 9 ? "V9" : "Ipfix"; });

TEST_F(ExtractFixture, IpfixFieldsAreKnownByNameSoEnterpriseFieldsAreSkipped) {
  auto entries =
      Feed(IpfixMessage{}
               .templateSet(256, {{field::kSrcIPv4, 4, 9}, {field::kDstIPv4, 4}, {field::kSrcPort, 2, 9}})
               .dataSet(256, {Writer{}.addr("10.0.0.1").addr("10.0.0.2").u16(7).take()})
               .bytes());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Flow(entries[0]), "<nil>:0 -> 10.0.0.2:0 0");
}

TEST_F(ExtractFixture, V9RecordsAreLoggedRawAndAsObservations) {
  Feed(V9Datagram{}
           .templateSet(256, {{field::kSrcIPv4, 4}, {field::kSrcPort, 2}})
           .dataSet(256, {Writer{}.addr("10.0.0.1").u16(53).take(), Writer{}.addr("10.0.0.3").u16(54).take()})
           .bytes());
  // The raw line prints value bytes in decimal, so port 53 is [0 53]. The timestamps show that the
  // clock is read once per record and that logging takes no reading of its own.
  EXPECT_EQ(LogMessages(),
            (Strings{
                "[DEBUG] RAW DATA: [{Type:8 Length:4 Translated:sourceIPv4Address=10.0.0.1 Bytes:[10 0 0 1]} "
                "{Type:7 Length:2 Translated:sourceTransportPort=53 Bytes:[0 53]}]\n",
                "[DEBUG] V9 record: {SrcIP:10.0.0.1 SrcPort:53 DstIP:<nil> DstPort:0 Timestamp:" +
                    std::to_string(kClockStart + 1) + " Version:9 Protocol:0}\n",
                "[DEBUG] RAW DATA: [{Type:8 Length:4 Translated:sourceIPv4Address=10.0.0.3 Bytes:[10 0 0 3]} "
                "{Type:7 Length:2 Translated:sourceTransportPort=54 Bytes:[0 54]}]\n",
                "[DEBUG] V9 record: {SrcIP:10.0.0.3 SrcPort:54 DstIP:<nil> DstPort:0 Timestamp:" +
                    std::to_string(kClockStart + 2) + " Version:9 Protocol:0}\n",
            }));
}

TEST_F(ExtractFixture, IpfixRecordsAreLoggedOnce) {
  Feed(IpfixMessage{}
           .templateSet(256, FiveTupleV4())
           .dataSet(256, {FiveTupleRecord("10.0.0.1", 1, "10.0.0.2", 2, 6)})
           .bytes());
  // Unlike v9 there is no RAW DATA line, and the label is the version number in the header, V10.
  EXPECT_EQ(LogMessages(),
            Strings{"[DEBUG] V10 record: {SrcIP:10.0.0.1 SrcPort:1 DstIP:10.0.0.2 DstPort:2 Timestamp:" +
                    std::to_string(kClockStart + 1) + " Version:10 Protocol:6}\n"});
}

}  // namespace
}  // namespace collector::testing
