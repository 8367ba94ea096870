#pragma once
// Short texts people read and type for ages, byte counts and calendar days.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn::work {

// "<n>s ago", "<n>m ago", "<n>h ago" or "<n>d ago", rounded down.
std::string format_age(std::uint64_t seconds);

// "<n> B" below 1024, else one decimal (ties to even) in KiB, MiB or GiB; the unit is chosen
// before rounding, so 1048575 bytes read "1024.0 KiB".
std::string human_size(std::uint64_t bytes);

// The first Unix second of a UTC day spelled exactly "YYYY-MM-DD"; nothing for any other text,
// an impossible day, or a day before 1970.
std::optional<std::uint64_t> parse_utc_day(std::string_view text);

}  // namespace varn::work
