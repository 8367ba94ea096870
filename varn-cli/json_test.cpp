/*
 * Compares the JSON writers' output with complete expected strings, first the escaping of text,
 * then a small document assembled from fragments as a caller would do it.
 */
#include "varn-cli/json.hpp"

#include <gtest/gtest.h>

namespace varn::cli {
namespace {

// The last case shows what stays unescaped: the slash, 0x7f, and multi-byte characters, including
// U+0085 and U+2028.
TEST(JsonString, EscapesOnlyQuoteBackslashAndControls) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"\t\n\r\b\f", R"("\t\n\r\b\f")"},
      {std::string("\x0b\x1b", 2) + std::string(1, '\0'), R"("\u000b\u001b\u0000")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"/\x7f\xc2\x85\xe2\x80\xa8\xc3\xa9\xe4\xb8\xad", "\"/\x7f\xc2\x85\xe2\x80\xa8\xc3\xa9\xe4\xb8\xad\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_string(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

TEST(JsonValues, IdsListsAndNumbers) {
  // One byte ab and 31 zero bytes, so the expected hex is ab followed by 62 zeros.
  std::array<std::uint8_t, 32> a{};
  a[0] = 0xab;
  std::array<std::uint8_t, 32> b{};
  std::string out = json_document_start();
  out += ",\"x\":";
  write_json_opt_hex32(std::nullopt, out);
  out += ",\"ids\":[";
  write_json_hex32_list(std::vector{a, b}, out);
  out += "],\"none\":[";
  // An empty list between brackets must leave no stray comma.
  write_json_hex32_list({}, out);
  out += "],\"n\":";
  write_json_u64(0, out);
  out += "}";
  EXPECT_EQ(out, "{\"contract\":14,\"x\":null,\"ids\":[\"ab" + std::string(62, '0') + "\",\"" +
                     std::string(64, '0') + "\"],\"none\":[],\"n\":0}");
}

}  // namespace
}  // namespace varn::cli
