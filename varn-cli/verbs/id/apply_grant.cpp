/*
 * Hands its arguments unchanged to the workspace layer's apply_mailbox_grants, whose result or
 * error goes back to the caller as it stands.
 */
#include "varn-cli/verbs/id/apply_grant.hpp"

#include "varn-work/sync/grant_collection.hpp"

namespace varn::cli {

std::expected<bool, CliError> apply_grant_with_identity(
    Workspace& workspace, codec::ByteView bundle_bytes, const codec::PublicKey& sender,
    std::optional<std::string_view> source_url) {
  return apply_mailbox_grants(workspace, bundle_bytes, sender, source_url);
}

}  // namespace varn::cli
