#pragma once

// Broken-down calendar time for a point in time, in the machine's local zone
// or in UTC. The C library's localtime/gmtime differ between systems (no
// localtime_r on Windows, whose strftime("%z") prints a zone name), so the
// zone offset is returned as a number and callers format it themselves.

#include <chrono>

#include "base/civil_date.h"

namespace platform {

using talvex::CivilTime;
using talvex::TimeAtOffset;
using talvex::UtcTime;

// The local zone's civil time and its offset at t (daylight saving included).
// Falls back to UTC when the system cannot convert t.
CivilTime LocalTime(std::chrono::system_clock::time_point t);

// The local zone's offset from UTC in seconds at t.
inline int LocalUtcOffset(std::chrono::system_clock::time_point t) {
  return LocalTime(t).utcOffsetSeconds;
}

}  // namespace platform
