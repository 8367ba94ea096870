/*
 * Checks how patterns compile, match single lines and become reported lines, and how count words
 * and refusals come out. Tests compile through a shared helper, then either ask line_matches about
 * one line or run search_content over a whole body. An EreBudget is passed by reference and keeps
 * what was spent, so table cases start with a fresh one while the budget test reuses one on
 * purpose. Error texts are compared literally, in full or by prefix, so rewording a message means
 * changing the expectations here.
 */
#include "varn-cli/verbs/grep/grep.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace varn::cli {
namespace {

// A failed compile is recorded as a test failure and replaced by a default matcher of kind kEmpty,
// which matches nothing. The caller can then go on without dereferencing an empty result.
GrepMatcher grep_test_matcher(std::string_view pattern, const GrepOptions& options) {
  auto matcher = compile_matcher(pattern, options);
  EXPECT_TRUE(matcher.has_value()) << pattern;
  return matcher ? *matcher : GrepMatcher{};
}

// Each reported line as "<line><: or -><text>", so a case reads as the rows would.
std::vector<std::string> grep_test_rows(std::string_view content, std::string_view pattern,
                                        const GrepOptions& options) {
  const GrepMatcher matcher = grep_test_matcher(pattern, options);
  EreBudget budget;
  // value() throws when the search was refused, so a refusal cannot pass for a content with no
  // rows.
  const ContentSearch found =
      search_content(
          codec::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()),
          matcher, options, budget)
          .value();
  std::vector<std::string> rows;
  for (const GrepLine& line : found.lines) {
    rows.push_back(std::to_string(line.line) + (line.is_hit ? ":" : "-") + line.text);
  }
  // Context is reported only around a hit, so rows imply any_hit and no rows imply a miss. Under
  // names_only the rows stay empty and this line demands a hit, so a names-only miss cannot be
  // tested through this helper.
  EXPECT_EQ(found.any_hit, !rows.empty() || options.names_only) << pattern;
  return rows;
}

