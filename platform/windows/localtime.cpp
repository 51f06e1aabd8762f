#include "platform/localtime.h"

#include <time.h>

namespace platform {

// The runtime has no tm_gmtoff, and its strftime("%z") prints the zone's
// name. The offset is the difference between the local wall-clock reading,
// taken as if it were UTC, and the real UTC time.
CivilTime LocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto whole = floor<seconds>(t);
  const __time64_t tt = whole.time_since_epoch().count();
  struct tm tm {};
  if (_localtime64_s(&tm, &tt) != 0) return UtcTime(t);
  const sys_days localDay = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} /
                            day{static_cast<unsigned>(tm.tm_mday)};
  const auto localWall = localDay + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
  const auto offset = localWall - whole;
  return TimeAtOffset(t, static_cast<int>(offset.count()));
}

}  // namespace platform
