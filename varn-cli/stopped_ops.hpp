#pragma once
// The road out of a stopped merging verb: the three stop flags, the `--continue`/`--abort`
// driver every stopping verb shares, the stop record's file, and the advice texts the verbs,
// `status` and `conflicts` show while a stop is recorded.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varn-cli/commands.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/workspace/workspace.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/merge/in_progress.hpp"
#include "varn-core/store/position_records.hpp"

namespace varn::cli {

struct StopChoice {
  enum class Kind : std::uint8_t { kAbort, kContinue, kRun };
  Kind kind = Kind::kRun;
  bool force = false;  // kAbort only
};

// Runs before the verb reads its own arguments.
std::expected<StopChoice, CliError> parse_stop_flags(const VerbArgs& args);

// The shared `--continue`/`--abort` driver; the verb name is the row's.
VerbResult resume_stop(const ArgSpec& row, StopChoice choice);

// Writes the record, or deletes the file when given none (a missing file is no failure).
std::expected<void, CliError> record_in_progress_op(const Workspace& workspace,
                                                    std::optional<core::InProgressOp> op);
std::expected<void, CliError> record_stop(const Workspace& workspace, std::string_view verb,
                                          std::string_view detail, std::uint32_t return_to_op);
std::expected<void, CliError> record_stop_with_target(const Workspace& workspace,
                                                      std::string_view verb,
                                                      std::string_view selector,
                                                      std::uint32_t return_to_op,
                                                      const codec::Oid& target,
                                                      core::ConflictMap conflicts);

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

// The entry of a stopping verb whose own road is not built yet: the stop flags are honoured
// and a plain run gets the not-yet-available refusal.
VerbResult stopping_verb_entry(const VerbArgs& args);

}  // namespace varn::cli
