/*
 * Checks that a stack trace has one line per frame and that a caught exception's type can be named
 * inside catch (...).
 */
#include "platform/stacktrace.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace platform {
namespace {

struct CustomFault {};

TEST(StackTrace, ListsTheCallersFrames) {
  const std::string trace = StackTrace();
  ASSERT_FALSE(trace.empty());
  EXPECT_EQ(trace.back(), '\n');
  // The test body and gtest's frames at least.
  EXPECT_GE(std::count(trace.begin(), trace.end(), '\n'), 2);
}

TEST(CurrentExceptionTypeName, NamesTheCaughtType) {
  std::string name;
  try {
    throw CustomFault{};
  } catch (...) {
    name = CurrentExceptionTypeName();
  }
  // Only a part is compared, as the surrounding text differs between compilers.
  EXPECT_NE(name.find("CustomFault"), std::string::npos) << name;
}

}  // namespace
}  // namespace platform
