/*
 * Pins the exact text of all three output modes, since scripts read two of them. The helpers build
 * runners and a listing with a fixed time, which makes each expected string a constant. The cases
 * cover the status wording, a full row in each mode, the empty list, and a name holding control
 * characters.
 */
#include "varn-cli/verbs/runners_render.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace varn::cli {
namespace {

// Ages in the expected texts are offsets from this value, so the tests do not depend on the real
// clock.
constexpr std::uint64_t kNow = 1'700'000'000;

// One byte fills the whole key, so 0xab prints as "ab" 32 times, which is 64 hex digits. `kinds`
// is a bit set: 1 prints as check, 2 as run, 3 as check,run and 0 as "-".
net::RunnerEntry listed_runner(std::string name, std::uint8_t key_byte, std::uint8_t kinds,
                               std::optional<std::uint64_t> seen,
                               std::optional<std::uint64_t> retired = std::nullopt) {
  net::RunnerEntry entry;
  entry.name = std::move(name);
  entry.pubkey.bytes.fill(key_byte);
  entry.registered_by.bytes.fill(0xee);
  entry.registered_at = 1'600'000'000;
  entry.kinds = net::JobKinds{kinds};
  entry.last_seen_at = seen;
  entry.retired_at = retired;
  return entry;
}

RunnersListing listing_of(std::vector<net::RunnerEntry> runners) {
  return {.remote_url = "http://127.0.0.1:9/k/ab/demo", .runners = std::move(runners), .now = kNow};
}

TEST(RunnersRender, HumanStatusAges) {
  struct Case {
    std::optional<std::uint64_t> seen;
    std::optional<std::uint64_t> retired;
    std::string_view status;
  };
  // The ages sit around the unit changes: 59 seconds stays in seconds, 61 becomes 1m, 7200 is
  // exactly 2h, and 90000 is just over the 86400 seconds of a day and rounds down to 1d. The row
  // 500 seconds in the future checks the clamp to 0s, and the last row has both times set to show
  // that retirement wins.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "never seen"},
      {kNow - 59, std::nullopt, "seen 59s ago"},
      {kNow - 61, std::nullopt, "seen 1m ago"},
      {kNow - 7'200, std::nullopt, "seen 2h ago"},
      {kNow - 90'000, std::nullopt, "seen 1d ago"},
      {kNow + 500, std::nullopt, "seen 0s ago"},
      {kNow - 10, kNow - 5, "retired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status));
    EXPECT_EQ(render_runners(listing_of({listed_runner("ci", 0xab, 3, c.seen, c.retired)}),
                             OutputMode::kHuman),
              "ci               abababababababab  check,run  " + std::string(c.status) + "\n");
  }
}

TEST(RunnersRender, ThreeShapes) {
  // The name has 21 characters, so it overruns the 16 wide column and shows that it is printed
  // whole. No kinds are set, which gives "-" in the text rows and an empty array in JSON.
  net::RunnerEntry retired = listed_runner("a-name-longer-than-16", 0x01, 0, kNow - 30, kNow - 20);
  retired.path_scope = {"src", ".varnpipeline"};
  // The quotes inside the URL check that JSON escapes them.
  retired.wake_url = "http://wake/\"x\"";
  const RunnersListing listing =
      listing_of({listed_runner("r1", 0xab, 1, std::nullopt), std::move(retired)});
  EXPECT_EQ(render_runners(listing, OutputMode::kHuman),
            "r1               abababababababab  check      never seen\n"
            "a-name-longer-than-16 0101010101010101  -          retired\n");
  EXPECT_EQ(render_runners(listing, OutputMode::kPorcelain),
            "abababababababababababababababababababababababababababababababab live check - r1\n"
            "0101010101010101010101010101010101010101010101010101010101010101 retired - " +
                std::to_string(kNow - 30) + " a-name-longer-than-16\n");
  const std::string ee(64, 'e');
  EXPECT_EQ(render_runners(listing, OutputMode::kJson),
            "{\"contract\":14,\"remote\":\"http://127.0.0.1:9/k/ab/demo\",\"runners\":["
            "{\"pubkey\":\"abababababababababababababababababababababababababababababababab\","
            "\"name\":\"r1\",\"state\":\"live\",\"capabilities\":[\"check\"],\"path_scope\":[],"
            "\"wake_url\":null,\"registered_by\":\"" +
                ee +
                "\",\"registered_at\":1600000000,\"retired_at\":null,\"last_seen_at\":null},"
                "{\"pubkey\":\"0101010101010101010101010101010101010101010101010101010101010101\","
                "\"name\":\"a-name-longer-than-16\",\"state\":\"retired\",\"capabilities\":[],"
                "\"path_scope\":[\"src\",\".varnpipeline\"],\"wake_url\":\"http://wake/\\\"x\\\"\","
                "\"registered_by\":\"" +
                ee + "\",\"registered_at\":1600000000,\"retired_at\":" + std::to_string(kNow - 20) +
                ",\"last_seen_at\":" + std::to_string(kNow - 30) + "}]}\n");
}

// Porcelain gives no output at all for an empty list, so a script counts zero rows, while the
// human form explains itself and JSON stays a complete document with an empty array.
TEST(RunnersRender, AnEmptyList) {
  const RunnersListing listing = listing_of({});
  EXPECT_EQ(render_runners(listing, OutputMode::kHuman),
            "no runners registered on http://127.0.0.1:9/k/ab/demo  (a runner is enrolled by the "
            "repo's owner)\n");
  EXPECT_EQ(render_runners(listing, OutputMode::kPorcelain), "");
  EXPECT_EQ(render_runners(listing, OutputMode::kJson),
            "{\"contract\":14,\"remote\":\"http://127.0.0.1:9/k/ab/demo\",\"runners\":[]}\n");
}

TEST(RunnersRender, ForgeNamesCannotSteerTheTerminalOrForgeARow) {
  // The newline would start a second line shaped like a runner row, and the escape sequence would
  // clear a terminal if it were printed raw.
  const RunnersListing listing =
      listing_of({listed_runner("evil\n0000 live check - x\x1b[2J", 0xcd, 2, std::nullopt)});
  const std::string human = render_runners(listing, OutputMode::kHuman);
  EXPECT_EQ(human.find('\x1b'), std::string::npos) << human;
  // The row's own line end is the only newline left.
  EXPECT_EQ(std::count(human.begin(), human.end(), '\n'), 1) << human;
  // Porcelain replaces the whole name with "-", so the row keeps its five fields.
  EXPECT_EQ(render_runners(listing, OutputMode::kPorcelain),
            "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd live run - -\n");
  const std::string json = render_runners(listing, OutputMode::kJson);
  // JSON keeps the full name, since escaping the newline and the escape character is enough there
  // and a reader gets the original back.
  EXPECT_NE(json.find("\"name\":\"evil\\n0000 live check - x\\u001b[2J\""), std::string::npos)
      << json;
}

}  // namespace
}  // namespace varn::cli
