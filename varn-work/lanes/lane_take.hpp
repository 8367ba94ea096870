#pragma once
// The lanes/ folder: lane ownership, taking a lane and the naming guard of a shared primary. It
// includes sync/, compare/, workspace/ and the folders below them.
//
// What the naming refusal on a shared primary needs of `lane take`: the primary's uncaptured work,
// brought up to date in its working change, and the one lane a redirect should name.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-core/store/lanes_registry.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/compare/tree_guards.hpp"

namespace varn::work {

struct Workspace;

// Records the primary's working tree into its working change when it holds edits the change does
// not (under the change's description, or "(working change)"), then answers the paths where the
// working change differs both from the finalized tip and from landed main (the anchor; the tip
// when the mirror records none), in path order. Empty when nothing is recorded or nothing is
// finalized. A capture or recording failure is returned.
std::expected<std::vector<std::string>, CliError> primary_take_guard(Workspace& workspace,
                                                                     const WorkingRecorder& record);

// The next record of `remaining` that is not landed and that this session owns; `remaining` is
// advanced past it (to the end when there is none).
const core::LaneRecord* next_owned_live_lane(std::span<const core::LaneRecord>& remaining,
                                             const Workspace& workspace);

// The id of this session's one live lane; none when it owns no live lane, or several.
std::optional<std::string> lane_for_take(const Workspace& workspace);

}  // namespace varn::work
