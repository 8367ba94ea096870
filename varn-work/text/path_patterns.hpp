#pragma once
// The paths that limit what status, diff, archive, clean, grep and seek look at: the values of
// `--path` and the PATH words after "--", already rebased to the repository root.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/text/view_patterns.hpp"

namespace varn::work {

// `pattern` is what matching reads, `text` what the refusal prints.
using PathspecEntry = ViewPattern;

// An empty pathspec matches every path.
struct Pathspec {
  std::vector<PathspecEntry> entries;
  bool empty() const { return entries.empty(); }
};

// Backslashes become "/", trailing solidi go; a word left empty is dropped.
Pathspec parse_pathspec(std::span<const std::string> words);

// A path matches an entry by the glob of the attribute rules, or by lying below it (the entry's
// text literally, then "/").
bool pathspec_matches(const Pathspec& spec, std::string_view slash_path);
bool pathspec_entry_matches(const PathspecEntry& entry, std::string_view slash_path);
bool pathspec_matches(const Pathspec& spec, const std::filesystem::path& path);

// The refusal a verb returns when a non-empty pathspec matched nothing: an empty answer would
// read exactly like a clean one.
std::optional<std::string> pathspec_unmatched_refusal(const Pathspec& spec, std::size_t matched);
// The refusal of a verb that takes every entry at its word: each entry that matched no path is
// named (`matched` holds one flag per entry), even when another entry matched, since a mistyped
// entry beside a good one would otherwise narrow the answer without a word.
std::optional<std::string> pathspec_entries_unmatched_refusal(const Pathspec& spec,
                                                              std::span<const bool> matched);

}  // namespace varn::work
