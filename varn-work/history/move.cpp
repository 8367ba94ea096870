/*
 * Carries out the move and reorder commands on a workspace and words their results. Both commands
 * follow one path: snapshot the working tree, resolve the selectors, collect the affected line
 * from the graph, plan, then execute. The order matters because the snapshot can change the graph
 * and the working slot that the later steps read. A refusal or error at one step returns at once,
 * so the executor runs only on a finished plan. A clash is not an error: it comes back as an
 * outcome without a moved version, and the report functions branch on that.
 */
#include "varn-work/history/move.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/partition.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/history/move_plan.hpp"
#include "varn-work/history/reorder_plan.hpp"
#include "varn-work/history/squash.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/position/other_children.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/stopped_ops.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// The working change's recorded version, when the slot holds one.
std::optional<codec::Oid> move_working_version(const Workspace& workspace) {
  if (workspace.working_slot.kind != WorkingSlot::Kind::kWorking) return std::nullopt;
  return workspace.working_slot.version;
}

// Snapshots the working tree under the working change's description before a move plans: the
// planners then read the edits as part of the working change, and the way back holds them.
std::expected<RefitStart, CliError> move_snapshot(Workspace& workspace,
                                                  std::uint32_t* return_to_op) {
  // The default label stays when there is no working version, or when its description is missing
  // or empty.
  std::string label(kWorkingChangeText);
  if (auto working = move_working_version(workspace)) {
    if (auto named = workspace.engine.graph_description(*working); named && !named->empty()) {
      label = std::move(*named);
    }
  }
  // Copied before the snapshot, which may change the slot; the withdrawal below needs the state
  // from before it.
  const WorkingSlot slot_before = workspace.working_slot;
  const Allowances none;
  auto start = snapshot_before_refit(workspace, "move", label, none.demote, &none);
  if (!start) return std::unexpected(std::move(start.error()));
  // Stored as soon as the snapshot succeeds, so the caller has the operation even when a later
  // step refuses the move.
  if (return_to_op != nullptr) *return_to_op = start->return_to_op;
  // A clean tree over a finalized change would otherwise leave an empty working change behind,
  // which the move would then carry as a descendant.
  if (auto withdrawn = withdraw_clean_capture(workspace, *start, slot_before); !withdrawn) {
    return std::unexpected(std::move(withdrawn.error()));
  }
  return start;
}

// Counts the rewrites flagged as re-anchored, not every pair, so the reports can give a smaller
// number than the list's length.
std::size_t move_carried_count(const std::vector<Rewrite>& pairs) {
  return static_cast<std::size_t>(
      std::ranges::count_if(pairs, [](const Rewrite& pair) { return pair.re_anchored; }));
}

std::string move_conflict_lines(const std::vector<std::string>& paths) {
  std::string text;
  // The paths come from the working tree's names: caged, one cannot forge a line.
  for (const std::string& path : paths) text += fmt::format("  {}\n", cage_control_chars(path));
  return text;
}

}  // namespace

MoveNode move_node(const Workspace& workspace, const codec::Oid& version) {
  MoveNode node;
  node.parents = workspace.engine.graph_parents(version);
  // A missing description becomes an empty one here, so the node cannot tell the two apart.
  node.message = workspace.engine.graph_description(version).value_or("");
  node.version = version;
  node.manifest = workspace.engine.graph_manifest_or_empty(version);
  // An empty optional never equals a version, so without a working change this is false for every
  // node.
  node.working = move_working_version(workspace) == version;
  return node;
}

std::expected<std::vector<MoveNode>, CliError> collect_line(const Workspace& workspace,
                                                            const codec::Oid& root) {
  auto live = live_version_filter(workspace);
  if (!live) return std::unexpected(std::move(live.error()));
  // Membership grows during the walk: with R as root, its child D enters because R is here, and
  // D's child E enters because D is. If D is not live it is never inserted, and E stays out unless
  // another of its parents is a member.
  std::set<codec::Oid> move_line_members{root};
  std::vector<MoveNode> line{move_node(workspace, root)};
  // Ancestors come first, so a descendant reached through another descendant is met after it.
  for (const codec::Oid& version : workspace.engine.graph_ids_topo()) {
    // The root is already the first element of the line; without this test it could be added again
    // if it had a parent in the set. It is also exempt from the live check.
    if (version == root || !live->known.contains(version) || !live->is_live(version)) continue;
    const std::vector<codec::Oid> parents = workspace.engine.graph_parents(version);
    // One parent in the line is enough, whichever position it has, so a merge with a single leg in
    // the line is collected too. The move planner relies on this to find and refuse such merges.
    const bool below = std::ranges::any_of(
        parents, [&](const codec::Oid& parent) { return move_line_members.contains(parent); });
    if (!below) continue;
    move_line_members.insert(version);
    line.push_back(move_node(workspace, version));
  }
  return line;
}

