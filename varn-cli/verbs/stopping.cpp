// The entries of the verbs that merge content and may stop on conflicts. Each honours the stop
// flags before it reads anything of its own, so `--abort` and `--continue` work whatever the
// verb itself does; the verbs' own runs are later builds.

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/resume_stop.hpp"

namespace varn::cli::verbs {

// clang-format off
VerbResult run_merge(const VerbArgs& args) { return stopping_verb_entry(args); }
// clang-format on

}  // namespace varn::cli::verbs
