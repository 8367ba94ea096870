#pragma once
// The text/ folder: text helpers, path patterns and path comparison, the line matcher, hunks and
// the difference record every view reads. It includes base/ only.
//
// Small text functions shared by most verbs: their outputs appear in configuration handling,
// machine output, version ids and messages, so each is reproduced exactly.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/plain_text.hpp"
#include "varn-codec/visibility.hpp"

namespace varn::work {

using codec::KeyValues;
using codec::parse_key_values;
using codec::write_key_values;

// The path as text (invalid UTF-8 replaced by U+FFFD) with every backslash turned into "/".
// Nothing else changes: this text is hashed into version ids.
std::string to_slash_path(const std::filesystem::path& path);

// The texts joined by "," with no spaces; "-" for an empty list.
std::string join_comma_or_dash(std::span<const std::string> texts);
std::string join_comma_or_dash(std::span<const std::string_view> texts);

// Each name between backticks, all but the last joined by ", " and the last by " or ":
// "`check` or `run`", "`finalize`, `push` or `land`".
std::string choices_text(std::span<const std::string_view> names);

// The names joined by "|": "finalize|push|land".
std::string names_bar(std::span<const std::string_view> names);

// Two lower-case hex digits per byte, high nibble first; the same text as `hex_encode`.
std::string format_hex(std::span<const std::uint8_t> bytes);

// The one-token label of a visibility: "published" whenever the flag is set, else "internal",
// "restricted=a,b" (or "restricted" with no holders), or "embargoed@<unix-seconds>".
std::string policy_label(const codec::Visibility& visibility, bool published);

// A comma-separated list of "name:number" items, in the order written. Blank items give no
// pair; an item without a colon, or whose number is not a plain unsigned decimal, gets 0.
std::vector<std::pair<std::string, std::uint64_t>> parse_name_number_items(std::string_view text);

}  // namespace varn::work
