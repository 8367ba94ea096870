/*
 * Walks a list of heads from a starting version and moves a fold point along by skipping a head,
 * stepping onto it, or recording a two-parent merge. Merging is done path by path on whole
 * manifests, never inside a file's content. The collision check has to run before the tree merge,
 * because the tree merge itself reports no conflict. Merges enter the workspace's engine as they
 * are made, so a later error cannot simply drop them: the loop keeps their ids and hands them to
 * the caller's bookkeeping. The finished tree is compared with the starting one before the result
 * is returned.
 */
#include "varn-work/ferry/forge_fold.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <utility>

#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/ferry/reconcile_fold.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;

// Absence becomes an empty optional, so a deletion or an addition compares like any other change
// of entry.
std::optional<ManifestEntry> forge_entry(const ManifestMap& manifest, const std::string& path) {
  const auto found = manifest.find(path);
  if (found == manifest.end()) return std::nullopt;
  return found->second;
}

// Every path of the trees once, in path order.
std::set<std::string, codec::PathLess> forge_path_union(
    std::initializer_list<const ManifestMap*> manifests) {
  std::set<std::string, codec::PathLess> paths;
  for (const ManifestMap* manifest : manifests) {
    for (const auto& [path, entry] : *manifest) paths.insert(path);
  }
  return paths;
}

std::expected<ManifestMap, CliError> forge_manifest(const Workspace& workspace,
                                                    const Oid& version) {
  auto manifest = workspace.engine.graph_manifest(version);
  if (!manifest) {
    return std::unexpected(cli_error(
        fmt::format("the forge fold cannot read change {}: this position does not hold it",
                    codec::oid_short_hex(version))));
  }
  return std::move(*manifest);
}

// The first error of a fold, with the retirement of the fold's own merges; a retirement that
// fails too is added to the message, which keeps the first error's code.
CliError forge_fold_failed(Workspace& workspace, CliError error, std::span<const Oid> merges,
                           const ForgeFoldBookkeeping& bookkeeping) {
  // With no merges recorded there is nothing to retire, so the bookkeeping callback is not called.
  if (merges.empty()) return error;
  if (auto retired = bookkeeping.mark_abandoned(workspace, merges); !retired) {
    error.message += fmt::format("\n  and retiring the fold's own merges failed too: {}",
                                 retired.error().message);
  }
  return error;
}

}  // namespace

// With base a=1, ours a=1 and theirs a=2, the result is a=2; if theirs lacks a, the path is
// dropped. If ours is a=3 and theirs a=2, ours wins silently, so callers must rule out collisions
// first.
ManifestMap merge_fold_trees(const ManifestMap& base, const ManifestMap& ours,
                             const ManifestMap& theirs) {
  ManifestMap merged;
  for (const std::string& path : forge_path_union({&base, &ours, &theirs})) {
    const std::optional<ManifestEntry> from_base = forge_entry(base, path);
    const std::optional<ManifestEntry> from_ours = forge_entry(ours, path);
    const std::optional<ManifestEntry> from_theirs = forge_entry(theirs, path);
    const std::optional<ManifestEntry>& kept =
        from_theirs != from_base && from_ours == from_base ? from_theirs : from_ours;
    // An empty winner means the kept side deleted the path, or never had it, so it stays out of
    // the merged tree.
    if (kept) merged.emplace(path, *kept);
  }
  return merged;
}

std::expected<std::vector<std::string>, CliError> fold_collision_paths(const Workspace& workspace,
                                                                       const Oid& ours,
                                                                       const Oid& theirs) {
  auto ours_tree = forge_manifest(workspace, ours);
  if (!ours_tree) return std::unexpected(std::move(ours_tree.error()));
  auto theirs_tree = forge_manifest(workspace, theirs);
  if (!theirs_tree) return std::unexpected(std::move(theirs_tree.error()));
  // When no base manifest comes back, the base is empty: every path both sides hold with different
  // entries then counts as a collision.
  const ManifestMap base =
      core::graph_merge_base(workspace.engine.change_graph(), ours, theirs).value_or(ManifestMap{});
  std::vector<std::string> collisions;
  for (const std::string& path : forge_path_union({&base, &*ours_tree, &*theirs_tree})) {
    const std::optional<ManifestEntry> from_base = forge_entry(base, path);
    const std::optional<ManifestEntry> from_ours = forge_entry(*ours_tree, path);
    const std::optional<ManifestEntry> from_theirs = forge_entry(*theirs_tree, path);
    // All three must differ. The same edit on both sides passes, and so does an edit on one side
    // only, while a deletion against an edit collides: base 1, ours absent, theirs 2.
    if (from_ours != from_theirs && from_ours != from_base && from_theirs != from_base) {
      collisions.push_back(path);
    }
  }
  return collisions;
}

