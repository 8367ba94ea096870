/*
 * Rolls a history listing up into text per author: rows are gathered into buckets by mailmap name
 * or signing key, then labelled, sorted and printed. The verb checks the grouping field, opens the
 * repository and passes its options on; the body then loads the names, narrows the listing and
 * removes the recorded working version before the text is made. Order is settled in two steps, the
 * map's key order first and a stable sort after it. Labels and subjects stay raw until they are
 * printed, so grouping and sorting work on uncaged text.
 */
#include "varn-cli/verbs/shortlog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-identity/peers.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

// Also the marker shortlog_order looks for when it places the keyless bucket, so that bucket's
// label must be built from this constant.
constexpr std::string_view kShortlogUnattributed = "(unattributed)";

// A mailmap name, or the signing key (absent for a change that carries none). The variant's own
// ordering is the bucket order: every name before every key, absent key before present ones.
using ShortlogBucketKey = std::variant<std::string, std::optional<codec::PublicKey>>;

// The set makes the keys distinct and ascending however they arrive; the vector keeps subjects in
// the order the rows were met.
struct ShortlogGathered {
  std::set<codec::PublicKey> keys;
  std::vector<std::string> subjects;
};

// Labels buckets that have no mailmap name; named buckets use the name itself and do not come
// here.
std::string shortlog_bucket_label(const std::optional<codec::PublicKey>& key,
                                  const AuthorNames& names, bool group_by_key) {
  if (!key) return std::string(kShortlogUnattributed);
  if (!group_by_key) return author_display_name(names, *key);
  // Under --group key the mailmap is passed over, so the repository's own key shows its identity
  // name and other keys go through the peer list.
  if (names.identity_key && *names.identity_key == *key) return names.identity_name;
  return identity::identity_display_name(names.peers, *key);
}

// Stable, so buckets equal on every rule keep the bucket-key order they arrive in.
void shortlog_order(std::vector<ShortlogBucket>& buckets, bool numbered) {
  std::ranges::stable_sort(buckets, [numbered](const ShortlogBucket& a, const ShortlogBucket& b) {
    // Under -n a difference in count settles the order before the unattributed rule is reached, so
    // 3 unattributed changes come ahead of 1 by alice.
    if (numbered && a.subjects.size() != b.subjects.size()) {
      return a.subjects.size() > b.subjects.size();
    }
    const bool a_last = a.label == kShortlogUnattributed;
    const bool b_last = b.label == kShortlogUnattributed;
    // When just one side is unattributed, a goes first exactly if b is that side. Without this,
    // '(' would sort ahead of letters and put the bucket first.
    if (a_last != b_last) return b_last;
    return a.label < b.label;
  });
}

std::string shortlog_label(const ShortlogBucket& bucket, bool with_keys) {
  std::string label = cage_control_chars(bucket.label);
  // A bucket of unsigned changes has no keys, so it prints without an empty "<>".
  if (!with_keys || bucket.keys.empty()) return label;
  std::string keys;
  for (const codec::PublicKey& key : bucket.keys) {
    if (!keys.empty()) keys += ", ";
    keys += codec::hex_encode(key.span());
  }
  return fmt::format("{} <{}>", label, keys);
}

}  // namespace

std::expected<bool, CliError> parse_shortlog_group(std::string_view text) {
  if (text == "author") return false;
  if (text == "key") return true;
  return std::unexpected(cli_error(
      fmt::format("varn shortlog: no grouping field '{}' — available: author, key", text)));
}

