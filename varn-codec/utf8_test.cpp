/*
 * Pins the exact fault texts, and so the index and length behind them, then the lossy and slash
 * conversions. The inputs are short byte strings, each aimed at one rule of the scan.
 */
#include "varn-codec/utf8.hpp"

#include <gtest/gtest.h>

namespace varn::codec {
namespace {

std::string fault_of(std::string_view s) {
  auto f = find_utf8_fault(s);
  return f ? utf8_fault_text(*f) : "ok";
}

TEST(Utf8, FaultTexts) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  // The "abcdefghij" row puts its fault at 10, past one whole eight-byte step and two single ones.
  // The surrogate, overlong and too-large rows report length 1, because the lead byte or the
  // second byte is already refused.
  const Case cases[] = {
      {"plain ascii text that is longer than eight bytes", "ok"},
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80", "ok"},
      {"\xc3", "incomplete utf-8 byte sequence from index 0"},
      {"a\xff", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"abcdefghij\x80", "invalid utf-8 sequence of 1 bytes from index 10"},
      {"\xe2\x82", "incomplete utf-8 byte sequence from index 0"},
      {"\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},      // surrogate
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},          // overlong
      {"\xf4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // > U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(fault_of(c.bytes), c.text) << c.bytes;
}

TEST(Utf8, LossyAndSlashForms) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  // The literal is split because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  // Two bytes of an unfinished sequence give one replacement, not two.
  EXPECT_EQ(utf8_lossy("a\xe2\x82"), "a\xef\xbf\xbd");
  EXPECT_EQ(utf8_lossy("\xe2\x82x\xff"), "\xef\xbf\xbdx\xef\xbf\xbd");
  EXPECT_EQ(to_slash_path("a\\b/c\\d"), "a/b/c/d");
  EXPECT_EQ(to_slash_path("dir\\\xff"), "dir/\xef\xbf\xbd");
  EXPECT_EQ(slash_path_cow("no/backslash"), "no/backslash");
  EXPECT_EQ(slash_path_cow("docs\\a\\**"), "docs/a/**");
}

}  // namespace
}  // namespace varn::codec
