#pragma once
// Ledger files: lines of three or four whitespace-separated fields whose third is a number. The
// git mirror's `pr-map` is one ("<change key> <branch> <PR number> [<state>]").

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varn::work {

struct LedgerEntry {
  std::string key;
  std::string second;
  std::uint64_t number = 0;
  std::string fourth;  // empty when absent or written "-"
  bool operator==(const LedgerEntry&) const = default;
};

// The entries in file order; a line that is not an entry is skipped, never an error. A final
// "\r" of a line is dropped.
std::vector<LedgerEntry> parse_ledger(std::string_view text);

// The store's `git-mirror/pr-map` read as text (invalid UTF-8 replaced); missing or unreadable is
// empty.
std::vector<LedgerEntry> load_pr_map(const std::filesystem::path& store_dir);

// The number of the first entry whose key is the change key.
std::optional<std::uint64_t> pr_for_change(const std::vector<LedgerEntry>& entries,
                                           std::string_view change_key);

}  // namespace varn::work
