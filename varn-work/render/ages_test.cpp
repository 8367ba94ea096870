/*
 * Pins the rounding, unit boundaries and refusals of the age, size and day texts through tables of
 * inputs and expected results, each failure naming its input.
 */
#include "varn-work/render/ages.hpp"

#include <gtest/gtest.h>

namespace varn::work {
namespace {

TEST(Ages, FormatAge) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0s ago"},    {59, "59s ago"},    {60, "1m ago"},    {3599, "59m ago"},
      {3600, "1h ago"}, {86399, "23h ago"}, {86400, "1d ago"}, {864000, "10d ago"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(format_age(s), want) << s;
}

TEST(Ages, HumanSize) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1280, "1.2 KiB"},  // 1.25: a tie, to the even digit
      {1792, "1.8 KiB"},  // 1.75: a tie, to the even digit
      {3328, "3.2 KiB"},  // 3.25
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {1073741824, "1.0 GiB"},
      {1ull << 40, "1024.0 GiB"},
  };
  for (const auto& [n, want] : cases) EXPECT_EQ(human_size(n), want) << n;
}

TEST(Ages, ParseUtcDay) {
  EXPECT_EQ(parse_utc_day("1970-01-01"), 0u);
  // 19782 days after 1970-01-01, times 86400, gives this second; formatting it yields the same
  // text again, so the leap day is accepted.
  EXPECT_EQ(parse_utc_day("2024-02-29"), 1709164800u);
  EXPECT_EQ(parse_utc_day("2023-11-14"), 1699920000u);
  // Pieces of the right length can still fail: 2024-+1-01 parses as month 1 but is written back as
  // 2024-01-01, so it is refused as a different text.
  for (const char* bad : {"2023-02-29", "2024-2-29", "+024-02-29", "1969-12-31", "2024-02-30",
                          "2024-13-01", "2024-00-10", "2024-01-00", "2024-01-01-", "20240101",
                          "2024/01/01", "", "-024-01-01", "2024-+1-01", "2024-01-1a"}) {
    EXPECT_EQ(parse_utc_day(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace varn::work
