#include "varn-codec/text_cage.hpp"

#include <gtest/gtest.h>

namespace varn::codec {
namespace {

TEST(Caging, ReplacesControlsWithVisiblePictures) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain text é", "plain text é"},
      {"\t\t", "\t\t"},
      {"\x1b[31mred", "\xe2\x90\x9b[31mred"},  // ESC -> U+241B
      {std::string("a\0b", 3),
       "a\xe2\x90\x80"
       "b"},                       // NUL -> U+2400
      {"cr\r", "cr\xe2\x90\x8d"},  // CR -> U+240D
      {"nl\n", "nl\xe2\x90\x8a"},
      {"del\x7f", "del\xe2\x90\xa1"},    // DEL -> U+2421
      {"c1\xc2\x9b", "c1\xef\xbf\xbd"},  // CSI -> U+FFFD
      {"bad\xff", "bad\xef\xbf\xbd"},
      {"\xc2\xa0\xe2\x80\xa8", "\xc2\xa0\xe2\x80\xa8"},  // NBSP and U+2028 stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cage_control_chars(c.in), c.out);
    EXPECT_EQ(needs_caging(c.in), c.in != c.out);
  }
}

}  // namespace
}  // namespace varn::codec
