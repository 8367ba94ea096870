#pragma once
// A stopped merging verb's record: the stop record's file, and the advice texts the verbs,
// `status` and `conflicts` show while a stop is recorded. The stop flags and the
// `--continue`/`--abort` driver are the command line's (varn-cli/verbs/resume_stop.hpp).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-core/merge/in_progress.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// Writes the record, or deletes the file when given none (a missing file is no failure).
std::expected<void, CliError> record_in_progress_op(const Workspace& workspace,
                                                    std::optional<core::InProgressOp> op);
std::expected<void, CliError> record_stop(const Workspace& workspace, std::string_view verb,
                                          std::string_view detail, std::uint32_t return_to_op);
std::expected<void, CliError> record_stop_with_target(
    const Workspace& workspace, std::string_view verb, std::string_view selector,
    std::uint32_t return_to_op, const codec::Oid& target, core::ConflictMap conflicts);

// The record's label as texts show it: its detail is whatever was typed (or written into the
// file), so control characters are caged like every other name the terminal receives.
std::string stop_label_shown(const core::InProgressOp& op);

// The position's record, decoded; a damaged one is the codec error's CliError.
std::expected<std::optional<core::InProgressOp>, CliError> load_stop_record(
    const Workspace& workspace);

// Refuses a run of the verb while any stop is recorded in the position: a position holds one
// stop at a time, so a second would replace the first's record, and the first's `--abort`
// would back out what ran since. A damaged record is the codec error's CliError.
std::expected<void, CliError> refuse_while_stopped(const Workspace& workspace,
                                                   std::string_view verb);

// The last operation's number, 0 for an empty or unreadable log.
std::uint32_t last_op_number(const Workspace& workspace);

// What `--continue` will do for a verb; `replays` for a stop that names a version to replay.
std::string continue_sentence(std::string_view verb, bool replays);
// "{continue sentence} — or `varn {verb} --abort` to back out"
std::string stopped_op_advice(std::string_view verb);
// "resolve them (`varn resolve <path> <file>`), then {advice}\n": the line under a stop's list.
std::string resolve_then_advice(std::string_view verb);
// "once `varn conflicts` is empty, {advice}" for the record's verb and target.
std::string continue_after_conflicts_hint(const core::InProgressOp& op);
// "{label} in progress — {hint}\n"; `status` and `conflicts` print it.
std::string stopped_op_line(const core::InProgressOp& op);

}  // namespace varn::work
