#pragma once
// Column layout of human text: widths count Unicode scalar values (not bytes, not display
// cells), columns are left-aligned and padded with blanks, never cut.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace varn::work {

struct Utf8Scalar {
  std::size_t length = 1;         // bytes taken, at least 1
  std::optional<char32_t> value;  // none for a byte that does not start a valid sequence
};

// Decodes the UTF-8 scalar that starts at byte `i` (which must be inside the text).
Utf8Scalar decode_utf8_at(std::string_view text, std::size_t i);

// Number of characters; an invalid byte counts as one.
std::size_t char_count(std::string_view text);

// The text followed by blanks up to `width` characters; a longer text is returned whole.
std::string pad_right(std::string_view text, std::size_t width);

// The text without trailing Unicode white space (TAB to CR, blank, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trim_end_white_space(std::string_view text);

// "" when count is exactly 1, else "s".
inline std::string_view plural_s(std::uint64_t count) {
  return count == 1 ? "" : "s";
}

// The text up to its first line feed, without a carriage return right before it.
std::string_view first_line(std::string_view text);

}  // namespace varn::work
