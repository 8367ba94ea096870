#include "varn-codec/text_cage.hpp"

#include "varn-codec/plain_text.hpp"

namespace varn::codec {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_c1(char32_t c) {
  return c >= 0x80 && c <= 0x9F;
}

}  // namespace

bool needs_caging(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 ? b != '\t' : b == 0x7F) return true;
      ++i;
      continue;
    }
    const auto d = decode_utf8_scalar(text, i);
    if (!d || is_c1(d->value)) return true;
    i += d->length;
  }
  return false;
}

std::string cage_control_chars(std::string_view text) {
  if (!needs_caging(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_utf8_scalar(text, i);
    // An undecodable byte is consumed alone, so a run of them gives one U+FFFD for each.
    const std::size_t length = d ? d->length : 1;
    if (!d || is_c1(d->value)) {
      out += kReplacement;
    } else if (d->value < 0x20 && d->value != '\t') {
      append_utf8(0x2400 + d->value, out);
    } else if (d->value == 0x7F) {
      append_utf8(0x2421, out);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string cage_echo(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return cage_control_chars(text);
  // text[end] is the first byte dropped. While it is a continuation byte the cut moves back, so a
  // character straddling the limit goes whole. The limit counts bytes before caging: 200 control
  // characters still grow to 600 bytes, plus the mark.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return cage_control_chars(text.substr(0, end)) + "…";
}

}  // namespace varn::codec
