/*
 * Drives a stopped verb to its end and guards the one stop record a position holds.
 * stopping_verb_entry parses the flags and passes `--abort` or `--continue` to resume_stop, which
 * loads the record, checks that it belongs to the verb, and then restores the earlier view,
 * replays the recorded version or closes the stop. Writes and deletes of the record go through
 * record_in_progress_op, and reads through load_stop_record. The advice functions build their
 * sentences from continue_sentence, so that the texts agree with what closing a stop does.
 */
#include "varn-cli/stopped_ops.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "varn-cli/history/pick.hpp"
#include "varn-cli/open_repo.hpp"
#include "varn-cli/verbs/undo.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/render/surface_report.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::cli {

namespace {

// The verbs whose stop names a version that `--continue` replays.
bool stopped_verb_replays(std::string_view verb) {
  // Judges by the verb's name alone, for advice given when no record is at hand. Where a record
  // exists, its target decides instead.
  return verb == "revert" || verb == "cherry-pick";
}

// The record's label as texts show it: its detail is whatever was typed (or written into the
// file), so control characters are caged like every other name the terminal receives.
std::string stop_label_shown(const core::InProgressOp& op) {
  return cage_control_chars(core::in_progress_label(op));
}

// A stopping verb whose own road is a later build's refuses the way every unbuilt verb does.
CliError stopped_verb_unbuilt(std::string_view program, std::string_view verb) {
  return cli_error(fmt::format("`{} {}` is not available yet in this build", program, verb));
}

// The record has no conflict left: a record without a target closes here; one with a target is
// replayed, which only the picking verbs do (the replay refuses any other verb).
VerbResult stopped_op_close(Workspace& workspace, const core::InProgressOp& op) {
  const std::string label = stop_label_shown(op);
  // Returns before the delete below, so the record is still on disk when the replay starts.
  if (op.target) return replay_pick(workspace, op, *op.target);
  // Passing no operation deletes the record. This comes before the log entry, so a failed delete
  // does not leave a `continue` in the log.
  if (auto closed = record_in_progress_op(workspace, std::nullopt); !closed) {
    return std::unexpected(std::move(closed.error()));
  }
  record_workspace_op(workspace, "continue", "continue " + label, false);
  std::string text = fmt::format(
      "continued {} — every conflict it recorded is resolved, so the operation is closed\n"
      "  each resolution was signed as it was made (`varn log`)\n",
      label);
  // For apply and merge the resolutions complete the work, so the warning is left out.
  // continue_sentence makes the same split when it describes the verb.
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
  // Operation number 0 means there was no operation before the stop. last_op_number gives the same
  // 0 for an empty log, so there is no view to restore and the text points to resolving instead.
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
  // Logged only after the restore succeeded; a refused restore returns above with the stop still
  // recorded.
  record_workspace_op(workspace, "abort", "abort " + label, false);
  return text_outcome(
      fmt::format("aborted {} — the view and the working tree are back where it started\n", label) +
      render_op_outcome(op_restore_outcome(*restored)));
}

}  // namespace

// The order of the tests decides which message wins. `--abort --continue` is refused first,
// `--abort --force` is accepted, and `--force` with `--continue` or alone gets the refusal about
// `--force`. With none of the three the default choice, kRun, comes back.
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
  if (force) {
    return std::unexpected(cli_error(fmt::format(
        "varn {}: --force says what to do about uncaptured edits an --abort would overwrite, so "
        "it means nothing on its own — pass it with --abort",
        verb)));
  }
  if (resume) return StopChoice{StopChoice::Kind::kContinue, false};
  return StopChoice{};
}

