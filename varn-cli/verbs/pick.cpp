// `varn cherry-pick <selector>` and `varn revert <selector>`: one body, two table rows.

#include "varn-cli/verbs/history/pick.hpp"
#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"

namespace varn::cli::verbs {

VerbResult run_cherry_pick(const VerbArgs& args) {
  return pick_verb(args);
}
VerbResult run_revert(const VerbArgs& args) {
  return pick_verb(args);
}

}  // namespace varn::cli::verbs