// Adding a line number to this count wraps around: 7 + kMax is 6 in 64 bits. The window cases
// below rely on that to catch unsaturated arithmetic.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(GrepSearch, LineMatchesFixedNeedles) {
  struct Case {
    std::string_view pattern;
    bool ignore_case;
    bool whole_word;
    std::string_view line;
    bool expected;
  };
  // The 17-letter needle is one byte past the 16-byte threshold and its miss lacks just the last
  // letter; the 32-byte needle differs from its miss in the final digit alone. A comparison that
  // skipped the tail would match both. In the last two cases, '[' and '{' differ by 0x20, as do
  // '@' and '`', so folding by setting that bit without checking for letters would make "[@`{"
  // equal "{`@[".
  const std::vector<Case> cases = {
      {"foo", false, false, "a foo b", true},
      {"foo", false, false, "a Foo b", false},
      {"foo", true, false, "a FoO b", true},
      {"", false, false, "anything", false},  // the empty pattern matches nothing
      {"", false, false, "", false},
      {"abc", false, false, "ab", false},  // the needle must fit
      {"foo", false, true, "foo", true},
      {"foo", false, true, "(foo),", true},
      {"foo", false, true, "food", false},
      {"foo", false, true, "_foo", false},
      {"foo", false, true, "foo9", false},
      {"foo", false, true,
       "\xc3\xa9"
       "foo\xc3\xa9",
       true},                                    // bytes >= 0x80 are not word bytes
      {"foo", false, true, "foobar foo", true},  // a later occurrence stands alone
      {"foo", true, true, "xFOO FOO", true},
      // -i folds ASCII only: É (C3 89) and é (C3 A9) stay apart.
      {"\xc3\x89", true, false, "caf\xc3\xa9", false},
      {"\xc3\xa9", true, false, "caf\xc3\xa9", true},
      // Needles of 16 bytes and more are compared in blocks, the last one overlapping.
      {"abcdefghijklmnopq", true, false, "xxABCDEFGHIJKLMNOPQyy", true},
      {"abcdefghijklmnopq", true, false, "xxABCDEFGHIJKLMNOPyy", false},
      {"abcdefghijklmnopqrstuvwxyz012345", true, false, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", true},
      {"abcdefghijklmnopqrstuvwxyz012345", true, false, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012346", false},
      {"[@`{", true, false, "[@`{", true},  // bytes beside the letters do not fold
      {"[@`{", true, false, "{`@[", false},
  };
  for (const Case& c : cases) {
    GrepOptions options;
    options.ignore_case = c.ignore_case;
    options.whole_word = c.whole_word;
    const GrepMatcher matcher = grep_test_matcher(c.pattern, options);
    EreBudget budget;
    // Comparing with kMatch reduces the answer to a bool, so running over budget would look like a
    // plain miss. The fresh budget for each case keeps earlier cases out of the result.
    EXPECT_EQ(line_matches(matcher, c.line, budget) == EreAnswer::kMatch, c.expected)
        << "'" << c.pattern << "' i=" << c.ignore_case << " w=" << c.whole_word << " on '" << c.line
        << "'";
  }
}

TEST(GrepSearch, ContentLinesAndContext) {
  const std::string ten = "1\n2\nhit3\n4\n5\n6\nhit7\n8\n9\n10\n";
  struct Case {
    std::string content;
    std::string_view pattern;
    GrepOptions options;
    std::vector<std::string> rows;
  };
  const std::vector<Case> cases = {
      {"", "x", {}, {}},
      {"a\n\n", "", {.invert = true}, {"1:a", "2:"}},  // a final line feed adds no line
      {"a\n\nb", "", {.invert = true}, {"1:a", "2:", "3:b"}},
      {std::string("x\0y\nx\n", 6), "x", {}, {}},  // binary: nothing, not even under -v
      {std::string("x\0y\nx\n", 6), "", {.invert = true}, {}},
      {"foo\r\nbar\r\r\n", "o", {}, {"1:foo"}},  // trailing CRs never print
      {"bar\r\r\n", "", {.invert = true}, {"1:bar"}},
      {"\xff"
       "ab\xc3\n",
       "a",
       {},
       {"1:\xef\xbf\xbd"
        "ab\xef\xbf\xbd"}},
      {"a\nb\na\n", "a", {.invert = true}, {"2:b"}},
      {ten, "hit", {}, {"3:hit3", "7:hit7"}},
      {ten, "hit", {.before = 1, .after = 1}, {"2-2", "3:hit3", "4-4", "6-6", "7:hit7", "8-8"}},
      {"1\n2\nhit\n4\nhit\n6\n7\n",
       "hit",
       {.before = 1, .after = 1},
       {"2-2", "3:hit", "4-4", "5:hit", "6-6"}},
      // A hit inside another hit's window stays a hit.
      {"hit\nhit\nx\n", "hit", {.before = 0, .after = 5}, {"1:hit", "2:hit", "3-x"}},
      {ten,
       "hit",
       {.before = 3, .after = 0},
       {"1-1", "2-2", "3:hit3", "4-4", "5-5", "6-6", "7:hit7"}},
      // Windows near 2^64 saturate at the ends of the content.
      {ten,
       "hit7",
       {.before = kMax, .after = 0},
       {"1-1", "2-2", "3-hit3", "4-4", "5-5", "6-6", "7:hit7"}},
      {ten, "hit7", {.before = 0, .after = kMax}, {"7:hit7", "8-8", "9-9", "10-10"}},
      {ten,
       "hit3",
       {.before = kMax, .after = kMax},
       {"1-1", "2-2", "3:hit3", "4-4", "5-5", "6-6", "7-hit7", "8-8", "9-9", "10-10"}},
      {ten, "hit", {.names_only = true}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(grep_test_rows(c.content, c.pattern, c.options), c.rows)
        << "'" << c.pattern << "' in '" << c.content << "'";
  }
}

TEST(GrepSearch, NamesOnlyAndMisses) {
  const std::string content = "alpha\nbeta\n";
  // Looks at ContentSearch directly, since rows alone cannot tell a names-only hit from a miss:
  // both leave lines empty, and any_hit is what separates them.
  const auto search = [&](std::string_view pattern, GrepOptions options) {
    const GrepMatcher matcher = grep_test_matcher(pattern, options);
    EreBudget budget;
    return search_content(codec::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()),
                                          content.size()),
                          matcher, options, budget)
        .value();
  };
  const ContentSearch listed = search("beta", {.names_only = true});
  EXPECT_TRUE(listed.any_hit);
  EXPECT_TRUE(listed.lines.empty());
  const ContentSearch missed = search("gamma", {.after = 3});
  EXPECT_FALSE(missed.any_hit);
  EXPECT_TRUE(missed.lines.empty());
}

TEST(GrepOptionsCount, CountWords) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> count;
  };
  // The accepted maximum is 2^64 - 1 and the next row is one more, so the limit is tested from
  // both sides. Leading zeros are plain decimal, and a sign with no digit after it is no count.
  const std::vector<Case> cases = {
      {"0", 0},
      {"+3", 3},
      {"007", 7},
      {"18446744073709551615", kMax},
      {"+18446744073709551615", kMax},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {"1x", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto count = grep_count("-A", c.value);
    if (c.count) {
      // The fallback 1 is a count that no row expects, so a refused word cannot pass as a right
      // answer.
      EXPECT_EQ(count.value_or(1), *c.count) << c.value;
      EXPECT_TRUE(count.has_value()) << c.value;
    } else {
      ASSERT_FALSE(count.has_value()) << c.value;
      // The refused word is quoted as it was given, so an empty one shows up as ''.
      EXPECT_EQ(count.error().message,
                "-A wants a number of lines, not '" + std::string(c.value) +
                    "' — a valued flag consumes the token after it, so `-A <n>` must carry its "
                    "count");
    }
  }
}

