#include "base/address.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/ipv4_mapped.h"

namespace netflow {
namespace {

// Copies just the first len bytes, so comparing the result checks the length too: a four-byte
// answer cannot pass for a sixteen-byte one.
std::vector<std::uint8_t> bytesOf(const IPAddr& a) {
  return {a.bytes.begin(), a.bytes.begin() + a.len};
}

struct ParseCase {
  const char* text;
  std::vector<std::uint8_t> bytes;  // empty: the text is not an address
};

TEST(ParseIPTest, AcceptsAndRejects) {
  const std::vector<std::uint8_t> none;
  const ParseCase cases[] = {
      {"192.0.2.1", {192, 0, 2, 1}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"255.255.255.255", {255, 255, 255, 255}},
      {"192.0.2.01", none},  // leading zero
      {"00.0.0.0", none},
      {"256.0.0.1", none},
      {"1.2.3", none},
      {"1.2.3.4.5", none},
      {"1..3.4", none},
      {"1.2.3.4.", none},
      {".1.2.3.4", none},
      {"1.2.3.-4", none},
      {"+1.2.3.4", none},
      {" 1.2.3.4", none},
      {"1.2.3.4 ", none},
      {"1.2.3.4:80", none},
      {"1.2.3.4/24", none},
      {"", none},
      {"localhost", none},
      {"1234", none},
      {"::", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"1::", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"2001:DB8::A", {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a}},
      {"2001:0db8:0000:0000:0000:0000:0000:000a",
       {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a}},
      {"1:2:3:4:5:6:7:8", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}},
      {"::ffff:192.0.2.1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
      {"::1.2.3.4", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}},
      {"1:2:3:4:5:6:1.2.3.4", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 1, 2, 3, 4}},
      {"1::5:1.2.3.4", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4}},
      {"1:2:3:4:5:1.2.3.4", none},      // tail in the wrong place
      {"1:2:3:4:5:6:7:1.2.3.4", none},  // no room for the tail
      {"::1.2.3.4:5", none},            // tail not at the end
      {"::ffff:192.0.2.01", none},      // leading zero in the tail
      {"::ffff:1.2.3", none},
      {"::12345", none},  // five hex digits
      {"::00000", none},
      {"1:2:3:4:5:6:7", none},
      {"1:2:3:4:5:6:7:8:9", none},
      {"1:2:3:4::5:6:7:8", none},  // "::" standing for no group
      {"1::2::3", none},
      {":1:2:3:4:5:6:7", none},
      {"1:2:3:4:5:6:7:", none},
      {":::", none},
      {"::g", none},
      {"fe80::1%eth0", none},
      {"fe80::1%", none},
      {"%eth0", none},
      {"[::1]", none},
      {" ::1", none},
      {"::1 ", none},
  };
  for (const auto& c : cases) {
    auto got = ParseIP(c.text);
    if (c.bytes.empty()) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      // ASSERT leaves the test here, because the next line dereferences the optional; the rows
      // after a failing one are then not run.
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(bytesOf(*got), c.bytes) << c.text;
    }
  }
}

TEST(AddressTextTest, FormsByLength) {
  EXPECT_EQ(AddressText(std::span<const std::uint8_t>{}), "<nil>");
  EXPECT_EQ(AddressText(IPAddr{}), "<nil>");
  const std::uint8_t v4[] = {192, 0, 2, 7};
  EXPECT_EQ(AddressText(v4), "192.0.2.7");
  // The mapped form loses its prefix in print, so the text alone does not tell it from the
  // four-byte address.
  const std::uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  EXPECT_EQ(AddressText(mapped), "192.0.2.7");
  // A length that is no address prints as "?" and two lowercase hex digits a byte, zeros kept: 0a,
  // ff, 00 give "?0aff00".
  const std::uint8_t odd[] = {0x0a, 0xff, 0x00};
  EXPECT_EQ(AddressText(odd), "?0aff00");
  const std::uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 0xab};
  EXPECT_EQ(AddressText(eight), "?01020304050607ab");
  // Longer than an address, yet nothing is cut: 20 bytes give 40 digits.
  std::vector<std::uint8_t> big(20, 0x11);
  EXPECT_EQ(AddressText(big), "?" + std::string(40, '1'));

  std::string out = "x=";
  AppendAddressText(out, v4);
  EXPECT_EQ(out, "x=192.0.2.7");
}

