#include "varn-cli/git_mirror_state.hpp"

#include <expected>
#include <optional>

#include "varn-cli/outcome.hpp"
#include "varn-cli/signing_hazard.hpp"

namespace varn::cli {

std::optional<codec::Oid> load_git_mirror_state(const Workspace& /*workspace*/) {
  // No verb binds a git mirror yet, so none has recorded a landed `main`.
  return std::nullopt;
}

std::expected<std::optional<LandedContent>, CliError> load_mirror_view(
    const Workspace& /*workspace*/) {
  // This build reads no git checkout, so there is no `main` to compare the working change with,
  // and nothing is captured or loaded to find that out.
  return std::optional<LandedContent>{};
}

}  // namespace varn::cli
