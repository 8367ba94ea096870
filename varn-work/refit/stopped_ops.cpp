/*
 * Keeps the record of a stopped operation in a workspace and words the advice shown while it
 * stands. Writes go through one function that encodes the operation and saves it, or saves an
 * empty record when there is no operation. Reads go through one loader, which the guard for other
 * verbs uses to refuse while a stop exists. The advice texts share one sentence about what
 * `--continue` does, chosen either from the verb alone or from the loaded record.
 */
#include "varn-work/refit/stopped_ops.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "varn-core/oplog.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/render/surface_report.hpp"
#include "varn-work/text/text_cage.hpp"

namespace varn::work {

namespace {

// The verbs whose stop names a version that `--continue` replays.
bool stopped_verb_replays(std::string_view verb) {
  return verb == "revert" || verb == "cherry-pick";
}

}  // namespace

// The record's label as texts show it: its detail is whatever was typed (or written into the
// file), so control characters are caged like every other name the terminal receives.
std::string stop_label_shown(const core::InProgressOp& op) {
  return cage_control_chars(core::in_progress_label(op));
}

std::expected<void, CliError> record_in_progress_op(const Workspace& workspace,
                                                    std::optional<core::InProgressOp> op) {
  std::optional<core::InProgressRecord> record;
  // With no operation given, the record stays empty, and saving an empty record is how a stop is
  // cleared.
  if (op) record = core::InProgressRecord{core::encode_in_progress(*op)};
  op.reset();
  // A delete that fails for any reason but a missing file is a failure: reporting success over a
  // record still on disk would leave the stop standing behind a "continued" report.
  if (auto saved = core::save_in_progress(workspace.layout, record); !saved) {
    return std::unexpected(
        cli_error(fmt::format("record the in-progress operation: {}", saved.error().message())));
  }
  return {};
}

std::expected<void, CliError> record_stop(const Workspace& workspace, std::string_view verb,
                                          std::string_view detail, std::uint32_t return_to_op) {
  return record_in_progress_op(workspace, core::in_progress_new(verb, detail, return_to_op));
}

std::expected<void, CliError> record_stop_with_target(
    const Workspace& workspace, std::string_view verb, std::string_view selector,
    std::uint32_t return_to_op, const codec::Oid& target, core::ConflictMap conflicts) {
  return record_in_progress_op(
      workspace,
      core::in_progress_with_target(verb, selector, return_to_op, target, std::move(conflicts)));
}

// Success has two forms: an empty optional means nothing is stopped here, while a record that
// cannot be loaded or decoded comes back as an error, so callers must test both layers.
std::expected<std::optional<core::InProgressOp>, CliError> load_stop_record(
    const Workspace& workspace) {
  auto loaded = core::load_in_progress_op(workspace.layout);
  if (!loaded) return std::unexpected(cli_error_from_codec(loaded.error()));
  return std::move(*loaded);
}

// Fails closed: an unreadable record refuses the verb just as a standing stop does, and only a
// successful load that finds no record lets it run.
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

// Yields 0 both for an empty log and for one that fails to load, so a caller cannot tell the two
// apart from the number.
std::uint32_t last_op_number(const Workspace& workspace) {
  auto records = core::load_op_log(workspace.layout);
  if (!records || records->empty()) return 0;
  return records->back().number;
}

// The replay flag is tested first and wins over the verb. With it false, "merge" gets the short
// "closes the stop" text, while "revert" is told that nothing beyond the signed resolutions lands.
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

std::string stopped_op_advice(std::string_view verb) {
  return fmt::format("{} — or `varn {} --abort` to back out",
                     continue_sentence(verb, stopped_verb_replays(verb)), verb);
}

std::string resolve_then_advice(std::string_view verb) {
  return fmt::format("resolve them (`varn resolve <path> <file>`), then {}\n",
                     stopped_op_advice(verb));
}

// Here the record decides, not the verb: a stop with a target is described as replaying, one
// without as closing. The verb is caged because it comes from the record and is printed twice.
std::string continue_after_conflicts_hint(const core::InProgressOp& op) {
  const std::string verb = cage_control_chars(op.verb);
  return fmt::format("once `varn conflicts` is empty, {} — or `varn {} --abort` to back out",
                     continue_sentence(verb, op.target.has_value()), verb);
}

std::string stopped_op_line(const core::InProgressOp& op) {
  return in_progress_line(
      StoppedOperationLine{stop_label_shown(op), continue_after_conflicts_hint(op)});
}

}  // namespace varn::work
