/*
 * Runs lex_revset over tables of texts and compares the result with one expected string per text:
 * the rendered tokens when lexing succeeds, the displayed message when it fails. token_line does
 * the rendering, so a wrong kind, payload or position shows up in a single string comparison. The
 * remaining tests check how one character is quoted as a literal and how the characters of a text
 * are counted, which has to agree with the positions that tokens and errors carry.
 */
#include "varn-revset/lexer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::revset {
namespace {

// Tokens as one line: kind, payload in parentheses, @position.
std::string token_line(const std::vector<RevsetToken>& tokens) {
  // Indexed by the numeric value of the token kind, so the order here has to follow the
  // declaration of TokenKind. A kind inserted in the middle would shift the names after it.
  static const char* const kNames[] = {"at",  "head", "steps", "word", "string", "range",
                                       "and", "or",   "tilde", "open", "close",  "comma"};
  std::string out;
  for (const RevsetToken& t : tokens) {
    // The separator goes between tokens only, so a text without tokens renders as an empty string,
    // as the two blank rows below expect.
    if (!out.empty()) out += ' ';
    out += kNames[static_cast<int>(t.kind)];
    // The count is printed as a number, which is why HEAD~007 renders as steps(7).
    if (t.kind == TokenKind::kHeadSteps) out += "(" + std::to_string(t.steps) + ")";
    if (t.kind == TokenKind::kWord || t.kind == TokenKind::kString) out += "(" + t.text + ")";
    out += "@" + std::to_string(t.position);
  }
  return out;
}

TEST(RevsetLexer, Tokens) {
  struct Case {
    std::string text;
    std::string tokens;
  };
  // A string's position is that of its opening quote. In the white space row @ stands at 2 after
  // two wide spaces, and eight more characters fill 3 to 10, which puts HEAD at 11.
  const Case cases[] = {
      {"@", "at@0"},
      {"HEAD", "head@0"},
      {"HEAD~3", "steps(3)@0"},
      {"HEAD~007", "steps(7)@0"},
      {"HEAD~4294967295", "steps(4294967295)@0"},
      // A space ends the head: tilde and a word follow.
      {"HEAD ~3", "head@0 tilde@5 word(3)@6"},
      {"HEAD~", "head@0 tilde@4"},
      {"HEAD~x", "head@0 tilde@4 word(x)@5"},
      {"HEAD~3abc", "steps(3)@0 word(abc)@6"},
      {"HEADS~3", "word(HEADS)@0 tilde@5 word(3)@6"},
      {"head", "word(head)@0"},
      {"a-b/c_D9", "word(a-b/c_D9)@0"},
      {"ab..cd", "word(ab)@0 range@2 word(cd)@4"},
      {"....", "range@0 range@2"},
      {"a&b|c~d,(e)",
       "word(a)@0 and@1 word(b)@2 or@3 word(c)@4 tilde@5 word(d)@6 comma@7 open@8 "
       "word(e)@9 close@10"},
      {"author ( 'it\"s' )", "word(author)@0 open@7 string(it\"s)@9 close@16"},
      {"\"a b\"'c'", "string(a b)@0 string(c)@5"},
      {"''", "string()@0"},
      // Every character counts once, whatever its length in bytes.
      {"'é' @", "string(é)@0 at@4"},
      // A byte that is not UTF-8 counts as one character and stays as it was written.
      {"'a\xff"
       "b' @",
       "string(a\xff"
       "b)@0 at@6"},
      {"\u00a0\u3000@\u2028\t\n\v\f\r\u0085 HEAD", "at@2 head@11"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto tokens = lex_revset(c.text);
    // ASSERT leaves the test at the first text that fails to lex, because the next line
    // dereferences the result. A mere difference in tokens is an EXPECT, so the later rows still
    // run.
    ASSERT_TRUE(tokens.has_value()) << c.text << ": " << revset_error_display(tokens.error());
    EXPECT_EQ(token_line(*tokens), c.tokens) << c.text;
  }
}

TEST(RevsetLexer, ErrorsCarryTheFirstBadCharacterPosition) {
  struct Case {
    std::string text;
    std::string message;
  };
  // An overflowing step count is reported at its digits, position 5 in HEAD~4294967296, not at
  // HEAD. An open string is reported at its opening quote: in the row with two strings, the first
  // takes 0 to 2 and the space 3, so the second starts at 4. The row with a null character passes
  // a length, since a plain literal would end at the null.
  const Case cases[] = {
      {"a.b", "unexpected character '.' at position 1"},
      {"ab.", "unexpected character '.' at position 2"},
      // Two dots make a range; a third stands alone.
      {"...", "unexpected character '.' at position 2"},
      {"a!", "unexpected character '!' at position 1"},
      {"é", "unexpected character 'é' at position 0"},
      {"HEAD~+2", "unexpected character '+' at position 5"},
      {"ab # cd", "unexpected character '#' at position 3"},
      {"ab\\", "unexpected character '\\\\' at position 2"},
      {std::string("a\0b", 3), "unexpected character '\\0' at position 1"},
      {"a\x01", "unexpected character '\\u{1}' at position 1"},
      {"\x7f", "unexpected character '\\u{7f}' at position 0"},
      {"e\u0301", "unexpected character '\\u{301}' at position 1"},
      {"\u200b", "unexpected character '\\u{200b}' at position 0"},
      {"é😀", "unexpected character 'é' at position 0"},
      {"@😀", "unexpected character '😀' at position 1"},
      {"ab\xff", "unexpected character '\xef\xbf\xbd' at position 2"},
      {"\xc3(", "unexpected character '\xef\xbf\xbd' at position 0"},
      {"'abc", "unterminated string literal at position 0"},
      {"'é' 'abc", "unterminated string literal at position 4"},
      {"\"it's", "unterminated string literal at position 0"},
      {"HEAD~4294967296",
       "`4294967296` at position 5 is not a valid revset: expected `@`, `HEAD`, a hex id-prefix, "
       "or a function like `ancestors(...)`"},
      {"x | HEAD~99999999999999999999",
       "`99999999999999999999` at position 9 is not a valid revset: expected `@`, `HEAD`, a hex "
       "id-prefix, or a function like `ancestors(...)`"},
  };
  for (const Case& c : cases) {
    auto tokens = lex_revset(c.text);
    // error() may be called only when there is no value, so a text that lexes after all has to end
    // the test here.
    ASSERT_FALSE(tokens.has_value()) << c.text;
    EXPECT_EQ(revset_error_display(tokens.error()), c.message) << c.text;
  }
}

TEST(RevsetLexer, CharacterLiterals) {
  struct Case {
    char32_t c;
    std::string literal;
  };
  const Case cases[] = {
      {U'a', "'a'"},
      {U'"', "'\"'"},
      {U'\\', "'\\\\'"},
      {U'\t', "'\\t'"},
      {U'\r', "'\\r'"},
      {U'\n', "'\\n'"},
      {U'\0', "'\\0'"},
      {0x1b, "'\\u{1b}'"},
      {0x85, "'\\u{85}'"},
      {0xad, "'\\u{ad}'"},
      {U'é', "'é'"},
      {0x0301, "'\\u{301}'"},
      {0x20dd, "'\\u{20dd}'"},
      {0xfe0f, "'\\u{fe0f}'"},
      {0xfeff, "'\\u{feff}'"},
      {0x0378, "'\\u{378}'"},
      {0xe000, "'\\u{e000}'"},
      {0x4e2d, "'中'"},
      {0x1f600, "'😀'"},
      {0xe0100, "'\\u{e0100}'"},
      {0x10ffff, "'\\u{10ffff}'"},
  };
  for (const Case& c : cases) {
    // The cast prints the failing code point as a number; the standard streams have no usable
    // output operator for char32_t.
    EXPECT_EQ(quote_char_literal(c.c), c.literal) << static_cast<std::uint32_t>(c.c);
  }
}

TEST(RevsetLexer, CharacterCountMatchesPositions) {
  // Bytes that are not UTF-8 count one each, so the last text has three characters: the letter and
  // two stray bytes.
  EXPECT_EQ(revset_char_count(""), 0u);
  EXPECT_EQ(revset_char_count("ab"), 2u);
  EXPECT_EQ(revset_char_count("é😀"), 2u);
  EXPECT_EQ(revset_char_count("a\xff\xfe"), 3u);
}

}  // namespace
}  // namespace varn::revset
