/*
 * Small text helpers are checked here by exact output: path slashes, joined lists, hex, visibility
 * labels and name:number lists. Most cases sit at the edges, such as empty lists, empty names and
 * numbers that do not parse, because those results are easy to change by accident.
 */
#include "varn-work/text/text.hpp"

#include <gtest/gtest.h>

namespace varn::work {
namespace {

// Only backslashes and invalid bytes change; dot segments, doubled slashes and a trailing slash
// are not normalized.
TEST(TextHelpers, SlashPath) {
  EXPECT_EQ(to_slash_path("a\\b/c\\d"), "a/b/c/d");
  EXPECT_EQ(to_slash_path("./x//y/../z/"), "./x//y/../z/");
  EXPECT_EQ(to_slash_path(std::string("bad\xff") + "name"), "bad\xef\xbf\xbdname");
}

// The dash stands for a list with no items, so a list holding one empty string still joins to
// nothing.
TEST(TextHelpers, JoinCommaOrDash) {
  EXPECT_EQ(join_comma_or_dash(std::vector<std::string>{}), "-");
  EXPECT_EQ(join_comma_or_dash(std::vector<std::string>{""}), "");
  EXPECT_EQ(join_comma_or_dash(std::vector<std::string>{"x"}), "x");
  EXPECT_EQ(join_comma_or_dash(std::vector<std::string_view>{"x", "y"}), "x,y");
}

TEST(TextHelpers, ChoicesAndBars) {
  using Names = std::vector<std::string_view>;
  EXPECT_EQ(choices_text(Names{}), "");
  EXPECT_EQ(choices_text(Names{"one"}), "`one`");
  EXPECT_EQ(choices_text(Names{"check", "run"}), "`check` or `run`");
  EXPECT_EQ(choices_text(Names{"finalize", "push", "land"}), "`finalize`, `push` or `land`");
  EXPECT_EQ(names_bar(Names{"finalize", "push", "land"}), "finalize|push|land");
  EXPECT_EQ(names_bar(Names{"one"}), "one");
}

TEST(TextHelpers, FormatHex) {
  const std::uint8_t bytes[] = {0x00, 0xff, 0x1a};
  EXPECT_EQ(format_hex(std::span(bytes, 2)), "00ff");
  EXPECT_EQ(format_hex(bytes), "00ff1a");
  EXPECT_EQ(format_hex({}), "");
}

// The flag wins over the visibility. An empty restricted list also loses its "=".
TEST(TextHelpers, PolicyLabel) {
  using codec::Visibility;
  EXPECT_EQ(policy_label(Visibility::internal(), false), "internal");
  EXPECT_EQ(policy_label(Visibility::restricted({"alice", "bob"}), false), "restricted=alice,bob");
  EXPECT_EQ(policy_label(Visibility::restricted({}), false), "restricted");
  EXPECT_EQ(policy_label(Visibility::embargoed(1700000000), false), "embargoed@1700000000");
  for (const auto& v :
       {Visibility::internal(), Visibility::restricted({"a"}), Visibility::embargoed(5)}) {
    EXPECT_EQ(policy_label(v, true), "published");
  }
}

// Items are split at commas and trimmed, and blank ones dropped. The first colon then ends the
// name, so `d:5:6` has the number text `5:6`, which does not parse and reads as 0. Spaces beside
// the colon are kept, which is why `a :5` names "a " and `c: 5` gives 0. Duplicates stay in order,
// and 2^64 gives 0 instead of wrapping.
TEST(TextHelpers, NameNumberItems) {
  using Items = std::vector<std::pair<std::string, std::uint64_t>>;
  struct Case {
    std::string text;
    Items want;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,, ", {}},
      {"a:5, b:07, ", {{"a", 5}, {"b", 7}}},
      {" solo ", {{"solo", 0}}},
      {":5", {{"", 5}}},
      {"a :5", {{"a ", 5}}},
      {"a:+5,b:007", {{"a", 5}, {"b", 7}}},
      {"a:-5,b:+,c: 5,d:5:6,e:", {{"a", 0}, {"b", 0}, {"c", 0}, {"d", 0}, {"e", 0}}},
      {"a:1,a:2", {{"a", 1}, {"a", 2}}},
      {"max:18446744073709551615,over:18446744073709551616",
       {{"max", 18446744073709551615ull}, {"over", 0}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_name_number_items(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace varn::work