std::expected<MoveOutcome, CliError> move_onto(Workspace& workspace, std::string_view selector,
                                               std::string_view onto, bool branch,
                                               std::uint32_t* return_to_op) {
  auto start = move_snapshot(workspace, return_to_op);
  if (!start) return std::unexpected(std::move(start.error()));

  // Resolved after the snapshot, so a selector that names the working change meets the version
  // just recorded.
  auto root = resolve_selector(workspace, selector);
  if (!root) return std::unexpected(std::move(root.error()));
  auto destination = resolve_selector(workspace, onto);
  if (!destination) return std::unexpected(std::move(destination.error()));

  if (branch) {
    BranchLineInput line_input;
    line_input.destination = *destination;
    // The destination and every ancestor of it; each version is visited once.
    std::vector<codec::Oid> pending{*destination};
    // The walk follows all parents, not just the first, so a version that reached the destination
    // through a merge counts as its ancestor as well.
    while (!pending.empty()) {
      const codec::Oid next = pending.back();
      pending.pop_back();
      if (!line_input.destination_ancestors.insert(next).second) continue;
      for (const codec::Oid& parent : workspace.engine.graph_parents(next))
        pending.push_back(parent);
    }
    // The tip comes first in this chain; branch_line_base reads the front as the tip and walks
    // towards older versions.
    line_input.line = first_parent_chain(workspace.engine, *root);
    auto base = branch_line_base(line_input);
    if (!base) return std::unexpected(cli_error(refit_refusal_text(base.error())));
    *root = *base;
  }

  MoveInput input;
  input.root = *root;
  // Read after the branch step, which may have replaced the root: the old base must be the parent
  // of the change that really moves.
  const std::vector<codec::Oid> root_parents = workspace.engine.graph_parents(*root);
  // A parentless root leaves the old base empty, so each path in its tree counts as one the line
  // added.
  if (!root_parents.empty()) {
    input.current_parent = root_parents.front();
    input.old_base_manifest = workspace.engine.graph_manifest_or_empty(root_parents.front());
  }
  input.destination = *destination;
  // Without a manifest the destination stays marked as unknown, and plan_move refuses it before
  // looking at anything else.
  if (auto manifest = workspace.engine.graph_manifest(*destination)) {
    input.destination_known = true;
    input.destination_manifest = std::move(*manifest);
  }
  // Collected from the final root, so with `branch` the line also holds live descendants that fork
  // off below the tip.
  auto line = collect_line(workspace, *root);
  if (!line) return std::unexpected(std::move(line.error()));
  input.nodes = std::move(*line);
  input.working_version = move_working_version(workspace);

  auto plan = plan_move(std::move(input));
  if (!plan) return std::unexpected(cli_error(refit_refusal_text(plan.error())));
  auto outcome = refit_execute(workspace, std::move(*plan), Allowances{});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // A clash plan also ends in a MoveOutcome, with its conflicts filled and no moved version.
  // Another alternative would mean that planner and executor disagree.
  auto* moved = std::get_if<MoveOutcome>(&*outcome);
  if (moved == nullptr) varn::invariant_broken("plan_move plans a Move or a MoveClash");
  return std::move(*moved);
}

