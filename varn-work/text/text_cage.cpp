#include "varn-work/text/text_cage.hpp"

#include "varn-work/text/columns.hpp"

namespace varn::work {

namespace {

bool is_cageable(std::optional<char32_t> c) {
  if (!c) return true;
  return (*c < 0x20 && *c != '\t') || (*c >= 0x7F && *c <= 0x9F);
}

}  // namespace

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