// Each text is the canonical RFC 5952 form: parsing and printing it again
// must give the same text; the second column is a non-canonical spelling.
TEST(AddressTextTest, Rfc5952RoundTrip) {
  struct Case {
    const char* canonical;
    const char* other;
  };
  const Case cases[] = {
      {"::", "0:0:0:0:0:0:0:0"},
      {"::1", "0:0:0:0:0:0:0:1"},
      {"1::", "1:0:0:0:0:0:0:0"},
      {"2001:db8::1", "2001:0DB8:0000:0000:0000:0000:0000:0001"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8::1:1:1:1:1"},  // one zero group stays "0"
      {"2001:db8::1:0:0:1", "2001:db8:0:0:1:0:0:1"},    // equal runs: the first
      {"2001:0:0:1::1", "2001:0:0:1:0:0:0:1"},          // the longest run
      {"2001:db8::", "2001:db8:0:0:0:0:0:0"},
      {"1:2:3:4:5:6:7:8", "0001:0002:0003:0004:0005:0006:0007:0008"},
      {"fe80::abcd:ef01", "FE80:0:0:0:0:0:ABCD:EF01"},
      {"::102:304", "::1.2.3.4"},  // not mapped: no dotted tail
      {"::ffff:0:102:304", "0:0:0:0:ffff:0:1.2.3.4"},
      {"1:0:0:2::", "1:0:0:2:0:0:0:0"},
      {"0:1::", "0:1:0:0:0:0:0:0"},
      {"::1:0:0:0:1", "0:0:0:1:0:0:0:1"},
      {"192.0.2.1", "::ffff:192.0.2.1"},
      {"0.0.0.0", "::ffff:0:0"},
      {"255.255.255.255", "::FFFF:FFFF:FFFF"},
  };
  for (const auto& c : cases) {
    auto a = ParseIP(c.canonical);
    ASSERT_TRUE(a) << c.canonical;
    EXPECT_EQ(AddressText(*a), c.canonical);
    auto b = ParseIP(c.other);
    ASSERT_TRUE(b) << c.other;
    EXPECT_EQ(AddressText(*b), c.canonical) << c.other;
  }
}

TEST(AddressArithmeticTest, IP2IntInt2IpInc) {
  EXPECT_EQ(IP2Int(ParseIP("192.0.2.1")->span()), 0xC0000201u);
  EXPECT_EQ(IP2Int(ParseIP("::ffff:192.0.2.1")->span()), 0xC0000201u);
  // Sixteen bytes give their last four, here 00 0a 00 0b, big-endian.
  EXPECT_EQ(IP2Int(ParseIP("2001:db8::a:b")->span()), 0x000a000bu);
  // Eight bytes give their first four instead, so 05 to 08 play no part.
  const std::uint8_t eight[] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(IP2Int(eight), 0x01020304u);
  EXPECT_EQ(ip2int(eight), 0x01020304u);

  EXPECT_EQ(AddressText(int2ip(0xC0000201u)), "192.0.2.1");
  EXPECT_EQ(int2ip(0).len, 4);

  // The span views a itself, so inc changes it in place: 255 wraps to 0 and the carry turns 2 into
  // 3.
  IPAddr a = *ParseIP("192.0.2.255");
  inc(a.span());
  EXPECT_EQ(AddressText(a), "192.0.3.0");
  // A carry out of the first byte is dropped; the address wraps to zero and keeps its length.
  a = *ParseIP("255.255.255.255");
  inc(a.span());
  EXPECT_EQ(AddressText(a), "0.0.0.0");
  // The carry crosses the last two groups into the sixth, leaving 2001:db8:0:0:0:1:0:0; the run of
  // three zeros is the one shortened.
  a = *ParseIP("2001:db8::ffff:ffff");
  inc(a.span());
  EXPECT_EQ(AddressText(a), "2001:db8::1:0:0");
}

TEST(AddressTest, FromBytesAndTo16) {
  const std::uint8_t v4[] = {10, 0, 0, 1};
  IPAddr a = IPAddr::FromBytes(v4);
  EXPECT_EQ(a.len, 4);
  EXPECT_EQ(a, *ParseIP("10.0.0.1"));
  // One byte more than an address holds gives the empty address, not the first sixteen bytes.
  std::vector<std::uint8_t> tooLong(17, 1);
  EXPECT_TRUE(IPAddr::FromBytes(tooLong).empty());

  // Widening adds the mapped prefix, so the text stays dotted while IsIPv4Mapped tells the two
  // lengths apart.
  auto m = To16(v4);
  EXPECT_EQ(AddressText(m), "10.0.0.1");
  EXPECT_TRUE(talvex::IsIPv4Mapped(m));
  EXPECT_FALSE(talvex::IsIPv4Mapped(v4));
}

}  // namespace
}  // namespace netflow
