/*
 * Checks the text routines with literal inputs: key-value lines read through a table and written
 * back, then trimming, splitting, decimals and UTF-8 validity. The cases lean on boundaries such
 * as missing line feeds, invalid bytes and the largest 64-bit value. The tests share no state.
 */
#include "varn-codec/plain_text.hpp"

#include <gtest/gtest.h>

namespace varn::codec {
namespace {

TEST(KeyValues, ReadsLinesTable) {
  struct Case {
    std::string text;
    KeyValues want;
  };
  const Case cases[] = {
      {"", {}},
      {"# only a comment\n  # another = one\n", {}},
      {"no equals here\njust words\n", {}},
      {"a=b\n", {{"a", "b"}}},
      {"  a = b  \n", {{"a", "b"}}},
      {"a\t=\tb\n", {{"a", "b"}}},
      {"url = https://x/y?q=1&r=2\n", {{"url", "https://x/y?q=1&r=2"}}},
      {"  x=y=z  \n", {{"x", "y=z"}}},
      {"k = v # not a comment\n", {{"k", "v # not a comment"}}},
      {"k = 1\n# comment\nk = 2\n", {{"k", "2"}}},
      {"a = 1\nb = 2", {{"a", "1"}, {"b", "2"}}},
      {"a = 1\r\nb = 2\r\n", {{"a", "1"}, {"b", "2"}}},
      {"= x\n", {{"", "x"}}},
      {"k =\n", {{"k", ""}}},
      // Unicode white space trims too: no-break space and ideographic space.
      {"\xc2\xa0key\xe3\x80\x80=\xe2\x80\x82value\xc2\x85\n", {{"key", "value"}}},
      // A carriage return inside a line stays in it.
      {"k = a\rb\n", {{"k", "a\rb"}}},
  };
  for (const auto& c : cases) {
    // The input is streamed so that a failure shows which row broke.
    EXPECT_EQ(parse_key_values(c.text), c.want) << c.text;
  }
}

TEST(KeyValues, WritesSortedLinesAndReadsThemBack) {
  const KeyValues entries{{"zeta", "1"}, {"Alpha", "x = y"}, {"beta", ""}};
  const std::string text = write_key_values(entries);
  // Uppercase letters have lower byte values than lowercase ones, so Alpha comes first. Its value
  // holds an equals sign, which survives because reading splits at the first one.
  EXPECT_EQ(text, "Alpha = x = y\nbeta = \nzeta = 1\n");
  EXPECT_EQ(parse_key_values(text), entries);
  EXPECT_EQ(write_key_values({}), "");
}

TEST(PlainText, TrimAndSplitWhiteSpace) {
  EXPECT_EQ(trim_white_space("  a b \t"), "a b");
  EXPECT_EQ(trim_white_space(" \t "), "");
  EXPECT_EQ(trim_white_space("\xff x \xff"), "\xff x \xff");  // invalid bytes are kept
  const std::vector<std::string_view> want{"a", "b", "c"};
  // The literal is broken in two because a hex escape takes all hex digits after it, and the c
  // would join \x83.
  EXPECT_EQ(split_white_space("  a \t b\xe2\x80\x83" "c  "), want);
  EXPECT_TRUE(split_white_space("   ").empty());
}

TEST(PlainText, StrictDecimals) {
  EXPECT_EQ(parse_plus_decimal_u64("+17"), 17u);
  EXPECT_EQ(parse_plus_decimal_u64("00042"), 42u);
  EXPECT_EQ(parse_plus_decimal_u64("18446744073709551615"), 18446744073709551615ull);
  // The list includes the largest value plus one, and a non-ASCII digit, U+0663, whose bytes fall
  // outside '0' to '9'.
  for (const char* bad : {"", "+", "-", "-5", "++5", "12a", "5 ", " 5", "18446744073709551616",
                          "99999999999999999999", "\xd9\xa3"}) {
    EXPECT_EQ(parse_plus_decimal_u64(bad), std::nullopt) << bad;
  }
}

TEST(PlainText, Utf8Validity) {
  EXPECT_TRUE(is_valid_utf8("plain \xe2\x80\xa6 text"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xe2\x80"));          // cut short
}

}  // namespace
}  // namespace varn::codec
