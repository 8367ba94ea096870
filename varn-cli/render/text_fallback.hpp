#pragma once
// Small shared text helpers the renderers need (visibility labels, hex of an id prefix, the
// comma-or-dash join, the text of a filesystem path). Kept private to the renderers until the
// program-wide versions of these helpers are available to fold them into.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/visibility.hpp"

namespace varn::cli::render_detail {

// Lossy text of a filesystem path, separators unchanged.
std::string lossy_path(const std::filesystem::path& path);
// Lossy text with every backslash turned into a solidus.
std::string slash_path(const std::filesystem::path& path);

// "published" when published; else "internal", "restricted=<holders>", "restricted" or
// "embargoed@<seconds>".
std::string policy_label(const codec::Visibility& visibility, bool published);

// Lower-case hex of the first `count` bytes.
std::string hex_prefix(std::span<const std::uint8_t> bytes, std::size_t count);

// The texts joined by ","; "-" for none.
std::string join_comma_or_dash(const std::vector<std::string>& texts);

// The texts joined by the separator.
std::string join(const std::vector<std::string>& texts, std::string_view separator);

}  // namespace varn::cli::render_detail
