/*
 * Carries a bisect session one step forward after a mark and turns verdicts into their fixed
 * words. advance_bisect works on a copy of the state: the copy is saved first and then replaces
 * the caller's state, so a failed write leaves the caller's state as it was. The working tree
 * moves after the save, and the operation is recorded last, so a step that fails on the way
 * records nothing.
 */
#include "varn-cli/bisect/advance.hpp"

#include <fmt/format.h>

#include "varn-cli/workspace/materialize.hpp"
#include "varn-cli/workspace/tree_guards.hpp"
#include "varn-cli/workspace/working_version.hpp"
#include "varn-core/engine/forwarders.hpp"

namespace varn::cli {

namespace {

std::expected<void, CliError> bisect_save_or_error(const BisectState& state,
                                                   const Workspace& workspace) {
  if (auto saved = save_bisect_state(state, workspace.layout); !saved) {
    return std::unexpected(cli_error(fmt::format("write bisect: {}", saved.error().message())));
  }
  return {};
}

}  // namespace

std::string_view verdict_word(Verdict verdict) {
  switch (verdict) {
    case Verdict::kGood:
      return "good";
    case Verdict::kBad:
      return "bad";
    case Verdict::kSkip:
      return "skip";
  }
  return "skip";
}

std::string bisect_mark_description(Verdict verdict, const codec::Oid& id) {
  return fmt::format("{} {}", verdict_word(verdict), bisect_short_id(id));
}

std::expected<BisectStep, CliError> advance_bisect(Workspace& workspace, BisectState& state,
                                                   std::string_view description) {
  if (!state.bad || state.goods.empty()) {
    BisectState next = state;
    // With a bound missing there is no range to narrow, so no change is out for testing.
    next.checked_out.reset();
    if (auto saved = bisect_save_or_error(next, workspace); !saved) {
      return std::unexpected(saved.error());
    }
    state = std::move(next);
    record_workspace_op(workspace, "bisect", description, false);
    return BisectStep::recorded();
  }

  // Comes ahead of the save and the move, so a refusal leaves both the session and the tree alone.
  if (auto guard = working_tree_move_guard(workspace, MoveGuardMode::kCheckBisect); !guard) {
    return std::unexpected(guard.error());
  }
  // What the tree shows now, read before the new session is saved: the working version still
  // follows the old one.
  std::vector<std::string> shown;
  if (const std::optional<codec::Oid> current = working_version(workspace)) {
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    shown = core::graph_resolve_path(view, *current, workspace.engine.identity_text());
  }

  auto step = narrow_bisect(state, workspace.engine);
  if (!step) return std::unexpected(cli_error(step.error()));
  BisectState next = state;
  // For a kind other than kTesting and kFound, next keeps the checked_out that came in with state.
  if (step->kind == BisectStep::Kind::kTesting) next.checked_out = step->midpoint;
  if (step->kind == BisectStep::Kind::kFound) next.checked_out = step->first_bad;
  if (auto saved = bisect_save_or_error(next, workspace); !saved) {
    return std::unexpected(saved.error());
  }
  state = next;
  // Exhausted by the very mark that completed the bounds leaves nothing checked out: the tree
  // stays on the working version it shows, as `bisect run` leaves it.
  if (state.checked_out) {
    // shown was read before the save, so the move is told what the tree held then, not what the
    // newly saved session names.
    if (auto moved = move_working_tree(workspace, state.checked_out, shown); !moved) {
      return std::unexpected(moved.error());
    }
  }
  record_workspace_op(workspace, "bisect", description, false);
  return *step;
}

}  // namespace varn::cli
