#pragma once
// Applying one collected sealed-key grant with the repository's identity: the step the grant
// verbs of synchronisation share, whether the grant came from a relay mailbox or was held in
// quarantine and is now trusted.

#include <expected>
#include <optional>
#include <string_view>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

// Applies the bundle at the handle's clock with its identity keypair; answers whether a key was
// newly filed. With a source URL, a successful sealed-key grant also leaves a deposit record of
// that URL, the grant's content address and the sender. Refused without a keypair; an engine
// error comes back as its command-line form.
std::expected<bool, CliError> apply_grant_with_identity(Workspace& workspace,
                                                        codec::ByteView bundle_bytes,
                                                        const codec::PublicKey& sender,
                                                        std::optional<std::string_view> source_url);

}  // namespace varn::cli
