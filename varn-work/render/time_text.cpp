/*
 * Converts Unix seconds to UTC text with integer arithmetic alone: the quotient by 86400 gives the
 * day, the remainder the clock.
 */
#include "varn-work/render/time_text.hpp"

#include <fmt/format.h>

namespace varn::work {

namespace {
constexpr std::uint64_t kSecondsPerDay = 86400;

std::string clock_text(std::uint64_t unix_seconds) {
  const std::uint64_t r = unix_seconds % kSecondsPerDay;
  return fmt::format("{:02}:{:02}:{:02}", r / 3600, (r % 3600) / 60, r % 60);
}
}  // namespace

CivilDay civil_day_of(std::uint64_t unix_seconds) {
  // Days counted from 0000-03-01, so that the leap day ends each 400-year era's year.
  const std::uint64_t z = unix_seconds / kSecondsPerDay + 719468;
  const std::uint64_t era = z / 146097;
  const std::uint64_t doe = z - era * 146097;
  // The corrections take leap days out before dividing by 365. For 2000-02-29, doe is 146096 and
  // (146096 - 100 + 4 - 1) / 365 gives 399, the era's last year.
  const std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and five of them from there span 153 days. Day 365 gives 1827 /
  // 153 = 11, which is February.
  const std::uint64_t mp = (5 * doy + 2) / 153;
  CivilDay out;
  out.day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next civil year:
  // 399 + 1600 + 1 is 2000.
  out.year = yoe + era * 400 + (out.month <= 2 ? 1 : 0);
  return out;
}

std::string format_utc_day(std::uint64_t unix_seconds) {
  const CivilDay d = civil_day_of(unix_seconds);
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

std::string format_utc_datetime(std::uint64_t unix_seconds) {
  return format_utc_day(unix_seconds) + " " + clock_text(unix_seconds) + " UTC";
}

std::string format_rfc3339_utc(std::uint64_t unix_seconds) {
  return format_utc_day(unix_seconds) + "T" + clock_text(unix_seconds) + "Z";
}

}  // namespace varn::work
