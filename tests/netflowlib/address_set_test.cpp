/*
 * Checks how address lists and port lists are read, by comparing the resulting sets with expected
 * printed forms and with single members and non-members. Most tests are tables: each row's text is
 * parsed into a new set, so rows can't affect one another, and a failure prints the row's text.
 * The printed form shows how entries were merged, while the membership checks probe the edges just
 * inside and outside them. The remaining tests cover huge blocks, values that aren't addresses,
 * and the trimming of white space.
 */
#include "netflowlib/address_set.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace netflow {
namespace {

// A mistyped address fails the test here. Without that check it would become an empty IPAddr,
// which no set contains, and each "should not hold" check would pass for the wrong reason.
IPAddr ip(const char* text) {
  auto a = ParseIP(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(IPAddr{});
}

struct ListCase {
  const char* text;
  std::vector<std::string> entries;  // the printed form
  std::vector<const char*> in;
  std::vector<const char*> out;
};

TEST(AddressListTest, ItemKinds) {
  const ListCase cases[] = {
      {"192.0.2.1,192.0.2.2", {"192.0.2.1", "192.0.2.2"}, {"192.0.2.1", "192.0.2.2"}, {"192.0.2.3"}},
      {"192.0.2.1, 192.0.2.2", {"192.0.2.1"}, {"192.0.2.1"}, {"192.0.2.2"}},
      {"192.0.2.1 - 192.0.2.3",
       {"192.0.2.1-192.0.2.3"},
       {"192.0.2.1", "192.0.2.2", "192.0.2.3"},
       {"192.0.2.0", "192.0.2.4"}},
      {" 192.0.2.0/30", {"192.0.2.0/30"}, {"192.0.2.0", "192.0.2.3"}, {"192.0.1.255", "192.0.2.4"}},
      {"192.0.2.5/30", {"192.0.2.4/30"}, {"192.0.2.4", "192.0.2.7"}, {"192.0.2.3", "192.0.2.8"}},
      {"192.0.2.9-192.0.2.3", {}, {}, {"192.0.2.3", "192.0.2.5", "192.0.2.9"}},
      {"255.255.255.254-255.255.255.255,192.0.2.1",
       {"192.0.2.1", "255.255.255.254/31"},
       {"255.255.255.254", "255.255.255.255", "192.0.2.1"},
       {"0.0.0.0", "255.255.255.253"}},
      {"::1", {"::1"}, {"::1"}, {"0.0.0.1", "::2"}},
      {"::1-::3", {"0.0.0.1-0.0.0.3"}, {"0.0.0.1", "0.0.0.3", "::ffff:0.0.0.2"}, {"::1", "::2", "0.0.0.4"}},
      {"::ffff:192.0.2.1", {"192.0.2.1"}, {"192.0.2.1", "::ffff:192.0.2.1"}, {"::c000:201"}},
      {"192.0.2.1", {"192.0.2.1"}, {"::ffff:192.0.2.1"}, {}},
      // Range ends are numbered by their last four bytes, whatever the family.
      {"2001:db8::a-192.0.0.12", {"0.0.0.10-192.0.0.12"}, {"0.0.0.10", "192.0.0.12"}, {"2001:db8::a"}},
      {"192.0.2.1-192.0.2.2-192.0.2.9", {"192.0.2.1-192.0.2.2"}, {"192.0.2.2"}, {"192.0.2.3"}},
      {"192.0.2.1-", {}, {}, {"192.0.2.1"}},
      {"-", {}, {}, {}},
      {"192.0.2.1-x", {}, {}, {"192.0.2.1"}},
      {",,192.0.2.1,", {"192.0.2.1"}, {"192.0.2.1"}, {}},
      {"192.0.2.1 ", {}, {}, {"192.0.2.1"}},
      {"nonsense,192.0.2.01", {}, {}, {"192.0.2.1"}},
      {"\t192.0.2.8/29\xC2\xA0", {"192.0.2.8/29"}, {"192.0.2.15"}, {"192.0.2.16"}},
      {"192.0.2.0/030", {"192.0.2.0/30"}, {"192.0.2.3"}, {"192.0.2.4"}},
      {"192.0.2.7/32", {"192.0.2.7"}, {"192.0.2.7"}, {"192.0.2.6", "192.0.2.8"}},
      // An IPv6 block inside ::ffff:0:0/96 holds IPv4 elements.
      {"::ffff:192.0.2.0/126",
       {"192.0.2.0/30"},
       {"192.0.2.0", "192.0.2.3", "::ffff:192.0.2.2"},
       {"192.0.2.4"}},
      {"2001:db8::/126", {"2001:db8::/126"}, {"2001:db8::", "2001:db8::3"}, {"2001:db8::4", "0.0.0.0"}},
      // Blocks and ranges merge when they overlap or touch.
      {"192.0.2.8/30,192.0.2.0/30,192.0.2.4/30",
       {"192.0.2.0-192.0.2.11"},
       {"192.0.2.0", "192.0.2.5", "192.0.2.11"},
       {"192.0.2.12"}},
      {"10.0.0.5-10.0.0.20,10.0.0.0/29,10.0.0.30",
       {"10.0.0.0-10.0.0.20", "10.0.0.30"},
       {"10.0.0.0", "10.0.0.20", "10.0.0.30"},
       {"10.0.0.21", "10.0.0.29"}},
      {"10.0.0.3,10.0.0.0/30", {"10.0.0.0/30"}, {"10.0.0.3"}, {"10.0.0.4"}},
      {"10.0.0.64/26,10.0.0.0/26,10.0.0.200,10.0.0.128-10.0.0.255",
       {"10.0.0.0/24"},
       {"10.0.0.0", "10.0.0.255", "10.0.0.200"},
       {"10.0.1.0"}},
  };
  for (const auto& c : cases) {
    AddressSet set;
    // Unreadable addresses and reversed ranges are skipped and are no error; only a malformed
    // block is.
    EXPECT_FALSE(ParseAddressList(c.text, set)) << c.text;
    EXPECT_EQ(set.Entries(), c.entries) << c.text;
    EXPECT_EQ(set.empty(), c.entries.empty()) << c.text;
    for (const char* a : c.in) EXPECT_TRUE(set.Contains(ip(a))) << c.text << " should hold " << a;
    for (const char* a : c.out) EXPECT_FALSE(set.Contains(ip(a))) << c.text << " should not hold " << a;
  }
}

// Unlike other bad items, a malformed block ends the reading with an error. Entries before it stay
// in the set and those after it are never added. The message quotes the item with its outer spaces
// trimmed and its inner ones kept. An item with a slash is taken as a block even if it also has a
// dash, as the last row shows.
TEST(AddressListTest, MalformedBlockStopsTheList) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"192.0.2.1,192.0.2.0/33,192.0.2.9", "invalid CIDR address: 192.0.2.0/33"},
      {"192.0.2.1, 192.0.2.0/ ,192.0.2.9", "invalid CIDR address: 192.0.2.0/"},
      {"192.0.2.1,192.0.2.0/-1", "invalid CIDR address: 192.0.2.0/-1"},
      {"192.0.2.1,192.0.2.0/24/8", "invalid CIDR address: 192.0.2.0/24/8"},
      {"192.0.2.1,192.0.2.0/ 24", "invalid CIDR address: 192.0.2.0/ 24"},
      {"192.0.2.1,host/24", "invalid CIDR address: host/24"},
      {"192.0.2.1,::/129", "invalid CIDR address: ::/129"},
      {"192.0.2.1,192.0.2.01/24", "invalid CIDR address: 192.0.2.01/24"},
      {"192.0.2.1,192.0.2.0-192.0.2.9/30", "invalid CIDR address: 192.0.2.0-192.0.2.9/30"},
  };
  for (const auto& c : cases) {
    AddressSet set;
    talvex::Error err = ParseAddressList(c.text, set);
    EXPECT_EQ(err.message(), c.error) << c.text;
    EXPECT_TRUE(set.Contains(ip("192.0.2.1"))) << c.text;
    EXPECT_FALSE(set.Contains(ip("192.0.2.9"))) << c.text;
    EXPECT_EQ(set.Entries().size(), 1u) << c.text;
  }
}

