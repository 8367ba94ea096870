// `varn converge [--porcelain|--json]`: folds this position's diverged heads into one line with
// the fold a pull runs after its fetch, and no remote.

#include <expected>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/records.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/sync/merge_heads.hpp"

namespace varn::cli::verbs {

VerbResult run_converge(const VerbArgs& /*args*/) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto converged = converge_heads(*workspace);
  if (!converged) return std::unexpected(std::move(converged.error()));
  return record_outcome(std::move(converged->text), merge_report_verdicts(converged->verdicts));
}

}  // namespace varn::cli::verbs
