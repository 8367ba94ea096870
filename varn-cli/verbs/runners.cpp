// `varn runners [<url>] [--remote <name>]`: the runners a forge holds for this repository, live
// and retired, with when the forge last heard from each.

#include <memory>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/runners_render.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/runner/runners_list.hpp"

namespace varn::cli::verbs {

VerbResult run_runners(const VerbArgs& args) {
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto selector = parse_remote_args(args, "runners");
  if (!selector) return std::unexpected(std::move(selector.error()));
  auto listing = runners_list(*workspace, *selector);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return std::make_unique<RunnersOutcome>(std::move(*listing));
}

}  // namespace varn::cli::verbs
