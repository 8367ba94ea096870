#pragma once
// Strict hunk application: every hunk goes exactly at the line it declares, and its context and
// removed lines must equal the file there byte for byte. Nothing is shifted, searched for or
// matched loosely; a hunk that does not fit yields one message, which the planner turns into a
// refusal or into the input of its three-way fallback.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn-work/patch/patch_model.hpp"

namespace varn::work {

// Invalid UTF-8 becomes U+FFFD; lines end at each line feed (dropped), a carriage return before
// it stays in the line; a final line feed starts no empty last line. Empty content has no lines
// and counts as ending in a line feed.
PatchLineText split_patch_lines(std::string_view bytes);

// Lines joined by line feeds, plus one at the end when the text ends in one and has a line.
std::string join_patch_lines(const PatchLineText& text);

// The base with every hunk applied at its declared line, or the first mismatch's message.
std::expected<PatchLineText, std::string> apply_hunks_strictly(const PatchLineText& base,
                                                               std::span<const PatchHunk> hunks);

// Not text a patch can carry: invalid UTF-8 or a zero byte.
bool looks_binary(std::string_view bytes);

// Two bytes or more holding a carriage return followed by a line feed: applying LF-only hunks
// over such content would rewrite every line ending in it.
bool holds_crlf_pair(std::string_view bytes);

// The content an added file's stanza writes: its hunks applied to an empty file. `existing` is
// what the path holds now, if anything; other content there is refused rather than overwritten.
// The error is the refusal text.
std::expected<std::string, std::string> plan_added_file(
    const std::optional<std::string_view>& existing, std::span<const PatchHunk> hunks);

}  // namespace varn::work
