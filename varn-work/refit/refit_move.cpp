#include "varn-work/refit/refit_move.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/refit_primitives.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// --- the rebuilt pairs ---------------------------------------------------------------------------

namespace {

Rewrite move_rebuilt_pair(const codec::Oid& from, bool carried, const RebuiltVersions& rebuilt,
                          const core::Engine& engine, std::string_view invariant) {
  auto to = rebuilt.find(from);
  if (to == rebuilt.end()) varn::invariant_broken(invariant);
  return Rewrite{engine.graph_change_id(to->second), carried, from, to->second};
}

}  // namespace

void node_version_pairs(std::span<const MoveNode> nodes, const codec::Oid& root,
                        const RebuiltVersions& rebuilt, const core::Engine& engine,
                        std::vector<Rewrite>& pairs) {
  for (const MoveNode& node : nodes) {
    pairs.push_back(move_rebuilt_pair(node.version, node.version != root, rebuilt, engine,
                                      "every node was rebuilt"));
  }
}

void step_version_pairs(std::span<const ReorderStep> steps, const codec::Oid& moved,
                        const codec::Oid& parent, const RebuiltVersions& rebuilt,
                        const core::Engine& engine, std::vector<Rewrite>& pairs) {
  for (const ReorderStep& step : steps) {
    const codec::Oid& from = step.node.version;
    pairs.push_back(move_rebuilt_pair(from, from != moved && from != parent, rebuilt, engine,
                                      "every step was rebuilt"));
  }
}

// --- move and reorder ----------------------------------------------------------------------------

namespace {

// The paths the working directory shows now, which the move afterwards takes off disk where the
// new version no longer holds them.
std::vector<std::string> move_shown_paths(Workspace& workspace) {
  const std::optional<codec::Oid> shown = working_version(workspace);
  if (!shown) return {};
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  return core::graph_resolve_path(view, *shown, workspace.engine.identity_text());
}

std::vector<codec::Oid> move_remapped(const std::vector<codec::Oid>& parents,
                                      const RebuiltVersions& rebuilt) {
  std::vector<codec::Oid> mapped;
  mapped.reserve(parents.size());
  for (const codec::Oid& parent : parents) {
    auto to = rebuilt.find(parent);
    mapped.push_back(to == rebuilt.end() ? parent : to->second);
  }
  return mapped;
}

std::optional<codec::Oid> move_rebuilt_of(const RebuiltVersions& rebuilt, const codec::Oid& old) {
  auto to = rebuilt.find(old);
  if (to == rebuilt.end()) return std::nullopt;
  return to->second;
}

// The version the position stands on, when no working version in the slot decides it: the
// tip, else (a primary that keeps none) the graph's first head.
std::optional<codec::Oid> move_stood_on(const Workspace& workspace) {
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) return workspace.tip;
  return resolve_change(workspace, std::nullopt);
}

// Where a version the position stood on went. A swapped pair changes places: what stood on the
// moved change (the pair's top) now stands on the new version of its old parent, the new top.
std::optional<codec::Oid> move_translated(const RebuiltVersions& rebuilt, const codec::Oid& old,
                                          const std::optional<codec::Oid>& swapped_moved,
                                          const std::optional<codec::Oid>& swapped_before) {
  if (swapped_moved && swapped_before && old == *swapped_moved) {
    return move_rebuilt_of(rebuilt, *swapped_before);
  }
  return move_rebuilt_of(rebuilt, old);
}

// The tip and the working change follow their rewritten versions; the cached tree hash was
// computed for the tree before. A position that keeps no tip and no working version follows the
// graph's first head, which the edit leaves on the old line (rewritten signed versions stay as
// heads of their own): it gets the new version as its tip, as a squash's settle gives one.
void move_translate_position(RefitRun& run, const RebuiltVersions& rebuilt,
                             const std::optional<codec::Oid>& stood_on,
                             const std::optional<codec::Oid>& swapped_moved = std::nullopt,
                             const std::optional<codec::Oid>& swapped_before = std::nullopt) {
  Workspace& workspace = run.workspace();
  const bool working = workspace.working_slot.kind == WorkingSlot::Kind::kWorking;
  if (stood_on) {
    if (auto tip = move_translated(rebuilt, *stood_on, swapped_moved, swapped_before)) {
      run.stage_tip(*tip, !workspace.tip && !working);
    }
  }
  if (working) {
    if (auto rewritten = move_rebuilt_of(rebuilt, workspace.working_slot.version)) {
      workspace.working_slot = WorkingSlot::working(*rewritten);
    }
  }
  run.stage_tree_hash_drop();
}

