#pragma once
// A rename in a patch names two paths, and the bytes it moves come from this tree: its author
// need hold no key for them and never sees them. So a rename whose destination would be sealed
// less strictly than its source (by the `.varnattributes` in force once the patch is applied) is
// refused, or a stranger could move restricted content to where every member reads it.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varn-work/patch/patch_model.hpp"
#include "varn-work/position/path_policy.hpp"
#include "varn-work/recording/mis_seal_gate.hpp"

namespace varn::work {

struct Workspace;

// Whether content sealed under `from` may be sealed under `to`: no one reads it under `to`, at any
// moment, who could not under `from` (codec::seal_at_least_as_strict).
bool policy_at_least_as_strict(const PathPolicy& to, const PathPolicy& from);

// The planner's reads of the working tree, by the patch's path text (none: no file there).
using PlanTreeReads = std::map<std::string, std::optional<std::string>, std::less<>>;

// Turns each rename row (not refused already) whose destination is not at least as strict as its
// source into a refusal naming both paths and their tiers. The source is judged by its rule
// before the patch (the planner's read of `.varnattributes` when it made one, else the file on
// disk) and by the seal the working version records for it; the destination by its rule under
// the `.varnattributes` the plan leaves. A rule file that cannot be read refuses every rename.
void refuse_renames_to_weaker_tiers(Workspace& workspace, std::vector<PlannedRow>& rows,
                                    const PlanTreeReads& reads);

// The paths the working version records whose seal the `.varnattributes` the plan leaves would
// widen (more readers now, as the recording's demotion gate judges it), in path order; none when
// the plan leaves the rule file as it is, or removes the path. What a run would refuse once it
// captured the written tree, told before anything is written.
// The records the recording's sealing gate (mis_seal_gate) would judge once the plan is written
// and captured: every path the working version records or the plan writes, less those it
// removes, at the visibility the `.varnattributes` the plan leaves gives it. None when the rule
// file on disk cannot be read as rules (the run refuses over that on its own).
std::vector<GateRecord> plan_gate_records(Workspace& workspace,
                                          const std::vector<PlannedRow>& rows);

std::vector<std::string> paths_the_plan_widens(Workspace& workspace,
                                               const std::vector<PlannedRow>& rows);

}  // namespace varn::work
