// `varn squash [--into <selector>]`: folds the working change into an ancestor.

#include "varn-cli/stopped_ops.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/verbs.hpp"

namespace varn::cli::verbs {

VerbResult run_squash(const VerbArgs& args) { return stopping_verb_entry(args); }

}  // namespace varn::cli::verbs
