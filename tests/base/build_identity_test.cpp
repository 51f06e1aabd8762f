/*
 * Checks the platform words of the running build; a system other than Linux or Windows fails here.
 */
#include "base/build_identity.h"

#include <gtest/gtest.h>

#include <string>

namespace talvex {
namespace {

TEST(BuildIdentity, NamesThisBuild) {
  const std::string os = OsWord();
  EXPECT_TRUE(os == "linux" || os == "windows") << os;
  const std::string arch = ArchWord();
  EXPECT_FALSE(arch.empty());
  EXPECT_NE(arch, "unknown");
}

}  // namespace
}  // namespace talvex
