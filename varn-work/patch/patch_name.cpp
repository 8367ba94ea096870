/*
 * Builds an exported patch's file name from its text: a line scan finds the subject row, the slug
 * reduces its value, and the position goes in front. The subject is a view into the patch text, so
 * that text must outlive it.
 */
#include "varn-work/patch/patch_name.hpp"

#include <fmt/format.h>

#include "varn-work/text/patch_format.hpp"

namespace varn::work {

namespace {

bool patch_name_is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A UTF-8 lead byte or an ASCII byte: where a character starts.
bool patch_name_starts_character(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
}

}  // namespace

std::optional<std::string_view> patch_subject_of(std::string_view patch_text) {
  std::string prefix(patch_format::kRowSubject);
  prefix += patch_format::kRowKeySeparator;
  std::size_t start = 0;
  while (start < patch_text.size()) {
    std::size_t end = patch_text.find('\n', start);
    if (end == std::string_view::npos) end = patch_text.size();
    const std::string_view line = patch_text.substr(start, end - start);
    // Only the start of a line counts, so "author: subject: x" is passed over.
    if (line.starts_with(prefix)) {
      const std::string_view rest = line.substr(prefix.size());
      if (rest == patch_format::kNoneValue) return std::nullopt;
      return rest;
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string patch_slug(std::optional<std::string_view> subject) {
  std::string slug;
  if (subject) {
    for (const char c : *subject) {
      if (patch_name_is_ascii_alnum(c)) {
        // The limit is tested before a letter or digit, not before a hyphen. After 52 letters a
        // space makes 53 bytes, the next letter stops the loop, and the trailing hyphen is
        // stripped, leaving 52.
        if (slug.size() >= kPatchSlugLimit) break;
        slug.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
      } else if (patch_name_starts_character(c)) {
        if (!slug.empty() && slug.back() != '-') slug.push_back('-');
      }
    }
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug.empty() ? std::string(kPatchSlugFallback) : slug;
}

std::string patch_file_name(std::size_t position, std::string_view patch_text) {
  return fmt::format("{:04}-{}{}", position, patch_slug(patch_subject_of(patch_text)),
                     kPatchFileExtension);
}

}  // namespace varn::work
