#pragma once

// Runs one test of this very test program again inside a network namespace
// of its own (unshare -n, loopback up), where the collector's fixed ports
// are free whatever else runs on the machine. The inner run finds innerEnv
// set to 1; the test it names skips itself when the variable is absent.
// Call it as the whole body of the outer test: it skips that test where no
// namespace can be made, and otherwise expects the inner test to have run
// and passed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace testsupport {

inline void RunInPrivateNetwork(const char* innerEnv, const std::string& testName, const char* folderPrefix,
                                std::chrono::seconds limit) {
  if (geteuid() != 0) GTEST_SKIP() << "a private network namespace needs root";
  const TempFolder dir(folderPrefix);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ChildProcess p("/usr/bin/unshare",
                 {"-n", "/bin/sh", "-c",
                  std::string("ip link set lo up && exec env ") + innerEnv + "=1 \"$0\" --gtest_filter=" + testName,
                  self},
                 dir.path());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.wait(limit)) << "the inner run did not end";
  const std::string out = p.out();
  if (p.exitStatus() != 0 && out.empty()) GTEST_SKIP() << "no private network namespace: " << p.err();
  EXPECT_EQ(p.exitStatus(), 0) << out << p.err();
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  EXPECT_EQ(out.find("SKIPPED"), std::string::npos) << out;
}

}  // namespace testsupport
