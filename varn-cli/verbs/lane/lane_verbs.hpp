#pragma once
// The `lane` sub-verbs. `run_lane` picks the leaf and checks the words against it; each entry
// receives the words checked against its own leaf ("lane new", "lane take", ...), does the checks
// that come before the repository is opened, opens it and runs its body.

#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"

namespace varn::cli::verbs {

VerbResult lane_new_verb(const VerbArgs& leaf_args);
// Also the body of `varn lanes`, whose words carry the same two switches.
VerbResult lane_list_verb(const VerbArgs& leaf_args);
VerbResult lane_take_verb(const VerbArgs& leaf_args);
VerbResult lane_rm_verb(const VerbArgs& leaf_args);
VerbResult lane_gc_verb(const VerbArgs& leaf_args);
VerbResult lane_name_verb(const VerbArgs& leaf_args);


}  // namespace varn::cli::verbs
