/*
 * Folds the working change into its first parent or into a named version, and words the result for
 * the user. The snapshot comes first because it settles which version is the working one; the
 * manifests, parents and chain are then read from the graph for that version and the target. They
 * go to the planner as one input, and its plan, a fold or a clash stop, goes on to the refit
 * executor. Both results come back in the same report type, and the text is chosen by whether a
 * target is present.
 */
#include "varn-work/history/squash.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/history/squash_plan.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/refit_primitives.hpp"
#include "varn-work/refit/stopped_ops.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::vector<SquashChainLink> first_parent_chain(const core::Engine& engine,
                                                const codec::Oid& start) {
  std::vector<SquashChainLink> chain;
  std::set<codec::Oid> squash_chain_seen;
  std::optional<codec::Oid> current = start;
  // The insert does two jobs: it records the version and, by failing on one already met, ends the
  // walk. If first parents ran C, B, A and back to B, the chain would hold C, B, A.
  while (current && squash_chain_seen.insert(*current).second) {
    SquashChainLink link{*current, engine.graph_parents(*current)};
    // Must be read before the link is moved into the chain, which leaves its parents in an
    // unspecified state.
    current = link.parents.empty() ? std::nullopt : std::optional(link.parents.front());
    chain.push_back(std::move(link));
  }
  return chain;
}

std::expected<SquashReport, CliError> squash_working_change(
    Workspace& workspace, const std::optional<std::string>& into,
    const std::optional<std::string>& message, const Allowances& allowances,
    std::uint32_t* return_to_op) {
  // The placeholder stays as the label when the slot holds no working change or the graph has no
  // description for it.
  std::string label(kWorkingChangeText);
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    if (auto named = workspace.engine.graph_description(workspace.working_slot.version)) {
      label = std::move(*named);
    }
  }
  // A copy, not a reference: the snapshot works on the same workspace, and the withdraw step below
  // needs the slot as it was before.
  const WorkingSlot slot_before = workspace.working_slot;
  auto start = snapshot_before_refit(workspace, "squash", label, allowances.demote, &allowances);
  if (!start) return std::unexpected(std::move(start.error()));
  // Set ahead of the refusals below, so the caller has the operation even when the squash then
  // fails.
  if (return_to_op != nullptr) *return_to_op = start->return_to_op;
  if (auto withdrawn = withdraw_clean_capture(workspace, *start, slot_before); !withdrawn) {
    return std::unexpected(std::move(withdrawn.error()));
  }
  if (!start->working) {
    return std::unexpected(
        cli_error("nothing to squash — there is no working change (make some edits first)"));
  }

  SquashInput input;
  input.working_version = *start->working;
  input.working_manifest = workspace.engine.graph_manifest_or_empty(input.working_version);
  const std::vector<codec::Oid> working_parents =
      workspace.engine.graph_parents(input.working_version);
  if (working_parents.empty()) {
    return std::unexpected(cli_error("the working change has no parent to squash into"));
  }
  // With several parents only the first counts here; the planner refuses a merge when it meets one
  // in the chain.
  const codec::Oid parent = working_parents.front();
  input.parent_manifest = workspace.engine.graph_manifest_or_empty(parent);
  // Checked before `--into` is resolved: an empty working change is the answer whatever it names.
  if (manifest_delta(input.parent_manifest, input.working_manifest).empty()) {
    // The planner makes this check too, but by then `--into` has been resolved, and a bad selector
    // would have hidden this answer.
    return std::unexpected(cli_error(
        refit_refusal_text(RefitRefusal{RefitRefusal::Kind::kSquashEmptyWorking, {}, {}, 0})));
  }

  input.target = parent;
  if (into) {
    auto named = resolve_selector(workspace, *into);
    if (!named) return std::unexpected(std::move(named.error()));
    input.target = *named;
  }
  // From here on everything is read for the resolved target. Without `--into` that is the parent,
  // so the two manifests match and no path can clash.
  input.target_manifest = workspace.engine.graph_manifest_or_empty(input.target);
  input.target_signed = workspace.engine.graph_signature(input.target).has_value();
  input.target_parents = workspace.engine.graph_parents(input.target);
  // A missing description becomes an empty subject, which the planner refuses unless `-m` gave
  // one.
  input.target_description = workspace.engine.graph_description(input.target).value_or("");
  input.chain = first_parent_chain(workspace.engine, input.working_version);
  input.message = message;

  auto plan = plan_squash(input);
  if (!plan) return std::unexpected(cli_error(refit_refusal_text(plan.error())));

  auto outcome = refit_execute(workspace, std::move(*plan), allowances);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto* squash = std::get_if<SquashOutcome>(&*outcome);
  // The planner returns no other kind of plan, so a different outcome is a broken contract between
  // planner and executor and not something the user can cause.
  if (squash == nullptr) varn::invariant_broken("plan_squash plans a Squash or a SquashClash");
  return std::move(*squash);
}

std::string squash_report_text(const SquashReport& report) {
  if (report.target) {
    std::string text = fmt::format("squashed the working change into {}\n",
                                   render_detail::hex8(report.target->span()));
    // The list can also hold pairs that are not flagged as re-anchored, so its size may exceed the
    // number to print.
    const auto carried = std::ranges::count_if(
        report.reanchored, [](const Rewrite& pair) { return pair.re_anchored; });
    if (carried > 0) {
      text += fmt::format("  re-anchored {} intervening change(s) onto it\n", carried);
    }
    return text;
  }
  std::string text = fmt::format("squash stopped — {} path(s) clash with an intervening change:\n",
                                 report.conflicts.size());
  // The paths come from the working tree's names: caged, one cannot forge a line.
  for (const std::string& path : report.conflicts) {
    text += fmt::format("  {}\n", cage_control_chars(path));
  }
  return text + resolve_then_advice("squash");
}

}  // namespace varn::work
