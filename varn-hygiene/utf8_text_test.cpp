#include "varn-hygiene/utf8_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::hygiene {
namespace {

TEST(Utf8Text, WellFormedText) {
  for (const char* text : {"", "plain", "é", "€", "\xf0\x9d\x84\x9e", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(is_utf8_text(text)) << text;
  }
  const char* const broken[] = {
      "\xc0\x80",          // overlong
      "\xe0\x80\xaf",      // overlong
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xe2\x82",          // cut short
      "\x80",              // a lone continuation
      "\xff",
      "ok\xe2\x82",
  };
  for (const char* text : broken)
    EXPECT_FALSE(is_utf8_text(text)) << ::testing::PrintToString(text);
  EXPECT_TRUE(is_utf8_text(std::string("\0\0", 2)));
}

TEST(Utf8Text, TrimsUnicodeWhiteSpace) {
  const struct {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\u00a0\u3000x\u2028", "x"},
      {"\u200bx", "\u200bx"},  // a zero-width space is not white space
      {" \xff ", "\xff"},      // a broken byte ends the trimming
      {"", ""},
      {" \u0085 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_unicode(c.text), c.trimmed) << c.text;
  EXPECT_EQ(trim_start_unicode("  a "), "a ");
  EXPECT_EQ(trim_end_unicode("  a "), "  a");
}

TEST(Utf8Text, FirstCharactersCountsCharacters) {
  EXPECT_EQ(first_characters("abcdef", 3), "abc");
  EXPECT_EQ(first_characters("ééé", 2), "éé");
  EXPECT_EQ(first_characters("ab", 5), "ab");
  EXPECT_EQ(first_characters("\xe2\x82", 1), "\xe2");  // a broken byte counts as one
}

}  // namespace
}  // namespace varn::hygiene
