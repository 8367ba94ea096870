/*
 * Carries out the identity's steps when a custody passphrase is set or removed: obtain the
 * passphrase, rewrite the key files, keep a session. Failures come back as finished text for the
 * user, with a prefix naming the step.
 */
#include "varn-identity/custody_at_rest.hpp"

#include "varn-identity/key_files.hpp"

namespace varn::identity {

std::expected<NewCustodyPassphrase, std::string> new_custody_passphrase(bool stdin_is_terminal,
                                                                        bool stdout_is_terminal,
                                                                        const PromptReader& read) {
  // The variable wins even on a terminal, and then `read` is not called.
  if (auto env = passphrase_from_env()) return NewCustodyPassphrase{std::move(*env), true};
  // One terminal stream is not enough: a run with either side redirected gets the error below
  // instead of a prompt.
  if (stdin_is_terminal && stdout_is_terminal) {
    auto typed = prompt_new_passphrase(read);
    if (!typed) return std::unexpected(identity_error_display(typed.error()));
    return NewCustodyPassphrase{std::move(*typed), false};
  }
  return std::unexpected(
      std::string("`varn id lock` needs a passphrase: set VARN_PASSPHRASE or run from a terminal"));
}

std::expected<void, std::string> encrypt_identity_at_rest(const codec::IdentityKeypair& keypair,
                                                          const std::filesystem::path& store_dir,
                                                          std::string_view passphrase,
                                                          std::string_view identity_name) {
  auto saved = save_keypair_encrypted(keypair, store_dir, passphrase, key_comment(identity_name));
  if (!saved) return std::unexpected("encrypt .varn/id: " + identity_error_display(saved.error()));
  return {};
}

std::expected<void, std::string> save_identity_plain_at_rest(const codec::IdentityKeypair& keypair,
                                                             const std::filesystem::path& store_dir,
                                                             std::string_view identity_name) {
  auto saved = save_keypair_plain(keypair, store_dir, key_comment(identity_name));
  if (!saved)
    return std::unexpected("write plain .varn/id: " + identity_error_display(saved.error()));
  return {};
}

std::expected<SessionAfterLock, std::string> keep_session_after_lock(
    const SessionHost& host, const std::filesystem::path& store_dir,
    const codec::IdentityKeypair& keypair, bool passphrase_from_env) {
  // Call this only after the encrypted key file is written. The session is bound to the bytes of
  // `.varn/id`, so one kept before the rewrite would not open the new file.
  auto kept = write_unlock_session(host, store_dir, keypair);
  if (kept) return SessionAfterLock{};
  if (passphrase_from_env)
    return SessionAfterLock{"note: no unlock session kept (" + kept.error() + ")"};
  // The key file is already encrypted when this is returned. The error does not undo the lock; it
  // tells the user how to open custody next.
  return std::unexpected("custody is locked, but no unlock session could be kept (" + kept.error() +
                         ") — set VARN_PASSPHRASE or run `varn unlock` before the next verb");
}

}  // namespace varn::identity
