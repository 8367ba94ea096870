/*
 * Works out the effect of a pick by feeding the merge a cut-down pair of trees: only paths that
 * differ between the picked version and its first parent enter `theirs` and `base`, while the
 * target's tree enters whole. A revert swaps the roles of those two sides. Paths from an earlier
 * stop bypass the merge, and their outcome is added to its report afterwards. Any conflict ends
 * the call before result bytes are collected; otherwise each changed path becomes bytes, a
 * deletion or an unreadable entry.
 */
#include "varn-core/merge/pick_merge.hpp"

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/manifest.hpp"
#include "varn-core/engine/object_filing.hpp"

namespace varn::core {

namespace {

using codec::ManifestMap;
using codec::Oid;
using PickPathSet = std::set<std::string, codec::PathLess>;

// Paths whose entry differs between the two trees: on one side only, another address, or another
// visibility (tier, holders in order, reveal time). Without the older tree every path is changed.
PickPathSet pick_changed_paths(const ManifestMap& now_tree, const ManifestMap* before) {
  PickPathSet changed;
  for (const auto& [path, entry] : now_tree) {
    if (before == nullptr) {
      changed.insert(path);
      continue;
    }
    auto found = before->find(path);
    if (found == before->end() || !(found->second == entry)) changed.insert(path);
  }
  // The walk above sees only paths in `now_tree`, so deletions need this second pass over the
  // older tree.
  if (before != nullptr) {
    for (const auto& [path, entry] : *before) {
      if (!now_tree.contains(path)) changed.insert(path);
    }
  }
  return changed;
}

std::optional<codec::Bytes> pick_open(const ReadView& view, const Oid& address) {
  auto plain = read_content(view, address, view.engine.identity_text());
  if (!plain) return std::nullopt;
  return std::move(*plain);
}

// A failed lookup counts as unpublished.
bool pick_published(const Engine& engine, const Oid& address) {
  auto published = object_is_published(engine, address);
  return published && *published;
}

// Whether the target still holds the resolution given while the pick was stopped.
bool pick_resolution_stands(const ReadView& view, const Oid& held, const Oid& resolution) {
  // Equal addresses settle the question without opening anything, so this holds even for content
  // this identity cannot read.
  if (held == resolution) return true;
  auto held_bytes = pick_open(view, held);
  if (!held_bytes) return false;
  auto resolved_bytes = pick_open(view, resolution);
  if (!resolved_bytes || *held_bytes != *resolved_bytes) return false;
  // Equal bytes are not enough: if one object is published and the other is not, the resolution no
  // longer stands and the conflict is raised again.
  return pick_published(view.engine, held) == pick_published(view.engine, resolution);
}

}  // namespace

PickResult integrate_versions(Engine& engine, const Oid& target, const Oid& picked, bool revert,
                              const InProgressOp* stopped, std::uint64_t now) {
  // Must precede every `pick_open`, which reads through this view: content embargoed until 100
  // opens when `now` is 100 but is listed as unreadable at 99.
  const ReadView view = flush_escrow(engine, now);

  const ManifestMap ours = engine.graph_manifest_or_empty(target);
  const ManifestMap picked_tree = engine.graph_manifest_or_empty(picked);
  std::optional<ManifestMap> parent_tree;
  if (const ChangeNode* node = engine.graph_node(picked); node && !node->parents.empty()) {
    parent_tree = engine.graph_manifest_or_empty(node->parents.front());
  }
  const ManifestMap* parent = parent_tree ? &*parent_tree : nullptr;
  const PickPathSet changed = pick_changed_paths(picked_tree, parent);

  // Reverting a root leaves `new_side` null, so `theirs` stays empty and each of its paths is
  // merged as a deletion.
  const ManifestMap* new_side = revert ? parent : &picked_tree;
  const ManifestMap* old_side = revert ? &picked_tree : parent;

  PickResult out;
  PickPathSet unreadable;
  ManifestMap theirs;
  ManifestMap base;
  for (const std::string& path : changed) {
    if (new_side != nullptr) {
      if (auto entry = new_side->find(path); entry != new_side->end()) {
        if (!pick_open(view, entry->second.address)) {
          out.unreadable.push_back(path);
          unreadable.insert(path);
          // Skipping the base entry too matters: a path in `base` but not in `theirs` would look
          // like a deletion made by the pick.
          continue;
        }
        theirs.insert_or_assign(path, entry->second);
      }
    }
    if (old_side != nullptr) {
      if (auto entry = old_side->find(path); entry != old_side->end()) {
        base.insert_or_assign(path, entry->second);
      }
    }
  }

  // The stop's paths are not merged a second time: each is settled or raised again.
  PickPathSet settled;
  ConflictMap raised;
  if (stopped != nullptr) {
    // Starts from the conflicts at the stop and lets a resolution's record replace the one for the
    // same path.
    ConflictMap held = stopped->conflicts_at_stop;
    for (const auto& [path, resolution] : stopped->resolutions) {
      held.insert_or_assign(path, resolution);
    }
    for (const auto& [path, record] : held) {
      if (!changed.contains(path) || unreadable.contains(path)) continue;
      theirs.erase(path);
      base.erase(path);
      auto our_entry = ours.find(path);
      auto resolution = stopped->resolutions.find(path);
      // Settling needs an entry in the target, so a path deleted there since the stop is raised
      // again even if it had a resolution.
      if (our_entry != ours.end() && resolution != stopped->resolutions.end() &&
          pick_resolution_stands(view, our_entry->second.address, resolution->second.ours)) {
        settled.insert(path);
        continue;
      }
      // With no entry in the target, the ours slot falls back to the base address, then to all
      // zero.
      Oid our_address{};
      if (our_entry != ours.end()) {
        our_address = our_entry->second.address;
      } else if (record.base) {
        our_address = *record.base;
      }
      raised.insert_or_assign(path, ConflictRecord{record.base, our_address, record.theirs});
    }
  }

  const EngineMergeReader reader(engine, now);
  MergeResult merged = merge_trees(ours, theirs, &base, reader, ConflictMap{}, now);

  for (const std::string& path : settled) {
    merged.report.insert_or_assign(path, ReportRow{ReportKind::kConverged, {}, {}});
  }
  for (const auto& [path, record] : raised) {
    merged.report.insert_or_assign(path,
                                   ReportRow{ReportKind::kConflict, record.ours, record.theirs});
    merged.conflicts.insert_or_assign(path, record);
  }

  if (!merged.conflicts.empty()) {
    for (const auto& [path, record] : merged.conflicts) {
      // Adds or replaces by path; entries for other paths stay in the engine's record.
      engine.conflicts.insert_or_assign(path, record);
    }
    out.report = std::move(merged.report);
    out.conflicted = true;
    out.conflicts = std::move(merged.conflicts);
    return out;
  }

  const TreeSources sources = tree_sources(merged);
  for (const std::string& path : changed) {
    if (unreadable.contains(path)) continue;
    // The merge kept ours where deciding needed what this identity cannot read: writing that
    // would leave the picked change out without a word.
    if (merged.unresolved.contains(path)) {
      out.unreadable.push_back(path);
      continue;
    }
    auto source = sources.find(path);
    // No source means the merged tree lacks the path. A settled path does have one, the target's
    // own entry, so its resolution is written out again.
    if (source == sources.end()) {
      out.changes.insert_or_assign(path, std::nullopt);
    } else if (const auto* text = std::get_if<TreeSource::Text>(&source->second.value)) {
      out.changes.insert_or_assign(path, text->bytes);
    } else if (auto bytes = pick_open(view, std::get<Oid>(source->second.value))) {
      out.changes.insert_or_assign(path, std::move(*bytes));
    } else {
      // The earlier check opened only the new side, so an address the merge took from the target
      // can still fail here.
      out.unreadable.push_back(path);
    }
  }
  out.report = std::move(merged.report);
  return out;
}

}  // namespace varn::core
