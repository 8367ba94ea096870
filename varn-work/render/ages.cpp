#include "varn-work/render/ages.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

#include "varn-work/render/time_text.hpp"

namespace varn::work {

std::string format_age(std::uint64_t seconds) {
  if (seconds < 60) return fmt::format("{}s ago", seconds);
  if (seconds < 3600) return fmt::format("{}m ago", seconds / 60);
  if (seconds < 86400) return fmt::format("{}h ago", seconds / 3600);
  return fmt::format("{}d ago", seconds / 86400);
}

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  constexpr double kStep = 1.0 / 1024.0;  // a power of two, so every step is exact
  double value = static_cast<double>(bytes) * kStep;
  const char* unit = "KiB";
  if (value >= 1024.0) {
    value *= kStep;
    unit = "MiB";
    if (value >= 1024.0) {
      value *= kStep;
      unit = "GiB";
    }
  }
  // Formatting rounds the exact binary value, so a true tie (1280 bytes = 1.25) goes to even.
  return fmt::format("{:.1f} {}", value, unit);
}

namespace {

// An optional sign, then one or more digits; nothing else.
std::optional<std::int64_t> parse_signed(std::string_view piece) {
  std::size_t i = 0;
  bool negative = false;
  if (i < piece.size() && (piece[i] == '+' || piece[i] == '-')) negative = piece[i++] == '-';
  if (i == piece.size()) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(piece.data() + i, piece.data() + piece.size(), value);
  if (ec != std::errc{} || end != piece.data() + piece.size()) return std::nullopt;
  return negative ? -value : value;
}

// Days from 1970-01-01 to the given day; a day past its month's end rolls into the next month.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

std::optional<std::uint64_t> parse_utc_day(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t dash = text.find('-', start);
    pieces.push_back(text.substr(start, dash == std::string_view::npos ? dash : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() != 3 || pieces[0].size() != 4 || pieces[1].size() != 2 ||
      pieces[2].size() != 2) {
    return std::nullopt;
  }
  const auto year = parse_signed(pieces[0]);
  const auto month = parse_signed(pieces[1]);
  const auto day = parse_signed(pieces[2]);
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const std::int64_t days = days_from_civil(*year, *month, *day);
  if (days < 0) return std::nullopt;
  const std::uint64_t seconds = static_cast<std::uint64_t>(days) * 86400;
  // Writing the day back refuses what the arithmetic quietly accepted: 30 February, signed or
  // unpadded pieces.
  if (format_utc_day(seconds) != text) return std::nullopt;
  return seconds;
}

}  // namespace varn::work
