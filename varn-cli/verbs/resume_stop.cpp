/*
 * Handles a verb's --abort and --continue after it stopped on a conflict. parse_stop_flags turns
 * the flags into a StopChoice; resume_stop opens the repository, loads the stop record and checks
 * that it belongs to the verb being run. An abort then restores the view from before the stop,
 * while a continue needs an empty conflict list and either replays the recorded target or clears
 * the record. Failures come back as errors, and the log entries made here follow the change they
 * name.
 */
#include "varn-cli/verbs/resume_stop.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "varn-cli/verbs/history/pick.hpp"
#include "varn-core/oplog.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/undo.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/render/surface_report.hpp"

namespace varn::cli {

namespace {

// The record has no conflict left: a record without a target closes here; one with a target is
// replayed, which only the picking verbs do (the replay refuses any other verb).
VerbResult stopped_op_close(Workspace& workspace, const core::InProgressOp& op) {
  const std::string label = stop_label_shown(op);
  if (op.target) return replay_pick(workspace, op, *op.target);
  // Writing nullopt ends the stop. If that fails, the run returns before the log entry below, so
  // no continue is logged that did not happen.
  if (auto closed = record_in_progress_op(workspace, std::nullopt); !closed) {
    return std::unexpected(std::move(closed.error()));
  }
  record_workspace_op(workspace, "continue", "continue " + label, false);
  std::string text = fmt::format(
      "continued {} — every conflict it recorded is resolved, so the operation is closed\n"
      "  each resolution was signed as it was made (`varn log`)\n",
      label);
  // No target was replayed on this path, so for other verbs the user is told that nothing beyond
  // the resolutions landed.
  if (op.verb != "apply" && op.verb != "merge") {
    text += fmt::format(
        "  ⚠ the {} itself applied nothing — its stop is what the conflicts were recorded from, "
        "and the resolutions above are the only content that landed\n",
        op.verb);
  }
  return text_outcome(std::move(text));
}

VerbResult stopped_op_abort(Workspace& workspace, const core::InProgressOp& op, bool force) {
  const std::string label = stop_label_shown(op);
  // Zero means there is no earlier operation to go back to; the refusal comes before the view or
  // the tree is touched.
  if (op.return_to_op == 0) {
    return std::unexpected(cli_error(fmt::format(
        "cannot abort `{}`: this position's operation log holds nothing before it, so there is "
        "no recorded view to put back — the log is lane-owned and a lane's starts EMPTY (only "
        "`varn init` plants a floor op), so the first view-changing command run in a fresh lane "
        "has no predecessor to restore. Resolve what `varn conflicts` lists instead, and then "
        "{}; `varn op log` shows what this position can restore to",
        label, continue_sentence(op.verb, op.target.has_value()))));
  }
  // The restored view carries that operation's `in-progress` too, which predates the stop: the
  // record goes with the restore and is never deleted here, so a refused restore leaves it.
  auto restored = apply_op_restore(workspace, OpRestoreMode::kRestore, op.return_to_op, force);
  if (!restored) return std::unexpected(std::move(restored.error()));
  record_workspace_op(workspace, "abort", "abort " + label, false);
  return text_outcome(
      fmt::format("aborted {} — the view and the working tree are back where it started\n", label) +
      render_op_outcome(op_restore_outcome(*restored)));
}

}  // namespace

std::expected<StopChoice, CliError> parse_stop_flags(const VerbArgs& args) {
  const std::string_view verb = args.spec().verb;
  const bool abort = args.has_flag("--abort");
  const bool resume = args.has_flag("--continue");
  const bool force = args.has_flag("--force");
  if (abort && resume) {
    return std::unexpected(
        cli_error(fmt::format("varn {}: --abort and --continue are opposites — pass one", verb)));
  }
  if (abort) return StopChoice{StopChoice::Kind::kAbort, force};
  // Reached only without --abort, so `--continue --force` is refused here too, while `--abort
  // --force` has already returned with force set.
  if (force) {
    return std::unexpected(cli_error(fmt::format(
        "varn {}: --force says what to do about uncaptured edits an --abort would overwrite, so "
        "it means nothing on its own — pass it with --abort",
        verb)));
  }
  if (resume) return StopChoice{StopChoice::Kind::kContinue, false};
  return StopChoice{};
}

VerbResult resume_stop(const ArgSpec& row, StopChoice choice) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto loaded = load_stop_record(*workspace);
  // Two layers: an error in `loaded` is a failed load, and an empty `*loaded` is a good load that
  // found no stop.
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::string_view verb = row.verb;
  if (!*loaded && choice.kind == StopChoice::Kind::kAbort) {
    // An --abort killed after its restore was logged leaves no stop behind, only a tree that
    // lags the restored view: running it again finishes that move rather than refusing.
    if (auto finished = finish_killed_restore(*workspace)) {
      // An empty `finished` means there was no killed restore to complete and falls through to the
      // refusal below; one that holds an error is returned as it is.
      if (!*finished) return std::unexpected(std::move(finished->error()));
      return text_outcome(
          fmt::format("finished the restore to op {}: a run killed after it restored the view had "
                      "not moved the working tree yet — nothing is in progress now\n",
                      (*finished)->target) +
          render_op_outcome(op_restore_outcome(**finished)));
    }
  }
  if (!*loaded) {
    return std::unexpected(cli_error(fmt::format(
        "no operation is in progress — `varn {} --abort` and `--continue` act on a {} that "
        "stopped on a conflict, and nothing has",
        verb, verb)));
  }
  // Refers into `loaded`, which has to stay alive and unchanged until the calls below return.
  const core::InProgressOp& op = **loaded;
  if (op.verb != verb) {
    return std::unexpected(
        cli_error(fmt::format("no {} is in progress — what stopped here is `{}`: {}", verb,
                              stop_label_shown(op), continue_after_conflicts_hint(op))));
  }
  // Only kAbort is tested, so a choice of another kind runs as a continue. The abort leaves before
  // the conflict count, so it is not held up by conflicts still open.
  if (choice.kind == StopChoice::Kind::kAbort) {
    return stopped_op_abort(*workspace, op, choice.force);
  }
  const std::size_t open = workspace->engine.conflicts.size();
  if (open > 0) {
    return std::unexpected(cli_error(fmt::format(
        "cannot continue `{}`: {} path(s) still need resolution — `varn conflicts` lists them, "
        "`varn resolve <path> <file>` settles each, and `varn {} --abort` backs the whole "
        "operation out",
        stop_label_shown(op), open, op.verb)));
  }
  return stopped_op_close(*workspace, op);
}

}  // namespace varn::cli
