#include "varn-codec/attributes.hpp"

#include <gtest/gtest.h>

namespace varn::codec {
namespace {

TEST(GlobMatch, DialectTable) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  };
  const Case cases[] = {
      {"**/*.pem", "a.pem", false},
      {"**/*.pem", "dir/a.pem", true},
      {"**/*.pem", "a/b/c.pem", true},
      {"*.pem", "a.pem", true},
      {"*.pem", "dir/a.pem", false},
      {"**", "", true},
      {"**", "any/path/at/all", true},
      {"*", "", true},
      {"*", "top", true},
      {"*", "a/b", false},
      {"docs/**", "docs/a", true},
      {"docs/**", "docs/a/b", true},
      {"docs/**", "docs", false},
      {"src/*.rs", "src/a.rs", true},
      {"src/*.rs", "src/x/a.rs", false},
      {"src/**.rs", "src/x/a.rs", true},
      {"src/*", "src/x/y", false},
      {"a?c", "a?c", true},
      {"a?c", "abc", false},
      {"[ab]", "[ab]", true},
      {"[ab]", "a", false},
      {"Secret.txt", "secret.txt", false},
      {"exact", "exact", true},
      {"exact", "exactly", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"***", "a/b", true},                // "**" then "*"
      {"*\xc3\xa9", "caf\xc3\xa9", true},  // a non-ASCII literal after a star
      {"\xc3\xa9*", "\xc3\xa9t\xc3\xa9", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
  }
}

// A pattern that sends a backtracking matcher into exponential time must answer at once.
TEST(GlobMatch, HostilePatternStaysPolynomial) {
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "**a";
  pattern += "b";
  const std::string path(2000, 'a');
  EXPECT_FALSE(glob_match(pattern, path));
  std::string stars;
  for (int i = 0; i < 40; ++i) stars += "*a";
  EXPECT_FALSE(glob_match(stars + "/", path));
}

TEST(GlobMatch, SlashPathFromStr) {
  EXPECT_EQ(slash_path_from_str("docs\\a\\**"), "docs/a/**");
}

}  // namespace
}  // namespace varn::codec
