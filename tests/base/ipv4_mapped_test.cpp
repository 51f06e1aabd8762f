#include "base/ipv4_mapped.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace talvex {
namespace {

TEST(IPv4Mapped, OnlySixteenBytesUnderTheMappedPrefix) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool mapped;
  };
  const Case cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0}, true},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 255, 255, 255, 255}, true},
      // A bit off anywhere in the prefix.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xfe, 192, 0, 2, 1}, false},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7f, 0xff, 192, 0, 2, 1}, false},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 192, 0, 2, 1}, false},
      {{0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, false},
      // IPv4-compatible (::a.b.c.d) and the unspecified address are not mapped.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1}, false},
      {std::vector<std::uint8_t>(16, 0), false},
      // The prefix alone, or with a tail of another length, is no address.
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, false},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1, 0}, false},
      {{192, 0, 2, 1}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsIPv4Mapped(c.bytes), c.mapped) << ::testing::PrintToString(c.bytes);
  }
}

}  // namespace
}  // namespace talvex
