#pragma once
// The bisect/ folder: a bisect session's steps, narrowing, transcript, replay and run. It
// includes position/, compare/, workspace/, policy/ and the folders below them.
//
// `varn bisect run`: the search driven by the exit status of the user's own test. At each
// midpoint the change is checked out, the test runs in the working-tree root with the program's
// streams, and its status marks the midpoint, until the first bad change is found or only skipped
// suspects remain.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/bisect/narrow.hpp"
#include "varn-work/policy/spawn.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// How many tests one run may start.
inline constexpr std::uint64_t kBisectRunBudget = 1024;

// The verdict of a test's ending: 0 good, 125 skip, every other status bad, and so is an ending
// by a signal, which has no status at all.
Verdict bisect_run_verdict(const ProcessStatus& status);

// Runs the search from the session on disk to Found or Exhausted. The words are the program and
// its arguments one for one; nothing interprets them. The session is read again after every test,
// so a mark the test made itself is kept; every verdict is saved before the next test starts, so
// a run stopped anywhere (an error, the budget, an interrupt) keeps them all. No lock is held and
// no descriptor but the three streams reaches the test. `budget` tests at most: a run that would
// need another test after that stops with the budget error.
std::expected<BisectStep, CliError> bisect_run(Workspace& workspace, const std::string& program,
                                               std::span<const std::string> args,
                                               const Spawner& spawner,
                                               std::uint64_t budget = kBisectRunBudget);

}  // namespace varn::work
