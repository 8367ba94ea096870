/*
 * Tables of input and expected bytes pin down how control characters, invalid UTF-8 and reordering
 * characters are rewritten for display, what a tab-separated field may hold, and how patch paths
 * are quoted and read back. A last group checks padding and trimming, which count characters
 * rather than bytes. The tests share no state, so a new row can be added to a table without
 * touching the others.
 */
#include "varn-work/text/text_cage.hpp"

#include <gtest/gtest.h>

#include "varn-work/text/columns.hpp"
#include "varn-work/text/patch_path.hpp"

namespace varn::work {
namespace {

// A control byte becomes the symbol at U+2400 plus its value: ESC is 0x1b, so it turns into
// U+241B, the bytes e2 90 9b. Only the line feed stays, so the carriage return of a CRLF is
// replaced too.
TEST(Caging, LinesAreCagedOneByOneAndKeepTheirLineFeeds) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"\n\n", "\n\n"},
      {"+\x1b]0;title\x07\n-ok\n", "+\xe2\x90\x9b]0;title\xe2\x90\x87\n-ok\n"},
      {"crlf\r\nlast", "crlf\xe2\x90\x8d\nlast"},
      {"bad\xff\n", "bad\xef\xbf\xbd\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cage_lines(c.in), c.out);
}

// In these rows the two functions part only over the line feed, which the text form shows as
// U+240A and the line form keeps.
TEST(Caging, ReceivedTextCanNeitherShiftAColumnNorReverseALine) {
  // Some literals are split before `b` because a hex escape swallows every hex digit after it:
  // `\x89b` would be one oversized escape.
  const struct {
    std::string in, text, lines;
  } cases[] = {
      {"v1", "v1", "v1"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok", "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"a\tb",
       "a\xe2\x90\x89"
       "b",
       "a\xe2\x90\x89"
       "b"},
      // U+202E, U+2066 and U+200F each become U+FFFD.
      {"x\xe2\x80\xaey\xe2\x81\xa6z\xe2\x80\x8f", "x\xef\xbf\xbdy\xef\xbf\xbdz\xef\xbf\xbd",
       "x\xef\xbf\xbdy\xef\xbf\xbdz\xef\xbf\xbd"},
      {"a\xe2\x80\xa8"
       "b",
       "a\xef\xbf\xbd"
       "b",
       "a\xef\xbf\xbd"
       "b"},  // U+2028
      {"one\ntwo\x1b[2J", "one\xe2\x90\x8atwo\xe2\x90\x9b[2J", "one\ntwo\xe2\x90\x9b[2J"},
      {"bad\xff\t", "bad\xef\xbf\xbd\xe2\x90\x89", "bad\xef\xbf\xbd\xe2\x90\x89"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cage_received_text(c.in), c.text) << c.in;
    EXPECT_EQ(cage_received_lines(c.in), c.lines) << c.in;
  }
}

// An unfit value is replaced whole by "-", not escaped, while an empty one stays empty.
TEST(Caging, PorcelainFieldsNeverCarryASeparator) {
  const struct {
    std::string in;
    std::string_view field;
    bool unprintable;
  } cases[] = {
      {"src/a.rs", "src/a.rs", false},
      {"", "", false},
      {"a\tb", "-", false},  // a tab is printable, but would split the row's fields
      {"a\nb", "-", true},
      {"a\rb", "-", true},
      {"a\xe2\x80\xa8"
       "b",
       "-", true},  // U+2028
      {"a\xc2\x85"
       "b",
       "-", true},  // U+0085
      {"caf\xc3\xa9", "caf\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(porcelain_field(c.in), c.field) << c.in;
    EXPECT_EQ(has_unprintable(c.in), c.unprintable) << c.in;
  }
}

// Spaces and printable non-ASCII need no quotes. Once a path does, the prefix goes inside them
// too, and bytes without a short escape become three octal digits each: U+009B is c2 9b, hence
// \302\233.
TEST(PatchPath, QuotedLikeGitAndReadBack) {
  const struct {
    std::string path, quoted;
  } cases[] = {
      {"src/a b.txt", "a/src/a b.txt"},
      {"caf\xc3\xa9", "a/caf\xc3\xa9"},
      {"x\ny", "\"a/x\\ny\""},
      {"x\n+++ b/evil", "\"a/x\\n+++ b/evil\""},
      {"tab\there", "\"a/tab\\there\""},
      {"q\"uote", "\"a/q\\\"uote\""},
      {"back\\slash", "\"a/back\\\\slash\""},
      {"esc\x1b", "\"a/esc\\033\""},
      {"del\x7f", "\"a/del\\177\""},
      {"c1\xc2\x9b", "\"a/c1\\302\\233\""},
  };
  for (const auto& c : cases) {
    const std::string quoted = quote_patch_path("a/", c.path);
    EXPECT_EQ(quoted, c.quoted);
    // A raw line feed would let the `+++ b/evil` row start a patch header line of its own.
    EXPECT_EQ(quoted.find('\n'), std::string::npos);
    EXPECT_EQ(unquote_patch_path(quoted), "a/" + c.path);
  }
  // In order: no closing quote, an unknown escape, a digit that is not octal, text after the
  // closing quote, and an octal escape cut short.
  for (const char* bad : {"\"a/x", "\"a/x\\q\"", "\"a/x\\9\"", "\"a/x\"y", "\"a/\\1\""}) {
    EXPECT_EQ(unquote_patch_path(bad), std::nullopt) << bad;
  }
}

TEST(Columns, WidthsCountCharacters) {
  EXPECT_EQ(char_count("a → b"), 5u);
  // Two spaces are added because é is one character, though two bytes; longer text is never cut.
  EXPECT_EQ(pad_right("é", 3), "é  ");
  EXPECT_EQ(pad_right("long text", 3), "long text");
  EXPECT_EQ(trim_end_white_space("x \t\xe3\x80\x80"), "x");
  EXPECT_EQ(trim_end_white_space("  "), "");
  EXPECT_EQ(first_line("one\r\ntwo"), "one");
  // A carriage return is dropped only as part of a CRLF; without the line feed it belongs to the
  // line.
  EXPECT_EQ(first_line("only\r"), "only\r");
}

}  // namespace
}  // namespace varn::work
