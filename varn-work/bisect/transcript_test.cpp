/*
 * Checks the transcript parser and writer from both ends: text that parses into exact directives,
 * text that is refused with an exact message, and a session that is written and then read back.
 * The small builders make expected directives, which are compared whole, line number included.
 * Error cases compare the full text, so rewording a message in the parser means changing it here
 * as well.
 */
#include "varn-work/bisect/transcript.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-core/testing/fixtures.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using core::testing::filled::oid;

const std::string kA(64, 'a');                                       // oid(0xaa)
const std::string kB = std::string(32, 'B') + std::string(32, 'b');  // oid(0xbb), either case

// Equality covers every field, so the ones a start does not use must keep their default values to
// match what the parser returns.
BisectDirective start_at(std::uint64_t line) {
  return {BisectDirective::Kind::kStart, {}, Verdict::kGood, {}, line};
}
BisectDirective terms_at(std::string good, std::string bad, std::uint64_t line) {
  return {
      BisectDirective::Kind::kTerms, {std::move(good), std::move(bad)}, Verdict::kGood, {}, line};
}
// The terms stay empty even for marks made with renamed words: the parser resolves the word to a
// verdict and does not record which word was used.
BisectDirective mark_at(Verdict verdict, const Oid& id, std::uint64_t line) {
  return {BisectDirective::Kind::kMark, {}, verdict, id, line};
}

TEST(BisectTranscript, LinesThatParse) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<BisectDirective> directives;
  };
  // The number in each expected directive is its place in the file. In the second case the
  // comment, the empty line, the line of spaces and the second comment take 1 to 4, so `start` is
  // 5 and the mark is 6. That mark also has multi-byte white space on both sides, which has to be
  // trimmed before the words are split. The last case marks both ids twice with opposite verdicts:
  // the parser checks form alone and accepts the contradiction.
  const Case cases[] = {
      {"every prefix form",
       "varn bisect start\nbisect good " + kA + "\nbad " + kB + "\n  varn   bisect\tskip " + kA,
       {start_at(1), mark_at(Verdict::kGood, oid(0xaa), 2), mark_at(Verdict::kBad, oid(0xbb), 3),
        mark_at(Verdict::kSkip, oid(0xaa), 4)}},
      {"comments, blank lines and CR LF count as lines",
       "# one\r\n\r\n   \n# four\nvarn bisect start\r\n\xC2\xA0varn bisect good " + kA +
           "\xE3\x80\x80\n",
       {start_at(5), mark_at(Verdict::kGood, oid(0xaa), 6)}},
      {"a renamed word reads after its terms line; the canonical words still do",
       "varn bisect terms old new\nvarn bisect old " + kA + "\nvarn bisect new " + kB +
           "\nvarn bisect good " + kB + "\nvarn bisect bad " + kA,
       {terms_at("old", "new", 1), mark_at(Verdict::kGood, oid(0xaa), 2),
        mark_at(Verdict::kBad, oid(0xbb), 3), mark_at(Verdict::kGood, oid(0xbb), 4),
        mark_at(Verdict::kBad, oid(0xaa), 5)}},
  };
  for (const Case& c : cases) {
    auto parsed = parse_bisect_transcript(c.text);
    // Has to be an ASSERT, because the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.what << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.directives) << c.what;
  }
}

