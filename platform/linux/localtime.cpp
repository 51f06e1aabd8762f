/*
 * Looks up the UTC offset in force at t and applies it to t.
 */
#include "platform/localtime.h"

#include <time.h>

namespace platform {

CivilTime LocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // Rounds down: half a second before the epoch gives -1, not 0.
  const auto whole = floor<seconds>(t);
  const time_t tt = static_cast<time_t>(whole.time_since_epoch().count());
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return UtcTime(t);
  return TimeAtOffset(t, static_cast<int>(tm.tm_gmtoff));
}

}  // namespace platform
