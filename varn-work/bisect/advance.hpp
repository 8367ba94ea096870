#pragma once
// The step after a bisect mark: narrow, save the session, bring the change to test (or the first
// bad one) into the working tree, and record the operation.

#include <signal.h>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/bisect/narrow.hpp"
#include "varn-work/workspace/bisect_state.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// The canonical word of a verdict: "good", "bad" or "skip", never a renamed term.
std::string_view verdict_word(Verdict verdict);

// The operation description of a mark: "{verdict} {short id}", with the canonical word.
std::string bisect_mark_description(Verdict verdict, const codec::Oid& id);

// Holds off interrupts and termination requests (SIGINT, SIGTERM, SIGHUP, SIGQUIT) while the
// session is saved and the tree moved to match it: stopped half way, the tree would show parts of
// two changes while the session named one, and every later move would refuse over the mix. A
// request that came meanwhile takes effect once the hold ends.
class BisectSignalHold {
 public:
  BisectSignalHold();
  BisectSignalHold(const BisectSignalHold&) = delete;
  BisectSignalHold& operator=(const BisectSignalHold&) = delete;
  ~BisectSignalHold();

 private:
  sigset_t before_;
};

// Refuses a move to `target` that would write over files no change records: paths the target
// puts a file at that the version shown now (`shown`, its readable paths) does not, where a file
// holding other bytes stands. Nothing is written.
std::expected<void, CliError> bisect_refuse_overwrite(Workspace& workspace,
                                                      const std::optional<codec::Oid>& target,
                                                      std::span<const std::string> shown);

// Saves the session, a failure worded "write bisect: {}".
std::expected<void, CliError> save_bisect_or_error(const BisectState& state,
                                                   const core::StoreLayout& layout);

// The readable paths of the version the working copy shows now: what a move away from it has to
// take off disk. Read before a new session is saved, while the working version still follows
// the old one.
std::vector<std::string> bisect_shown_paths(Workspace& workspace);

// Brings the tree to `next`'s checked-out change: refuses a move over unrecorded files, then,
// with interrupts held, saves `next`, moves the tree from `shown` (nothing moves when nothing is
// checked out) and records the operation under "bisect". A failed move leaves a session that
// says where the tree was headed.
std::expected<void, CliError> bisect_save_and_move(Workspace& workspace, const BisectState& next,
                                                   std::span<const std::string> shown,
                                                   std::string_view description);

// `state` already carries the new mark. With both bounds marked: the move guard (bisect text),
// the narrowing, then the session saved with its new `checked_out` and the working tree moved to
// it; otherwise the session is saved with nothing checked out and Recorded answered. Either way
// the operation is recorded under "bisect" with the description. A refusal of the guard or of
// the narrowing writes nothing. On success `state` is what was saved.
std::expected<BisectStep, CliError> advance_bisect(Workspace& workspace, BisectState& state,
                                                   std::string_view description);

}  // namespace varn::work
