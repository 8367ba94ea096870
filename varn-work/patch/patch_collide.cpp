/*
 * Finds rows of a patch that land on one file and turns them into refusals. Paths become
 * comparable keys, a tally counts writes, removals and renames per key, and only then is each row
 * judged, so all rows of a collision are refused and not just the later ones. Rows, stanzas and
 * keys run in parallel, with one index meaning the same stanza in all three. Outcomes are changed
 * last, after the reasons for all rows are known.
 */
#include "varn-work/patch/patch_collide.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/invariant.hpp"
#include "varn-work/patch/patch_model.hpp"
#include "varn-work/patch/patch_reader.hpp"
#include "varn-work/position/patch_paths.hpp"
#include "varn-work/text/text.hpp"

namespace varn::work {

namespace {

// A sentence fragment: callers put `it is` or the rename's old path before it and may append the
// spellings note.
constexpr std::string_view kCollideRemovedTwice =
    "removed by more than one stanza of this patch, as a deletion and as a rename's old path, so "
    "the second removal would find it gone — refused (#2006)";

PatchFileKey collide_key_of(const PatchPathContext& context, const std::string& path) {
  PatchFileKey key = locate_patch_path(context, path);
  // Lower-casing follows the lookup, so the path is located under the spelling the patch gave.
  if (context.folds_case) key.key = lowercase_path(key.key);
  return key;
}

}  // namespace

std::vector<CollisionKeys> collision_keys(const std::filesystem::path& root,
                                          std::span<const PlannedRow> rows, bool folds_case) {
  // A found file's key is canonical, so the root of a missing one must be too, or a link above
  // the working tree would keep two spellings of one file apart.
  const PatchPathContext context{.root = canonicalize_path(root).value_or(root),
                                 .folds_case = folds_case};
  std::vector<CollisionKeys> keys;
  keys.reserve(rows.size());
  for (const PlannedRow& row : rows) {
    CollisionKeys key{.path = collide_key_of(context, row.path), .renamed_from = std::nullopt};
    if (row.renamed_from) key.renamed_from = collide_key_of(context, *row.renamed_from);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::string spelling_suffix(std::vector<std::string> spellings) {
  // Works on its own copy, so the tally's list keeps its order. Sorting must come first, because
  // unique only drops neighbours that are equal: `b, B, b` becomes `B, b`.
  std::ranges::sort(spellings);
  const auto repeated = std::ranges::unique(spellings);
  spellings.erase(repeated.begin(), repeated.end());
  // Empty for fewer than two names, so callers can append the result without asking.
  if (spellings.size() < 2) return {};
  return fmt::format(
      "; the patch spells it {}, and those names are one file on this filesystem "
      "(#2007)",
      fmt::join(spellings, " and "));
}

CollisionTally::CollisionTally(std::span<const PlannedRow> rows,
                               std::span<const PatchStanza> stanzas,
                               std::span<const CollisionKeys> keys)
    : rows_(rows), stanzas_(stanzas), keys_(keys) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Counts& at_path = tallies_[keys[i].path.key];
    // A deletion counts as a write too, so deleting and modifying one file already makes two
    // writes.
    ++at_path.writes;
    at_path.spellings.push_back(to_slash_path(std::filesystem::path(rows[i].path)));
    if (stanzas[i].kind == StanzaKind::kDelete) ++at_path.removals;
    if (keys[i].renamed_from && rows[i].renamed_from) {
      // The old path gains a removal and a rename but no write. That is why modifying `x` and
      // renaming `x` to `y` in one patch is no collision: `x` has one write and one removal.
      Counts& at_old = tallies_[keys[i].renamed_from->key];
      ++at_old.removals;
      ++at_old.renames;
      at_old.spellings.push_back(to_slash_path(std::filesystem::path(*rows[i].renamed_from)));
    }
  }
}

const CollisionTally::Counts& CollisionTally::counts_of(const PatchFileKey& key) const {
  // at() throws on an unknown key, but each key asked for here was entered by the constructor.
  return tallies_.at(key.key);
}

std::optional<std::string> CollisionTally::collision_reason(std::size_t row) const {
  const PlannedRow& planned = rows_[row];
  const CollisionKeys& key = keys_[row];
  const Counts& at_path = counts_of(key.path);
  // Tested first, so the checks below can rely on this row being the only write at its path.
  if (at_path.writes >= 2) {
    return fmt::format(
        "more than one stanza of this patch writes or deletes it, so no one result is the "
        "patch's — refused (#1997){}",
        spelling_suffix(at_path.spellings));
  }
  // With a single write here, the other removal must come from a rename away: deleting `x` beside
  // renaming `x` to `y` gives `x` one write, two removals and one rename.
  if (stanzas_[row].kind == StanzaKind::kDelete && at_path.removals >= 2) {
    return fmt::format("it is {}{}", kCollideRemovedTwice, spelling_suffix(at_path.spellings));
  }
  if (!planned.renamed_from || !key.renamed_from) return std::nullopt;
  const Counts& at_old = counts_of(*key.renamed_from);
  const std::string old_shown = to_slash_path(std::filesystem::path(*planned.renamed_from));
  // Must precede the removal check. Each rename is also a removal, so two renames would pass that
  // check as well and be reported as a deletion and a rename.
  if (at_old.renames >= 2) {
    return fmt::format(
        "the rename's old path {} is renamed by more than one stanza of this patch, which would "
        "copy it — refused, as a copy is (#1997){}",
        old_shown, spelling_suffix(at_old.spellings));
  }
  // At most one rename is left at this point, so the other removal is a deletion.
  if (at_old.removals >= 2) {
    return fmt::format("the rename's old path {} is {}{}", old_shown, kCollideRemovedTwice,
                       spelling_suffix(at_old.spellings));
  }
  return std::nullopt;
}

std::vector<std::optional<std::string>> patch_collision_reasons(
    std::span<const PlannedRow> rows, std::span<const PatchStanza> stanzas,
    const std::filesystem::path& root, const SameFileProbe& same_file) {
  // The tally indexes all three sequences by row, so unequal lengths have to stop here.
  if (rows.size() != stanzas.size()) varn::invariant_broken("one planned row per stanza");
  const bool folds_case = probe_case_folding(root / ".varn", same_file);
  const std::vector<CollisionKeys> keys = collision_keys(root, rows, folds_case);
  // Only views the keys, which therefore stay in a local for as long as it is asked.
  const CollisionTally tally(rows, stanzas, keys);
  std::vector<std::optional<std::string>> reasons;
  reasons.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) reasons.push_back(tally.collision_reason(i));
  return reasons;
}

RowOutcome refuse_for_collision(RowOutcome outcome, std::string reason) {
  if (auto* refused = std::get_if<RowRefused>(&outcome)) {
    // Joins both texts, as in `link is a symbolic link here; and more than one stanza…`.
    refused->reason = fmt::format("{}; and {}", refused->reason, reason);
    return outcome;
  }
  return RowRefused{.reason = std::move(reason)};
}

void refuse_patch_collisions(std::vector<PlannedRow>& rows, std::span<const PatchStanza> stanzas,
                             const std::filesystem::path& root, const SameFileProbe& same_file) {
  // Collected for all rows before the first outcome changes.
  std::vector<std::optional<std::string>> reasons =
      patch_collision_reasons(rows, stanzas, root, same_file);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!reasons[i]) continue;
    rows[i].outcome = refuse_for_collision(std::move(rows[i].outcome), std::move(*reasons[i]));
  }
}

}  // namespace varn::work