std::expected<ReorderOutcome, CliError> reorder_before(Workspace& workspace,
                                                       std::string_view selector,
                                                       std::string_view before,
                                                       std::uint32_t* return_to_op) {
  auto start = move_snapshot(workspace, return_to_op);
  if (!start) return std::unexpected(std::move(start.error()));

  auto moved = resolve_selector(workspace, selector);
  if (!moved) return std::unexpected(std::move(moved.error()));
  auto named_before = resolve_selector(workspace, before);
  if (!named_before) return std::unexpected(std::move(named_before.error()));

  auto line = collect_line(workspace, *moved);
  if (!line) return std::unexpected(std::move(line.error()));
  ReorderInput input;
  // collect_line puts the root first and never returns an empty line, so front() is the moved
  // change.
  input.moved = std::move(line->front());
  // Starts one past the front, which has just been moved from.
  input.descendants.assign(std::make_move_iterator(line->begin() + 1),
                           std::make_move_iterator(line->end()));
  input.before = *named_before;
  input.working_version = move_working_version(workspace);

  // A change without a parent leaves these fields unset, and the planner decides what that means
  // for the swap.
  if (!input.moved.parents.empty()) {
    const codec::Oid parent = input.moved.parents.front();
    input.parent = move_node(workspace, parent);
    // After the swap the moved change stands where its parent stood, so it takes over the parent's
    // own parents. For G <- P <- M these are {G}, and the manifest read below is G's.
    input.moved_new_parents = input.parent->parents;
    if (!input.moved_new_parents.empty()) {
      input.grandparent_manifest =
          workspace.engine.graph_manifest_or_empty(input.moved_new_parents.front());
    }
    auto live = live_version_filter(workspace);
    if (!live) return std::unexpected(std::move(live.error()));
    // Only live children hold the parent in place: an abandoned or superseded one is no reason
    // to refuse the swap.
    std::vector<codec::Oid> live_versions;
    for (const codec::Oid& version : workspace.engine.graph_ids_topo()) {
      if (live->is_live(version)) live_versions.push_back(version);
    }
    // The moved change is passed along with its parent, since it is itself a child of that parent.
    input.other_children = other_children_of(workspace, live_versions, *moved, parent, *live);
  }

  auto plan = plan_reorder(input);
  if (!plan) return std::unexpected(cli_error(refit_refusal_text(plan.error())));
  auto outcome = refit_execute(workspace, std::move(*plan), Allowances{});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // As in move_onto, success and clash share one outcome type.
  auto* reordered = std::get_if<ReorderOutcome>(&*outcome);
  if (reordered == nullptr)
    varn::invariant_broken("plan_reorder plans a Reorder or a ReorderClash");
  return std::move(*reordered);
}

std::string move_report(const MoveOutcome& outcome) {
  // A moved version is present only after a completed move; without one the outcome is reported as
  // a stop with its clashing paths.
  if (outcome.moved) {
    std::string text = fmt::format("moved {} onto {}\n", render_detail::hex8(outcome.moved->span()),
                                   render_detail::hex8(outcome.onto.span()));
    // The line is left out when nothing was carried, rather than reporting zero descendants.
    if (const std::size_t carried = move_carried_count(outcome.reanchored); carried > 0) {
      text += fmt::format("  re-anchored {} descendant(s) onto it\n", carried);
    }
    return text;
  }
  std::string text =
      fmt::format("move stopped — {} path(s) clash with {}:\n", outcome.conflicts.size(),
                  render_detail::hex8(outcome.onto.span()));
  return text + move_conflict_lines(outcome.conflicts) + resolve_then_advice("move");
}

std::string reorder_report(const ReorderOutcome& outcome) {
  // Both versions are dereferenced below, so both must be present for the success text.
  if (outcome.moved && outcome.before) {
    std::string text =
        fmt::format("reordered {} before {}\n", render_detail::hex8(outcome.moved->span()),
                    render_detail::hex8(outcome.before->span()));
    if (const std::size_t carried = move_carried_count(outcome.reanchored); carried > 0) {
      text += fmt::format("  carried {} descendant(s) onto them\n", carried);
    }
    return text +
           "  both keep their change ids — each is a superseding version, nothing was deleted\n";
  }
  std::string text = fmt::format("reorder stopped — {} path(s) are touched by both changes:\n",
                                 outcome.conflicts.size());
  return text + move_conflict_lines(outcome.conflicts) +
         fmt::format("resolve them (`varn resolve <path> <file>`), then {}\n",
                     stopped_op_advice("move"));
}

}  // namespace varn::work
