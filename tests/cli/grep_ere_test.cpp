// `varn grep -E` end to end: the error texts with their positions, the byte-level meaning of the
// pattern language, and patterns that would take a backtracking matcher exponential time or an
// unbounded stack, answered at once over long lines.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// The pattern is echoed whole up to 200 bytes, then cut and marked.
std::string bad_pattern(const std::string& pattern, const std::string& why) {
  const std::string echoed =
      pattern.size() <= 200 ? pattern : pattern.substr(0, 200) + "\xE2\x80\xA6";
  return refusal("bad pattern '" + echoed + "': " + why +
                 "\n  -E takes a POSIX extended regular expression; drop -E for a literal search");
}

TEST(GrepEre, ErrorTextsCarryTheirPositions) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "a\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  struct Case {
    std::string pattern;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"ab)", "unmatched ')' at character 3"},
      {"(ab", "unmatched '(' at character 3"},
      {"a**", "nothing to repeat before '*' at character 3"},
      {"+a", "nothing to repeat before '+' at character 1"},
      {"x[ab", "unmatched '[' at character 2"},
      {"a\\", "a trailing backslash escapes nothing"},
      {"[z-a]", "range 'z-a' runs backwards"},
      {"a{2,x}", "expected a number at character 5"},
      {"a{2,", "expected a number at character 5"},
      {"a{18446744073709551616}", "the repetition count at character 3 is too large"},
      {"a{3,2}", "an interval's upper bound is below its lower one"},
      {"a{2", "unterminated '{' at character 3"},
      {"a{2x}", "unterminated '{' at character 3"},
      {"a{100001}",
       "its repetition counts unroll past 100000 matcher steps — lower them; this matcher keeps "
       "every search linear in the content and will not run a pattern it cannot hold"},
      // Deep nesting is read without recursion: an error, never a signal.
      {std::string(100000, '('), "unmatched '(' at character 100000"},
  };
  for (const Case& c : cases) {
    expect_refused(s.run({"grep", "-E", c.pattern}), bad_pattern(c.pattern, c.why));
  }
}

TEST(GrepEre, BytesNotCharacters) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("t.txt", "number 7\nletter d\nnaïve\nNAÏVE\n\na\naa\nx:]\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"-E", "\\d"}, "t.txt:2:letter d\n"},
      // A class name is plain bytes: the set of [, :, d, i, g, t, then a literal ].
      {{"-E", "[[:digit:]]"}, "t.txt:8:x:]\n"},
      {{"-E", "na.ve"}, ""},
      {{"-E", "na..ve"}, "t.txt:3:naïve\n"},
      // -i folds ASCII letters only: Ï and ï stay apart.
      {{"-E", "-i", "naïve"}, "t.txt:3:naïve\n"},
      {{"-E", "-i", "^na(ï|Ï)ve$"}, "t.txt:3:naïve\nt.txt:4:NAÏVE\n"},
      // Every iteration consumes a byte: two iterations of (a?) need two bytes.
      {{"-E", "^(a?){2}$"}, "t.txt:7:aa\n"},
      {{"-E", "-v", "(a?){2}"},
       "t.txt:1:number 7\nt.txt:2:letter d\nt.txt:3:naïve\nt.txt:4:NAÏVE\nt.txt:5:\nt.txt:6:a\n"
       "t.txt:8:x:]\n"},
      // (a?){0,2} and x{0} match every line, the empty one included.
      {{"-E", "-v", "(a?){0,2}"}, ""},
      {{"-E", "-l", "x{0}"}, "t.txt\n"},
      {{"-E", "-v", "x{0}"}, ""},
      {{"-E", "-w", "a|aa"}, "t.txt:6:a\nt.txt:7:aa\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"grep"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result got = s.run(args);
    EXPECT_EQ(got.out, c.out) << c.args.back();
    EXPECT_EQ(got.err, "") << c.args.back();
    EXPECT_EQ(got.status, 0) << c.args.back();
  }
  EXPECT_EQ(text_lines(s.run({"grep", "-E", "(a?){0,2}"}).out).size(), 8u);
}

TEST(GrepEre, PathologicalPatternsStayLinear) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("long.txt", std::string(100000, 'a') + "\n" + std::string(99999, 'a') + "c\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  expect_ok(s.run({"grep", "-E", "-l", "(a|aa)*c"}), "long.txt\n");
  const Result hit = s.run({"grep", "-E", "(a|aa)*c$"});
  EXPECT_EQ(hit.status, 0);
  EXPECT_EQ(hit.out.substr(0, 11), "long.txt:2:");
  expect_ok(s.run({"grep", "-E", "-v", "-l", "(a*)*b"}), "long.txt\n");
  expect_ok(s.run({"grep", "-E", "(a*)*b"}), "");
  std::string nested;
  for (int i = 0; i < 20000; ++i) nested += '(';
  nested += 'c';
  for (int i = 0; i < 20000; ++i) nested += ')';
  expect_ok(s.run({"grep", "-E", "-l", nested}), "long.txt\n");
}

}  // namespace
}  // namespace varn::test
