/*
 * Holds the binary record, its JSON form and the UTC text of times to values written out by hand.
 * Several tests start from sample(), change a field or two and compare what ToBinary, AppendBinary
 * or MarshalJSON gives. The layout test fixes the bytes at each offset, and the read-back test
 * then feeds ToBinary's output to FromBinary, which ties reader and writer to one layout. The time
 * test changes TZ for the whole process and removes it when it is done.
 */
#include "statsrecord/record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <span>
#include <vector>

#include "tests/support/environment.h"

namespace netflow {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The range must lie inside b, as nothing is checked here; callers assert the record's size first.
Bytes slice(const Bytes& b, std::size_t offset, std::size_t width) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(offset),
               b.begin() + static_cast<std::ptrdiff_t>(offset + width));
}

// Mixes an IPv4 with an IPv6 address and uses values whose bytes differ, so that a wrong byte
// order shows: 0x01020304 must come out as 04 03 02 01. SqrTotalSpan is too large for 32 bits,
// which exposes a narrowed field.
ServiceIpPort sample() {
  ServiceIpPort s;
  s.Ip1 = "10.0.0.1";
  s.Port1 = 443;
  s.Ip2 = "fe80::1";
  s.Port2 = 51000;
  s.FirstStat = MyTime::FromUnixSeconds(1700000000);
  s.LastStat = MyTime::FromUnixSeconds(1700000099);
  s.LastTimeSpan = 0x01020304;
  s.MinimumSpan = 7;
  s.MaximumSpan = 100000;
  s.CountSpan = 3;
  s.TotalSpan = 0xA0B0C0D0;
  s.SqrTotalSpan = 10000000000ULL;
  s.Protocol = 17;
  s.Interval = 300;
  return s;
}

TEST(ToBinary, LaysOutEveryFieldLittleEndian) {
  const Bytes b = sample().ToBinary();
  ASSERT_EQ(b.size(), kRecordSize);
  struct Field {
    const char* name;
    std::size_t offset;
    Bytes bytes;
  };
  const Field fields[] = {
      {"Ip1", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x0A, 0x00, 0x00, 0x01}},
      {"Port1", 16, {0xBB, 0x01}},
      {"Ip2", 18, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}},
      {"Port2", 34, {0x38, 0xC7}},
      {"FirstStat", 36, {0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0}},
      {"LastStat", 44, {0x63, 0xF1, 0x53, 0x65, 0, 0, 0, 0}},
      {"LastTimeSpan", 52, {0x04, 0x03, 0x02, 0x01}},
      {"MinimumSpan", 56, {7, 0, 0, 0}},
      {"MaximumSpan", 60, {0xA0, 0x86, 0x01, 0x00}},
      {"CountSpan", 64, {3, 0, 0, 0}},
      {"TotalSpan", 68, {0xD0, 0xC0, 0xB0, 0xA0}},
      {"SqrTotalSpan", 72, {0x00, 0xE4, 0x0B, 0x54, 0x02, 0, 0, 0}},
      {"Protocol", 80, {0x11}},
      {"Interval", 81, {0x2C, 0x01, 0, 0}},
  };
  // The widths add up to 16+2+16+2+8+8+5*4+8+1+4 = 85. As the table's offsets run on without gaps
  // or overlaps, an equal sum means that no byte of the record goes unchecked.
  std::size_t covered = 0;
  for (const auto& f : fields) {
    EXPECT_EQ(slice(b, f.offset, f.bytes.size()), f.bytes) << f.name;
    covered += f.bytes.size();
  }
  EXPECT_EQ(covered, kRecordSize);
}

