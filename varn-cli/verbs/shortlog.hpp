#pragma once
// `varn shortlog`: the changes `log` lists, rolled up by author — each author's subjects, or with
// -s only their counts. The grouping reads the local mailmap for display only; it decides nothing
// about keys, grants or signatures.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-work/history/history_listing.hpp"
#include "varn-work/position/author.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

struct ShortlogOptions {
  std::optional<std::string> argument{};  // selector or revset
  std::optional<std::string> path{};      // already rebased to the repository root
  bool summary = false;                   // -s: counts only
  bool numbered = false;                  // -n: larger counts first
  bool keys = false;                      // -e: the keys behind each label
  bool group_by_key = false;              // --group key: the signing key, mailmap ignored
};

struct ShortlogBucket {
  std::string label;                   // raw; caged only when printed
  std::vector<codec::PublicKey> keys;  // distinct, ascending
  std::vector<std::string> subjects;   // listing order
};

// The --group value: true for "key", false for "author"; anything else is refused.
std::expected<bool, CliError> parse_shortlog_group(std::string_view text);

// The buckets of every finalized row of the listing, in the order the text prints them.
std::vector<ShortlogBucket> shortlog_buckets(const HistoryListing& listing,
                                             const AuthorNames& names,
                                             const ShortlogOptions& options);

// The whole text for a listing already narrowed; touches nothing outside its arguments.
std::string shortlog_text(const HistoryListing& listing, const AuthorNames& names,
                          const ShortlogOptions& options);

// Reads the mailmap and the narrowed listing of the open repository, then the text.
std::expected<std::string, CliError> shortlog_body(Workspace& workspace,
                                                   const ShortlogOptions& options);

}  // namespace varn::cli
