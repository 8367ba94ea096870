#include "varn-cli/workspace/revset_seam.hpp"

namespace varn::cli {

// This build carries no revset parser yet, so every text that is not a selector is refused as a
// revset that does not parse.
std::expected<RevsetAnswer, RevsetFault> answer_revset(Workspace& /*workspace*/,
                                                       std::string_view /*text*/) {
  return std::unexpected(
      RevsetFault{"revset expressions are not available in this build", std::nullopt});
}

}  // namespace varn::cli
