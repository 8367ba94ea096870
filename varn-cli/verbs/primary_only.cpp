#include "varn-cli/verbs/primary_only.hpp"

#include <fmt/format.h>

namespace varn::cli::verbs {

std::optional<CliError> refuse_in_lane(const Workspace& workspace, std::string_view verb) {
  if (!workspace.lane_id) return std::nullopt;
  return cli_error(fmt::format(
      "{} must run from the primary directory — this is lane '{}', which owns only its own "
      "position (ADR 0034)",
      verb, *workspace.lane_id));
}

}  // namespace varn::cli::verbs
