// `varn conflicts`: the conflicts still open in this position, headed by the operation that
// stopped on them, when one did.

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/resolve/resolution.hpp"
#include "varn-work/position/open_repo.hpp"

namespace varn::cli::verbs {

VerbResult run_conflicts(const VerbArgs& /*args*/) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return show_conflict_sides(*workspace);
}

}  // namespace varn::cli::verbs
