#pragma once

// Calendar dates from day counts and civil times at a given zone offset, by
// arithmetic alone: no C library time function (which differ between systems
// and stop at the range of their time_t).

#include <chrono>
#include <cstdint>

namespace talvex {

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 to the proleptic Gregorian date (H. Hinnant's
// civil_from_days). Valid for every 64-bit count of days but the million
// nearest either end of the range: far beyond any 64-bit count of seconds.
constexpr CivilDate CivilFromDays(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return CivilDate{static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// Broken-down calendar time.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
  int second = 0;
  int nanosecond = 0;
  int utcOffsetSeconds = 0;  // east of UTC; 0 for UTC
};

// The civil time at a fixed offset east of UTC. Pure arithmetic, valid for
// any time point (also before 1970).
inline CivilTime TimeAtOffset(std::chrono::system_clock::time_point t, int utcOffsetSeconds) {
  using namespace std::chrono;
  const auto shifted = t + seconds(utcOffsetSeconds);
  const auto day = floor<days>(shifted);
  const CivilDate date = CivilFromDays(day.time_since_epoch().count());
  const auto inDay = floor<nanoseconds>(shifted - day);
  const auto secs = floor<seconds>(inDay);
  CivilTime c;
  c.year = static_cast<int>(date.year);
  c.month = static_cast<int>(date.month);
  c.day = static_cast<int>(date.day);
  c.hour = static_cast<int>(secs.count() / 3600);
  c.minute = static_cast<int>(secs.count() / 60 % 60);
  c.second = static_cast<int>(secs.count() % 60);
  c.nanosecond = static_cast<int>((inDay - secs).count());
  c.utcOffsetSeconds = utcOffsetSeconds;
  return c;
}

inline CivilTime UtcTime(std::chrono::system_clock::time_point t) {
  return TimeAtOffset(t, 0);
}

}  // namespace talvex