TEST(BisectTranscript, TheFirstBadLineEndsTheParse) {
  // Spells out the default words, so it fits cases where no `terms` line has taken effect. The
  // `frob` case follows `terms old new` and writes its own message with `old` and `new` in it.
  const std::string not_directive =
      " is not a bisect directive — expected start, terms, good, bad or skip. A word renamed by "
      "`terms` only reads as a mark *after* the `terms` line that names it";
  const std::string not_full =
      " is not a full version id — a transcript names changes by their 64 hex digits, never by a "
      "prefix or `HEAD`, because it is read on a machine where neither means what it meant here";
  // One digit short of a full id. Adding a `g` brings it to 64 characters, so that case fails on
  // the digit and not on the length.
  const std::string g(63, 'a');
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"varn bisect",
       "line 1: 'varn bisect' has no directive — a line is blank, a `#` comment, "
       "or `varn bisect <word> [args...]`\n  varn bisect"},
      {"bisect varn start", "line 1: 'varn'" + not_directive + "\n  bisect varn start"},
      {"varn bisect start now", "line 1: `start` takes no arguments\n  varn bisect start now"},
      {"terms old",
       "line 1: `terms` takes exactly two words (the good one then the bad one), got "
       "1\n  terms old"},
      {"terms a b c",
       "line 1: `terms` takes exactly two words (the good one then the bad one), "
       "got 3\n  terms a b c"},
      {"terms Old new",
       "line 1: 'Old' is not usable as a term — a term is a lowercase letter "
       "followed by letters and inner hyphens, so it can never be read as a "
       "flag\n  terms Old new"},
      {"old " + kA + "\nterms old new", "line 1: 'old'" + not_directive + "\n  old " + kA},
      {"terms old new\nfrob " + kA,
       "line 2: 'frob' is not a bisect directive — expected start, terms, old, new or skip. A "
       "word renamed by `terms` only reads as a mark *after* the `terms` line that names it\n  "
       "frob " +
           kA},
      {"good", "line 1: `good` takes exactly one change id, got 0\n  good"},
      {"varn bisect good " + kA + " " + kA,
       "line 1: `good` takes exactly one change id, got 2\n  varn bisect good " + kA + " " + kA},
      {"good abc", "line 1: 'abc'" + not_full + "\n  good abc"},
      {"good HEAD", "line 1: 'HEAD'" + not_full + "\n  good HEAD"},
      {"good 0123456789abcdef",
       "line 1: '0123456789abcdef'" + not_full + "\n  good 0123456789abcdef"},
      {"good " + g + "g", "line 1: '" + g + "g'" + not_full + "\n  good " + g + "g"},
      {"# 1\n# 2\n\n# 4\nskip abc", "line 5: 'abc'" + not_full + "\n  skip abc"},
      // What the line holds is shown caged, so a transcript cannot steer the terminal.
      {"\x1b[2Jgood", "line 1: '\xE2\x90\x9B[2Jgood'" + not_directive + "\n  \xE2\x90\x9B[2Jgood"},
      // And cut, so a megabyte line is not a megabyte message.
      {"good " + std::string(100000, 'a'), "line 1: '" + std::string(200, 'a') + "\xE2\x80\xA6'" +
                                               not_full + "\n  good " + std::string(195, 'a') +
                                               "\xE2\x80\xA6"},
      {"",
       "this file holds no bisect directives — an empty or all-comment transcript is refused "
       "rather than read as a session with no marks"},
      {"# only\n\n   \r\n# comments",
       "this file holds no bisect directives — an empty or all-comment transcript is refused "
       "rather than read as a session with no marks"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_bisect_transcript(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(BisectTranscript, TheLogReadsBackAsItsMarks) {
  BisectState state;
  state.terms = BisectTerms{"old", "new"};
  state.bad = oid(0xbb);
  state.goods = {oid(0x01), oid(0xaa)};
  state.skips = {oid(0xcc)};
  // These two ids appear nowhere else in the session, so the exact comparison below would show
  // either of them leaking into the text.
  state.checked_out = oid(0xdd);
  state.started_from = oid(0xee);
  const std::string text = write_bisect_transcript(state);
  EXPECT_EQ(text,
            "# varn bisect log — replay with `varn bisect replay <file>`\n"
            "varn bisect start\n"
            "varn bisect terms old new\n"
            "varn bisect new " +
                std::string(64, 'b') +
                "\n"
                "varn bisect old " +
                codec::hex_encode(oid(0x01)) +
                "\n"
                "varn bisect old " +
                kA +
                "\n"
                "varn bisect skip " +
                std::string(64, 'c') + "\n");
  const std::vector<BisectDirective> expected = {start_at(2),
                                                 terms_at("old", "new", 3),
                                                 mark_at(Verdict::kBad, oid(0xbb), 4),
                                                 mark_at(Verdict::kGood, oid(0x01), 5),
                                                 mark_at(Verdict::kGood, oid(0xaa), 6),
                                                 mark_at(Verdict::kSkip, oid(0xcc), 7)};
  // Comparing the expected object with a plain vector is true only when it holds a value, so a
  // parse error fails here without a separate check.
  EXPECT_EQ(parse_bisect_transcript(text), expected);

  // With the default terms there is no terms line; a session without marks is start alone.
  BisectState plain;
  // The writer compares the session's terms with the defaults, so they are set explicitly here to
  // get the short form.
  plain.terms = default_bisect_terms();
  plain.goods = {oid(0xaa)};
  EXPECT_EQ(write_bisect_transcript(plain),
            "# varn bisect log — replay with `varn bisect replay <file>`\nvarn bisect start\n"
            "varn bisect good " +
                kA + "\n");
  // Even with no marks the `start` line is written, which keeps the output from being refused as a
  // file without directives.
  plain.goods.clear();
  EXPECT_EQ(parse_bisect_transcript(write_bisect_transcript(plain)),
            std::vector<BisectDirective>{start_at(2)});
}

}  // namespace
}  // namespace varn::work
