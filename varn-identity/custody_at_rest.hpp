#pragma once
// The identity's half of setting and removing the custody passphrase: where the new passphrase
// comes from, the key file rewritten under it or in plain form, and the unlock session kept
// afterwards. Re-sealing the keyring and escrow files is the store's half.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/keypair.hpp"
#include "varn-identity/passphrase.hpp"
#include "varn-identity/secret_text.hpp"
#include "varn-identity/unlock_session.hpp"

namespace varn::identity {

struct NewCustodyPassphrase {
  SecretText passphrase;
  bool from_env = false;  // VARN_PASSPHRASE, not a prompt
};

// VARN_PASSPHRASE when set and not empty; else, with both standard streams on a terminal, the
// new-passphrase prompt and its confirmation (its refusal as the identity error's text); else
// "`varn id lock` needs a passphrase: set VARN_PASSPHRASE or run from a terminal".
std::expected<NewCustodyPassphrase, std::string> new_custody_passphrase(bool stdin_is_terminal,
                                                                        bool stdout_is_terminal,
                                                                        const PromptReader& read);

// `.varn/id` encrypted under the passphrase, `.varn/id.pub` beside it; on failure
// "encrypt .varn/id: " + the identity error's text.
std::expected<void, std::string> encrypt_identity_at_rest(const codec::IdentityKeypair& keypair,
                                                          const std::filesystem::path& store_dir,
                                                          std::string_view passphrase,
                                                          std::string_view identity_name);
// `.varn/id` and `.varn/id.pub` in plain form; on failure "write plain .varn/id: " + the text.
std::expected<void, std::string> save_identity_plain_at_rest(const codec::IdentityKeypair& keypair,
                                                             const std::filesystem::path& store_dir,
                                                             std::string_view identity_name);

// Keeps this machine's session after the passphrase was set. When none can be kept: with the
// passphrase from a prompt an error (later verbs could not open custody); with VARN_PASSPHRASE
// only a note for standard error, since the variable still opens custody. Nothing on success.
struct SessionAfterLock {
  std::optional<std::string> note;
};
std::expected<SessionAfterLock, std::string> keep_session_after_lock(
    const SessionHost& host, const std::filesystem::path& store_dir,
    const codec::IdentityKeypair& keypair, bool passphrase_from_env);

}  // namespace varn::identity
