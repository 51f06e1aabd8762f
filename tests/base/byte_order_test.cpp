#include "base/byte_order.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace talvex {
namespace {

// Every byte differs and has its top bit set in some places, so a swapped,
// shifted or sign-extended byte shows.
constexpr std::uint8_t kBytes[] = {0x81, 0x02, 0xf3, 0x44, 0x05, 0xe6, 0x77, 0x98, 0x19};

TEST(ByteOrder, ReadsEachWidthInItsOrder) {
  EXPECT_EQ(LoadBE16(kBytes), 0x8102u);
  EXPECT_EQ(LoadBE16(kBytes + 1), 0x02f3u);
  EXPECT_EQ(LoadBE32(kBytes), 0x8102f344u);
  EXPECT_EQ(LoadBE32(kBytes + 5), 0xe6779819u);
  EXPECT_EQ(LoadBE64(kBytes), 0x8102f34405e67798u);
  EXPECT_EQ(LoadBE64(kBytes + 1), 0x02f34405e6779819u);
  EXPECT_EQ(LoadLE16(kBytes), 0x0281u);
  EXPECT_EQ(LoadLE16(kBytes + 2), 0x44f3u);
  EXPECT_EQ(LoadLE32(kBytes), 0x44f30281u);
  EXPECT_EQ(LoadLE32(kBytes + 5), 0x199877e6u);
}

TEST(ByteOrder, UsableInConstantExpressions) {
  static_assert(LoadBE32(kBytes) == 0x8102f344u);
  static_assert(LoadLE16(kBytes + 7) == 0x1998u);
}

}  // namespace
}  // namespace talvex
