#pragma once
// Small text routines shared by every layer that reads the system's own line-oriented files:
// UTF-8 scalar values, Unicode white-space trimming, strict decimal numbers and the "key = value"
// format.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::codec {

// The Unicode White_Space property (space, tab, line feed, carriage return, form feed, vertical
// tab, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_white_space(char32_t c);

// One UTF-8 scalar value decoded at `pos` (which must be inside the text), with its byte length;
// nothing when the bytes there are not a well-formed sequence.
struct Utf8Decoded {
  char32_t value;
  std::size_t length;
};
std::optional<Utf8Decoded> decode_utf8_scalar(std::string_view text, std::size_t pos);
// Appends the scalar value's UTF-8 encoding.
void append_utf8(char32_t c, std::string& out);

// Removes white space at both ends. Bytes that are not valid UTF-8 are never white space.
std::string_view trim_white_space(std::string_view text);

// The pieces between runs of white space; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The next line of the text from `pos`, without its line feed and a carriage return before it;
// `pos` moves past the line feed (to the end after the last line). Call while pos < size.
std::string_view next_line(std::string_view text, std::size_t& pos);

// An optional single leading "+", then one or more ASCII digits and nothing else, whose value
// fits 64 bits. Anything else (a sign alone, a "-", white space, overflow) gives nothing.
std::optional<std::uint64_t> parse_plus_decimal_u64(std::string_view text);

// Entries of a "key = value" file, in ascending byte order of keys.
using KeyValues = std::map<std::string, std::string, std::less<>>;

// Reads "key = value" lines: trimmed, blank and "#" lines skipped, split at the first "=", the
// later line winning for a repeated key. Never fails; a line it cannot use is skipped.
KeyValues parse_key_values(std::string_view text);

// One "key = value" line per entry, in key order, and nothing else.
std::string write_key_values(const KeyValues& entries);

}  // namespace varn::codec
