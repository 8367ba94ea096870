/*
 * Rewrites or rejects text that could disturb a terminal or a row of fields. The cage functions
 * return an altered copy for people, while porcelain_field returns the text unchanged or "-".
 * Multi-line forms go through cage_each_line, which keeps line feeds away from the single-line
 * caging.
 */
#include "varn-work/text/text_cage.hpp"

#include "varn-codec/plain_text.hpp"
#include "varn-work/text/columns.hpp"

namespace varn::work {

namespace {

bool is_cageable(std::optional<char32_t> c) {
  // No value means the bytes did not decode as UTF-8.
  if (!c) return true;
  return (*c < 0x20 && *c != '\t') || (*c >= 0x7F && *c <= 0x9F);
}

// Marks that reorder the text after them (Arabic letter mark, left-to-right and right-to-left
// marks, embeddings, overrides, isolates and their ends) and the two separators that end a line.
bool reorders_or_breaks(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

template <typename CageLine>
std::string cage_each_line(std::string_view text, CageLine cage_line) {
  std::string out;
  out.reserve(text.size());
  // A text with n line feeds gives n + 1 pieces, so "a\n" is caged as "a" and "", and its final
  // line feed survives.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    out += cage_line(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string cage_lines(std::string_view text) {
  return cage_each_line(text, [](std::string_view line) { return cage_control_chars(line); });
}

std::string cage_received_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Scalar s = decode_utf8_at(text, i);
    if (s.value == U'\t') {
      codec::append_utf8(0x2409, out);
    } else if (s.value && reorders_or_breaks(*s.value)) {
      codec::append_utf8(0xFFFD, out);
    } else {
      // Other controls and undecodable bytes are copied as they are and left to the
      // cage_control_chars pass at the end.
      out.append(text.substr(i, s.length));
    }
    i += s.length;
  }
  return cage_control_chars(out);
}

std::string cage_received_lines(std::string_view text) {
  return cage_each_line(text, [](std::string_view line) { return cage_received_text(line); });
}

bool has_unprintable(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Scalar s = decode_utf8_at(text, i);
    // is_cageable is true for a missing value, so the dereferences after it are reached only when
    // there is one.
    if (is_cageable(s.value) || *s.value == 0x2028 || *s.value == 0x2029) return true;
    i += s.length;
  }
  return false;
}

std::string_view porcelain_field(std::string_view text) {
  // TAB needs its own search, because has_unprintable lets it through.
  if (text.find('\t') != std::string_view::npos || has_unprintable(text)) return "-";
  return text;
}

}  // namespace varn::work
