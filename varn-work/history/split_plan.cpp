/*
 * Splits the working change in two: a finalized lower change holding the moved paths, and a
 * working change that stays on top with the rest. Planning works on manifests alone, while the
 * executing step snapshots the working tree, reads the resulting version and its parents from the
 * graph, and passes the plan to refit_execute. Splitting by path and splitting by chosen hunks
 * share that executing step; they differ in whether they fill the request's paths or its picked
 * entries.
 */
#include "varn-work/history/split_plan.hpp"

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

std::unexpected<RefitRefusal> split_refusal(RefitRefusal::Kind kind, std::string first = {}) {
  return std::unexpected(RefitRefusal{kind, std::move(first), {}, 0});
}

// Gives a refusal raised before planning the same wording as one that comes back from the plan.
CliError split_refusal_error(RefitRefusal::Kind kind) {
  return cli_error(refit_refusal_text(RefitRefusal{kind, {}, {}, 0}));
}

}  // namespace

// Works only from its input and touches no workspace, so a refusal here leaves nothing half
// applied by the planner itself.
std::expected<SplitPlan, RefitRefusal> build_split_plan(const SplitInput& input) {
  // The lower change is signed at once: its subject must say something.
  if (is_undescribed_message(input.message)) {
    return split_refusal(RefitRefusal::Kind::kSplitUnnamed);
  }
  if (input.paths.empty() && input.picked.empty()) {
    return split_refusal(RefitRefusal::Kind::kSplitUsage);
  }

  SplitPlan plan;
  // Starting from the parent's manifest means a path that isn't moved keeps its parent entry. With
  // parent {f: 1, g: 1}, working {f: 2, g: 2} and f named, lower becomes {f: 2, g: 1}.
  plan.lower = input.parent;
  for (const std::string& path : input.paths) {
    const auto entry = input.working.find(path);
    // A path the working change deleted is absent here too: naming it is refused, since moving
    // a deletion by name would need a removal the plain form cannot say.
    if (entry == input.working.end()) {
      return split_refusal(RefitRefusal::Kind::kSplitPathNotInWorking, path);
    }
    plan.lower.insert_or_assign(path, entry->second);
    plan.paths.push_back(path);
  }
  // Applied after the named paths, so a picked entry wins if a path appears in both. An empty
  // entry records a deletion, which the named form refuses.
  for (const auto& [path, entry] : input.picked) {
    if (entry) {
      plan.lower.insert_or_assign(path, *entry);
    } else {
      plan.lower.erase(path);
    }
    plan.paths.push_back(path);
  }
  // Compares whole manifests, so naming only paths that equal their parent entries is refused,
  // while one real change among them is enough to go on.
  if (plan.lower == input.parent) return split_refusal(RefitRefusal::Kind::kSplitNothingToMove);

  plan.parents = input.parents;
  plan.message = input.message;
  plan.rest_message = input.rest_message;
  plan.version = input.version;
  // The rest keeps the full working manifest, moved paths included: sitting on top of lower, it
  // differs from it only by what was not moved.
  plan.rest = input.working;
  return plan;
}

std::expected<SplitOutcome, CliError> split_working_change(Workspace& workspace,
                                                           const SplitRequest& request) {
  std::string description(kWorkingChangeText);
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    if (auto named = workspace.engine.graph_description(workspace.working_slot.version)) {
      description = std::move(*named);
    }
  }
  // Copied before the snapshot runs, so the withdrawal below gets the slot as it stood beforehand.
  const WorkingSlot slot_before = workspace.working_slot;
  auto start = snapshot_before_refit(workspace, "split", description, request.allowances.demote,
                                     &request.allowances);
  if (!start) return std::unexpected(std::move(start.error()));
  if (auto withdrawn = withdraw_clean_capture(workspace, *start, slot_before); !withdrawn) {
    return std::unexpected(std::move(withdrawn.error()));
  }
  if (!start->working) {
    return std::unexpected(
        cli_error("nothing to split — there is no working change (make some edits first)"));
  }

  SplitInput input;
  input.message = request.message;
  input.paths = request.paths;
  input.picked = request.picked;
  input.version = *start->working;
  input.working = workspace.engine.graph_manifest_or_empty(input.version);
  input.parents = workspace.engine.graph_parents(input.version);
  // Only the first parent supplies the base manifest, though the plan carries all parents. With no
  // parent the base stays empty, and each moved path counts as an addition.
  if (!input.parents.empty()) {
    input.parent = workspace.engine.graph_manifest_or_empty(input.parents.front());
  }
  input.rest_message = std::string(kWorkingChangeText);
  if (auto kept = workspace.engine.graph_description(input.version)) {
    input.rest_message = std::move(*kept);
  }

  auto plan = build_split_plan(input);
  if (!plan) return std::unexpected(cli_error(refit_refusal_text(plan.error())));

  auto outcome = refit_execute(workspace, std::move(*plan), request.allowances);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  auto* split = std::get_if<SplitOutcome>(&*outcome);
  if (split == nullptr) varn::invariant_broken("plan_split plans a Split");
  return std::move(*split);
}

std::expected<SplitReport, CliError> split_paths(Workspace& workspace,
                                                 std::span<const std::string> paths,
                                                 const std::string& message,
                                                 const Allowances& allowances) {
  // The planner makes both of these checks too, but only after the snapshot; repeating them here
  // refuses a bad request before the workspace is touched.
  if (is_undescribed_message(message)) {
    return std::unexpected(split_refusal_error(RefitRefusal::Kind::kSplitUnnamed));
  }
  if (paths.empty()) return std::unexpected(split_refusal_error(RefitRefusal::Kind::kSplitUsage));
  SplitRequest request;
  request.paths.assign(paths.begin(), paths.end());
  request.message = message;
  request.allowances = allowances;
  auto outcome = split_working_change(workspace, request);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  return SplitReport{std::move(outcome->paths), outcome->lower, outcome->working};
}

std::string split_report_text(const SplitReport& report) {
  std::string text = fmt::format(
      "split {} path(s) into finalized {} (below); remainder is the working change {}\n",
      report.paths.size(), render_detail::hex8(report.lower.span()),
      render_detail::hex8(report.working.span()));
  // A picked path comes from the working tree's names: caged, it cannot forge a line.
  for (const std::string& path : report.paths) {
    text += fmt::format("  moved {}\n", cage_control_chars(path));
  }
  return text;
}

}  // namespace varn::work
