#pragma once
// Folding the working change into an ancestor: the wrapper around the squash planner. It snapshots
// the working tree, gathers from the change graph what the planner reads, hands the plan to the
// refit executor and returns what the executor reports. It also holds the first-parent walk the
// planner reads, which other line-folding verbs share.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/history/squash_plan.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::core {
class Engine;
}

namespace varn::work {

struct Workspace;

// What a squash reports: the conflict paths of a stop (empty when the fold went through), the
// version pairs it minted (empty on a stop) and the target's new version (absent on a stop).
using SquashReport = SquashOutcome;

// The first-parent line from `start`, `start` first, each version with every parent it records.
// The walk ends after a version with no parent (or one the graph does not hold), and before a
// version it has already met, so a damaged graph whose first parents loop cannot hold it.
std::vector<SquashChainLink> first_parent_chain(const core::Engine& engine,
                                                const codec::Oid& start);

// Snapshots the working tree, then folds the working change into its first parent or into the
// version `into` names. The snapshot stays even when the fold is refused afterwards; every
// refusal comes before the executor writes anything. `return_to_op` receives the operation a
// stop's `--abort` returns to: the latest one once the snapshot is recorded, so the way back
// still holds the captured edits.
std::expected<SquashReport, CliError> squash_working_change(
    Workspace& workspace, const std::optional<std::string>& into,
    const std::optional<std::string>& message, const Allowances& allowances,
    std::uint32_t* return_to_op = nullptr);

// The verb's human text: the fold line (and the re-anchored count when any change was carried),
// or the stop's clash list and its advice.
std::string squash_report_text(const SquashReport& report);

}  // namespace varn::work
