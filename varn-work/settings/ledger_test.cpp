/*
 * Exercises both ledger parsers, the writer and the loaders' handling of a missing file. Parser
 * cases sit on both sides of the allowed field counts, and writer cases pair a full round trip
 * with fields that must be refused.
 */
#include "varn-work/settings/ledger.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace varn::work {
namespace {

TEST(WipLedger, KeepsLinesOfFiveOrSixFieldsWithANumberFifth) {
  struct Case {
    const char* line;
    std::optional<WipEntry> entry;
  };
  // The refused lines isolate one reason each where possible: four or seven fields, then a fifth
  // field that is negative, has trailing letters, lacks digits or exceeds 64 bits.
  const Case cases[] = {
      {"a b c d 7", WipEntry{{"a", "b", "c", "d"}, 7, ""}},
      {"a b c d 7 -", WipEntry{{"a", "b", "c", "d"}, 7, ""}},
      {"a b c d +7 open", WipEntry{{"a", "b", "c", "d"}, 7, "open"}},
      {"  a\tb   c \t d  7  x  ", WipEntry{{"a", "b", "c", "d"}, 7, "x"}},
      {"a b c d 7 x\r", WipEntry{{"a", "b", "c", "d"}, 7, "x"}},
      {"a\u00a0b c\u2003d 7", WipEntry{{"a", "b", "c", "d"}, 7, ""}},  // Unicode white space
      {"a b c 7", std::nullopt},
      {"a b c d 7 x y", std::nullopt},
      {"a b c d -7", std::nullopt},
      {"a b c d 7x", std::nullopt},
      {"a b c d +", std::nullopt},
      {"a b c d 123456789012345678901", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::vector<WipEntry> got = parse_wip_ledger(c.line);
    if (!c.entry) {
      EXPECT_TRUE(got.empty()) << c.line;
      continue;
    }
    // Stops the test on a wrong count, so got[0] is not read from an empty vector.
    ASSERT_EQ(got.size(), 1u) << c.line;
    EXPECT_EQ(got[0], *c.entry) << c.line;
  }
}

// The five-field line has a valid number in third place, so the field count alone rejects it. The
// last check feeds a valid three-field line to the other parser, which must skip it.
TEST(WipLedger, PrMapTakesTwoOrFiveFieldLinesAsSkipped) {
  EXPECT_TRUE(parse_ledger("a 1\n").empty());
  EXPECT_TRUE(parse_ledger("a b 1 c d\n").empty());
  EXPECT_EQ(parse_ledger("a b 1 -\n"), parse_ledger("a b 1"));
  EXPECT_EQ(parse_wip_ledger("a b 1\n"), std::vector<WipEntry>{});
}

TEST(WipLedger, WrittenEntriesReadBackInOrder) {
  // The second number is the largest 64-bit value, so a narrower type on either side would show
  // up.
  const std::vector<WipEntry> entries = {
      {{"k1", "lane/x", "abc", "def"}, 3, ""},
      {{"k2", "lane/y", "abc", "def"}, 18446744073709551615u, "open"},
  };
  const auto text = write_wip_ledger(entries);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text,
            "k1 lane/x abc def 3 -\n"
            "k2 lane/y abc def 18446744073709551615 open\n");
  EXPECT_EQ(parse_wip_ledger(*text), entries);
  EXPECT_EQ(write_wip_ledger({}), std::string{});
}

TEST(WipLedger, WriterRefusesFieldsThatWouldNotReadBack) {
  // Each bad entry has its own vector because the writer stops at the first refusal, which would
  // hide any later one.
  const std::vector<WipEntry> bad[] = {
      {{{"", "b", "c", "d"}, 1, ""}},      {{{"a b", "b", "c", "d"}, 1, ""}},
      {{{"a", "b\n", "c", "d"}, 1, ""}},   {{{"a", "b", "c", "d"}, 1, "-"}},
      {{{"a", "b", "c", "d"}, 1, "x\ty"}},
  };
  for (const auto& entries : bad) EXPECT_FALSE(write_wip_ledger(entries).has_value());
}

TEST(WipLedger, MissingFileIsEmpty) {
  // The path is fixed, so anything left there by an earlier run is removed first.
  const auto dir = std::filesystem::temp_directory_path() / "varn-wip-ledger-missing";
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(load_wip_ledger(dir).empty());
  EXPECT_TRUE(load_pr_map(dir).empty());
}

}  // namespace
}  // namespace varn::work
