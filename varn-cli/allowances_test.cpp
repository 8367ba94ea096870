/*
 * Pins down how parse_allowances turns a verb's command line into the four Allowances lists, and
 * when it refuses. Each test builds a VerbArgs through args() from the real row of `new`, so a
 * change to that row's flags in the command table reaches these tests. The root is the fixed path
 * /work/repo, and relative paths are taken from `sub` or from no subdirectory.
 */
#include "varn-cli/allowances.hpp"

#include <gtest/gtest.h>

#include "varn-cli/verb_args.hpp"

namespace varn::cli {
namespace {

using Words = std::vector<std::string>;

VerbArgs args(std::string_view verb, Words words) {
  const CommandSpec* row = find_row(verb);
  if (row == nullptr) ADD_FAILURE() << "no row " << verb;
  return VerbArgs(std::move(words), *row);
}

TEST(ParseAllowances, FourListsRepositoryRelativeInTheOrderGiven) {
  const std::filesystem::path root = "/work/repo";
  // From `sub`, "../a" gives "a", "./b" gives "sub/b", and the absolute /work/repo/top gives
  // "top". The second "b" stays in the publish list, so duplicates are kept.
  const auto parsed =
      parse_allowances(args("new", {"--allow-publish", "b", "--allow-lockout", "l",
                                    "--allow-publish", "../a", "--allow-demote", "/work/repo/top",
                                    "--allow-reveal", "./b", "--allow-publish", "b"}),
                       root, std::filesystem::path("sub"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(*parsed, (Allowances{.demote = {"top"},
                                 .reveal = {"sub/b"},
                                 .publish = {"sub/b", "a", "sub/b"},
                                 .lockout = {"sub/l"}}));
}

TEST(ParseAllowances, Refusals) {
  struct Case {
    const char* what;
    Words words;
    std::string message;
    std::string_view code;
  };
  const Case cases[] = {
      {"a last-word allowance flag",
       {"--allow-publish", "a", "--allow-publish"},
       "--allow-publish was given without a value",
       "bad_flag_value"},
      {"a last-word allowance flag after a message",
       {"-m", "subject", "--allow-reveal"},
       "--allow-reveal was given without a value",
       "bad_flag_value"},
      {"the first path outside the repository, flag by flag in the fixed order",
       {"--allow-publish", "a", "--allow-reveal", "../../x", "--allow-demote", "../../y"},
       "../../y is outside the repo at /work/repo — a path argument names a file in this repo",
       "error"},
  };
  // In the last case demote is reported although --allow-reveal comes earlier on the line: from
  // /work/repo/sub, ../../x is /work/x and ../../y is /work/y, both outside, and demote is looked
  // at first.
  for (const Case& c : cases) {
    auto refused =
        parse_allowances(args("new", c.words), "/work/repo", std::filesystem::path("sub"));
    ASSERT_FALSE(refused.has_value()) << c.what;
    EXPECT_EQ(refused.error().message, c.message) << c.what;
    EXPECT_EQ(refused.error().code, c.code) << c.what;
  }
}

TEST(ParseAllowances, OnlyFlagWordsConsent) {
  // A message that reads like the flag is the message: the word after it is no consent.
  const auto parsed =
      parse_allowances(args("new", {"-m", "--allow-publish", "x"}), "/work/repo", std::nullopt);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, Allowances{});
}

}  // namespace
}  // namespace varn::cli
