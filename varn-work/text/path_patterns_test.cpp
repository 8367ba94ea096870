/*
 * Checks how words are normalised, which paths an entry matches, and the exact text of both
 * refusals. Specs are built through parse_pathspec, so the matching and refusal tests also depend
 * on its normalisation.
 */
#include "varn-work/text/path_patterns.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>

namespace varn::work {
namespace {

Pathspec spec_of(std::vector<std::string> words) {
  return parse_pathspec(words);
}

TEST(Pathspec, NormalisesWords) {
  for (const auto& word : {"docs/", "docs//", "docs\\", "docs"}) {
    const Pathspec spec = spec_of({word});
    ASSERT_EQ(spec.entries.size(), 1u) << word;
    EXPECT_EQ(spec.entries[0].pattern, "docs");
    EXPECT_EQ(spec.entries[0].text, "docs");
  }
  // The last word is a backslash and two solidi; it becomes "///" and is trimmed to nothing like
  // the others.
  EXPECT_TRUE(spec_of({"", "/", "\\//"}).empty());
  EXPECT_EQ(spec_of({"a\\b\\c.txt"}).entries[0].pattern, "a/b/c.txt");
}

TEST(Pathspec, MatchingTable) {
  struct Case {
    const char* entry;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"docs", "docs", true},          {"docs", "docs/a/b.md", true},
      {"docs", "docs2/x", false},      {"docs", "docsa", false},
      {"src/*.rs", "src/a.rs", true},  {"src/*.rs", "src/x/a.rs", false},
      {"src/**.rs", "src/a.rs", true}, {"src/**.rs", "src/x/a.rs", true},
      {"**/*.md", "a/b.md", true},     {"**/*.md", "b.md", false},
      {"*.md", "b.md", true},          {"*.md", "a/b.md", false},
      {"src/*", "src/x", true},        {"src/*", "src/x/y", false},
      {"Docs", "docs/readme", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathspec_matches(spec_of({c.entry}), std::string_view(c.path)), c.want)
        << c.entry << " vs " << c.path;
  }
  // Entries are tried in order; any one matching is enough.
  EXPECT_TRUE(pathspec_matches(spec_of({"x", "docs"}), std::string_view("docs/a")));
  // A filesystem path given with backslashes matches as if written with solidi.
  EXPECT_TRUE(pathspec_matches(spec_of({"docs/a.md"}), std::filesystem::path("docs\\a.md")));
}

TEST(Pathspec, EmptySpecMatchesEverythingAndNeverRefuses) {
  const Pathspec empty = spec_of({});
  EXPECT_TRUE(pathspec_matches(empty, std::string_view("any/path")));
  // Zero matches are no cause for refusal when nothing was asked for.
  EXPECT_EQ(pathspec_unmatched_refusal(empty, 0), std::nullopt);
}

TEST(Pathspec, RefusalListsEveryEntryInOrder) {
  // "b/" is listed as 'b' below, so the message prints the normalised word.
  const Pathspec spec = spec_of({"a", "b/"});
  EXPECT_EQ(pathspec_unmatched_refusal(spec, 1), std::nullopt);
  EXPECT_EQ(pathspec_unmatched_refusal(spec, 0),
            "pathspec 'a', 'b' matched no path — an empty answer here would read exactly like a "
            "clean one, so it is refused rather than printed");
}

// The flags are supplied by hand, so only the choice of entries and their order are tested, not
// matching.
TEST(Pathspec, PerEntryRefusalNamesOnlyTheEntriesThatMatchedNothing) {
  const Pathspec spec = spec_of({"docs", "nope", "*.md"});
  struct Case {
    std::array<bool, 3> matched;
    std::optional<std::string> want;
  };
  const auto refused = [](std::string_view listed) {
    return fmt::format(
        "pathspec {} matched no path — every entry must name something, so one that matches "
        "nothing is refused rather than quietly left to the others",
        listed);
  };
  const Case cases[] = {
      {{true, true, true}, std::nullopt},
      {{true, false, true}, refused("'nope'")},
      {{false, false, true}, refused("'docs', 'nope'")},
      {{false, false, false}, refused("'docs', 'nope', '*.md'")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pathspec_entries_unmatched_refusal(spec, c.matched), c.want);
  }
  // With no entries the list stays empty, and the empty span of flags is never read.
  EXPECT_EQ(pathspec_entries_unmatched_refusal(spec_of({}), {}), std::nullopt);
}

}  // namespace
}  // namespace varn::work
