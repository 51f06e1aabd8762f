/*
 * Checks how NetFlow datagrams with fixed record layouts, versions 1, 5, 6 and 7, are decoded, and
 * that other version numbers are refused. A LegacyDatagram builder produces the bytes, Decoded
 * runs them through a NetflowDecoder, and the tests then read the returned error or the records
 * under packet.legacy. The parameterized tests take the version as their parameter and get header
 * and record sizes from the builder, so one test body serves the four layouts.
 */
#include <gtest/gtest.h>

#include "flowdecode/netflow.h"
#include "flowdecode/text.h"
#include "tools/packetbuild/packetbuild.h"

namespace {

using flowdecode::ErrorCode;
using packetbuild::Bytes;
using packetbuild::LegacyDatagram;

// The cache is declared ahead of the decoder because members are built in declaration order and
// the decoder's initializer uses it.
struct Decoded {
  flowdecode::TemplateCache cache;
  flowdecode::NetflowDecoder decoder{cache};
  flowdecode::Packet packet;
  Bytes datagram;  // the packet's views point into it
  flowdecode::Error decode(const Bytes& b) {
    // Keeping a copy lets callers pass a temporary such as full.bytes(). The next call overwrites
    // it, so records from an earlier decode must be read before decoding again.
    datagram = b;
    return decoder.decode(datagram, packet);
  }
};

std::string Addr(std::span<const std::uint8_t> a) {
  std::string s;
  flowdecode::AppendAddress(s, a);
  return s;
}

class LegacyVersions : public ::testing::TestWithParam<std::uint16_t> {};

TEST_P(LegacyVersions, DecodesEveryRecordInOrder) {
  const std::uint16_t v = GetParam();
  Bytes b = LegacyDatagram(v)
                .record("192.0.2.1", 1024, "198.51.100.7", 80, 6)
                .record("10.0.0.1", 53, "10.0.0.2", 4000, 200)
                .bytes();
  ASSERT_EQ(b.size(), LegacyDatagram::HeaderBytes(v) + 2 * LegacyDatagram::RecordBytes(v));
  Decoded d;
  ASSERT_FALSE(d.decode(b));
  ASSERT_EQ(d.packet.version, v);
  const auto& p = d.packet.legacy;
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p.record(0).text(), "192.0.2.1:1024 -> 198.51.100.7:80");
  EXPECT_EQ(p.record(0).protocol(), 6);
  EXPECT_EQ(Addr(p.record(1).srcAddr()), "10.0.0.1");
  EXPECT_EQ(Addr(p.record(1).dstAddr()), "10.0.0.2");
  EXPECT_EQ(p.record(1).srcPort(), 53);
  EXPECT_EQ(p.record(1).dstPort(), 4000);
  EXPECT_EQ(p.record(1).protocol(), 200);  // copied as carried, whatever it is
  EXPECT_EQ(p.record(1).tcpFlags(), 0x18);
  EXPECT_EQ(p.record(1).packets(), 1u);
  EXPECT_EQ(p.record(1).octets(), 64u);
}

TEST_P(LegacyVersions, CountMustBeOneToThirtyTwo) {
  const std::uint16_t v = GetParam();
  Decoded d;
  LegacyDatagram full(v);
  // 33 is one above the limit; the source port carries the index, so a record can be told by its
  // place.
  for (int i = 0; i < 33; i++) full.record("10.0.0.1", static_cast<std::uint16_t>(i), "10.0.0.2", 80);
  EXPECT_EQ(d.decode(full.bytes()).code, ErrorCode::kBadCount);
  // One whole record is present, so the zero count alone causes the refusal.
  EXPECT_EQ(d.decode(LegacyDatagram(v).record("10.0.0.1", 1, "10.0.0.2", 2).count(0).bytes()).code,
            ErrorCode::kBadCount);
  LegacyDatagram max(v);
  for (int i = 0; i < 32; i++) max.record("10.0.0.1", static_cast<std::uint16_t>(i), "10.0.0.2", 80);
  ASSERT_FALSE(d.decode(max.bytes()));
  EXPECT_EQ(d.packet.legacy.record(31).srcPort(), 31);
}

TEST_P(LegacyVersions, DatagramCutInsideARecordIsRejectedWhole) {
  const std::uint16_t v = GetParam();
  Bytes b =
      LegacyDatagram(v).record("10.0.0.1", 1, "10.0.0.2", 2).record("10.0.0.3", 3, "10.0.0.4", 4).bytes();
  b.resize(b.size() - 1);
  Decoded d;
  auto err = d.decode(b);
  EXPECT_EQ(err.code, ErrorCode::kRecordTruncated);
  EXPECT_EQ(err.a, 2u);
  // A count that claims more records than are present, too.
  EXPECT_EQ(d.decode(LegacyDatagram(v).record("10.0.0.1", 1, "10.0.0.2", 2).count(3).bytes()).code,
            ErrorCode::kRecordTruncated);
  // And a datagram cut inside its header.
  b.resize(LegacyDatagram::HeaderBytes(v) - 1);
  EXPECT_EQ(d.decode(b).code, ErrorCode::kHeaderTruncated);
}

TEST_P(LegacyVersions, BytesAfterTheCountedRecordsAreIgnored) {
  const std::uint16_t v = GetParam();
  // 70 bytes would hold one more whole record in these formats, so a size of 1 shows that the
  // header's count decides, not the datagram's length.
  Bytes b = LegacyDatagram(v).record("10.0.0.1", 1, "10.0.0.2", 2).trailing(Bytes(70, 0xee)).bytes();
  Decoded d;
  ASSERT_FALSE(d.decode(b));
  ASSERT_EQ(d.packet.legacy.size(), 1u);
  EXPECT_EQ(d.packet.legacy.record(0).text(), "10.0.0.1:1 -> 10.0.0.2:2");
}

INSTANTIATE_TEST_SUITE_P(Netflow, LegacyVersions, ::testing::Values(1, 5, 6, 7));

// The version is a big-endian 16-bit number: 00 08 is 8, while 00 00 00 05 reads as 0. Fewer than
// two bytes hold no version and give kTooShort instead.
TEST(NetflowDecoder, RejectsOtherVersionsByTheirFirstTwoBytes) {
  Decoded d;
  struct Case {
    Bytes bytes;
    ErrorCode code;
  } cases[] = {
      {{}, ErrorCode::kTooShort},
      {{0x00}, ErrorCode::kTooShort},
      {{0x00, 0x08, 0, 1}, ErrorCode::kUnsupportedVersion},
      {{0x00, 0x00, 0x00, 0x05}, ErrorCode::kUnsupportedVersion},  // how every sFlow datagram starts
      {{0x00, 0x02}, ErrorCode::kUnsupportedVersion},
      {{0xff, 0xff}, ErrorCode::kUnsupportedVersion},
  };
  for (const Case& c : cases) EXPECT_EQ(d.decode(c.bytes).code, c.code) << c.bytes.size();
  EXPECT_EQ(flowdecode::ErrorText(d.decode(Bytes{0x00, 0x08})),
            "unsupported netflow version 8 in the first two bytes");
}

}  // namespace
