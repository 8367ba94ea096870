/*
 * Decodes and encodes UTF-8 one scalar value at a time, and builds the text routines on that. The
 * trimming, splitting and validity loops walk forward through decode_utf8_scalar; where it yields
 * nothing, trimming and splitting step one byte and keep it as text, while validation stops.
 * parse_key_values takes lines from next_line, which advances the shared position, then trims the
 * line and both sides of the equals sign. No state outlives a call, and returned views point into
 * the caller's text, which must outlive them.
 */
#include "varn-codec/plain_text.hpp"

#include <limits>

namespace varn::codec {

std::optional<Utf8Decoded> decode_utf8_scalar(std::string_view text, std::size_t pos) {
  // char may be signed, so the cast keeps bytes from 0x80 up from turning negative in the
  // comparisons and shifts.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) return Utf8Decoded{b0, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t min = 0;
  // The lead byte sets the length, the first payload bits and the smallest value that needs this
  // length. E2 80 83 starts at 0x2, then becomes 0x80 and finally 0x2003.
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, value = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, value = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, value = b0 & 0x07, min = 0x10000;
  } else {
    // Stray continuation bytes (0x80 to 0xBF) and leads from 0xF8 up end here.
    return std::nullopt;
  }
  if (pos + length > text.size()) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char b = byte(pos + i);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    value = (value << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms: C0 AF gives 0x2F, below 0x80. Values past 0x10FFFF and
  // surrogates have the right bit pattern but are not scalar values.
  if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return Utf8Decoded{value, length};
}

void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  // One forward pass: the kept span runs from the first to the last character that is not white
  // space, so an invalid byte in the middle needs no backward decoding.
  std::size_t begin = text.size();
  std::size_t end = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_utf8_scalar(text, pos);
    const std::size_t length = d ? d->length : 1;
    if (!d || !is_white_space(d->value)) {
      if (begin == text.size()) begin = pos;
      end = pos + length;
    }
    pos += length;
  }
  // begin still has its starting value when nothing was kept, so blank or empty text gives an
  // empty view at its end.
  if (begin == text.size()) return text.substr(text.size());
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_utf8_scalar(text, pos);
    const std::size_t length = d ? d->length : 1;
    const bool space = d && is_white_space(d->value);
    // npos in start means no piece is open. A piece opens at the first other byte and closes at
    // the next white space, so a run of spaces adds nothing.
    if (space && start != std::string_view::npos) {
      pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = pos;
    }
    pos += length;
  }
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_utf8_scalar(text, pos);
    if (!d) return false;
    pos += d->length;
  }
  return true;
}

std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps. At 1844674407370955161 a next digit of 5
    // passes, but 6 lowers the limit to 1844674407370955160 and fails.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view next_line(std::string_view text, std::size_t& pos) {
  const std::size_t feed = text.find('\n', pos);
  // Without a line feed the rest is the last line, and a carriage return at its end stays.
  if (feed == std::string_view::npos) {
    const std::string_view line = text.substr(pos);
    pos = text.size();
    return line;
  }
  std::string_view line = text.substr(pos, feed - pos);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos = feed + 1;
  return line;
}

KeyValues parse_key_values(std::string_view text) {
  KeyValues entries;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view line = trim_white_space(next_line(text, pos));
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim_white_space(line.substr(0, eq));
    const std::string_view value = trim_white_space(line.substr(eq + 1));
    // The copies free the result from the input text. An empty key is stored like any other.
    entries.insert_or_assign(std::string(key), std::string(value));
  }
  return entries;
}

std::string write_key_values(const KeyValues& entries) {
  std::string text;
  for (const auto& [key, value] : entries) {
    text += key;
    text += " = ";
    text += value;
    text += '\n';
  }
  return text;
}

}  // namespace varn::codec