std::size_t move_carried_count(const std::vector<Rewrite>& pairs) {
  std::size_t carried = 0;
  for (const Rewrite& pair : pairs) carried += pair.re_anchored ? 1 : 0;
  return carried;
}

// After the persist and the operation's record: the working directory is brought to the version
// the working copy now shows. A failure leaves a recorded operation `undo` can walk back.
std::expected<void, CliError> move_bring_tree(RefitRun& run,
                                              const std::vector<std::string>& shown) {
  run.record_operation();
  if (auto fault = refit_fault_point(RefitStep::kTreeMove)) {
    return std::unexpected(std::move(*fault));
  }
  Workspace& workspace = run.workspace();
  return move_working_tree(workspace, working_version(workspace), shown);
}

// What both moves take before they rewrite: the guard over uncaptured edits, the paths the disk
// shows, and the version the position stands on.
struct MoveBegin {
  std::vector<std::string> shown;
  std::optional<codec::Oid> stood_on;
};
std::expected<MoveBegin, CliError> move_begin(Workspace& workspace) {
  if (auto guarded = working_tree_move_guard(workspace, MoveGuardMode::kCheck); !guarded) {
    return std::unexpected(std::move(guarded.error()));
  }
  return MoveBegin{move_shown_paths(workspace), move_stood_on(workspace)};
}

}  // namespace

std::expected<RefitOutcome, CliError> execute_move(RefitRun& run, MovePlan plan) {
  Workspace& workspace = run.workspace();
  auto begun = move_begin(workspace);
  if (!begun) return std::unexpected(std::move(begun.error()));
  const auto& [shown, stood_on] = *begun;

  RebuiltVersions rebuilt;
  for (const MoveNode& node : plan.nodes) {
    codec::ManifestMap manifest = node.manifest;
    apply_path_delta(manifest, plan.delta);
    std::vector<codec::Oid> parents = node.version == plan.source
                                          ? std::vector<codec::Oid>{plan.onto}
                                          : move_remapped(node.parents, rebuilt);
    auto minted = rewrite_node(workspace, node, std::move(parents), std::move(manifest));
    if (!minted) return std::unexpected(std::move(minted.error()));
    rebuilt.insert_or_assign(node.version, *minted);
  }
  const std::optional<codec::Oid> moved = move_rebuilt_of(rebuilt, plan.source);
  if (!moved) varn::invariant_broken("the source is nodes[0]");

  move_translate_position(run, rebuilt, stood_on);
  std::vector<Rewrite> pairs;
  node_version_pairs(plan.nodes, plan.source, rebuilt, workspace.engine, pairs);
  if (auto persisted =
          run.persist("move", fmt::format("move {} onto {} ({} descendant(s) re-anchored)",
                                          oid_hex8(plan.source), oid_hex8(plan.onto),
                                          move_carried_count(pairs)));
      !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  if (auto brought = move_bring_tree(run, shown); !brought) {
    return std::unexpected(std::move(brought.error()));
  }
  return MoveOutcome{std::move(pairs), {}, plan.onto, *moved};
}

std::expected<RefitOutcome, CliError> execute_reorder(RefitRun& run, ReorderPlan plan) {
  Workspace& workspace = run.workspace();
  auto begun = move_begin(workspace);
  if (!begun) return std::unexpected(std::move(begun.error()));
  const auto& [shown, stood_on] = *begun;

  RebuiltVersions rebuilt;
  for (const ReorderStep& step : plan.steps) {
    auto minted = rewrite_node(workspace, step.node, move_remapped(step.new_parents, rebuilt),
                               step.new_manifest);
    if (!minted) return std::unexpected(std::move(minted.error()));
    rebuilt.insert_or_assign(step.node.version, *minted);
  }

  move_translate_position(run, rebuilt, stood_on, plan.moved, plan.before);
  std::vector<Rewrite> pairs;
  step_version_pairs(plan.steps, plan.moved, plan.before, rebuilt, workspace.engine, pairs);
  if (auto persisted =
          run.persist("move", fmt::format("reorder {} before {} ({} descendant(s) carried)",
                                          oid_hex8(plan.moved), oid_hex8(plan.before),
                                          move_carried_count(pairs)));
      !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  if (auto brought = move_bring_tree(run, shown); !brought) {
    return std::unexpected(std::move(brought.error()));
  }
  return ReorderOutcome{std::move(pairs),
                        {},
                        move_rebuilt_of(rebuilt, plan.moved),
                        move_rebuilt_of(rebuilt, plan.before)};
}

}  // namespace varn::work
