/*
 * Checks the three text forms against the same seconds, then the largest possible input.
 */
#include "varn-work/render/time_text.hpp"

#include <gtest/gtest.h>

namespace varn::work {
namespace {

TEST(TimeText, UtcForms) {
  // Rows sit on edges: both ends of the first day, the leap day of a year divisible by 400, and
  // the step from year 9999 to a five-digit one.
  const struct {
    std::uint64_t seconds;
    const char *day, *datetime, *rfc3339;
  } cases[] = {
      {0, "1970-01-01", "1970-01-01 00:00:00 UTC", "1970-01-01T00:00:00Z"},
      {86399, "1970-01-01", "1970-01-01 23:59:59 UTC", "1970-01-01T23:59:59Z"},
      {951782400, "2000-02-29", "2000-02-29 00:00:00 UTC", "2000-02-29T00:00:00Z"},
      {1700000000, "2023-11-14", "2023-11-14 22:13:20 UTC", "2023-11-14T22:13:20Z"},
      {253402300799, "9999-12-31", "9999-12-31 23:59:59 UTC", "9999-12-31T23:59:59Z"},
      {253402300800, "10000-01-01", "10000-01-01 00:00:00 UTC", "10000-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_utc_day(c.seconds), c.day);
    EXPECT_EQ(format_utc_datetime(c.seconds), c.datetime);
    EXPECT_EQ(format_rfc3339_utc(c.seconds), c.rfc3339);
  }
}

TEST(TimeText, LargestSecondDoesNotOverflow) {
  // The division by 86400 comes before the shift by 719468 days, so even this input leaves ample
  // room in 64 bits.
  EXPECT_EQ(format_utc_datetime(UINT64_MAX), "584554051223-11-09 07:00:15 UTC");
}

}  // namespace
}  // namespace varn::work
