#include "varn-work/bisect/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-work/bisect/advance.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/position/tree_run_lock.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/bisect_state.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/working_version.hpp"

namespace varn::work {

namespace {

constexpr std::string_view kBisectRunVanished = "bisect session vanished mid-run";

// Brings `target` into the working tree as the session's checked-out change: the guard first,
// then what the tree shows now, the session saved naming the target, and only then the move, so
// a failed move leaves a session that says where the tree was headed.
std::expected<void, CliError> bisect_run_check_out(Workspace& workspace, BisectState& state,
                                                   const codec::Oid& target,
                                                   std::string_view description) {
  // Another varn's mark or reset waits for this move, as this move waits for theirs.
  auto lock = TreeRunLock::wait_here();
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (auto guarded = working_tree_move_guard(workspace, MoveGuardMode::kCheckBisect); !guarded) {
    return std::unexpected(std::move(guarded.error()));
  }
  const std::vector<std::string> shown = bisect_shown_paths(workspace);
  state.checked_out = target;
  return bisect_save_and_move(workspace, state, shown, description);
}

}  // namespace

Verdict bisect_run_verdict(const ProcessStatus& status) {
  if (status.code == 0) return Verdict::kGood;
  if (status.code == 125) return Verdict::kSkip;
  return Verdict::kBad;
}

std::expected<BisectStep, CliError> bisect_run(Workspace& workspace, const std::string& program,
                                               std::span<const std::string> args,
                                               const Spawner& spawner, std::uint64_t budget) {
  const std::optional<BisectState> opened = load_bisect_state(workspace.layout);
  if (!opened) {
    return std::unexpected(cli_error(
        "no bisect in progress — `varn bisect start`, mark a good and a bad, then `run`"));
  }
  if (!opened->bad || opened->goods.empty()) {
    return std::unexpected(
        cli_error("`varn bisect run` needs a good and a bad change marked first"));
  }
  ProcessSpec test(program);
  test.args.assign(args.begin(), args.end());
  test.current_dir(workspace.root);

  for (std::uint64_t tested = 0;; ++tested) {
    std::optional<BisectState> state = load_bisect_state(workspace.layout);
    if (!state) return std::unexpected(cli_error(std::string(kBisectRunVanished)));
    auto step = narrow_bisect(*state, workspace.engine);
    if (!step) return std::unexpected(cli_error(std::move(step.error())));
    if (step->kind == BisectStep::Kind::kExhausted) return *step;
    if (step->kind == BisectStep::Kind::kFound) {
      if (auto shown =
              bisect_run_check_out(workspace, *state, step->first_bad, "run: first bad found");
          !shown) {
        return std::unexpected(std::move(shown.error()));
      }
      return *step;
    }
    // Only a search that still needs a test is stopped by the budget: the verdict that used the
    // last allowed test may well have ended it, and that result is the run's answer.
    if (tested >= budget) {
      return std::unexpected(cli_error("bisect run exceeded its step budget — aborting"));
    }
    const codec::Oid midpoint = step->midpoint;
    if (auto shown = bisect_run_check_out(workspace, *state, midpoint,
                                          fmt::format("run: test {}", bisect_short_id(midpoint)));
        !shown) {
      return std::unexpected(std::move(shown.error()));
    }

    auto ended = spawner.run_inherited(test);
    if (!ended) {
      return std::unexpected(cli_error(fmt::format("bisect run: cannot execute `{}`: {}",
                                                   cage_control_chars(program), ended.error())));
    }

    // The test may have marked changes itself (or ended the session): its record is the base.
    std::optional<BisectState> after = load_bisect_state(workspace.layout);
    if (!after) return std::unexpected(cli_error(std::string(kBisectRunVanished)));
    const Verdict verdict = bisect_run_verdict(*ended);
    mark_bisect_verdict(*after, verdict, midpoint);
    if (auto saved = save_bisect_or_error(*after, workspace.layout); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
    record_workspace_op(workspace, "bisect",
                        fmt::format("run: {} {}", verdict_word(verdict), bisect_short_id(midpoint)),
                        false);
  }
}

}  // namespace varn::work
