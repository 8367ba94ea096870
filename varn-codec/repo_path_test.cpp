/*
 * Exercises both path validators on accepted and refused forms. A table pairs each refused path
 * with its expected reason and says whether the listed variant must refuse it too, so one loop
 * covers the two functions and their differences.
 */
#include "varn-codec/repo_path.hpp"

#include <gtest/gtest.h>

namespace varn::codec {
namespace {

TEST(RepoPath, AcceptsOrdinaryRelativePaths) {
  // These sit just outside the refused patterns: a longer name starting with ".git", components
  // that merely contain dots, and "ab:c", whose colon is at index 2 rather than 1.
  for (std::string_view ok : {"a", "a/b/c.txt", ".varnattributes", ".gitignore", "dir/.varnx",
                              "x/..y", "...", "a b/c", "\xc3\xa9t\xc3\xa9", "ab:c"}) {
    EXPECT_TRUE(validate_repo_path(ok)) << ok;
  }
}

TEST(RepoPath, RefusesWithTheReason) {
  struct Case {
    std::string path;
    std::string reason;
    bool listed_too = true;  // validate_listed_path refuses it as well
  };
  // The NUL case passes an explicit length of 3, since a plain literal would end at the NUL and
  // become "a".
  const Case cases[] = {
      {"", "the path is empty"},
      {"/etc/passwd", "it is absolute"},
      {"a//b", "it has an empty component"},
      {"a/", "it has an empty component"},
      {"./a", "it has a \".\" or \"..\" component"},
      {"a/../../b", "it has a \".\" or \"..\" component"},
      {"..", "it has a \".\" or \"..\" component"},
      {std::string("a\0b", 3), "it holds a NUL byte"},
      {"a\\b", "it holds a backslash", false},
      {"C:/x", "it starts with a drive prefix", false},
      {"c:x", "it starts with a drive prefix", false},
      {".varn/store", "it names a \".varn\" or \".git\" directory"},
      {"sub/.GIT/config", "it names a \".varn\" or \".git\" directory"},
      {"sub/.VaRn", "it names a \".varn\" or \".git\" directory"},
  };
  for (const auto& c : cases) {
    auto r = validate_repo_path(c.path);
    ASSERT_FALSE(r) << c.path;
    // The message starts with the quoted path, so just its ending is compared.
    EXPECT_TRUE(r.error().backend_message().ends_with(c.reason)) << r.error().backend_message();
    // A name on disk may hold a backslash or look like a drive; the rest is refused alike.
    auto listed = validate_listed_path(c.path);
    EXPECT_EQ(listed.has_value(), !c.listed_too) << c.path;
    if (!listed) {
      EXPECT_EQ(listed.error(), r.error()) << c.path;
    }
  }
  // A newline alone is no ground for refusal; the ".." causes it, and the newline must appear
  // escaped.
  EXPECT_EQ(validate_repo_path("a\n/..").error().backend_message(),
            "unsafe repository path \"a\\x0a/..\": it has a \".\" or \"..\" component");
}

}  // namespace
}  // namespace varn::codec