std::expected<Oid, CliError> fold_forge_head(Workspace& workspace, const Oid& fold_point,
                                             const Oid& head, std::string_view message) {
  // This must come before the merge below, which would otherwise keep our entry on a contested
  // path and lose theirs without an error.
  auto collisions = fold_collision_paths(workspace, fold_point, head);
  if (!collisions) return std::unexpected(std::move(collisions.error()));
  if (!collisions->empty()) {
    return std::unexpected(cli_error(
        fmt::format("landed main and the forge's change {} both wrote {} since they forked, and a "
                    "fold does not pick a side (ADR 0098 §9)",
                    codec::oid_short_hex(head), render_detail::join(*collisions, ", ")),
        "fold_collision"));
  }
  auto ours = forge_manifest(workspace, fold_point);
  if (!ours) return std::unexpected(std::move(ours.error()));
  auto theirs = forge_manifest(workspace, head);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  const ManifestMap base = core::graph_merge_base(workspace.engine.change_graph(), fold_point, head)
                               .value_or(ManifestMap{});
  // The fold point goes first in the parent list and the head second. Signing needs the id that
  // this call returns, so it can only follow.
  auto id = core::add_version_default(
      workspace.engine,
      core::VersionContent{
          {fold_point, head}, std::string(message), merge_fold_trees(base, *ours, *theirs)});
  if (!id) return std::unexpected(cli_error_from_codec(id.error()));
  if (auto signed_ok = sign_change_record(workspace, *id); !signed_ok) {
    return std::unexpected(std::move(signed_ok.error()));
  }
  if (auto persisted = persist_position(workspace); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  return *id;
}

std::expected<Oid, CliError> fold_forge_heads(Workspace& workspace, const Oid& main,
                                              std::span<const Oid> heads, std::string_view message,
                                              const ForgeFoldBookkeeping& bookkeeping,
                                              std::vector<Oid>* minted) {
  Oid fold_point = main;
  std::vector<Oid> merges;
  for (const Oid& head : heads) {
    // The head's state is adopted before the ancestry questions below are asked about it.
    auto held = adopt_lane_state(workspace, head);
    if (!held)
      return std::unexpected(forge_fold_failed(workspace, held.error(), merges, bookkeeping));
    const core::ChangeGraph& graph = workspace.engine.change_graph();
    // The fold point already contains this head, so merging it again would add nothing. A repeated
    // head ends here too.
    if (head == fold_point || core::graph_is_ancestor(graph, head, fold_point)) continue;
    // The head already descends from the fold point, so it becomes the new fold point without a
    // merge. With main M, A a child of M and B forked from M, the heads A, B step to A and then
    // record one merge with parents [A, B]. A head for which adoption answered false is merged
    // instead.
    if (*held && core::graph_is_ancestor(graph, fold_point, head)) {
      fold_point = head;
      continue;
    }
    auto merged = fold_forge_head(workspace, fold_point, head, message);
    if (!merged) {
      return std::unexpected(forge_fold_failed(workspace, merged.error(), merges, bookkeeping));
    }
    // Only merges recorded here are listed for retirement; a head that was merely stepped onto is
    // not.
    merges.push_back(*merged);
    fold_point = *merged;
  }

  // The check compares main with the final fold point rather than each step, so it also covers
  // heads taken without a merge, which never pass through the collision check.
  auto landed = forge_manifest(workspace, main);
  if (!landed)
    return std::unexpected(forge_fold_failed(workspace, landed.error(), merges, bookkeeping));
  auto folded = forge_manifest(workspace, fold_point);
  if (!folded)
    return std::unexpected(forge_fold_failed(workspace, folded.error(), merges, bookkeeping));
  std::vector<std::string> outside;
  // The union of both trees is needed so that a path added or removed by the fold is examined as
  // well as a changed one.
  for (const std::string& path : forge_path_union({&*landed, &*folded})) {
    if (bookkeeping.entry_differs_outside_tickets(path, *landed, *folded)) outside.push_back(path);
  }
  if (!outside.empty()) {
    CliError error = cli_error(
        fmt::format("folding the forge's heads onto {} would change {} outside `{}/`, where a fold "
                    "of ticket changes moves nothing (ADR 0098 §4)",
                    codec::oid_short_hex(main), render_detail::join(outside, ", "), "tickets"),
        "fold_outside_tickets");
    return std::unexpected(forge_fold_failed(workspace, std::move(error), merges, bookkeeping));
  }
  // Written only once every check has passed, so after an error the caller's vector is untouched.
  // An empty list of heads yields main itself and no merges.
  if (minted != nullptr) *minted = std::move(merges);
  return fold_point;
}

}  // namespace varn::work