// Settles the questions in order: is there a stop, is it this verb's, is it an abort, are
// conflicts left. Each refusal names the next command to run, and the record is untouched until
// stopped_op_abort or stopped_op_close is reached.
VerbResult resume_stop(const ArgSpec& row, StopChoice choice) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto loaded = load_stop_record(*workspace);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const std::string_view verb = row.verb;
  if (!*loaded && choice.kind == StopChoice::Kind::kAbort) {
    // An --abort killed after its restore was logged leaves no stop behind, only a tree that
    // lags the restored view: running it again finishes that move rather than refusing.
    if (auto finished = finish_killed_restore(*workspace)) {
      // The optional says whether there was a killed restore to finish; the expected inside it
      // says whether finishing worked. An empty optional falls through to the refusal below.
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
  const core::InProgressOp& op = **loaded;
  // The flags act only on the stop of their own verb: `varn merge --abort` at a stopped
  // cherry-pick is refused, and the message names the cherry-pick.
  if (op.verb != verb) {
    return std::unexpected(
        cli_error(fmt::format("no {} is in progress — what stopped here is `{}`: {}", verb,
                              stop_label_shown(op), continue_after_conflicts_hint(op))));
  }
  // Handled before the conflicts are counted, because backing out does not need them resolved.
  if (choice.kind == StopChoice::Kind::kAbort) {
    return stopped_op_abort(*workspace, op, choice.force);
  }
  // Continuing needs an empty conflict map. With two paths open the refusal says `2 path(s)` and
  // the record stays, so the command can be run again later.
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

// Replaces the whole record: an operation is encoded and saved over what was there, and no
// operation removes it.
std::expected<void, CliError> record_in_progress_op(const Workspace& workspace,
                                                    std::optional<core::InProgressOp> op) {
  std::optional<core::InProgressRecord> record;
  if (op) record = core::InProgressRecord{core::encode_in_progress(*op)};
  // Only the encoded form is used from here, so the decoded operation is released before the
  // write.
  op.reset();
  // A delete that fails for any reason but a missing file is a failure: reporting success over a
  // record still on disk would leave the stop standing behind a "continued" report.
  if (auto saved = core::save_in_progress(workspace.layout, record); !saved) {
    return std::unexpected(
        cli_error(fmt::format("record the in-progress operation: {}", saved.error().message())));
  }
  return {};
}

// No target is passed on, so this is the form for stops that `--continue` closes and does not
// replay.
std::expected<void, CliError> record_stop(const Workspace& workspace, std::string_view verb,
                                          std::string_view detail, std::uint32_t return_to_op) {
  return record_in_progress_op(workspace, core::in_progress_new(verb, detail, return_to_op));
}

// The target makes `--continue` replay that version. The conflict map is taken by value and moved
// into the record, so a caller that still needs its map must pass a copy.
std::expected<void, CliError> record_stop_with_target(
    const Workspace& workspace, std::string_view verb, std::string_view selector,
    std::uint32_t return_to_op, const codec::Oid& target, core::ConflictMap conflicts) {
  return record_in_progress_op(
      workspace,
      core::in_progress_with_target(verb, selector, return_to_op, target, std::move(conflicts)));
}

// Has three results: an error for a record that cannot be decoded, an empty optional for no stop,
// or the operation. Callers therefore test twice, first `loaded` and then `*loaded`.
std::expected<std::optional<core::InProgressOp>, CliError> load_stop_record(
    const Workspace& workspace) {
  auto loaded = core::load_in_progress_op(workspace.layout);
  if (!loaded) return std::unexpected(cli_error_from_codec(loaded.error()));
  return std::move(*loaded);
}

// Has to run before the verb changes anything, since it only reads the record and leaves no mark
// that would hold off a later stop.
std::expected<void, CliError> refuse_while_stopped(const Workspace& workspace,
                                                   std::string_view verb) {
  auto loaded = load_stop_record(workspace);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return {};
  return std::unexpected(cli_error(fmt::format(
      "`varn {}` cannot run while `{}` is stopped here: a position holds one stopped operation "
      "at a time, and its --abort would back out whatever ran since — {}",
      verb, stop_label_shown(**loaded), continue_after_conflicts_hint(**loaded))));
}

// An unreadable log is not reported; it gives 0, the number stopped_op_abort takes to mean that
// there is nothing to restore.
std::uint32_t last_op_number(const Workspace& workspace) {
  auto records = core::load_op_log(workspace.layout);
  if (!records || records->empty()) return 0;
  return records->back().number;
}

// Tests `replays` first, so a target outweighs the verb's name. Without one, apply and merge are
// said to close the stop, and any other verb is said to close without being performed.
std::string continue_sentence(std::string_view verb, bool replays) {
  if (replays) {
    return fmt::format(
        "`varn {0} --continue` REPLAYS the {0}, taking each resolution given at this stop as its "
        "path's answer and asking again about any path changed since",
        verb);
  }
  if (verb == "apply" || verb == "merge") {
    return fmt::format("`varn {} --continue` closes the stop", verb);
  }
  return fmt::format(
      "`varn {0} --continue` CLOSES the stop without performing the {0} — each resolution is "
      "signed as it is made and is all that lands",
      verb);
}

// Has no record to look at, so whether the verb replays is taken from its name.
std::string stopped_op_advice(std::string_view verb) {
  return fmt::format("{} — or `varn {} --abort` to back out",
                     continue_sentence(verb, stopped_verb_replays(verb)), verb);
}

std::string resolve_then_advice(std::string_view verb) {
  return fmt::format("resolve them (`varn resolve <path> <file>`), then {}\n",
                     stopped_op_advice(verb));
}

std::string continue_after_conflicts_hint(const core::InProgressOp& op) {
  // The verb was read back from a file, so it is caged before it goes into text for the terminal.
  const std::string verb = cage_control_chars(op.verb);
  return fmt::format("once `varn conflicts` is empty, {} — or `varn {} --abort` to back out",
                     continue_sentence(verb, op.target.has_value()), verb);
}

std::string stopped_op_line(const core::InProgressOp& op) {
  return in_progress_line(
      StoppedOperationLine{stop_label_shown(op), continue_after_conflicts_hint(op)});
}

// The stop flags are parsed before the bare value flag check, so `--abort` and `--continue` are
// honoured without it. A plain run passes that check and then ends in the refusal.
VerbResult stopping_verb_entry(const VerbArgs& args) {
  auto choice = parse_stop_flags(args);
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (choice->kind != StopChoice::Kind::kRun) return resume_stop(args.spec(), *choice);
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  return std::unexpected(stopped_verb_unbuilt(args.spec().program, args.spec().verb));
}

}  // namespace varn::cli
