#pragma once
// Points in time as text. Every human time is UTC: no local time zone is ever consulted, so the
// same change reads the same on every machine.

#include <cstdint>
#include <string>

namespace varn::work {

struct CivilDay {
  std::uint64_t year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
};

// The proleptic Gregorian day that holds the given Unix second.
CivilDay civil_day_of(std::uint64_t unix_seconds);

// "YYYY-MM-DD" (a year past 9999 is written whole).
std::string format_utc_day(std::uint64_t unix_seconds);
// "YYYY-MM-DD HH:MM:SS UTC".
std::string format_utc_datetime(std::uint64_t unix_seconds);
// "YYYY-MM-DDTHH:MM:SSZ", for ticket files and their rows.
std::string format_rfc3339_utc(std::uint64_t unix_seconds);

}  // namespace varn::work
