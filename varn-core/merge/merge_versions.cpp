/*
 * Records the outcome of tree merges as versions in the in-memory graph, either as one merge
 * version with two parents or as a line replayed onto another version. A merge goes from plan to
 * record: planning compares the trees; recording refuses unresolved paths, seals the texts, notes
 * the conflicts and adds the version. A carry merges its versions oldest first, each onto the tree
 * the step before it left, and keeps the results pending; versions are added only once the whole
 * line has ended without an open conflict.
 */
#include "varn-core/merge/merge_versions.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/manifest.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/graph/graph_queries.hpp"

namespace varn::core {

namespace {

using codec::ManifestMap;
using codec::Oid;

// A carried version waiting to be added once the whole line merged cleanly.
struct CarryPending {
  // Taken from the version that opened the entry; later versions folded into it leave the
  // description and change id alone.
  std::string description;
  std::optional<codec::ChangeId> change_id;
  ManifestMap manifest;
  // The original versions this one replaces, oldest first: the one that opened the entry, then
  // those folded in.
  std::vector<Oid> predecessors;
};

void carry_record_conflicts(Engine& engine, const ConflictMap& conflicts) {
  for (const auto& [path, record] : conflicts) engine.conflicts.insert_or_assign(path, record);
}

// The descriptions that recording a conflict's resolution writes.
bool carry_is_resolution(std::string_view description) {
  constexpr std::string_view kPrefix = "resolve conflict at ";
  constexpr std::string_view kMarker = " (conflict resolution: ";
  if (description.starts_with(kPrefix)) return true;
  // The closing bracket counts: "widen parser (conflict resolution: f)" matches, the same text
  // without its last character does not.
  return description.ends_with(")") && description.find(kMarker) != std::string_view::npos;
}

std::optional<codec::ManifestEntry> carry_entry_at(const ManifestMap& map,
                                                   const std::string& path) {
  auto found = map.find(path);
  if (found == map.end()) return std::nullopt;
  return found->second;
}

// Folds one version's report into the line's. A row other than a conflict settles an earlier
// version's conflict at the path only when this version itself changed the path: otherwise the
// row merely echoes the entry the conflicted step kept (ours on both sides converges), and
// clearing on it would carry that entry over the target's change without a word.
void carry_fold_report(MergeReport& into, ConflictMap& conflicts, const MergeReport& rows,
                       const ManifestMap& version, const ManifestMap* version_base) {
  for (const auto& [path, row] : rows) {
    if (row.kind == ReportKind::kConflict) {
      into.insert_or_assign(path, row);
      continue;
    }
    bool removed = false;
    if (conflicts.contains(path)) {
      // Without a base the earlier entry is none, so a root version counts as changing a path it
      // holds.
      const auto before = version_base ? carry_entry_at(*version_base, path) : std::nullopt;
      if (carry_entry_at(version, path) != before) removed = conflicts.erase(path) > 0;
    }
    auto held = into.find(path);
    // A settled conflict's row is replaced whatever its rank; otherwise the higher kind stays, and
    // on a tie the earlier row.
    if (removed || held == into.end()) {
      into.insert_or_assign(path, row);
    } else if (static_cast<int>(row.kind) > static_cast<int>(held->second.kind)) {
      held->second = row;
    }
  }
}

}  // namespace

MergePlan plan_merge(Engine& engine, const Oid& ours, const Oid& theirs, std::uint64_t now) {
  const ManifestMap our_tree = engine.graph_manifest_or_empty(ours);
  const ManifestMap their_tree = engine.graph_manifest_or_empty(theirs);
  // Unrelated histories have no base, which the merge is told by a null pointer, not by an empty
  // tree.
  const std::optional<ManifestMap> base = graph_merge_base(engine.change_graph(), ours, theirs);

  const EngineMergeReader reader(engine, now);
  return MergePlan{
      ours, theirs,
      merge_trees(our_tree, their_tree, base ? &*base : nullptr, reader, engine.resolved, now)};
}

codec::CodecResult<MergedVersion> record_merge(Engine& engine, MergePlan plan,
                                               std::string_view description) {
  // Has to come before sealing and recording, so that a refused plan leaves the engine as it was.
  if (!plan.result.unresolved.empty()) {
    return std::unexpected(codec::CodecError::backend(
        fmt::format("cannot merge {} into {}: {}", codec::oid_short_hex(plan.theirs),
                    codec::oid_short_hex(plan.ours),
                    unresolved_paths_text(plan.result.unresolved, engine.identity_text()))));
  }
  auto sealed = seal_merged_texts(std::move(plan.result), engine);
  if (!sealed) return std::unexpected(sealed.error());

  carry_record_conflicts(engine, sealed->conflicts);

  std::optional<codec::ChangeId> change_id;
  auto id = add_version(
      engine,
      VersionContent{{plan.ours, plan.theirs}, std::string(description), std::move(sealed->merged)},
      change_id, {}, {});
  if (!id) return std::unexpected(id.error());
  return MergedVersion{*id, std::move(sealed->report)};
}

codec::CodecResult<MergedVersion> merge_into_version(Engine& engine, const Oid& ours,
                                                     const Oid& theirs,
                                                     std::string_view description,
                                                     std::uint64_t now) {
  return record_merge(engine, plan_merge(engine, ours, theirs, now), description);
}

codec::CodecResult<CarryOutcome> carry_changes(Engine& engine, const Oid& head, const Oid& target,
                                               std::uint64_t now) {
  engine.check_graph();
  if (!engine.author_key) return CarryOutcome{CarryOutcome::NotCarriable{}};

  // The target belongs to its own history, so a head equal to the target gives an empty line.
  const std::set<Oid> target_history = graph_ancestors(engine.change_graph(), target);

  // The first-parent line from head down to the first version the target already has.
  std::vector<Oid> line;
  for (Oid at = head; !target_history.contains(at);) {
    const ChangeNode* node = engine.graph_node(at);
    if (node == nullptr) {
      return std::unexpected(codec::CodecError::backend(
          "carry: change " + codec::oid_short_hex(at) + " is not loaded"));
    }
    line.push_back(at);
    // A line that does not meet the target's history is carried whole, from its root on.
    if (node->parents.empty()) break;
    at = node->parents.front();
  }
  std::reverse(line.begin(), line.end());
  if (line.empty()) return CarryOutcome{CarryOutcome::NothingToCarry{}};

  // The authors are checked before the first merge: one foreign or unauthored version rules out
  // the whole line.
  for (const Oid& id : line) {
    const auto author = engine.graph_author_key(id);
    if (!author || *author != *engine.author_key) {
      return CarryOutcome{CarryOutcome::NotCarriable{}};
    }
  }

  ManifestMap onto = engine.graph_manifest_or_empty(target);
  MergeReport report;
  ConflictMap conflicts;
  std::vector<CarryPending> pending;
  const EngineMergeReader reader(engine, now);

  for (const Oid& id : line) {
    const ChangeNode* node = engine.graph_node(id);
    const ManifestMap version = engine.graph_manifest_or_empty(id);
    std::optional<ManifestMap> base;
    if (!node->parents.empty()) base = engine.graph_manifest_or_empty(node->parents.front());
    const std::string description = node->message;
    const std::optional<codec::ChangeId> change_id = node->change_id;

    // The carried version is the first side and the tree built so far the second, so a conflict
    // keeps the carried entry: with V in the line and T in the target, V stays and T is recorded
    // as theirs.
    MergeResult merged =
        merge_trees(version, onto, base ? &*base : nullptr, reader, engine.resolved, now);
    if (!merged.unresolved.empty()) {
      return std::unexpected(codec::CodecError::backend(fmt::format(
          "cannot carry {} onto {}: {}", codec::oid_short_hex(id), codec::oid_short_hex(target),
          unresolved_paths_text(merged.unresolved, engine.identity_text()))));
    }
    auto sealed = seal_merged_texts(std::move(merged), engine);
    if (!sealed) return std::unexpected(sealed.error());

    carry_fold_report(report, conflicts, sealed->report, version, base ? &*base : nullptr);
    for (auto& [path, record] : sealed->conflicts) conflicts.insert_or_assign(path, record);

    const bool resolution = carry_is_resolution(description);
    const bool empty = sealed->merged == onto;
    // Resolutions and versions that change nothing hand their tree and address to the entry before
    // them. With no entry before it, an empty version is dropped, while a resolution that changes
    // the tree opens its own.
    if (!pending.empty() && (resolution || empty)) {
      pending.back().manifest = sealed->merged;
      pending.back().predecessors.push_back(id);
    } else if (!(pending.empty() && empty)) {
      pending.push_back(CarryPending{description, change_id, sealed->merged, {id}});
    }
    // Moved only now: the comparison and the copies above still need the merged tree, and the next
    // version is merged onto it.
    onto = std::move(sealed->merged);
  }

  // Asked after the last step and not at the first conflict, because a later version may settle an
  // earlier one.
  if (!conflicts.empty()) {
    carry_record_conflicts(engine, conflicts);
    return CarryOutcome{CarryOutcome::Stopped{std::move(report)}};
  }
  if (pending.empty()) return CarryOutcome{CarryOutcome::NothingToCarry{}};

  std::vector<Oid> added;
  Oid parent = target;
  for (CarryPending& version : pending) {
    std::optional<codec::ChangeId> change_id = version.change_id;
    auto id = add_version(
        engine,
        VersionContent{{parent}, std::move(version.description), std::move(version.manifest)},
        change_id, version.predecessors, {});
    if (!id) return std::unexpected(id.error());
    added.push_back(*id);
    parent = *id;
  }
  // Reached only when every pending version was added; until then the old head keeps its place in
  // the list.
  engine.drop_head_entry(head);
  return CarryOutcome{CarryOutcome::Carried{parent, std::move(added), std::move(report)}};
}

bool superseded_in_history(const Engine& engine, const Oid& a, const Oid& v) {
  const ChangeNode* rewritten = engine.graph_node(v);
  // Without a change id there is nothing to recognise a rewrite by.
  if (rewritten == nullptr || !rewritten->change_id) return false;
  const codec::ChangeId change = *rewritten->change_id;
  for (const Oid& id : graph_ancestors(engine.change_graph(), a)) {
    const ChangeNode* node = engine.graph_node(id);
    if (node == nullptr || node->change_id != change) continue;
    // The change id alone is not enough: a version of the same change that does not name v is
    // passed over.
    if (std::ranges::find(node->predecessors, v) != node->predecessors.end()) return true;
  }
  return false;
}

}  // namespace varn::core
