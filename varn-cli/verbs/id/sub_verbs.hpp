#pragma once
// The `id` sub-verbs, each run on an opened handle.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "varn-cli/handlers.hpp"
#include "varn-identity/custody_at_rest.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

VerbResult id_export(Workspace& workspace, const std::string& file);
VerbResult id_import(Workspace& workspace, const std::string& file);
VerbResult id_recover(Workspace& workspace);
VerbResult id_phrase(Workspace& workspace);
VerbResult id_rotate(Workspace& workspace, const std::string& dir);
VerbResult id_lock(Workspace& workspace);
VerbResult id_unlock_permanent(Workspace& workspace);

// The cores of `id lock` and `id unlock --permanent`. Each holds the store lock from before it
// reads what lies at rest until its last write: the key file, the keyring and escrow of the store
// and of every registered lane, and this machine's unlock session.
struct LockedAtRest {
  std::size_t lanes = 0;       // registered lanes whose hold was re-sealed
  bool was_encrypted = false;  // `.varn/id` was passphrase-encrypted already
  // With VARN_PASSPHRASE, why no session was kept (for standard error).
  std::optional<std::string> session_note;
};
std::expected<LockedAtRest, CliError> lock_custody_at_rest(
    Workspace& workspace, const identity::NewCustodyPassphrase& passphrase);

struct UnlockedAtRest {
  std::size_t lanes = 0;  // registered lanes whose hold was rewritten plain
  // Why this machine's unlock session file could not be removed.
  std::optional<std::string> session_left;
};
// Refused when `.varn/id` is plain and no hold lies sealed; a plain `.varn/id` beside sealed
// holds is a removal cut short, which it finishes.
std::expected<UnlockedAtRest, CliError> unlock_custody_at_rest(Workspace& workspace);

}  // namespace varn::cli::verbs
