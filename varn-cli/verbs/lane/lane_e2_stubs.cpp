// Sub-verbs of `lane` not built yet: each refuses after its words were checked, so an unbuilt
// sub-verb never looks like it ran.

#include "varn-cli/verbs/lane/lane_verbs.hpp"

namespace varn::cli::verbs {

VerbResult lane_take_verb(const VerbArgs& leaf_args) {
  return std::unexpected(lane_sub_verb_unbuilt(leaf_args));
}
VerbResult lane_rm_verb(const VerbArgs& leaf_args) {
  return std::unexpected(lane_sub_verb_unbuilt(leaf_args));
}
VerbResult lane_gc_verb(const VerbArgs& leaf_args) {
  return std::unexpected(lane_sub_verb_unbuilt(leaf_args));
}
VerbResult lane_name_verb(const VerbArgs& leaf_args) {
  return std::unexpected(lane_sub_verb_unbuilt(leaf_args));
}

}  // namespace varn::cli::verbs
