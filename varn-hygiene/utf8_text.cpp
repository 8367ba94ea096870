/*
 * Checks, trims and cuts UTF-8 text by decoding one character at a time. The public functions
 * share one strict decoder, which yields nothing for a malformed sequence, and each decides what
 * that means: validation fails, trimming stops, and counting takes a single byte. The returned
 * views point into the caller's bytes, so they last only as long as those do.
 */
#include "varn-hygiene/utf8_text.hpp"

#include <cstdint>
#include <optional>

namespace varn::hygiene {

namespace {

struct DecodedChar {
  char32_t code = 0;
  std::size_t length = 0;
};

// Plain char may be signed, in which case bytes from 0x80 up would be negative and fail the range
// comparisons.
std::uint8_t utf8_byte_at(std::string_view text, std::size_t at) {
  return static_cast<std::uint8_t>(text[at]);
}

// The well-formed character starting at `at`, or nothing.
std::optional<DecodedChar> decode_utf8_at(std::string_view text, std::size_t at) {
  // Callers must pass a position inside the text, since this byte is read unchecked.
  const std::uint8_t lead = utf8_byte_at(text, at);
  if (lead < 0x80) return DecodedChar{lead, 1};
  std::size_t length = 0;
  char32_t code = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    code = lead & 0x1F;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    code = lead & 0x0F;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    code = lead & 0x07;
    least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const std::uint8_t next = utf8_byte_at(text, at + i);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    code = (code << 6) | (next & 0x3F);
  }
  // The lead ranges alone still admit E0 80 80, which decodes to 0, below the 0x800 minimum for
  // three bytes, and F4 90 80 80, which gives 0x110000.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return DecodedChar{code, length};
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

bool is_utf8_text(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // Runs of ASCII, the bulk of what is read, skip the decoder.
    if (utf8_byte_at(bytes, at) < 0x80) {
      ++at;
      continue;
    }
    const auto decoded = decode_utf8_at(bytes, at);
    if (!decoded) return false;
    at += decoded->length;
  }
  return true;
}

std::string_view trim_start_unicode(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = decode_utf8_at(text, at);
    if (!decoded || !is_unicode_white_space(decoded->code)) break;
    at += decoded->length;
  }
  return text.substr(at);
}

std::string_view trim_end_unicode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back over continuation bytes to the start of the last character.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (utf8_byte_at(text, start) & 0xC0) == 0x80) --start;
    const auto decoded = decode_utf8_at(text, start);
    // The decoded character must end exactly at `end`. For a space followed by a stray 0x80, the
    // step back reaches the space, whose length of 1 falls short of 2, so both bytes stay.
    if (!decoded || start + decoded->length != end || !is_unicode_white_space(decoded->code)) {
      break;
    }
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) {
  return trim_end_unicode(trim_start_unicode(text));
}

std::string_view first_characters(std::string_view text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) {
    const auto decoded = decode_utf8_at(text, at);
    // A malformed byte counts as one character, so the loop always advances.
    at += decoded ? decoded->length : 1;
  }
  return text.substr(0, at);
}

}  // namespace varn::hygiene
