#pragma once
// Spreading the working change over its ancestors: the wrapper around the absorb planner. It
// snapshots the working tree, reads both texts of every path the working change modifies with
// the history of the parent's lines, hands the plan to the refit executor and returns what the
// executor reports.

#include <expected>
#include <string>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::core {
class Engine;
}

namespace varn::work {

struct Workspace;

// The hunks that went into an ancestor (each named by the ancestor's version before the fold),
// the hunks and paths that stayed, and the version pairs minted.
using AbsorbReport = AbsorbOutcome;

// Snapshots the working tree, then folds each hunk of the working change into the nearest
// ancestor that last touched its lines. The snapshot stays even when the absorb is refused
// afterwards; every refusal comes before the executor writes anything.
std::expected<AbsorbReport, CliError> absorb_working_change(Workspace& workspace,
                                                            const Allowances& allowances);

// The verb's human text. Each receiving ancestor is named by its change id's first 4 bytes as
// letters, or by its version's as hex when the graph holds no change id for it.
std::string absorb_report_text(const AbsorbReport& report, const core::Engine& engine);

}  // namespace varn::work
