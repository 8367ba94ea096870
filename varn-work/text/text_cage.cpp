#include "varn-work/text/text_cage.hpp"

#include "varn-codec/plain_text.hpp"
#include "varn-work/text/columns.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_cageable(std::optional<char32_t> c) {
  if (!c) return true;
  return (*c < 0x20 && *c != '\t') || (*c >= 0x7F && *c <= 0x9F);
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
    const Utf8Scalar s = decode_utf8_at(text, i);
    if (is_cageable(s.value)) return true;
    i += s.length;
  }
  return false;
}

std::string cage_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    out +=
        cage_control_chars(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::string cage_echo(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return cage_control_chars(text);
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return cage_control_chars(text.substr(0, end)) + "…";
}

std::string cage_control_chars(std::string_view text) {
  if (!needs_caging(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Scalar s = decode_utf8_at(text, i);
    if (!s.value || (*s.value >= 0x80 && *s.value <= 0x9F)) {
      out += kReplacement;
    } else if (*s.value < 0x20 && *s.value != '\t') {
      codec::append_utf8(0x2400 + *s.value, out);
    } else if (*s.value == 0x7F) {
      codec::append_utf8(0x2421, out);
    } else {
      out.append(text.substr(i, s.length));
    }
    i += s.length;
  }
  return out;
}

bool has_unprintable(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Scalar s = decode_utf8_at(text, i);
    if (is_cageable(s.value) || *s.value == 0x2028 || *s.value == 0x2029) return true;
    i += s.length;
  }
  return false;
}

std::string_view porcelain_field(std::string_view text) {
  if (text.find('\t') != std::string_view::npos || has_unprintable(text)) return "-";
  return text;
}

}  // namespace varn::work
