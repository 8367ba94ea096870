/*
 * Finds the change a prefix names and reopens it as the working change. reopen_change gathers
 * facts into an EditInput, plan_edit judges them, and refit_execute carries out the plan. The
 * gathering step passes no verdict on how many changes matched or whether the tree is clean; it
 * only hands these to the planner. edit_change wraps the result in the text shown to the user.
 */
#include "varn-cli/verbs/history/reopen.hpp"

#include <cstddef>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/change_node.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/history/edit_plan.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/position/version_rows.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/render/id_reports.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

// The changes whose 32 letters begin with the prefix, byte for byte (an upper-case prefix
// matches nothing), each once however many versions carry it, in ascending order.
std::vector<codec::ChangeId> reopen_matching_changes(const Workspace& workspace,
                                                     std::string_view prefix) {
  std::set<codec::ChangeId> matches;
  for (const core::ChangeNode* node : workspace.engine.graph_topo_order()) {
    // A version without a change id has no letters to compare, so no prefix can reach it.
    if (!node->change_id) continue;
    const std::string letters = codec::change_id_text(*node->change_id);
    if (letters.starts_with(prefix)) matches.insert(*node->change_id);
  }
  return {matches.begin(), matches.end()};
}

}  // namespace

std::expected<ReopenReport, CliError> reopen_change(Workspace& workspace, std::string_view prefix) {
  EditInput input;
  input.prefix = std::string(prefix);
  input.in_progress = workspace.working_slot.kind == WorkingSlot::Kind::kWorking;
  if (!input.in_progress) {
    // Nothing is written: the capture is compared in memory with the tree the position stands on.
    auto differs = check_move_working_tree(workspace);
    if (!differs) return std::unexpected(std::move(differs.error()));
    // There are two layers here: the outer one is a failed check, the inner one a difference that
    // was found. The tree is clean when the check succeeded and the inner one is empty. With a
    // working change in progress the check is not run at all.
    input.clean = !differs->has_value();
  }
  input.matches = reopen_matching_changes(workspace, prefix);
  // Live versions are looked up only for a single match. With none or several the list stays
  // empty, and the planner decides from the matches.
  if (input.matches.size() == 1) {
    auto liveness = live_version_filter(workspace);
    if (!liveness) return std::unexpected(std::move(liveness.error()));
    const std::vector<codec::Oid> live =
        versions_of_change(workspace, *liveness, input.matches.front());
    for (VersionRow& row : version_graph_rows(workspace, live)) {
      input.live.push_back(
          EditLiveVersion{std::move(row.parent_ids), row.version_id, row.is_signed, row.has_child});
    }
  }

  auto plan = plan_edit(input);
  if (!plan) return std::unexpected(cli_error(refit_refusal_text(plan.error()), "error"));
  auto outcome = refit_execute(workspace, std::move(*plan), Allowances{});
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const auto* reopened = std::get_if<ReopenOutcome>(&*outcome);
  // A refusal has already been returned above, so any other alternative here is a programming
  // error and not something to report to the user.
  if (reopened == nullptr) varn::invariant_broken("plan_edit plans a Reopen");
  return ReopenReport{reopened->version, reopened->change};
}

VerbResult edit_change(Workspace& workspace, std::string_view prefix) {
  auto report = reopen_change(workspace, prefix);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(render_edit_report(EditReport{report->version, report->change}));
}

}  // namespace varn::cli
