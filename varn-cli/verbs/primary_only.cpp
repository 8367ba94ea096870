/*
 * Picks out a workspace opened on a lane and builds its refusal; elsewhere the verb goes ahead.
 */
#include "varn-cli/verbs/primary_only.hpp"

#include "varn-work/lanes/lane_ownership.hpp"

namespace varn::cli::verbs {

std::optional<CliError> refuse_in_lane(const Workspace& workspace, std::string_view verb) {
  if (!workspace.lane_id) return std::nullopt;
  return lane_gate_refusal(verb, *workspace.lane_id);
}

}  // namespace varn::cli::verbs
