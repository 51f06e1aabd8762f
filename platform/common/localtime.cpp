#include "platform/localtime.h"

namespace platform {

CivilTime TimeAtOffset(std::chrono::system_clock::time_point t, int utcOffsetSeconds) {
  using namespace std::chrono;
  const auto shifted = t + seconds(utcOffsetSeconds);
  const auto day = floor<days>(shifted);
  const year_month_day ymd{day};
  const auto inDay = floor<nanoseconds>(shifted - day);
  const auto secs = floor<seconds>(inDay);
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(secs.count() / 3600);
  c.minute = static_cast<int>(secs.count() / 60 % 60);
  c.second = static_cast<int>(secs.count() % 60);
  c.nanosecond = static_cast<int>((inDay - secs).count());
  c.utcOffsetSeconds = utcOffsetSeconds;
  return c;
}

}  // namespace platform
