#include "base/civil_date.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

namespace talvex {
namespace {

TEST(CivilDate, KnownDays) {
  struct Case {
    std::int64_t days;
    std::int64_t year;
    unsigned month, day;
  };
  const Case cases[] = {
      {0, 1970, 1, 1},     {-1, 1969, 12, 31},    {59, 1970, 3, 1},       {11016, 2000, 2, 29},
      {11017, 2000, 3, 1}, {-25509, 1900, 2, 28}, {-25508, 1900, 3, 1},   {47540, 2100, 2, 28},
      {47541, 2100, 3, 1}, {20088, 2024, 12, 31}, {-135081, 1600, 2, 29}, {2932896, 9999, 12, 31},
      {-719162, 1, 1, 1},  {-719163, 0, 12, 31},  {-719468, 0, 3, 1},     {-719469, 0, 2, 29},
      {-719528, 0, 1, 1},  {-719529, -1, 12, 31},
  };
  for (const Case& c : cases) {
    const CivilDate got = CivilFromDays(c.days);
    EXPECT_EQ(got.year, c.year) << c.days;
    EXPECT_EQ(got.month, c.month) << c.days;
    EXPECT_EQ(got.day, c.day) << c.days;
  }
}

// Every day of some five thousand years around 1970 agrees with the
// standard library's calendar.
TEST(CivilDate, AgreesWithTheStandardCalendarDayByDay) {
  using namespace std::chrono;
  for (std::int64_t n = -1'000'000; n <= 1'000'000; ++n) {
    const year_month_day want{sys_days{days{n}}};
    const CivilDate got = CivilFromDays(n);
    if (got.year != static_cast<int>(want.year()) || got.month != static_cast<unsigned>(want.month()) ||
        got.day != static_cast<unsigned>(want.day())) {
      ADD_FAILURE() << n << ": " << got.year << "-" << got.month << "-" << got.day;
      return;
    }
  }
}

// Far beyond the standard calendar's years (a 64-bit count of seconds
// reaches some 292 billion years), 400 years are always 146097 days.
TEST(CivilDate, FarDaysKeepTheFourHundredYearCycle) {
  constexpr std::int64_t kCycle = 146097;
  const std::int64_t starts[] = {0, 59, 11016, -25508, -719469};
  const std::int64_t cycles[] = {1, -1, 1'000, -1'000, 1'460'000'000, -1'460'000'000};
  for (std::int64_t start : starts) {
    const CivilDate base = CivilFromDays(start);
    for (std::int64_t k : cycles) {
      const CivilDate got = CivilFromDays(start + k * kCycle);
      EXPECT_EQ(got.year, base.year + 400 * k) << start << " " << k;
      EXPECT_EQ(got.month, base.month) << start << " " << k;
      EXPECT_EQ(got.day, base.day) << start << " " << k;
    }
  }
  // The last day a 64-bit unsigned count of seconds reaches.
  const CivilDate last = CivilFromDays(213'503'982'334'601);
  EXPECT_EQ(last.year, 584'554'051'223);
  EXPECT_EQ(last.month, 11u);
  EXPECT_EQ(last.day, 9u);
}

}  // namespace
}  // namespace talvex
