#pragma once
// Short forms the renderers share: an id by its first four bytes, a filesystem path as lossy
// text with its own separators, and a plain join.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn::work::render_detail {

// The first 4 bytes (or fewer, when there are fewer) as 8 lower-case hex digits.
std::string hex8(std::span<const std::uint8_t> bytes);

// A filesystem path as text (invalid sequences become U+FFFD), separators unchanged.
std::string lossy_path(const std::filesystem::path& path);

// The texts joined by the separator.
std::string join(const std::vector<std::string>& texts, std::string_view separator);

}  // namespace varn::work::render_detail
