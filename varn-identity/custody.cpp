/*
 * Decides whether and how a repository's identity opens, and words the outcome for the user.
 * `open_custody` first sorts out the stores that need no passphrase, then tries VARN_PASSPHRASE
 * and after it the unlock session, and takes a keypair from either only if its public key is the
 * one id.pub names. What opens becomes an unlocked state whose unsealer shares the keypair. What
 * stays locked carries a flag and a note, which the two text functions turn into messages.
 */
#include "varn-identity/custody.hpp"

#include "varn-codec/key_envelope.hpp"
#include "varn-identity/envelopes.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/passphrase.hpp"
#include "varn-identity/seed_seal.hpp"

namespace varn::identity {

namespace fs = std::filesystem;

namespace {

// Gives an empty string for `kNoSession`. Both callers test for that value first, so no blank line
// or empty note is printed.
std::string note_text(SessionNote note) {
  switch (note) {
    case SessionNote::kOldFormat:
      return "note: an unlock session file in the OLD format — the one that stored your "
             "passphrase itself — is on this machine and was NOT honored. `varn unlock` replaces "
             "it; `varn lock` removes it. Treat that passphrase as exposed if this config "
             "directory is synced or backed up.";
    case SessionNote::kUnreadable:
      return "note: an unlock session file is on this machine but this build cannot read it — "
             "an unknown format tag (a newer varn sharing this config directory?) or a torn "
             "write. `varn unlock` replaces it; `varn lock` removes it.";
    case SessionNote::kDoesNotOpen:
      return "note: the `varn unlock` session on this machine does not open this repo's .varn/id "
             "— the id was re-encrypted, or the session was kept for a different copy of this "
             "identity. Run `varn unlock` here to rebind it, or `varn lock` to clear it.";
    case SessionNote::kNoSession:
      break;
  }
  return {};
}

// The keypair a session opens for this store (sealed under the bytes of its `.varn/id`), when it
// opens one for the claimed key.
std::optional<codec::IdentityKeypair> open_session(const std::vector<std::uint8_t>& sealed,
                                                   std::string_view id_bytes,
                                                   const codec::PublicKey& claimed) {
  // The bytes of the id file are part of what the session is sealed under. The same key encrypted
  // again has other bytes, so an older session fails here.
  auto keypair = open_sealed_keypair(
      sealed, std::span(reinterpret_cast<const std::uint8_t*>(id_bytes.data()), id_bytes.size()));
  // Opening is not enough: the keypair must also be the one id.pub names.
  if (!keypair || keypair->public_key != claimed) return std::nullopt;
  return std::move(*keypair);
}

// Plain custody, with the plain key `.varn/id` holds or why it holds none.
CustodyState plain_custody(std::expected<codec::IdentityKeypair, IdentityError> key) {
  // The kind stays `kPlain` either way; which of `keypair` and `key_error` is set tells the two
  // cases apart.
  CustodyState state;
  if (key) {
    state.keypair = std::make_shared<const codec::IdentityKeypair>(std::move(*key));
  } else {
    state.key_error = std::move(key.error());
  }
  return state;
}

}  // namespace

CustodyState unlocked_custody(codec::IdentityKeypair keypair) {
  CustodyState state;
  state.kind = CustodyState::Kind::kUnlocked;
  // The state and its unsealer hold the same constant keypair. The lambda copies the pointer, so
  // an unsealer taken out of the state still works after the state is gone, and copying the state
  // does not copy the secret.
  auto shared = std::make_shared<const codec::IdentityKeypair>(std::move(keypair));
  // Read through `shared`, since the parameter was moved from above.
  state.x25519_public = codec::keypair_x25519_public(*shared);
  state.keypair = shared;
  state.unsealer =
      [shared](const codec::KeyEnvelope& envelope) -> codec::CodecResult<codec::crypto::Secret32> {
    // The unsealer's type carries codec errors only, so an identity error is turned into text and
    // wrapped.
    auto key = unseal_with_identity(*shared, envelope);
    if (!key)
      return std::unexpected(
          codec::CodecError::backend("custody unseal: " + identity_error_display(key.error())));
    return *key;
  };
  return state;
}

CustodyState open_custody(const fs::path& store_dir, const SessionHost& host) {
  // A store without a key file gives the default state: plain, with neither a keypair nor an
  // error.
  if (!keypair_file_exists(store_dir)) return {};
  // Read once: the same bytes say whether custody is locked, give a plain key, are what the
  // passphrase decrypts and are the binding an unlock session is sealed under.
  auto id = read_key_text(store_dir / "id");
  // A key file that cannot be read or classified is still reported as plain custody, with the
  // error kept for the opener.
  if (!id) return plain_custody(std::unexpected(std::move(id.error())));
  auto encrypted = key_text_is_encrypted(id->view());
  if (!encrypted) return plain_custody(std::unexpected(std::move(encrypted.error())));
  if (!*encrypted) return plain_custody(plain_keypair_from_text(id->view()));

  // The key is encrypted from here on. The claimed public key is needed before anything is tried:
  // both ways of opening are checked against it, and the session is looked up by it.
  auto claimed = read_id_pub_checked(store_dir);
  if (!claimed) {
    CustodyState state;
    state.kind = CustodyState::Kind::kIdPubUnreadable;
    state.message = claimed.error();
    return state;
  }

  bool wrong_env = false;
  if (auto passphrase = passphrase_from_env()) {
    auto keypair = decrypt_key_text(id->view(), passphrase->view());
    // A passphrase that fails to decrypt and one that yields a key other than the claimed one end
    // the same way. If id.pub names a foreign key, even the right passphrase sets `wrong_env`.
    if (keypair && keypair->public_key == *claimed) return unlocked_custody(std::move(*keypair));
    // A wrong variable must not stop a valid session from opening custody.
    wrong_env = true;
  }

  SessionNote note = SessionNote::kNoSession;
  SessionRead session = read_unlock_session(host, *claimed);
  switch (session.kind) {
    case SessionRead::Kind::kAbsent:
      break;
    case SessionRead::Kind::kInvalid:
      note = session.note;
      break;
    case SessionRead::Kind::kSealed:
      // A session that was read well but does not open leaves custody locked with a note; it is
      // not an error of its own.
      if (auto keypair = open_session(session.sealed, id->view(), *claimed))
        return unlocked_custody(std::move(*keypair));
      note = SessionNote::kDoesNotOpen;
      break;
  }
  // The flag and the note are independent: a wrong variable beside a stale session sets
  // `wrong_env` and `kDoesNotOpen` together.
  CustodyState state;
  state.kind = CustodyState::Kind::kLocked;
  state.wrong_env = wrong_env;
  state.note = note;
  state.claimed_key = *claimed;
  return state;
}

std::string custody_locked_message(bool wrong_env, SessionNote note) {
  std::string text =
      wrong_env ? "custody is passphrase-locked: a wrong custody passphrase from VARN_PASSPHRASE "
                  "for this repo's .varn/id — set VARN_PASSPHRASE or run `varn unlock` (the "
                  "session lasts until `varn lock`)"
                : "custody is passphrase-locked: .varn/id is encrypted and no unlock is present "
                  "— set VARN_PASSPHRASE or run `varn unlock` (the session lasts until `varn "
                  "lock`)";
  // The note goes on its own line, so the text before it is the same with or without one.
  if (note != SessionNote::kNoSession) text += "\n" + note_text(note);
  return text;
}

// Gives zero, one or two notes, the one about the variable first.
std::vector<std::string> unlock_session_notes(bool wrong_env, SessionNote note) {
  std::vector<std::string> notes;
  if (wrong_env)
    notes.emplace_back(
        "note: a wrong custody passphrase from VARN_PASSPHRASE for this repo's .varn/id. It was "
        "ignored, not used — this verb only files keys, which needs .varn/id.pub alone (#1172), "
        "so it ran anyway. Every verb that opens content refuses until the value is fixed or "
        "unset.");
  if (note != SessionNote::kNoSession) notes.push_back(note_text(note));
  return notes;
}

}  // namespace varn::identity
