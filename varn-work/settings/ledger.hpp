#pragma once
// Ledger files of the git mirror: lines of white-space-separated fields, one of them a number.
// `pr-map` ("<change key> <branch> <PR number> [<state>]") is written by the review-and-land
// tool and only read here; `wip` (four texts, a number, an optional sixth text) is the review
// projection's record of unfinalized work, written and read here.

#include <array>
#include <cstdint>
#include <expected>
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

struct WipEntry {
  std::array<std::string, 4> fields;
  std::uint64_t number = 0;
  std::string sixth;  // empty when absent or written "-"
  bool operator==(const WipEntry&) const = default;
};

// The entries in file order; a line that does not hold five or six fields with a number fifth is
// skipped, never an error.
std::vector<WipEntry> parse_wip_ledger(std::string_view text);

// The file's text, one line per entry ("-" for an empty sixth field). Refuses a field that would
// not read back as itself: an empty or white-space-holding text field, or a sixth field "-".
std::expected<std::string, std::string> write_wip_ledger(const std::vector<WipEntry>& entries);

// The store's `git-mirror/wip` read as `load_pr_map` reads `pr-map`.
std::vector<WipEntry> load_wip_ledger(const std::filesystem::path& store_dir);

}  // namespace varn::work
