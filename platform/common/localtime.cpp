/*
 * Breaks a point in time into calendar and clock fields by adding the offset first and then
 * splitting off whole days.
 */
#include "platform/localtime.h"

#include "base/civil_date.h"

namespace platform {

CivilTime TimeAtOffset(std::chrono::system_clock::time_point t, int utcOffsetSeconds) {
  using namespace std::chrono;
  const auto shifted = t + seconds(utcOffsetSeconds);
  // floor rounds down, also before 1970: one second before the epoch at offset 0 is day -1 at
  // 23:59:59, where truncation would give negative clock fields.
  const auto day = floor<days>(shifted);
  const talvex::CivilDate date = talvex::CivilFromDays(day.time_since_epoch().count());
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

}  // namespace platform
