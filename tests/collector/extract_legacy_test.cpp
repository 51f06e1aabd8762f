/*
 * Feeds NetFlow datagrams of the versions without templates through the extraction and checks the
 * queued entries and the debug lines. Most tests run once for each version in the instantiation
 * below, and the version number both builds the datagram and is what the results are compared
 * with. Each test gets a new fixture, so its queue, exporter state and clock start afresh.
 */
#include <gtest/gtest.h>

#include "base/address.h"
#include "tests/collector/extract_fixture.h"
#include "tools/packetbuild/packetbuild.h"

namespace collector::testing {
namespace {

using packetbuild::Bytes;
using packetbuild::LegacyDatagram;

std::string Text(const netflow::IPAddr& a) {
  return netflow::AddressText(a.span());
}

class LegacyExtract : public ExtractFixture, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(LegacyExtract, EveryRecordBecomesAnEntryWithItsOwnClockReading) {
  const std::uint16_t v = GetParam();
  auto entries = Feed(LegacyDatagram(v)
                          .record("192.0.2.1", 1024, "198.51.100.7", 80, 6)
                          .record("10.0.0.1", 53, "10.0.0.2", 4000, 47)
                          .bytes());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(Text(entries[0].SrcIP), "192.0.2.1");
  EXPECT_EQ(entries[0].SrcIP.len, 4);
  EXPECT_EQ(entries[0].SrcPort, 1024);
  EXPECT_EQ(Text(entries[0].DstIP), "198.51.100.7");
  EXPECT_EQ(entries[0].DstPort, 80);
  EXPECT_EQ(entries[0].Protocol, 6);
  EXPECT_EQ(Text(entries[1].SrcIP), "10.0.0.1");
  EXPECT_EQ(entries[1].Protocol, 47);  // neither TCP nor UDP: copied unchanged
  for (const auto& e : entries) EXPECT_EQ(e.Version, v);
  // The clock adds one before it returns, so the first reading is kClockStart + 1. Its counter is
  // static, and these values hold only because the fixture's constructor resets it for each test.
  EXPECT_EQ(entries[0].Timestamp, kClockStart + 1);
  EXPECT_EQ(entries[1].Timestamp, kClockStart + 2);
}

TEST_P(LegacyExtract, RejectedDatagramsGiveNothing) {
  const std::uint16_t v = GetParam();
  LegacyDatagram tooMany(v);
  // 33 records are more than any of the four versions may carry.
  for (int i = 0; i < 33; i++) tooMany.record("10.0.0.1", 1, "10.0.0.2", 2);
  Bytes cut =
      LegacyDatagram(v).record("10.0.0.1", 1, "10.0.0.2", 2).record("10.0.0.3", 3, "10.0.0.4", 4).bytes();
  // Ten bytes less leave the first record whole, but it must not be queued either: the datagram is
  // refused as a unit.
  cut.resize(cut.size() - 10);
  // The second case carries a record while its header claims none.
  const Bytes cases[] = {
      tooMany.bytes(),
      LegacyDatagram(v).record("10.0.0.1", 1, "10.0.0.2", 2).count(0).bytes(),
      cut,
  };
  for (const Bytes& b : cases) EXPECT_TRUE(Feed(b).empty());
}

TEST_P(LegacyExtract, ExtraBytesChangeNothing) {
  // The 13 bytes follow the one record the header counts, and they must neither become an entry
  // nor get the datagram refused.
  const std::uint16_t v = GetParam();
  auto entries =
      Feed(LegacyDatagram(v).record("10.0.0.1", 1, "10.0.0.2", 2).trailing(Bytes(13, 0xab)).bytes());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Text(entries[0].DstIP), "10.0.0.2");
  EXPECT_EQ(entries[0].DstPort, 2);
}

TEST_P(LegacyExtract, DebugLineNamesTheVersionAndTheEndpoints) {
  const std::uint16_t v = GetParam();
  Feed(LegacyDatagram(v).record("10.0.0.1", 53, "10.0.0.2", 4000, 17).bytes());
  auto lines = LogMessages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[DEBUG] V" + std::to_string(v) + " record: 10.0.0.1:53 -> 10.0.0.2:4000\n");
}

INSTANTIATE_TEST_SUITE_P(Netflow, LegacyExtract, ::testing::Values(1, 5, 6, 7));

TEST_F(ExtractFixture, NoDebugLinesWithoutDebug) {
  // Feed builds its context from settings_ on each call, so the change applies to the next
  // datagram. The entry must still be queued, as the switch affects only the lines.
  settings_.Debug = false;
  EXPECT_EQ(Feed(packetbuild::V5Datagram{}.record("10.0.0.1", 53, "10.0.0.2", 4000).bytes()).size(), 1u);
  EXPECT_TRUE(LogMessages().empty());
}

}  // namespace
}  // namespace collector::testing
