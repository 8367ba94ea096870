#include "varn-cli/verbs/lane/lane_verbs.hpp"

namespace varn::cli::verbs {

VerbResult lane_list_verb(const VerbArgs& leaf_args) {
  return std::unexpected(lane_sub_verb_unbuilt(leaf_args));
}

}  // namespace varn::cli::verbs
