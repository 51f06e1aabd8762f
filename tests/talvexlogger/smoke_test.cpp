/*
 * Logs through a real file in a temporary folder, with clock and zone fixed, then drains the
 * logger and compares the file's lines with the calls made.
 */
#include <gtest/gtest.h>

#include "talvexlogger/TalvexLogger.h"
#include "test_util.h"

namespace talvex {
namespace {

using testing::FixedTime;
using testing::Lines;
using testing::ReadFile;
using testing::TempDir;

TEST(TalvexLoggerSmoke, WritesTheRecordLineOfTheCaller) {
  TempDir dir;
  auto log = TalvexLogger::NewLogger(dir.str(), "netflow-collector", Options{.UnifiedLogFile = true});
  // Set after construction, so the start record's time is not pinned and lines[0] goes unchecked.
  log->setClockForTest([] { return FixedTime(); });
  log->setZoneOffsetForTest(3600);
  log->Info("analyzer initialized");
  const int line = __LINE__ - 1;
  log->Info(3, "x");
  log->Info();
  log->Error(talvex::Error("msg"));
  log->Infof("Collected data size: {:.3f} MB", 1.23456);
  log->Debugf("not in the file {}", 1);
  // Queued records must reach the file before it is read.
  log->Drain();
  const auto lines = Lines(ReadFile(dir.file("netflow-collector.log")));
  // The start record and five calls; Debugf adds nothing with debug off.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[1], "[INFO] 2026-12-14T17:05:39+01:00 smoke_test.cpp:" + std::to_string(line) +
                          ": analyzer initialized\n");
  EXPECT_NE(lines[2].find(": [3 x]\n"), std::string::npos);
  EXPECT_NE(lines[3].find(": []\n"), std::string::npos);
  EXPECT_NE(lines[4].find("[ERROR] "), std::string::npos);
  EXPECT_NE(lines[4].find(": [msg]\n"), std::string::npos);
  EXPECT_NE(lines[5].find(": Collected data size: 1.235 MB\n"), std::string::npos);
}

}  // namespace
}  // namespace talvex