// One search's contents share one budget of matcher steps: past it the search is refused,
// naming the pattern, never run on for the pattern's size times the content.
TEST(GrepSearch, ASearchPastItsBudgetOfStepsIsRefused) {
  GrepOptions options;
  options.extended = true;
  const GrepMatcher matcher = grep_test_matcher("a{2000}b", options);
  const std::string content = "short line\n" + std::string(4000, 'a') + "b\n";
  const auto bytes =
      codec::ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  // 2000 repetitions times the 4001 bytes of the long line is about 8 million steps, far above
  // this cap of one million.
  EreBudget budget{.cap = 1'000'000};
  const auto refused = search_content(bytes, matcher, options, budget);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "search stopped: the -E pattern 'a{2000}b' needs more than 1000000 matcher steps "
            "here (its program's size times the bytes searched) — lower its repetition counts, "
            "or search fewer paths or changes");
  // Every later content of the same search is refused too, however small.
  const std::string small = "aab\n";
  // Three bytes against this pattern would cost only thousands of steps, so the refusal comes from
  // what the first search left in the shared budget, not from this content.
  EXPECT_FALSE(search_content(codec::ByteView(reinterpret_cast<const std::uint8_t*>(small.data()),
                                              small.size()),
                              matcher, options, budget)
                   .has_value());
  // A fixed string spends nothing of it.
  GrepOptions fixed;
  const GrepMatcher needle = grep_test_matcher("aab", fixed);
  // With a cap of zero a single step would be refused. The needle does occur, at the end of the
  // long run, so the search has real work to do.
  EreBudget spent{.cap = 0};
  EXPECT_TRUE(search_content(bytes, needle, fixed, spent).has_value());
}

TEST(GrepSearch, CompileMatchersStopsAtTheFirstBadPattern) {
  GrepOptions options;
  options.extended = true;
  options.ignore_case = true;
  const std::vector<std::string> good = {"", "a|b", "x"};
  auto compiled = compile_matchers(good, options);
  ASSERT_TRUE(compiled.has_value());
  ASSERT_EQ(compiled->size(), 3u);
  // An empty pattern stays kEmpty even under -E, so its regex pointer must not be relied on.
  EXPECT_EQ((*compiled)[0].kind, GrepMatcher::Kind::kEmpty);
  EXPECT_EQ((*compiled)[1].kind, GrepMatcher::Kind::kRegex);
  EXPECT_TRUE((*compiled)[2].ignore_case);
  EreBudget budget;
  EXPECT_EQ(line_matches((*compiled)[1], "xBx", budget), EreAnswer::kMatch);
  // Both the second and the third pattern are bad, and the message must name the second. The
  // reported position equals the pattern's length, 3 for "(ab", which is where the input ran out
  // and not where the parenthesis stands.
  const std::vector<std::string> bad = {"ok", "(ab", "[z-a]"};
  auto refused = compile_matchers(bad, options);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "bad pattern '(ab': unmatched '(' at character 3\n  -E takes a POSIX extended regular "
            "expression; drop -E for a literal search");
  EXPECT_EQ(refused.error().code, "error");
  // The pattern comes back caged and cut: a command line cannot steer the terminal with it, nor
  // make a message of any size.
  const std::vector<std::string> hostile = {"(\x1b[31m", std::string(1000, '(')};
  // The two hostile patterns go in separate calls, because compile_matchers stops at the first
  // failure and would never reach the second. Here the escape byte must come back as the visible
  // symbol U+241B, with the rest of the sequence left as ordinary text.
  auto escaped = compile_matchers(std::span(hostile).first(1), options);
  ASSERT_FALSE(escaped.has_value());
  EXPECT_TRUE(escaped.error().message.starts_with("bad pattern '(\xE2\x90\x9B[31m': "))
      << escaped.error().message;
  auto long_one = compile_matchers(std::span(hostile).subspan(1), options);
  ASSERT_FALSE(long_one.has_value());
  // The quoted pattern is cut to 200 characters plus an ellipsis, yet the position still counts
  // the full 1000.
  EXPECT_TRUE(long_one.error().message.starts_with("bad pattern '" + std::string(200, '(') +
                                                   "\xE2\x80\xA6': unmatched '(' at character "
                                                   "1000\n"))
      << long_one.error().message;
}

}  // namespace
}  // namespace varn::cli
