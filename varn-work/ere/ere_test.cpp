/*
 * Tests the parser, the compiler and the line matcher of extended regular expressions. Parsed
 * trees are rendered as short strings and compared with a table; match results are checked against
 * tables and against a budget of steps. The differential tests at the end generate small patterns
 * and lines and run them three ways: through the matcher, through its simulation alone, and
 * through a recursive backtracker that walks the parsed tree. The helper they share returns a
 * description of the first disagreement, or an empty string, so a failing comparison prints the
 * line and flags behind it.
 */
#include "varn-work/ere/ere.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "varn-work/ere/ere_tree.hpp"

namespace varn::work {
namespace {

// A compact rendering of a parsed pattern: nodes separated by blanks, a repeat as {min,max}.
std::string ere_test_describe_alts(const EreTree& t, const EreAlternation& alts);

// Recurses through groups and repeats, so its depth is the pattern's nesting. The deep-nesting
// test therefore hands this path only patterns that the parser refuses.
std::string ere_test_describe_node(const EreTree& t, std::uint32_t n) {
  const EreNode& node = t.nodes[n];
  switch (node.kind) {
    case EreKind::kLiteral:
      return std::string(1, static_cast<char>(node.byte));
    case EreKind::kAnyByte:
      return "ANY";
    case EreKind::kLineStart:
      return "^";
    case EreKind::kLineEnd:
      return "$";
    case EreKind::kSet: {
      std::string out = node.negated ? "[^" : "[";
      for (const auto& r : node.ranges) {
        out += static_cast<char>(r.low);
        // A '~' marks a range because '-' can itself be a member: "[a-]" renders as "[a,-,]" and
        // "[a-z]" as "[a~z,]".
        if (r.high != r.low) out += std::string("~") + static_cast<char>(r.high);
        out += ',';
      }
      return out + "]";
    }
    case EreKind::kGroup:
      return "(" + ere_test_describe_alts(t, node.group) + ")";
    case EreKind::kRepeat:
      return ere_test_describe_node(t, node.repeated) + "{" + std::to_string(node.min) + "," +
             (node.max ? std::to_string(*node.max) : "") + "}";
  }
  return "?";
}

// Separators go only between items, so an empty sequence leaves no text: "a|b|" has three
// sequences, and the last shows as nothing after the final '|'.
std::string ere_test_describe_alts(const EreTree& t, const EreAlternation& alts) {
  std::string out;
  for (std::size_t i = 0; i < alts.size(); ++i) {
    if (i > 0) out += "|";
    for (std::size_t j = 0; j < alts[i].size(); ++j) {
      if (j > 0) out += " ";
      out += ere_test_describe_node(t, alts[i][j]);
    }
  }
  return out;
}

// Refusals come back as text with a prefix, which lets trees and errors share one expected column
// in the table.
std::string ere_test_parse(std::string_view pattern) {
  auto tree = ere_parse(pattern);
  if (!tree) return "error: " + tree.error().message;
  return ere_test_describe_alts(*tree, tree->top);
}

// Positions count bytes from 1. An unclosed '(' is noticed only at the end, so "((a)" reports 4,
// the pattern's length, whereas an unclosed '[' reports where it opened: "x[ab" gives 2.
TEST(EreParse, ShapesAndErrors) {
  const struct {
    std::string pattern, expected;
  } cases[] = {
      {"abc", "a b c"},
      {"a|b|", "a|b|"},
      {"|", "|"},
      {"()", "()"},
      {"(a|)b", "(a|) b"},
      {"a*b+c?", "a{0,} b{1,} c{0,1}"},
      {"a{2}b{2,}c{2,5}", "a{2,2} b{2,} c{2,5}"},
      {"a{", "a {"},
      {"a{x}", "a { x }"},
      {"a*{2}", "a{0,} { 2 }"},
      {"a{,2}", "a { , 2 }"},
      {"^*a", "^{0,} a"},
      {"$?", "${0,1}"},
      {".", "ANY"},
      {"\\d\\.\\*", "d . *"},
      {"[]a]", "[],a,]"},
      {"[^]a]", "[^],a,]"},
      {"[a-]", "[a,-,]"},
      {"[-a]", "[-,a,]"},
      {"[a\\-z]", "[a,-,z,]"},
      {"[a-z0-9_]", "[a~z,0~9,_,]"},
      {"[\\]-a]", "[]~a,]"},
      {"[[:alpha:]]", "[[,:,a,l,p,h,a,:,] ]"},
      {"}]", "} ]"},
      {"(a)(b){3}", "(a) (b){3,3}"},
      {"\xc3\xa9+", "\xc3 \xa9{1,}"},
      {"a{18446744073709551615}", "a{18446744073709551615,18446744073709551615}"},
      {"a{0,18446744073709551615}", "a{0,18446744073709551615}"},
      // Refusals, with their positions.
      {"a**", "error: nothing to repeat before '*' at character 3"},
      {"+a", "error: nothing to repeat before '+' at character 1"},
      {"a|?", "error: nothing to repeat before '?' at character 3"},
      {"(*)", "error: nothing to repeat before '*' at character 2"},
      {"a{2", "error: unterminated '{' at character 3"},
      {"a{2x}", "error: unterminated '{' at character 3"},
      {"a{2,3", "error: unterminated '{' at character 5"},
      {"a{2,3x", "error: unterminated '{' at character 5"},
      {"a{2,x}", "error: expected a number at character 5"},
      {"a{2,", "error: expected a number at character 5"},
      {"(ab", "error: unmatched '(' at character 3"},
      {"((a)", "error: unmatched '(' at character 4"},
      {"ab)", "error: unmatched ')' at character 3"},
      {"(a))(", "error: unmatched ')' at character 4"},
      {"x[ab", "error: unmatched '[' at character 2"},
      {"[]", "error: unmatched '[' at character 1"},
      {"[^]", "error: unmatched '[' at character 1"},
      {"a[b-", "error: unmatched '[' at character 2"},
      {"a{3,2}", "error: an interval's upper bound is below its lower one"},
      {"[z-a]", "error: range 'z-a' runs backwards"},
      {"[\xff-\xe9]", "error: range '\xc3\xbf-\xc3\xa9' runs backwards"},
      {"[b-\\]", "error: range 'b-\\' runs backwards"},
      {"a\\", "error: a trailing backslash escapes nothing"},
      {"[a\\", "error: a trailing backslash escapes nothing"},
      {"a{18446744073709551616}", "error: the repetition count at character 3 is too large"},
      {"a{1,99999999999999999999}", "error: the repetition count at character 5 is too large"},
      // The first error reading left to right wins.
      {"a**)", "error: nothing to repeat before '*' at character 3"},
      {"a)(", "error: unmatched ')' at character 2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ere_test_parse(c.pattern), c.expected) << c.pattern;
  }
}

TEST(EreParse, DeepNestingNeverExhaustsTheStack) {
  EXPECT_EQ(ere_test_parse(std::string(100'000, '(')), "error: unmatched '(' at character 100000");
  EXPECT_EQ(ere_test_parse(std::string(100'000, ')')), "error: unmatched ')' at character 1");
  const std::string nested = std::string(20'000, '(') + "a" + std::string(20'000, ')');
  // The nested pattern is compiled and run, not just parsed, so each of those stages has to cope
  // with 20,000 levels.
  auto pattern = ere_compile(nested);
  ASSERT_TRUE(pattern.has_value());
  EXPECT_TRUE(ere_line_matches(*pattern, "xa", false, false));
  EXPECT_FALSE(ere_line_matches(*pattern, "xb", false, false));
  // Every level repeated: the iteration checks nest 20,000 deep.
  std::string starred;
  for (int i = 0; i < 20'000; ++i) starred += "(";
  starred += "a";
  for (int i = 0; i < 20'000; ++i) starred += ")*";
  // The trailing "b" gives the test its meaning: the starred part alone can match nothing at all,
  // and then every line would pass.
  auto stars = ere_compile(starred + "b");
  ASSERT_TRUE(stars.has_value());
  EXPECT_TRUE(ere_line_matches(*stars, "aaab", false, false));
  EXPECT_FALSE(ere_line_matches(*stars, "aaa", false, false));
}

// The rows bracket the cap. 99,999 copies of one byte fit, but 50,000 copies of "ab" do not,
// though their bytes come to exactly 100,000, so a program has more steps than its bytes. Nested
// counts multiply: three levels of 100 ask for 1,000,000 copies.
TEST(EreCompile, ProgramsPastTheCapAreRefused) {
  const std::string refusal =
      "its repetition counts unroll past 100000 matcher steps — lower them; this matcher keeps "
      "every search linear in the content and will not run a pattern it cannot hold";
  const struct {
    std::string pattern;
    bool refused;
  } cases[] = {
      {"a{100001}", true},
      {"a{99999}", false},
      {"a{0,100001}", true},
      {"(ab){50000}", true},
      {"((a{100}){100}){100}", true},
      {"a{4294967295}", true},
      // More iterations than a line holds bytes match no line; nothing is unrolled.
      {"a{18446744073709551615}", false},
      {"a{5000000000,}", false},
      {"x|(ab){4294967296}", false},
      // A bound no line can reach is no bound: nothing is unrolled.
      {"a{1,18446744073709551615}", false},
      {"a{0,4294967295}", false},
      {"x{0}", false},
      {"(a{1000}){0}", false},
  };
  for (const auto& c : cases) {
    auto compiled = ere_compile(c.pattern);
    EXPECT_EQ(!compiled.has_value(), c.refused) << c.pattern;
    if (!compiled) {
      // The message is compared whole, so a change to the cap or to the wording in the compiler
      // has to be made here too.
      EXPECT_EQ(compiled.error().message, refusal);
    }
  }
}

struct EreMatchCase {
  std::string pattern;
  std::string line;
  bool ignore_case;
  bool whole_word;
  bool expected;
};

// Two rules explain the rows that look odd. A match may lie anywhere in the line unless the
// pattern anchors it. And every iteration of a repeat must consume a byte, so "(a?){2}" needs "aa"
// and "($)+" can never match, while "(a?){0,2}" and "($)*" succeed with no iteration at all.
TEST(EreMatch, LinesFlagsAndEdges) {
  // Case folding covers ASCII letters only. For whole words, the bytes on either side of the match
  // must not be letters, digits or '_', and bytes from 0x80 up count as none of these. So "x*"
  // finds its empty match in "a  b" between the two blanks, but has no such place in "abc".
  const EreMatchCase cases[] = {
      {"|", "", false, false, true},
      {"()", "", false, false, true},
      {"()", "abc", false, false, true},
      {"abc", "xxabcxx", false, false, true},
      {"abc", "xxabxcx", false, false, false},
      {"\\d", "d", false, false, true},
      {"\\d", "7", false, false, false},
      {"\\.", "a.b", false, false, true},
      {"\\.", "ab", false, false, false},
      {"na.ve", "na\xc3\xafve", false, false, false},  // naïve: ï is two bytes
      {"na..ve", "na\xc3\xafve", false, false, true},
      {"\xc3\x8f", "\xc3\xaf", true, false, false},  // -i leaves Ï and ï apart
      {"\xc3\xa9+", "\xc3\xa9\xa9\xa9", false, false, true},
      {"\xc3\xa9+", "\xc3", false, false, false},
      {"[\xc3\xa9]", "\xa9", false, false, true},
      {"[^\x80-\xff]", "\xc3\xa9", false, false, false},
      {"(a?){2}", "", false, false, false},
      {"(a?){2}", "a", false, false, false},
      {"(a?){2}", "aa", false, false, true},
      {"(a?){0,2}", "", false, false, true},
      {"(a?){0,2}", "bbb", false, false, true},
      {"x{0}", "", false, false, true},
      {"^x{0}$", "", false, false, true},
      {"^x{0}$", "x", false, false, false},
      {"^*a", "bba", false, false, true},
      {"^*a", "bbb", false, false, false},
      {"(^|x)a", "ba", false, false, false},
      {"(^|x)a", "ab", false, false, true},
      {"a($)", "ab", false, false, false},
      {"a($)", "ba", false, false, true},
      {"($)+", "ba", false, false, false},
      {"($)*", "ba", false, false, true},
      {"end$", "the end\r", false, false, false},
      {"end$", "the end", false, false, true},
      {"a{2,3}", "xaax", false, false, true},
      {"^a{2,3}$", "aaaa", false, false, false},
      {"^a{2,3}$", "aaa", false, false, true},
      {"^(ab|a)(bc|c)$", "abc", false, false, true},
      {"^a{1,18446744073709551615}$", "aaaaaaaa", false, false, true},
      {"^a{1,18446744073709551615}$", "", false, false, false},
      {"a{18446744073709551615}", "aaaa", false, false, false},
      {"x|a{5000000000,}", "aaxa", false, false, true},
      {"a*(b{4294967296})*c", "aac", false, false, true},
      {"[A-Z]", "abc", true, false, true},
      {"[a-z]", "ABC", true, false, true},
      {"[a-z]", "ABC", false, false, false},
      {"[^a-z]", "ABC", true, false, false},
      {"HeLLo", "say hello", true, false, true},
      {"[\\[-\\]]", "_", true, false, false},  // [ to ] holds neither _ nor a letter
      {"[Z-a]", "z", true, false, true},       // Z's small form is in the range
      // -w: later ends and later starts are tried after a rejected one.
      {"foo", "foobar foo", false, true, true},
      {"foo", "foobar", false, true, false},
      {"foo", "_foo", false, true, false},
      {"foo",
       "\xc3\xa9"
       "foo\xc3\xa9",
       false, true, true},
      {"a+", "aab", false, true, false},
      {"a+", "b aa", false, true, true},
      {"ab*", "abbbc ab", false, true, true},
      {"ab|abc", "abc", false, true, true},
      {"x*", "abc", false, true, false},  // every empty match touches a word byte
      {"x*", "a  b", false, true, true},
      {"x*", "", false, true, true},
      {"^x*", "a", false, true, false},
      {"b", "a-b-c", false, true, true},
      {"FOO", "x foo", true, true, true},
  };
  for (const auto& c : cases) {
    auto pattern = ere_compile(c.pattern);
    // Stops the whole test rather than one row, because the next statement dereferences the
    // result, which would be undefined for a refused pattern.
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    EXPECT_EQ(ere_line_matches(*pattern, c.line, c.ignore_case, c.whole_word), c.expected)
        << "pattern " << c.pattern << " line '" << c.line << "' -i " << c.ignore_case << " -w "
        << c.whole_word;
  }
}

// On a row such as "(a|aa)*c" the ways to split the run of a's grow exponentially with its length,
// so a matcher that tried them one by one would not finish. No time is measured: a loss of
// linearity shows as a test that hangs. In the "(a?){50}a{50}" rows each optional iteration must
// consume a byte, so 100 a's are needed and 99 fail.
TEST(EreMatch, PathologicalPatternsStayLinear) {
  const std::string as(100'000, 'a');
  const struct {
    std::string pattern;
    std::string line;
    bool expected;
  } cases[] = {
      {"(a|aa)*c", as, false},
      {"(a|aa)*c", as + "c", true},
      {"(a*)*b", as, false},
      {"(a*)*b", as + "b", true},
      {"(a?){50}a{50}", std::string(100, 'a'), true},
      {"(a?){50}a{50}", std::string(99, 'a'), false},
      {"((a+)+)+x", as, false},
      {"(.*a){20}", as, true},
  };
  for (const auto& c : cases) {
    auto pattern = ere_compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    EXPECT_EQ(ere_line_matches(*pattern, c.line, false, false), c.expected) << c.pattern;
    // The answers hold with both flags on: the lines consist of lower-case letters, and where a
    // match is expected it can span the whole line, leaving no word byte beside it.
    EXPECT_EQ(ere_line_matches(*pattern, c.line, true, true), c.expected) << c.pattern;
    EXPECT_EQ(ere_line_matches_simulated(*pattern, c.line, false, false), c.expected) << c.pattern;
  }
}

// A pattern whose deterministic form has thousands of states outgrows the cache of states; the
// line then goes on in the simulation, with the same answers.
TEST(EreMatch, AnOutgrownStateCacheHandsOverToTheSimulation) {
  // A match needs an 'a' exactly 13 bytes before a 'c'. A deterministic matcher has to remember
  // which of the last 13 bytes were 'a', and that makes up to 2^13 = 8192 combinations.
  auto pattern = ere_compile("(a|b)*a(a|b){12}c");
  ASSERT_TRUE(pattern.has_value());
  // The seed is fixed and the standard defines this generator's output, so a failing round can be
  // repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 16; ++round) {
    std::string line;
    for (int i = 0; i < 3000; ++i) line += rng() % 2 ? 'a' : 'b';
    // Only odd rounds hold a 'c', so the others can never match. It is inserted in front of an
    // existing byte, never at the end, so a word byte always follows it and the whole-word answer
    // is no.
    if (round % 2) line.insert(rng() % line.size(), "c");
    // Bit 0 of `flags` is ignore-case and bit 1 is whole-word, which runs through all four
    // settings.
    for (int flags = 0; flags < 4; ++flags) {
      EXPECT_EQ(ere_line_matches(*pattern, line, flags & 1, flags & 2),
                ere_line_matches_simulated(*pattern, line, flags & 1, flags & 2))
          << round << " " << flags;
    }
  }
}

// Linear in the line is still the program's size times the line: a search carries a budget of
// steps, and a line that would take it past the cap is answered as such, as is every line after.
TEST(EreMatch, ASearchStopsOnceItsStepsPassTheBudget) {
  const std::string as(1000, 'a');
  // Against a cap of 50,000, 1000 bytes with up to 300 iterations under way at each come to some
  // 300,000 steps. "a{50}" stops at its first match, after 50 bytes with at most 50 iterations
  // each, far below the cap.
  const struct {
    const char* pattern;
    std::string line;
    EreAnswer first;
  } cases[] = {
      // Each byte carries every iteration still under way through the program.
      {"a{300}b", as + "b", EreAnswer::kOverBudget},
      {"a{300}(b|c)", as, EreAnswer::kOverBudget},
      // A line without a byte every match holds is passed over without running the program.
      {"a{300}b", as, EreAnswer::kNoMatch},
      {"x(a{300}|b)", as + "b", EreAnswer::kNoMatch},
      // The same line under a small program costs a few steps a byte.
      {"a+b", as, EreAnswer::kNoMatch},
      {"a+b", as + "b", EreAnswer::kMatch},
      // A match found before the budget runs out is an answer.
      {"a{50}", as, EreAnswer::kMatch},
  };
  for (const auto& c : cases) {
    auto pattern = ere_compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    for (const bool ignore_case : {false, true}) {
      // A fresh budget for each setting; the spent count carries over between searches, so sharing
      // one would let the first setting decide the second's answer.
      EreBudget budget{.cap = 50'000};
      EXPECT_EQ(ere_search_line(*pattern, c.line, ignore_case, false, budget), c.first)
          << c.pattern << " " << ignore_case;
      if (c.first == EreAnswer::kOverBudget) {
        // Spent is past the cap, and the search stays stopped even for a line that is cheap.
        EXPECT_GT(budget.spent, budget.cap);
        EXPECT_EQ(ere_search_line(*pattern, "b", ignore_case, false, budget),
                  EreAnswer::kOverBudget);
      } else {
        EXPECT_LE(budget.spent, budget.cap);
      }
    }
  }
  // The lines of one search add up: each is cheap, together they pass the cap. (Lines the cache
  // of automaton states already holds cost nothing more, so these outgrow it.)
  auto pattern = ere_compile("(a|b)*a(a|b){12}c");
  ASSERT_TRUE(pattern.has_value());
  std::mt19937 rng(11);
  // One budget for the whole loop, unlike above, since the sum over many lines is what is tested.
  EreBudget budget{.cap = 1'000'000};
  int answered = 0;
  // The counter also rises for the line that ends the loop, so a count above 2 means that at least
  // two lines were answered before the budget ran out.
  for (EreAnswer answer = EreAnswer::kNoMatch; answer == EreAnswer::kNoMatch && answered < 100'000;
       ++answered) {
    // The 'c' every match needs is there, so the line is not passed over, yet nothing stands
    // before it, so the pattern cannot match. Only the budget can end the loop before 100,000
    // lines.
    std::string line = "c";
    for (int i = 0; i < 300; ++i) line += rng() % 2 ? 'a' : 'b';
    answer = ere_search_line(*pattern, line, false, false, budget);
  }
  EXPECT_GT(answered, 2);
  EXPECT_LT(answered, 100'000);
  EXPECT_GT(budget.spent, budget.cap);
}

// The recursive backtracker the matcher must agree with, followed step by step: greedy
// repetition whose every iteration consumes a byte, groups and top-level sequences in order, each
// start position, and the whole-word test as the final continuation.
class EreOracle {
 public:
  // Keeps a reference to the tree and a view of the line, so both must outlive the oracle.
  EreOracle(const EreTree& tree, std::string_view line, bool ignore_case)
      : t_(tree), line_(line), ic_(ignore_case) {}

  using Cont = std::function<bool(std::size_t)>;

  bool matches(bool whole_word) {
    auto word = [](unsigned char b) {
      return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_';
    };
    // The start runs up to and including the line's size, so an empty match at the very end is
    // tried, and an empty line gets one attempt.
    for (std::size_t s = 0; s <= line_.size(); ++s) {
      for (const auto& seq : t_.top) {
        // As the last continuation, a rejection here sends the search back into the pattern for
        // another end. With "ab|abc" on "abc", the end at 2 fails because 'c' follows, and the
        // second sequence then succeeds at 3.
        const Cont final_test = [&](std::size_t e) {
          if (!whole_word) return true;
          if (s > 0 && word(line_[s - 1])) return false;
          return !(e < line_.size() && word(line_[e]));
        };
        if (sequence(seq, 0, s, final_test)) return true;
      }
    }
    return false;
  }

 private:
  static unsigned char lower(unsigned char b) { return b >= 'A' && b <= 'Z' ? b + 32 : b; }
  static unsigned char upper(unsigned char b) { return b >= 'a' && b <= 'z' ? b - 32 : b; }

  // Matches the items from `i` on at position `p`, then asks `k` whether the rest works from where
  // they ended. The lambda refers to this call's own variables, which holds because continuations
  // run only before the call returns.
  bool sequence(const EreSequence& seq, std::size_t i, std::size_t p, const Cont& k) {
    if (i == seq.size()) return k(p);
    return node(seq[i], p, [&](std::size_t q) { return sequence(seq, i + 1, q, k); });
  }

  bool node(std::uint32_t n, std::size_t p, const Cont& k) {
    const EreNode& nd = t_.nodes[n];
    const bool in_line = p < line_.size();
    // The 0 past the end is only a filler. The kinds that consume a byte test `in_line` first, so
    // it is never taken for a real zero byte.
    const auto b = in_line ? static_cast<unsigned char>(line_[p]) : 0;
    switch (nd.kind) {
      case EreKind::kLiteral:
        return in_line && (ic_ ? lower(b) == lower(nd.byte) : b == nd.byte) && k(p + 1);
      case EreKind::kAnyByte:
        return in_line && k(p + 1);
      case EreKind::kSet: {
        if (!in_line) return false;
        auto held = [&](unsigned char v) {
          for (const auto& r : nd.ranges) {
            if (v >= r.low && v <= r.high) return true;
          }
          return false;
        };
        // Both case forms are looked up because a range may hold just one: "[Z-a]" spans 0x5A to
        // 0x61, which leaves out 'z' but holds 'Z'. Negation comes afterwards, so "[^a-z]" rejects
        // 'A' when case is ignored.
        const bool member = held(b) || (ic_ && (held(lower(b)) || held(upper(b))));
        return member != nd.negated && k(p + 1);
      }
      case EreKind::kLineStart:
        return p == 0 && k(p);
      case EreKind::kLineEnd:
        return p == line_.size() && k(p);
      case EreKind::kGroup:
        for (const auto& seq : nd.group) {
          if (sequence(seq, 0, p, k)) return true;
        }
        return false;
      case EreKind::kRepeat:
        break;
    }
    // A maximum of zero is settled here because `iterate` runs the body once before it looks at
    // the maximum.
    if (nd.max && *nd.max == 0) return nd.min == 0 && k(p);
    // `count` is the number of iterations finished before `prev`. A std::function is used so that
    // the lambda can call itself by name.
    std::function<bool(std::size_t, std::uint64_t)> iterate = [&](std::size_t prev,
                                                                  std::uint64_t count) {
      return node(nd.repeated, prev, [&](std::size_t q) {
        // Refusing an empty iteration is also what ends the recursion: otherwise the outer star of
        // "(a*)*" could iterate forever at one position.
        if (q == prev) return false;
        const std::uint64_t c = count + 1;
        // Greedy: one more iteration is tried before the rest of the pattern. For "a{2,3}" on
        // "aa", the second 'a' makes c = 2, a third iteration fails at the line's end, and as 2
        // reaches the minimum, `k` is asked at position 2.
        if (!(nd.max && c >= *nd.max) && iterate(q, c)) return true;
        return c >= nd.min && k(q);
      });
    };
    if (iterate(p, 0)) return true;
    // Zero iterations come last, after every way of taking at least one has failed.
    return nd.min == 0 && k(p);
  }

  const EreTree& t_;
  std::string_view line_;
  bool ic_;
};

// Builds every string of up to `max_len` pieces, shortest first and starting with the empty one.
// Three pieces and a length of 3 give 1 + 3 + 9 + 27 = 40 strings.
std::vector<std::string> ere_test_words(const std::vector<std::string>& alphabet,
                                        std::size_t max_len) {
  std::vector<std::string> out{""};
  std::size_t from = 0;
  for (std::size_t len = 1; len <= max_len; ++len) {
    // `from` and `to` enclose the strings of the previous length. `to` is fixed before the loop,
    // which appends to the same vector and would otherwise go on extending its own output.
    const std::size_t to = out.size();
    for (std::size_t i = from; i < to; ++i) {
      for (const auto& a : alphabet) out.push_back(out[i] + a);
    }
    from = to;
  }
  return out;
}

// Answers the compiled matcher and the oracle differently on, or "" when they agree everywhere.
std::string ere_test_disagreement(const std::string& pattern,
                                  const std::vector<std::string>& lines) {
  auto tree = ere_parse(pattern);
  auto compiled = ere_compile(pattern);
  // Parser and compiler are called separately, so a pattern refused by one must be refused by the
  // other as well.
  if (!tree) return compiled ? "compiled a refused pattern" : "";
  // A pattern that parses but does not compile counts as a disagreement, so the generated
  // repetition counts have to stay small enough for the compiler's cap.
  if (!compiled) return "refused: " + compiled.error().message;
  for (const auto& line : lines) {
    for (int flags = 0; flags < 4; ++flags) {
      const bool ic = flags & 1;
      const bool ww = flags & 2;
      // The backtracker sets the expected answer, and both matcher entry points are held to it.
      // Comparing them only with each other would miss a mistake they share.
      const bool want = EreOracle(*tree, line, ic).matches(ww);
      const bool cached = ere_line_matches(*compiled, line, ic, ww);
      const bool simulated = ere_line_matches_simulated(*compiled, line, ic, ww);
      if (cached != want || simulated != want) {
        return "line '" + line + "' -i " + std::to_string(ic) + " -w " + std::to_string(ww) +
               " oracle " + std::to_string(want) + " cached " + std::to_string(cached) +
               " simulated " + std::to_string(simulated);
      }
    }
  }
  return "";
}

TEST(EreDifferential, EverySmallPatternAgreesWithTheBacktracker) {
  const auto lines = ere_test_words({"a", "b", " "}, 3);
  for (const auto& pattern :
       ere_test_words({"a", "b", ".", "(", ")", "|", "*", "+", "?", "^", "$"}, 4)) {
    // The generated list begins with the empty string, which is left out here.
    if (pattern.empty()) continue;
    EXPECT_EQ(ere_test_disagreement(pattern, lines), "") << pattern;
  }
}

TEST(EreDifferential, EverySmallTokenPatternAgreesWithTheBacktracker) {
  // 'A' next to 'a' gives the ignore-case flag something to change, and '_' is a word byte that is
  // not a letter.
  const auto lines = ere_test_words({"a", "b", "A", "_", " "}, 3);
  for (const auto& pattern : ere_test_words(
           {"a", "A", "[ab]", "[^a]", "(", ")", "|", "?", "+", "{2}", "{0,2}", "{1,}", "^", "$"},
           3)) {
    if (pattern.empty()) continue;
    EXPECT_EQ(ere_test_disagreement(pattern, lines), "") << pattern;
  }
}

TEST(EreDifferential, LongerRandomPatternsAgreeWithTheBacktracker) {
  // The parentheses are listed twice, so each is drawn twice as often as any other token and more
  // patterns contain groups.
  const std::vector<std::string> tokens = {"a",     "b",     ".",   "[ab]", "[^b]", "(", ")",
                                           "(",     ")",     "|",   "*",    "+",    "?", "{2}",
                                           "{0,2}", "{1,3}", "{0}", "^",    "$"};
  const auto lines = ere_test_words({"a", "b", " "}, 4);
  std::mt19937 rng(31);
  int compiled = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string pattern;
    // Four to eight tokens, longer than the exhaustive tests above go.
    const std::size_t len = 4 + rng() % 5;
    for (std::size_t j = 0; j < len; ++j) pattern += tokens[rng() % tokens.size()];
    // Random tokens often leave a parenthesis open or a quantifier with nothing to repeat; such
    // draws are dropped and do not count towards the 600.
    if (!ere_parse(pattern)) continue;
    ++compiled;
    EXPECT_EQ(ere_test_disagreement(pattern, lines), "") << pattern;
    // Limits the work: 600 patterns on 121 lines with four flag settings are 290,400 runs of the
    // backtracker.
    if (compiled >= 600) break;
  }
}

}  // namespace
}  // namespace varn::work
