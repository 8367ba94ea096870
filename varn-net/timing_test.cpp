/*
 * Pins the switch rule, the offset arithmetic and the exact text of the log lines. Expected values
 * are worked out from fixed durations or from the shared base, so no test sleeps or depends on how
 * fast it runs.
 */
#include "varn-net/timing.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace varn::net {
namespace {

TEST(NetTiming, OnlyExactlyOneSwitchesTheLogOn) {
  struct Case {
    const char* value;
    bool on;
  };
  // Near misses matter here: the comparison is exact, so even "1" with a trailing space leaves the
  // log off.
  const Case cases[] = {{"1", true},   {nullptr, false}, {"", false},  {"true", false},
                        {"01", false}, {"1 ", false},    {"0", false}, {"yes", false}};
  for (const Case& c : cases)
    EXPECT_EQ(timing_switch_from(c.value), c.on) << (c.value ? c.value : "(unset)");
}

TEST(NetTiming, OffsetsCountWholeMillisecondsFromOneBase) {
  const auto base = timing_base_instant();
  EXPECT_EQ(timing_base_instant(), base);
  EXPECT_EQ(timing_offset_ms(base), 0u);
  // An instant before the base gives 0, not a wrapped unsigned value.
  EXPECT_EQ(timing_offset_ms(base - std::chrono::seconds(1)), 0u);
  // One microsecond short of two milliseconds still counts as 1: offsets are cut, not rounded.
  EXPECT_EQ(timing_offset_ms(base + std::chrono::microseconds(1999)), 1u);
  EXPECT_EQ(timing_offset_ms(base + std::chrono::seconds(3)), 3000u);
}

TEST(NetTiming, RelayLinesNameKindLabelMethodPathAndOneReceiptInstant) {
  EXPECT_EQ(relay_received_line(HostKind::kRelay, "127.0.0.1:4000", "POST", "/stow", 42),
            "varn-net: relay 127.0.0.1:4000 received POST /stow; t+42ms");
  EXPECT_EQ(relay_answered_line(HostKind::kRelay, "127.0.0.1:4000", "GET", "/stow?x=1", 405,
                                std::chrono::microseconds(1260), 42),
            "varn-net: relay 127.0.0.1:4000 answered GET /stow with 405 in 1.3ms; received t+42ms");
  // Covers a lower-case method, which is raised to capitals, and an empty target, which shows as
  // "/".
  EXPECT_EQ(relay_answered_line(HostKind::kRelay, "[::1]:9", "post", "", 200,
                                std::chrono::milliseconds(1500), 0),
            "varn-net: relay [::1]:9 answered POST / with 200 in 1500.0ms; received t+0ms");
}

TEST(NetTiming, LoggedPathsDropTheQueryAndCageControlCharacters) {
  struct Case {
    const char* target;
    const char* shown;
  };
  // The last rows are malformed UTF-8, where each bad byte gets its own mark. The 0x9B literal is
  // split in two because the digits after it would otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"/info", "/info"},
      {"/info?a=b", "/info"},
      {"?only", "/"},
      {"", "/"},
      {"/x\ny", "/x\u240Ay"},
      {"/\x1b[2J", "/\u241B[2J"},
      {"/del\x7f", "/del\u2421"},
      {"/c1\xc2\x85", "/c1\uFFFD"},
      {"/caf\xc3\xa9", "/caf\xc3\xa9"},
      {"/\x9b"
       "31m",
       "/\uFFFD31m"},
      {"/\xc2", "/\uFFFD"},
      {"/\xe2\x80", "/\uFFFD\uFFFD"},
      {"/\xc0\x9b", "/\uFFFD\uFFFD"},
      {"/\xff\x1b", "/\uFFFD\u241B"},
  };
  for (const Case& c : cases) EXPECT_EQ(request_log_path(c.target), c.shown) << c.target;
}

}  // namespace
}  // namespace varn::net