// A value of 1 must still fill its eight bytes; dropping the zeros would shift the fields behind
// it.
TEST(ToBinary, SmallValuesStillTakeTheirFullWidth) {
  ServiceIpPort s;
  s.Ip1 = "192.0.2.1";
  s.Ip2 = "::ffff:192.0.2.2";  // mapped text gives the same 16 bytes as dotted text
  s.FirstStat = MyTime::FromUnixSeconds(1);
  s.SqrTotalSpan = 1;
  const Bytes b = s.ToBinary();
  ASSERT_EQ(b.size(), kRecordSize);
  EXPECT_EQ(slice(b, 36, 8), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(slice(b, 72, 8), (Bytes{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(slice(b, 18, 16), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 2}));
}

TEST(ToBinary, AnUnparsableAddressGivesNoBytesRatherThanAShortRecord) {
  ServiceIpPort s = sample();
  s.Ip2 = "?0a0b0c";
  EXPECT_TRUE(s.ToBinary().empty());
  // The two bytes stand for earlier content: a failed append must leave them as they were, with no
  // part of the bad record behind them.
  Bytes payload{1, 2};
  EXPECT_FALSE(s.AppendBinary(payload));
  EXPECT_EQ(payload, (Bytes{1, 2}));
}

TEST(ToBinary, ThreeRecordsConcatenateTo255Bytes) {
  Bytes payload;
  for (std::uint16_t port : {1, 2, 3}) {
    ServiceIpPort s = sample();
    s.Port1 = port;
    ASSERT_TRUE(s.AppendBinary(payload));
  }
  ASSERT_EQ(payload.size(), 255u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(payload[i * kRecordSize + 11], 0xFF) << "record " << i << " starts at " << i * kRecordSize;
    EXPECT_EQ(payload[i * kRecordSize + 16], i + 1);
  }
}

// TotalSpan, 0xA0B0C0D0, must print as 2695938256; treated as a signed 32-bit number it would come
// out negative.
TEST(ServiceIpPortJson, FourteenKeysInOrderWithoutBlanks) {
  ServiceIpPort s = sample();
  s.FirstStat = MyTime::FromUnixSeconds(1797264339);
  s.LastStat = MyTime::FromUnixSeconds(1797264340);
  EXPECT_EQ(s.MarshalJSON(),
            "{\"ip1\":\"10.0.0.1\",\"port1\":443,\"ip2\":\"fe80::1\",\"port2\":51000,"
            "\"first_stat\":\"2026-12-14 16:05:39\",\"last_stat\":\"2026-12-14 16:05:40\","
            "\"last_time_span\":16909060,\"minimum_span\":7,\"maximum_span\":100000,\"count_span\":3,"
            "\"total_span\":2695938256,\"sqr_total_span\":10000000000,\"protocol\":17,\"interval\":300}");
}

TEST(FromBinary, ReadsBackWhatToBinaryWrote) {
  struct Case {
    const char* name;
    ServiceIpPort record;
    const char* ip1;  // the text read back: IPv4 in any form comes back dotted
    const char* ip2;
  };
  ServiceIpPort largest = sample();
  largest.Ip1 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  largest.Ip2 = "::ffff:255.255.255.255";
  largest.Port1 = largest.Port2 = 65535;
  // A time before 1970 and the largest 64-bit count check that seconds travel as a signed 64-bit
  // value.
  largest.FirstStat = MyTime::FromUnixSeconds(-1);
  largest.LastStat = MyTime::FromUnixSeconds(std::numeric_limits<std::int64_t>::max());
  const auto most = std::numeric_limits<std::uint32_t>::max();
  largest.LastTimeSpan = largest.MinimumSpan = largest.MaximumSpan = most;
  largest.CountSpan = largest.TotalSpan = largest.Interval = most;
  largest.SqrTotalSpan = std::numeric_limits<std::uint64_t>::max();
  largest.Protocol = 255;
  ServiceIpPort zero;
  zero.Ip1 = "0.0.0.0";
  zero.Ip2 = "::";
  const Case cases[] = {
      {"mixed families", sample(), "10.0.0.1", "fe80::1"},
      {"every field at its largest", largest, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "255.255.255.255"},
      {"all zero", zero, "0.0.0.0", "::"},
  };
  for (const auto& c : cases) {
    const Bytes b = c.record.ToBinary();
    // The fixed-size span below needs kRecordSize bytes behind its pointer, so a shorter result
    // has to end the test here.
    ASSERT_EQ(b.size(), kRecordSize) << c.name;
    // Only the spelling of the addresses may change on the way, so the other fields are expected
    // exactly as they went in.
    ServiceIpPort want = c.record;
    want.Ip1 = c.ip1;
    want.Ip2 = c.ip2;
    EXPECT_EQ(ServiceIpPort::FromBinary(std::span<const std::uint8_t, kRecordSize>(b.data(), kRecordSize)), want)
        << c.name;
  }
}

TEST(MyTime, JsonIsUtcWhateverTheMachineZone) {
  struct Case {
    std::int64_t seconds;
    const char* text;
  };
  const Case cases[] = {
      {0, "\"1970-01-01 00:00:00\""},
      {1700000000, "\"2023-11-14 22:13:20\""},
      {1797264339, "\"2026-12-14 16:05:39\""},
      {951782400, "\"2000-02-29 00:00:00\""},   // leap day of a century leap year
      {4107542399, "\"2100-02-28 23:59:59\""},  // 2100 is no leap year
      {4107542400, "\"2100-03-01 00:00:00\""},
      {-1, "\"1969-12-31 23:59:59\""},
      {-9223372036, "\"1677-09-21 00:12:44\""},  // earliest whole second of 64-bit ns
      {9223372036, "\"2262-04-11 23:47:16\""},
  };
  // POSIX zone strings count hours west of UTC: EST5EDT is five hours behind, IST-5:30 five and a
  // half ahead. Any use of local time would shift the text in all but the first zone.
  for (const char* zone : {"UTC0", "EST5EDT", "NZST-12NZDT", "IST-5:30"}) {
    testsupport::SetTimeZone(zone);
    for (const auto& c : cases) {
      EXPECT_EQ(MyTime::FromUnixSeconds(c.seconds).MarshalJSON(), c.text) << zone << " " << c.seconds;
    }
  }
  testsupport::SetTimeZone("");
}

}  // namespace
}  // namespace netflow