std::vector<ShortlogBucket> shortlog_buckets(const HistoryListing& listing,
                                             const AuthorNames& names,
                                             const ShortlogOptions& options) {
  std::map<ShortlogBucketKey, ShortlogGathered> gathered;
  std::set<codec::Oid> seen;
  const auto take = [&](const std::vector<LogRow>& rows) {
    for (const LogRow& row : rows) {
      // A version can appear in more than one part of the listing; it counts once, at the place
      // where it is met first.
      if (!seen.insert(row.version).second) continue;
      // Rows without a key keep the absent-key alternative, so they share one bucket.
      ShortlogBucketKey key{row.author_key};
      if (row.author_key && !options.group_by_key) {
        if (const auto name = names.mailmap.find(*row.author_key); name != names.mailmap.end()) {
          // Switches the variant from key to name, so two keys mapped to the same name meet in one
          // bucket.
          key = name->second;
        }
      }
      ShortlogGathered& bucket = gathered[std::move(key)];
      // Reads the row again because key was moved from on the line before.
      if (row.author_key) bucket.keys.insert(*row.author_key);
      // An empty message still adds an entry, so the number of subjects is the number of changes.
      bucket.subjects.emplace_back(first_line(row.message));
    }
  };
  // The order of these calls sets both the order of subjects and which copy of a repeated version
  // is kept.
  take(listing.rows);
  for (const std::vector<LogRow>& section : listing.sections) take(section);
  take(listing.shared);
  take(listing.orphans);

  std::vector<ShortlogBucket> buckets;
  buckets.reserve(gathered.size());
  for (auto& [key, bucket] : gathered) {
    std::string label = std::holds_alternative<std::string>(key)
                            ? std::get<std::string>(key)
                            : shortlog_bucket_label(std::get<1>(key), names, options.group_by_key);
    buckets.push_back({std::move(label),
                       std::vector<codec::PublicKey>(bucket.keys.begin(), bucket.keys.end()),
                       std::move(bucket.subjects)});
  }
  shortlog_order(buckets, options.numbered);
  return buckets;
}

std::string shortlog_text(const HistoryListing& listing, const AuthorNames& names,
                          const ShortlogOptions& options) {
  if (listing.empty()) return "no changes yet\n";
  const std::vector<ShortlogBucket> buckets = shortlog_buckets(listing, names, options);
  std::string out;
  std::size_t total = 0;
  for (std::size_t i = 0; i < buckets.size(); ++i) {
    const ShortlogBucket& bucket = buckets[i];
    total += bucket.subjects.size();
    const std::string label = shortlog_label(bucket, options.keys);
    if (options.summary) {
      out += fmt::format("{:>6}  {}\n", bucket.subjects.size(), label);
      continue;
    }
    // Written before each bucket but the first, so no blank line stands between the last subject
    // and the total.
    if (i != 0) out += '\n';
    out += fmt::format("{} ({}):\n", label, bucket.subjects.size());
    for (const std::string& subject : bucket.subjects) {
      out += "      " + cage_control_chars(subject) + "\n";
    }
  }
  if (buckets.empty()) {
    out += "no finalized changes to attribute yet\n";
  } else {
    out += fmt::format("{} change(s) by {} author(s)\n", total, buckets.size());
  }
  if (listing.working) {
    out += "(the working change is not counted — it is unfinalized, so it has no author yet)\n";
  }
  return out;
}

std::expected<std::string, CliError> shortlog_body(Workspace& workspace,
                                                   const ShortlogOptions& options) {
  const AuthorNames names = load_mailmap(workspace);
  auto listing = scope_history_listing(workspace, options.argument, options.path, std::nullopt);
  if (!listing) return std::unexpected(std::move(listing.error()));
  // A forked listing keeps the recorded working version in its head's section; it is unsigned,
  // so it has no author to count, and the note below already says it was left out.
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    const codec::Oid& working = workspace.working_slot.version;
    const auto drop = [&](std::vector<LogRow>& rows) {
      std::erase_if(rows, [&](const LogRow& row) { return row.version == working; });
    };
    // Covers the same four places shortlog_buckets reads; one left out could count the working
    // version as unattributed. The listing's own working field is left alone, so the note about it
    // still prints.
    drop(listing->rows);
    for (std::vector<LogRow>& section : listing->sections) drop(section);
    drop(listing->shared);
    drop(listing->orphans);
  }
  return shortlog_text(*listing, names, options);
}

namespace verbs {

VerbResult run_shortlog(const VerbArgs& args) {
  // The grouping field is checked before anything is opened, so a mistyped one is named even
  // outside a repository.
  auto group = args.checked_flag_value("--group");
  if (!group) return std::unexpected(std::move(group.error()));
  ShortlogOptions options;
  // The outer check was for a refused flag; this one is for an absent flag, which leaves grouping
  // by author.
  if (*group) {
    auto by_key = parse_shortlog_group(**group);
    if (!by_key) return std::unexpected(std::move(by_key.error()));
    options.group_by_key = *by_key;
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto path = args.checked_flag_value("--path");
  if (!path) return std::unexpected(std::move(path.error()));
  options.argument = args.first_positional();
  options.path = std::move(*path);
  options.summary = args.has_flag("-s") || args.has_flag("--summary");
  options.numbered = args.has_flag("-n") || args.has_flag("--numbered");
  options.keys = args.has_flag("-e") || args.has_flag("--keys");
  auto text = shortlog_body(*workspace, options);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

}  // namespace verbs

}  // namespace varn::cli
