// `varn manifest [--porcelain|--json]`: the grant audit trail, then every record of the
// attestation lane exactly as held.

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/attestation_listing.hpp"
#include "varn-work/attest/manifest_listing.hpp"
#include "varn-work/position/open_repo.hpp"

namespace varn::cli::verbs {

VerbResult run_manifest(const VerbArgs& /*args*/) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return std::make_unique<AttestationListing>(manifest_listing(*workspace));
}

}  // namespace varn::cli::verbs
