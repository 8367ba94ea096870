/*
 * Measures, pads and trims UTF-8 text by stepping through it one scalar at a time. The decoder
 * reports a length of at least one even for a broken byte, so the loops that advance by it end.
 * The trimming functions return views into the caller's text, which must outlive them.
 */
#include "varn-work/text/columns.hpp"

#include "varn-codec/plain_text.hpp"

namespace varn::work {

Utf8Scalar decode_utf8_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, b};
  std::size_t len = 0;
  char32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, min = 0x10000;
  } else {
    return {1, std::nullopt};
  }
  if (i + len > s.size()) return {1, std::nullopt};
  // Keeps the payload bits of the lead byte: length 2 gives the mask 0x1F, length 4 gives 0x07.
  char32_t cp = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {1, std::nullopt};
    cp = (cp << 6) | (c & 0x3F);
  }
  // Overlong forms fail on the minimum: C0 80 decodes to 0, below 0x80, and so counts as two
  // invalid bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {1, std::nullopt};
  return {len, cp};
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); i += decode_utf8_at(text, i).length) ++n;
  return n;
}

std::string pad_right(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string_view trim_end_white_space(std::string_view text) {
  std::size_t end = 0;  // one past the last character that is not white space
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Scalar s = decode_utf8_at(text, i);
    i += s.length;
    if (!s.value || !codec::is_white_space(*s.value)) end = i;
  }
  return text.substr(0, end);
}

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // A line shorter than the text means a line feed was found; without one, a final carriage return
  // stays.
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace varn::work
