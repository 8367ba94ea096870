// `varn squash [--into <selector>] [-m <subject>]`: folds the working change into its parent, or
// into the ancestor `--into` names, re-anchoring the changes between them; a clash stops it for
// `--abort` or `--continue`.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/refit_report.hpp"
#include "varn-cli/verbs/resume_stop.hpp"
#include "varn-work/history/squash.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace {

VerbResult squash_verb(const VerbArgs& args) {
  auto choice = parse_stop_flags(args);
  if (!choice) return std::unexpected(std::move(choice.error()));
  // A stop is continued or aborted by its record alone: `--into` and `-m` are not read.
  if (choice->kind != StopChoice::Kind::kRun) return resume_stop(args.spec(), *choice);

  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto into = args.checked_flag_value("--into");
  if (!into) return std::unexpected(std::move(into.error()));
  auto message = args.checked_message_value();
  if (!message) return std::unexpected(std::move(message.error()));

  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // A second stop would replace the standing one's record, and its --abort would back out
  // this run too.
  if (auto free = refuse_while_stopped(*workspace, "squash"); !free) {
    return std::unexpected(std::move(free.error()));
  }
  auto allowances = args.args_visibility_gate(workspace->root, workspace->found_from);
  if (!allowances) return std::unexpected(std::move(allowances.error()));

  // The way back a stop records; the wrapper moves it past a snapshot of uncaptured edits, so an
  // `--abort` does not take them off disk.
  std::uint32_t return_to_op = last_op_number(*workspace);
  auto report = squash_working_change(*workspace, *into, *message, *allowances, &return_to_op);
  if (!report) return std::unexpected(std::move(report.error()));

  std::string text = squash_report_text(*report);
  if (!report->target) {
    // The executor has recorded the conflicts and the operation; the stop record comes last.
    if (auto stopped = record_stop(*workspace, "squash", "", return_to_op); !stopped) {
      return std::unexpected(std::move(stopped.error()));
    }
  }
  RefitReport refit{
      std::move(report->reanchored), std::move(report->conflicts), {}, {}, std::move(text)};
  return std::make_unique<RefitReportOutcome>(std::move(refit));
}

}  // namespace

VerbResult run_squash(const VerbArgs& args) {
  return squash_verb(args);
}

}  // namespace varn::cli::verbs
