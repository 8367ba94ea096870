#include "varn-cli/git_mirror_state.hpp"

namespace varn::cli {

std::optional<codec::Oid> load_git_mirror_state(const Workspace& /*workspace*/) {
  // No verb binds a git mirror yet, so none has recorded a landed `main`.
  return std::nullopt;
}

}  // namespace varn::cli
