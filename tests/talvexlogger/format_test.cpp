// The record line, byte for byte, and the caller location it carries.

#include <gtest/gtest.h>

#include <source_location>

#include "talvexlogger/TalvexLogger.h"
#include "tests/support/log_text.h"

namespace talvex {
namespace {

using testsupport::FixedTime;

// One row of the table below: the inputs that vary and the complete line expected, line feed
// included. offset is in seconds east of UTC, negative to the west.
struct LineCase {
  const char* name;
  EventType type;
  int offset;
  std::string_view message;
  std::string_view want;
};

// Every row formats the same instant, 16:05:39 UTC, so differences in the time come from the
// offset alone. For example, -(5 * 3600 + 30 * 60) is -19800 seconds, which gives 10:35:39 and the
// suffix -05:30; 14 * 3600 passes midnight and moves the date to the 15th.
TEST(FormatEvent, RendersPrefixTimeZoneLocationAndLineFeed) {
  const LineCase cases[] = {
      {"info east of UTC", kInfo, 3600, "analyzer initialized",
       "[INFO] 2026-12-14T17:05:39+01:00 FILE:27: analyzer initialized\n"},
      {"half-hour zone west", kInfo, -(5 * 3600 + 30 * 60), "m",
       "[INFO] 2026-12-14T10:35:39-05:30 FILE:27: m\n"},
      {"UTC is Z", kInfo, 0, "m", "[INFO] 2026-12-14T16:05:39Z FILE:27: m\n"},
      {"quarter-hour zone", kInfo, 5 * 3600 + 45 * 60, "m", "[INFO] 2026-12-14T21:50:39+05:45 FILE:27: m\n"},
      {"date rolls over", kInfo, 14 * 3600, "m", "[INFO] 2026-12-15T06:05:39+14:00 FILE:27: m\n"},
      {"debug", kDebug, 0, "m", "[DEBUG] 2026-12-14T16:05:39Z FILE:27: m\n"},
      {"error", kError, 0, "m", "[ERROR] 2026-12-14T16:05:39Z FILE:27: m\n"},
      {"panic", kPanic, 0, "m", "[PANIC] 2026-12-14T16:05:39Z FILE:27: m\n"},
      {"warning", kWarning, 0, "m", "[WARNING] 2026-12-14T16:05:39Z FILE:27: m\n"},
      {"json", kJson, 0, "m", "[JSON] 2026-12-14T16:05:39Z FILE:27: m\n"},
      {"no second line feed", kInfo, 0, "done\n", "[INFO] 2026-12-14T16:05:39Z FILE:27: done\n"},
      {"empty message still ends the line", kInfo, 0, "", "[INFO] 2026-12-14T16:05:39Z FILE:27: \n"},
      {"inner line feeds kept", kInfo, 0, "a\nb", "[INFO] 2026-12-14T16:05:39Z FILE:27: a\nb\n"},
  };
  for (const auto& c : cases) {
    // The row's name is printed on failure, since all rows share this one expectation.
    EXPECT_EQ(formatEvent(c.type, FixedTime(), c.offset, "FILE", 27, c.message), c.want) << c.name;
  }
}

// Fractions of a second must be rounded towards the past, not towards zero; the two only differ
// for times before 1970.
TEST(FormatEvent, DropsSubsecondsEvenBeforeTheEpoch) {
  using namespace std::chrono;
  EXPECT_EQ(formatEvent(kInfo, FixedTime() + milliseconds{999}, 0, "f.cpp", 1, "m"),
            "[INFO] 2026-12-14T16:05:39Z f.cpp:1: m\n");
  // Half a second before the epoch lies within the second that starts at -1, so 23:59:59 is
  // expected. Cutting towards zero would give 1970-01-01T00:00:00.
  EXPECT_EQ(formatEvent(kInfo, system_clock::time_point{} - milliseconds{500}, 0, "f.cpp", 1, "m"),
            "[INFO] 1969-12-31T23:59:59Z f.cpp:1: m\n");
}

// The cast makes a value that none of the level rows above expects to work; it must throw rather
// than yield a line with some arbitrary prefix.
TEST(FormatEvent, UnknownLevelCodeIsAnError) {
  EXPECT_THROW(formatEvent(static_cast<EventType>(6), FixedTime(), 0, "f", 1, "m"), std::out_of_range);
}

TEST(GetCallerFileLine, BaseNameAndLineOrUnknown) {
  struct Case {
    const char* path;
    std::uint_least32_t line;
    std::string_view file;
    int want;
  };
  const Case cases[] = {
      {"/work/src/netflowlib/analyzer.cpp", 12, "analyzer.cpp", 12},
      {"C:\\src\\collector\\main.cpp", 7, "main.cpp", 7},
      {"relative/dir/entry.cpp", 1, "entry.cpp", 1},
      {"plain.cpp", 99999, "plain.cpp", 99999},
      {"", 5, "???", 0},
      {nullptr, 5, "???", 0},
      {"a.cpp", 0, "???", 0},
      {"dir/", 3, "???", 0},
  };
  for (const auto& c : cases) {
    const auto [file, line] = getCallerFileLine(c.path, c.line);
    EXPECT_EQ(file, c.file) << (c.path ? c.path : "null");
    EXPECT_EQ(line, c.want) << (c.path ? c.path : "null");
  }
  // The overload taking a source_location must reach the same fallback when the location is
  // default-constructed and so describes no call.
  const auto [file, line] = getCallerFileLine(std::source_location{});
  EXPECT_EQ(file, "???");
  EXPECT_EQ(line, 0);
}

}  // namespace
}  // namespace talvex
