/*
 * Turns the text of a `-L` value into a spec, and a spec into a half-open span of line indices.
 * parse_line_range needs no file and settles syntax, order and the zero check; resolve_line_range
 * then fits the spec to the lines, clamping a numeric end or searching for a function name. That
 * search rests on small UTF-8 helpers, which decide what starts a definition line and where a word
 * ends.
 */
#include "varn-work/blame/line_range.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "varn-codec/plain_text.hpp"

namespace varn::work {

namespace {

bool line_range_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view line_range_trim(std::string_view text) {
  while (!text.empty() && line_range_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && line_range_space(text.back())) text.remove_suffix(1);
  return text;
}

// One code point from the front of `text` (which advances); an invalid byte is taken alone and
// answered as U+FFFD.
char32_t line_range_next_char(std::string_view& text) {
  // The caller must pass non-empty text, since the first byte is read unchecked. Its high bits
  // give the length; a stray continuation byte, or a byte from 0xF8 up, gives 0.
  const auto b0 = static_cast<unsigned char>(text[0]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 0 || len > text.size()) {
    text.remove_prefix(1);
    return 0xFFFD;
  }
  // Strips the length bits, then each continuation byte adds six bits: C3 A9 gives 0x03, then 0x03
  // << 6 | 0x29 = 0xE9, the letter é.
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) {
      // Only the lead byte is consumed, so decoding resumes at the byte right after it.
      text.remove_prefix(1);
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  text.remove_prefix(len);
  return cp;
}

// Letters and digits: exact for ASCII; beyond it every character counts except the punctuation,
// symbol and separator blocks, which is as far as a rule without a character database goes.
bool line_range_alnum(char32_t c) {
  if (c < 0x80) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  }
  if (c <= 0xBF) return c == 0xAA || c == 0xB5 || c == 0xBA;
  if (c == 0xD7 || c == 0xF7) return false;
  if (c >= 0x2000 && c <= 0x2BFF) return false;  // punctuation, symbols, arrows, shapes
  if (c >= 0x3000 && c <= 0x303F) return false;  // CJK punctuation
  if (c >= 0xFE30 && c <= 0xFE4F) return false;
  if (c >= 0xFF00 && c <= 0xFF0F) return false;
  // This range holds U+FFFD, so an invalid byte counts as neither a letter nor part of a word.
  if (c >= 0xFFF0 && c <= 0xFFFF) return false;
  return true;
}

bool line_range_alpha(char32_t c) {
  return line_range_alnum(c) && !(c >= '0' && c <= '9');
}

bool line_range_word_char(char32_t c) {
  return c == '_' || line_range_alnum(c);
}

bool line_range_definition(std::string_view line) {
  if (line.empty()) return false;
  const char32_t first = line_range_next_char(line);
  return first == '_' || first == '$' || line_range_alpha(first);
}

// The last code point of text, or none when text is empty.
std::optional<char32_t> line_range_last_char(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Steps back over at most three continuation bytes to reach the lead byte, since a UTF-8
  // character takes up to four.
  std::size_t start = text.size() - 1;
  while (start > 0 && text.size() - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  std::string_view tail = text.substr(start);
  char32_t cp = line_range_next_char(tail);
  // A malformed tail decodes byte by byte; its last byte is what precedes the word.
  if (!tail.empty()) cp = 0xFFFD;
  return cp;
}

bool line_range_names(std::string_view line, std::string_view name) {
  // Moving on by one byte after a rejected hit lets a later whole word match: in `x mainx main y`
  // the hit at 2 is followed by x, and the one at 8 stands alone.
  for (std::size_t at = line.find(name); at != std::string_view::npos;
       at = line.find(name, at + 1)) {
    const std::optional<char32_t> before = line_range_last_char(line.substr(0, at));
    if (before && line_range_word_char(*before)) continue;
    std::string_view rest = line.substr(at + name.size());
    if (!rest.empty() && line_range_word_char(line_range_next_char(rest))) continue;
    return true;
  }
  return false;
}

}  // namespace

std::expected<LineRangeSpec, std::string> parse_line_range(std::string_view value) {
  const auto neither = [&] {
    return std::unexpected(fmt::format(
        "`-L` takes `<start>,<end>` (1-based, inclusive) or `:<funcname>`, and `{}` is neither",
        value));
  };
  if (value.starts_with(':')) {
    if (value.size() == 1) return neither();
    return LineRangeSpec(std::string(value.substr(1)));
  }
  // Only the first comma splits, so `1,2,3` leaves `2,3` as the end, which does not parse as a
  // number.
  const std::size_t comma = value.find(',');
  if (comma == std::string_view::npos) return neither();
  const auto start = codec::parse_plus_decimal_u64(line_range_trim(value.substr(0, comma)));
  const auto end = codec::parse_plus_decimal_u64(line_range_trim(value.substr(comma + 1)));
  if (!start || !end) return neither();
  if (*start == 0)
    return std::unexpected(std::string("`-L` line numbers are 1-based, so 0 is not a line"));
  if (*end < *start) {
    return std::unexpected(fmt::format("`-L {},{}` ends before it starts", *start, *end));
  }
  return LineRangeSpec(NumericLineRange{*start, *end});
}

std::expected<std::pair<std::size_t, std::size_t>, std::string> resolve_line_range(
    const LineRangeSpec& spec, std::span<const std::string> lines) {
  const std::size_t n = lines.size();
  if (const auto* range = std::get_if<NumericLineRange>(&spec)) {
    if (range->start > n) {
      return std::unexpected(
          fmt::format("`-L {},{}` starts past the end of the file, which has {} line(s)",
                      range->start, range->end, n));
    }
    const auto past = static_cast<std::size_t>(std::min<std::uint64_t>(range->end, n));
    // A 1-based inclusive end equals the 0-based exclusive one, so only start shifts: 10,20 in a
    // 12-line file gives 9 and 12. start must be at least 1, or the subtraction would wrap.
    return std::pair{static_cast<std::size_t>(range->start - 1), past};
  }
  const std::string& name = std::get<std::string>(spec);
  // The first matching definition wins; its span runs on through indented, blank and brace lines
  // until another definition line or the end of the file.
  for (std::size_t i = 0; i < n; ++i) {
    if (!line_range_definition(lines[i]) || !line_range_names(lines[i], name)) continue;
    std::size_t past = i + 1;
    while (past < n && !line_range_definition(lines[past])) ++past;
    return std::pair{i, past};
  }
  return std::unexpected(fmt::format(
      "`-L :{0}` found no definition line naming `{0}` — a definition line is one starting at "
      "column 0 with a letter, `_` or `$`",
      name));
}

}  // namespace varn::work
