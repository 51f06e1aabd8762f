#include "platform/localtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace platform {
namespace {

using namespace std::chrono;

sys_seconds At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

bool SameWallClock(const CivilTime& a, const CivilTime& b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour &&
         a.minute == b.minute && a.second == b.second && a.nanosecond == b.nanosecond;
}

TEST(TimeAtOffset, BreaksDownAtTheGivenOffset) {
  struct Case {
    sys_seconds t;
    int offset;
    CivilTime want;
  };
  const Case cases[] = {
      {At(2026, 12, 14, 16, 5, 39), 0, {2026, 12, 14, 16, 5, 39, 0, 0}},
      {At(2026, 12, 14, 16, 5, 39), 3600, {2026, 12, 14, 17, 5, 39, 0, 3600}},
      {At(2026, 12, 14, 3, 0, 0), -(5 * 3600 + 30 * 60), {2026, 12, 13, 21, 30, 0, 0, -19800}},
      {At(2024, 2, 28, 23, 30, 0), 3600, {2024, 2, 29, 0, 30, 0, 0, 3600}},
      {At(1969, 12, 31, 23, 59, 59), 0, {1969, 12, 31, 23, 59, 59, 0, 0}},
      {At(2038, 1, 19, 3, 14, 8), 0, {2038, 1, 19, 3, 14, 8, 0, 0}},
  };
  for (const auto& c : cases) {
    const CivilTime got = TimeAtOffset(c.t, c.offset);
    EXPECT_TRUE(SameWallClock(got, c.want)) << c.t.time_since_epoch().count() << " at " << c.offset;
    EXPECT_EQ(got.utcOffsetSeconds, c.offset);
  }
}

TEST(TimeAtOffset, KeepsSubsecondsAndFloorsBeforeTheEpoch) {
  const auto t = system_clock::time_point{} - nanoseconds{1};
  const CivilTime got = UtcTime(t);
  EXPECT_TRUE(SameWallClock(got, {1969, 12, 31, 23, 59, 59, 999'999'999, 0}));
  const CivilTime later = UtcTime(system_clock::time_point{} + milliseconds{1500});
  EXPECT_EQ(later.second, 1);
  EXPECT_EQ(later.nanosecond, 500'000'000);
}

// Whatever the machine's zone: the local wall clock minus the offset is UTC.
TEST(LocalTime, IsUtcShiftedByItsOffset) {
  for (const auto t : {At(2026, 1, 15, 12, 0, 0), At(2026, 7, 15, 12, 0, 0), At(2026, 3, 29, 1, 30, 0),
                       At(2026, 10, 25, 0, 30, 0), At(2000, 2, 29, 23, 59, 59)}) {
    const CivilTime local = LocalTime(t);
    EXPECT_EQ(local.utcOffsetSeconds % 60, 0);
    EXPECT_LE(std::abs(local.utcOffsetSeconds), 14 * 3600);
    EXPECT_TRUE(SameWallClock(local, TimeAtOffset(t, local.utcOffsetSeconds)));
  }
}

#ifndef _WIN32
// Switches the process's zone for one test (POSIX TZ; the Windows runtime
// reads the system's zone instead).
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalTime, FollowsTheZoneAndItsDaylightSaving) {
  struct Case {
    const char* zone;
    sys_seconds t;
    int offset;
    int hour;
  };
  const Case cases[] = {
      {"Europe/Berlin", At(2026, 12, 14, 16, 5, 39), 3600, 17},
      {"Europe/Berlin", At(2026, 7, 1, 12, 0, 0), 7200, 14},
      {"Asia/Kolkata", At(2026, 12, 14, 0, 0, 0), 19800, 5},
      {"America/St_Johns", At(2026, 1, 10, 12, 0, 0), -12600, 8},
      {"UTC", At(2026, 7, 1, 12, 0, 0), 0, 12},
  };
  for (const auto& c : cases) {
    ScopedZone zone(c.zone);
    const CivilTime local = LocalTime(c.t);
    EXPECT_EQ(local.utcOffsetSeconds, c.offset) << c.zone;
    EXPECT_EQ(local.hour, c.hour) << c.zone;
  }
}
#endif

}  // namespace
}  // namespace platform