TEST(AddressSetTest, HugeBlocksLoadAtOnceAndAnswerExactly) {
  // The steady clock is used because a change of the system time can't distort the measured span.
  auto t0 = std::chrono::steady_clock::now();
  AddressSet all4, slash8, v6, all6;
  ASSERT_FALSE(ParseAddressList("0.0.0.0/0", all4));
  ASSERT_FALSE(ParseAddressList("10.20.30.40/8", slash8));
  ASSERT_FALSE(ParseAddressList("2001:db8:ffff::/32", v6));
  ASSERT_FALSE(ParseAddressList("::/0", all6));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));

  for (const char* a : {"0.0.0.0", "255.255.255.255", "192.0.2.1", "::ffff:10.0.0.1"})
    EXPECT_TRUE(all4.Contains(ip(a))) << a;
  // An IPv4 block covers the ::ffff: form of its addresses but no other IPv6 address, not even
  // ::1.
  for (const char* a : {"::", "::1", "2001:db8::1"}) EXPECT_FALSE(all4.Contains(ip(a))) << a;
  EXPECT_EQ(all4.Entries(), std::vector<std::string>{"0.0.0.0/0"});

  for (const char* a : {"10.0.0.0", "10.255.255.255", "10.20.30.40"})
    EXPECT_TRUE(slash8.Contains(ip(a))) << a;
  for (const char* a : {"9.255.255.255", "11.0.0.0"}) EXPECT_FALSE(slash8.Contains(ip(a))) << a;
  EXPECT_EQ(slash8.Text(), "[10.0.0.0/8]");

  for (const char* a : {"2001:db8::", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db8:1::1"})
    EXPECT_TRUE(v6.Contains(ip(a))) << a;
  for (const char* a : {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", "2001:db9::", "0.0.0.0"})
    EXPECT_FALSE(v6.Contains(ip(a))) << a;
  EXPECT_EQ(v6.Text(), "[2001:db8::/32]");

  for (const char* a : {"::", "::1", "0.0.0.0", "255.255.255.255", "::fffe:ffff:ffff", "::1:0:0:0",
                        "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"})
    EXPECT_TRUE(all6.Contains(ip(a))) << a;
  // The IPv4 addresses lie inside ::/0 as ::ffff:0:0/96 and print as their own block. What is left
  // falls into two ranges, one ending just below that block and one starting just above it.
  EXPECT_EQ(all6.Entries(), (std::vector<std::string>{"0.0.0.0/0", "::-::fffe:ffff:ffff",
                                                      "::1:0:0:0-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"}));
}

// The set covers both families completely, so a refusal can come only from the length of the value
// and not from a gap in the set.
TEST(AddressSetTest, OnlyFourAndSixteenByteAddressesAreElements) {
  AddressSet set;
  ASSERT_FALSE(ParseAddressList("0.0.0.0/0,::/0", set));
  const std::uint8_t eight[] = {0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_FALSE(set.Contains(eight));
  EXPECT_FALSE(set.Contains(IPAddr{}));
  AddressSet empty;
  EXPECT_TRUE(empty.empty());
  EXPECT_FALSE(empty.Contains(ip("0.0.0.0")));
  EXPECT_EQ(empty.Text(), "[]");
}

// An item that is no number counts as 0, and that includes an empty item and " 443" with its
// space. Numbers keep their low 16 bits: 70000 - 65536 = 4464, and 65535-65537 gives 65535, 0 and
// 1. A range whose end lies below its start adds nothing, so "80-" is empty because its end reads
// as 0.
TEST(PortListTest, Items) {
  const struct {
    const char* text;
    std::vector<int> ports;  // {-1}: every port; {-2}: all but 65535
  } cases[] = {
      {"80,443", {80, 443}},
      {"80, 443", {0, 80}},
      {"80,443,", {0, 80, 443}},
      {"1000-1002", {1000, 1001, 1002}},
      {"1000 - 1002", {0}},
      {"65535-65537", {0, 1, 65535}},
      {"70000", {4464}},
      {"tcp", {0}},
      {"0-70000", {-1}},
      {"-1", {0, 1}},  // a minus sign makes a range: "" and "1"
      {"+80", {80}},
      {"1002-1000", {}},
      {"80-", {}},
      {"-3-2", {0, 1, 2, 3}},  // the pieces "" and "3"
      {"5-6-100", {5, 6}},
      {"99999999999999999999", {0}},
      {"0-65534", {-2}},
  };
  for (const auto& c : cases) {
    PortSet set;
    ParsePortList(c.text, set);
    if (c.ports == std::vector<int>{-1}) {
      EXPECT_EQ(set.size(), 65536u) << c.text;
      continue;
    }
    // With 65535 ports in the set and 65535 not among them, every other port must be there.
    if (c.ports == std::vector<int>{-2}) {
      EXPECT_EQ(set.size(), 65535u) << c.text;
      EXPECT_FALSE(set.Contains(65535)) << c.text;
      continue;
    }
    std::vector<int> got;
    // The counter is an int because a 16-bit one would wrap from 65535 to 0 and never end the
    // loop. Ports are gathered in rising order, so the expected lists must be sorted too.
    for (int p = 0; p < 65536; p++)
      if (set.Contains(static_cast<std::uint16_t>(p))) got.push_back(p);
    EXPECT_EQ(got, c.ports) << c.text;
  }
}

// Ports print in rising order whatever the order of the list. The run 22-23 prints as two numbers,
// while the four ports from 1000 to 1003 print as a range.
TEST(PortListTest, PrintedForm) {
  PortSet set;
  ParsePortList("443,80,1000-1003,22-23", set);
  EXPECT_EQ(set.Text(), "[22 23 80 443 1000-1003]");
  PortSet all;
  ParsePortList("0-65535", all);
  EXPECT_EQ(all.Text(), "[0-65535]");
  EXPECT_EQ(PortSet{}.Text(), "[]");
}

// Only the ends are trimmed, so the space inside "x y" stays. The escapes are UTF-8 for white
// space beyond ASCII, such as the no-break space C2 A0, which has to be removed as a whole
// character and not byte by byte.
TEST(TrimSpaceTest, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y\t "), "x y");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Ax\xC2\x85"), "x");
  EXPECT_EQ(TrimSpace("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace netflow
