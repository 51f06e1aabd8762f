#pragma once

// Broken-down calendar time for a point in time, in the machine's local zone
// or in UTC. The C library's localtime/gmtime differ between systems (no
// localtime_r on Windows, whose strftime("%z") prints a zone name), so the
// zone offset is returned as a number and callers format it themselves.

#include <chrono>

namespace platform {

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
CivilTime TimeAtOffset(std::chrono::system_clock::time_point t, int utcOffsetSeconds);

inline CivilTime UtcTime(std::chrono::system_clock::time_point t) {
  return TimeAtOffset(t, 0);
}

// The local zone's civil time and its offset at t (daylight saving included).
// Falls back to UTC when the system cannot convert t.
CivilTime LocalTime(std::chrono::system_clock::time_point t);

// The local zone's offset from UTC in seconds at t.
inline int LocalUtcOffset(std::chrono::system_clock::time_point t) {
  return LocalTime(t).utcOffsetSeconds;
}

}  // namespace platform
