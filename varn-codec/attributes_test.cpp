/*
 * These tests pin down two halves of the rules: how a glob matches a path, and how lines of text
 * become rules, problems and a path's visibility. The glob half checks a table of cases, then
 * hostile patterns, then agreement with a slow recursive matcher over small words. The parsing
 * half feeds literal text to parse_attributes and compares the problems, and in one test the whole
 * rules, by value, so order, line numbers and text count. The last tests query parsed rules by
 * path, where file order decides. Each test builds its own input and shares no state.
 */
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
      {"***", "a/b", true},     // "**" then "*"
      {"ab*ba", "aba", false},  // the two anchored ends may not overlap
      {"ab*ba", "abba", true},
      {"a*a", "a", false},
      {"*\xc3\xa9", "caf\xc3\xa9", true},  // a non-ASCII literal after a star
      {"\xc3\xa9*", "\xc3\xa9t\xc3\xa9", true},
  };
  // EXPECT rather than ASSERT lets one run report every failing row, and the streamed pair tells
  // which row it was.
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.path), c.want) << c.pattern << " vs " << c.path;
  }
}

// A pattern that sends a backtracking matcher into exponential time must answer at once.
TEST(GlobMatch, HostilePatternStaysPolynomial) {
  // Forty "**a" pieces can be laid over 2000 letters in a vast number of ways, and the closing
  // "b", which the path lacks, makes every one of them fail.
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "**a";
  pattern += "b";
  const std::string path(2000, 'a');
  EXPECT_FALSE(glob_match(pattern, path));
  // The same with single stars: the path holds no "/", so the one added at the end of the pattern
  // rules out a match.
  std::string stars;
  for (int i = 0; i < 40; ++i) stars += "*a";
  EXPECT_FALSE(glob_match(stars + "/", path));
  // A rule of 100 KB split once and asked about many paths: only the states a path reaches
  // cost anything, not every piece of the rule for every character.
  std::string long_rule;
  // 50,000 copies of two bytes make the 100 KB. The rule holds no literal "/" and "*" cannot cross
  // one, so paths with two slashes never match.
  for (int i = 0; i < 50'000; ++i) long_rule += "*a";
  const Glob glob(long_rule);
  for (int i = 0; i < 2'000; ++i) {
    EXPECT_FALSE(glob.matches("src/dir" + std::to_string(i) + "/banana"));
  }
  // The exact boundary: 1,000 pieces need at least 1,000 letters "a". With 1,000 every star is
  // empty and the match holds; with 999 one piece is left without its letter.
  std::string some_rule;
  for (int i = 0; i < 1'000; ++i) some_rule += "*a";
  EXPECT_TRUE(Glob(some_rule).matches(std::string(1'000, 'a')));
  EXPECT_FALSE(Glob(some_rule).matches(std::string(999, 'a')));
}

// The dialect read straight off its definition, by trying every split: slow, and plainly right.
bool reference_match(std::string_view pattern, std::string_view path) {
  // The end of the recursion: a used-up pattern matches only a used-up path, which is what makes
  // the match cover the whole path.
  if (pattern.empty()) return path.empty();
  // "**" has to be tested before "*". Read as two single stars it would stop at a separator, and
  // "**" would no longer match "a/b".
  if (pattern.starts_with("**")) {
    // The bound is inclusive so that the run may take the whole rest of the path, and so that "**"
    // still gets its one try, k = 0, on an empty path.
    for (std::size_t k = 0; k <= path.size(); ++k) {
      if (reference_match(pattern.substr(2), path.substr(k))) return true;
    }
    return false;
  }
  if (pattern.front() == '*') {
    for (std::size_t k = 0; k <= path.size(); ++k) {
      if (reference_match(pattern.substr(1), path.substr(k))) return true;
      // The split at k is tried before this check, so the star may end just in front of a "/" but
      // never take it. For "*" on "a/b" only k = 0 and k = 1 are tried, and both leave text over.
      if (k < path.size() && path[k] == '/') break;
    }
    return false;
  }
  // The emptiness test comes first because front() on an empty view is undefined.
  return !path.empty() && path.front() == pattern.front() &&
         reference_match(pattern.substr(1), path.substr(1));
}

// Every pattern and path up to a few characters over an alphabet holding both wildcards and the
// separator: the split pattern, reused across paths, agrees with the definition.
TEST(GlobMatch, AgreesWithTheDefinitionOnEverySmallCase) {
  const std::string alphabet = "ab/*";
  // Builds the words breadth first: the vector grows while the loop walks it, and words of full
  // length are not extended. It goes by index because push_back may move the storage and would
  // invalidate iterators.
  const auto all_words = [&](std::size_t max_length) {
    std::vector<std::string> words{""};
    for (std::size_t at = 0; at < words.size(); ++at) {
      if (words[at].size() == max_length) continue;
      for (const char c : alphabet) words.push_back(words[at] + c);
    }
    return words;
  };
  // Lengths 0 to 5 over four characters give 1 + 4 + 16 + 64 + 256 + 1024 = 1365 patterns. Without
  // the star, 364 paths remain, so about 497,000 pairs are compared; a greater length multiplies
  // that quickly.
  const std::vector<std::string> patterns = all_words(5);
  std::vector<std::string> paths = all_words(5);
  std::erase_if(paths, [](const std::string& p) { return p.find('*') != std::string::npos; });
  for (const std::string& pattern : patterns) {
    // Built once per pattern and asked about every path, so a match that left something behind for
    // the next one would show up here.
    const Glob glob(pattern);
    for (const std::string& path : paths) {
      const bool want = reference_match(pattern, path);
      // ASSERT ends the test at the first disagreement, since a broken matcher could otherwise
      // print hundreds of thousands of failures.
      ASSERT_EQ(glob.matches(path), want) << pattern << " vs " << path;
      ASSERT_EQ(glob_match(pattern, path), want) << pattern << " vs " << path;
    }
  }
}

}  // namespace
}  // namespace varn::codec

namespace varn::codec {
namespace {

using Kind = AttributeProblem::Kind;

TEST(Attributes, ParsesRulesAndProblemsInFileOrder) {
  const std::string text =
      "# visibility rules\n"
      "\n"
      "   # indented comment\n"
      "docs\\** public\n"                     // 4
      "*.md published extra words\n"          // 5
      "notes/ internal\n"                     // 6
      "src/** Internal\n"                     // 7
      "x restricted=a, b\n"                   // 8: the visibility word is "restricted=a,"
      "y restricted=a,,b\n"                   // 9
      "z restricted=\n"                       // 10
      "e embargoed=+5\r\n"                    // 11
      "big embargoed=18446744073709551615\n"  // 12
      "lonely\n"                              // 13: no spec, no problem
      "bad/ embargoed=-5\n"                   // 14: both faults
      "t\tembargoed=18446744073709551616";    // 15: no final line feed
  const AttributeRules parsed = parse_attributes(text);

  const std::vector<AttributeRule> want_rules = {
      {"docs/**", "public", Visibility::internal(), 4, false},
      {"*.md", "published", Visibility::internal(), 5, true},
      {"notes/", "internal", Visibility::internal(), 6, false},
      {"x", "restricted=a,", Visibility::restricted({"a", ""}), 8, false},
      {"y", "restricted=a,,b", Visibility::restricted({"a", "", "b"}), 9, false},
      {"z", "restricted=", Visibility::restricted({""}), 10, false},
      {"e", "embargoed=+5", Visibility::embargoed(5), 11, false},
      {"big", "embargoed=18446744073709551615", Visibility::embargoed(18446744073709551615ull), 12,
       false},
  };
  EXPECT_EQ(parsed.rules, want_rules);

  const std::vector<AttributeProblem> want_problems = {
      {Kind::kTrailingSeparator, "notes/", 6},
      {Kind::kBadSpec, "Internal", 7},
      {Kind::kTrailingSeparator, "bad/", 14},
      {Kind::kBadSpec, "embargoed=-5", 14},
      {Kind::kBadSpec, "embargoed=18446744073709551616", 15},
  };
  EXPECT_EQ(parsed.problems, want_problems);
}

// Lines that decided nothing without a word: the paths they were written for fell to a later
// rule or to Internal. Each is now a problem naming its line.
TEST(Attributes, LinesThatCanNeverMatchAreProblems) {
  struct Case {
    std::string text;
    std::vector<AttributeProblem> problems;
    std::size_t rules;  // still given, so explain can show them
  };
  const std::vector<Case> cases = {
      {"/secret/** restricted=a\n", {{Kind::kUnmatchablePattern, "/secret/**", 1}}, 1},
      {"# x\n./secret/** restricted=a\n", {{Kind::kUnmatchablePattern, "./secret/**", 2}}, 1},
      {".\\secret\\** restricted=a\n", {{Kind::kUnmatchablePattern, "./secret/**", 1}}, 1},
      {"secret/./k restricted=a\n", {{Kind::kUnmatchablePattern, "secret/./k", 1}}, 1},
      {"a/../secret/** restricted=a\n", {{Kind::kUnmatchablePattern, "a/../secret/**", 1}}, 1},
      {"secret//k restricted=a\n", {{Kind::kUnmatchablePattern, "secret//k", 1}}, 1},
      {"secret/.. restricted=a\n", {{Kind::kUnmatchablePattern, "secret/..", 1}}, 1},
      {"/ internal\n",
       {{Kind::kTrailingSeparator, "/", 1}, {Kind::kUnmatchablePattern, "/", 1}},
       1},
      {"secret/**restricted=alice\n",
       {{Kind::kSpecWithoutBlank, "secret/**restricted=alice", 1}},
       0},
      {"x\nemb/*embargoed=1900000000\n",
       {{Kind::kSpecWithoutBlank, "emb/*embargoed=1900000000", 2}},
       0},
      {"restricted=alice\n", {{Kind::kSpecWithoutBlank, "restricted=alice", 1}}, 0},
      {"\xEF\xBB\xBFsecret/** restricted=a\n",
       {{Kind::kByteOrderMark, "secret/** restricted=a", 1}},
       1},
      {"\xEF\xBB\xBF# rules\n", {{Kind::kByteOrderMark, "# rules", 1}}, 0},
      {"a internal\nsecret/** restricted=caf\xE9\nb internal\n",
       {{Kind::kNotUtf8, "secret/** restricted=caf\xEF\xBF\xBD", 2}},
       2},
      {"# caf\xE9\n", {{Kind::kNotUtf8, "# caf\xEF\xBF\xBD", 1}}, 0},
      {"x/** internal restricted=alice\n", {{Kind::kFurtherSpec, "restricted=alice", 1}}, 1},
      {"s/** restricted=alice embargoed=1\n", {{Kind::kFurtherSpec, "embargoed=1", 1}}, 1},
      {"s/** published note restricted=a internal\n",
       {{Kind::kFurtherSpec, "restricted=a", 1}, {Kind::kFurtherSpec, "internal", 1}},
       1},
  };
  for (const Case& c : cases) {
    const AttributeRules parsed = parse_attributes(c.text);
    EXPECT_EQ(parsed.problems, c.problems) << c.text;
    EXPECT_EQ(parsed.rules.size(), c.rules) << c.text;
  }
  // A byte-order mark is taken off before the line is read: the rule behind it is the one meant.
  const AttributeRules marked = parse_attributes("\xEF\xBB\xBFsecret/** restricted=a\n");
  // ASSERT guards the index on the next line: with no rule there would be no element to read.
  ASSERT_EQ(marked.rules.size(), 1u);
  EXPECT_EQ(marked.rules[0].pattern, "secret/**");
}

// Every spelling the grammar accepts still reads without a problem.
TEST(Attributes, AcceptedSpellingsStayAccepted) {
  // These sit close to the faults above. Dots are a problem only as a whole segment, so "a/..b"
  // and "...x" pass. A word behind "#" is not reported even when it is "public", and a bare
  // "embargoed" as a further word is not either, since it is no valid visibility word.
  for (const char* text :
       {"docs\\** public", ".env* restricted=a", "**/.git* internal", "a/..b internal",
        "a/b.. internal", "...x internal", "* internal", "** published", "lonely", "docs/**",
        "x restricted=a, b", "  # indented comment", "a.b/c embargoed=+5", "*/*.pem restricted=*",
        "p restricted=a,@world", "caf\xC3\xA9/** restricted=a", "docs/** internal # public docs",
        "p restricted=a embargoed"}) {
    EXPECT_TRUE(parse_attributes(text).problems.empty()) << text;
  }
}

// Each word stands in the visibility slot and must give no rule and exactly one problem that
// quotes it unchanged. The keywords are case-sensitive, and "published" takes no value.
TEST(Attributes, BadEmbargoSpecsAreProblems) {
  for (const char* spec : {"embargoed=", "embargoed=+", "embargoed=-5", "embargoed=5x", "embargoed",
                           "restricted", "published=yes", "PUBLIC"}) {
    const AttributeRules parsed = parse_attributes(std::string("p ") + spec);
    EXPECT_TRUE(parsed.rules.empty()) << spec;
    ASSERT_EQ(parsed.problems.size(), 1u) << spec;
    EXPECT_EQ(parsed.problems[0].text, spec);
  }
}

// The full wording is compared, so a change to a message has to be made here too. For the other
// kinds only the prefix and the absence of a line break are checked.
TEST(Attributes, ProblemLines) {
  EXPECT_EQ(attribute_problem_line({Kind::kBadSpec, "Internal", 7}),
            "line 7 (`Internal`): not one of the legal visibility specs, which are `internal`, "
            "`restricted=<id>[,<id>…]` or `embargoed=<unix-seconds>`, with the standing "
            "`published` keyword in the same slot");
  EXPECT_EQ(attribute_problem_line({Kind::kTrailingSeparator, "notes/", 3}),
            "line 3 (`notes/`): a pattern ending in a separator, which matches no path — this "
            "dialect compares the whole relative path and has no subtree affordance, so spell a "
            "subtree with a `/**` glob");
  // The lines added since name what is wrong and how to mend it, each in one line.
  for (const Kind kind : {Kind::kUnmatchablePattern, Kind::kSpecWithoutBlank, Kind::kByteOrderMark,
                          Kind::kNotUtf8, Kind::kFurtherSpec}) {
    const std::string line = attribute_problem_line({kind, "t", 2});
    EXPECT_TRUE(line.starts_with("line 2 (`t`): ")) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  }
  EXPECT_EQ(attribute_problem_line({Kind::kSpecWithoutBlank, "secret/**restricted=alice", 1}),
            "line 1 (`secret/**restricted=alice`): a pattern and a visibility spec with no blank "
            "between them, so the line is one word that decides nothing — put a blank before "
            "`restricted=` or `embargoed=`");
}

// "secret/a" fits the first two rules: matching_rules returns both, yet the first alone decides,
// so the path stays restricted despite the later Internal line. Backslashes in the queried path
// count as "/".
TEST(Attributes, FirstMatchingRuleDecides) {
  const AttributeRules rules = parse_attributes(
      "secret/** restricted=alice\n"
      "secret/** internal\n"
      "site/** published\n"
      "later/** embargoed=100\n");
  EXPECT_EQ(visibility_for_path(rules, "secret/a"), Visibility::restricted({"alice"}));
  EXPECT_EQ(visibility_for_path(rules, "secret\\a"), Visibility::restricted({"alice"}));
  EXPECT_EQ(first_matching_rule(rules, "secret/a")->index, 0u);
  EXPECT_EQ(matching_rules(rules, "secret/a").size(), 2u);
  EXPECT_EQ(visibility_for_path(rules, "other"), Visibility::internal());
  EXPECT_EQ(first_matching_rule(rules, "other"), std::nullopt);
  EXPECT_EQ(visibility_for_path(rules, "later/x"), Visibility::embargoed(100));
  EXPECT_TRUE(path_is_published(rules, "site/index.html"));
  EXPECT_FALSE(path_is_published(rules, "secret/a"));
  EXPECT_FALSE(path_is_published(rules, "other"));
  EXPECT_TRUE(glob_match_path(rules.rules[0], "secret\\x\\y"));
}

// A catch-all counts as fallthrough only if it is Internal or published, so "** restricted=bob"
// does not. "src/a" is Internal as well, but a rule names it, so it is not at the default tier,
// whereas "b" matches nothing and is.
TEST(Attributes, DefaultTier) {
  EXPECT_TRUE(path_at_default_tier(parse_attributes("** internal"), "any/path"));
  EXPECT_TRUE(path_at_default_tier(parse_attributes("*/** published"), "a/b"));
  EXPECT_FALSE(path_at_default_tier(parse_attributes("** restricted=bob"), "any/path"));
  const AttributeRules src = parse_attributes("src/** internal");
  EXPECT_FALSE(path_at_default_tier(src, "src/a"));
  EXPECT_TRUE(path_at_default_tier(src, "b"));
}

}  // namespace
}  // namespace varn::codec
