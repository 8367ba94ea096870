#pragma once
// Splitting the working change: named paths (or a picked delta) move into a new finalized change
// below it, which keeps the working change's change id; the rest stays the working change on top.
// The planner decides what the lower change holds without touching anything; the wrapper
// snapshots the tree, gathers the planner's input from the graph and hands the plan to the refit
// executor.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::work {

struct Workspace;

// What the planner reads, as the wrapper gathered it after the snapshot.
struct SplitInput {
  std::string message;              // the `-m` text, untrimmed
  std::vector<std::string> paths;   // named, in the order given
  std::vector<codec::Oid> parents;  // of the working version, in stored order
  std::string rest_message;         // the working change's description, or "(working change)"
  PathDelta picked;                 // chosen by other means than naming; may be empty
  codec::Oid version{};             // the working version
  codec::ManifestMap working;       // its manifest
  codec::ManifestMap parent;        // its first parent's (empty without one)
};

// The Split plan, or the first refusal met: an unnamed subject, nothing named or picked, a named
// path the working change does not hold, or a lower change that would equal the parent.
std::expected<SplitPlan, RefitRefusal> build_split_plan(const SplitInput& input);

// What a split asks for: the named paths, the picked delta, the subject and the verb's consent.
struct SplitRequest {
  std::vector<std::string> paths;
  PathDelta picked;
  std::string message;
  Allowances allowances;
};

// Snapshots the working tree into the working change (recorded as an operation of its own when
// it captured anything, so `undo` of the split returns to the user's edits), plans the split and
// carries it out. The snapshot stays even when the split is refused afterwards.
std::expected<SplitOutcome, CliError> split_working_change(Workspace& workspace,
                                                           const SplitRequest& request);

// What the verb prints from: the moved paths in order, the new lower version, and the working
// change's new version.
struct SplitReport {
  std::vector<std::string> paths;
  codec::Oid lower{};
  codec::Oid working{};
};

// The plain form: whole named paths, checked for a subject and at least one path first.
std::expected<SplitReport, CliError> split_paths(Workspace& workspace,
                                                 std::span<const std::string> paths,
                                                 const std::string& message,
                                                 const Allowances& allowances);

// The verb's text: the summary line, then one "  moved {}" line per moved path.
std::string split_report_text(const SplitReport& report);

}  // namespace varn::work
