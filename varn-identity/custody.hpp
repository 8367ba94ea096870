#pragma once
// Opening custody: whether a repository's identity is passphrase-locked and, when it is, what
// opens it (VARN_PASSPHRASE, else this machine's unlock session), and the texts that explain a
// custody that stays locked.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-identity/identity_error.hpp"
#include "varn-identity/unlock_session.hpp"

namespace varn::identity {

// Opens one key envelope addressed to the identity; a failure is the Backend error
// "custody unseal: " + the identity error's text.
using CustodyUnsealer =
    std::function<codec::CodecResult<codec::crypto::Secret32>(const codec::KeyEnvelope&)>;

// What opening custody found, with the keys it read on the way, so that the opener reads
// `.varn/id` and `.varn/id.pub` once each.
struct CustodyState {
  enum class Kind : std::uint8_t {
    kPlain,            // no passphrase to open (no key, an unreadable one, or a plain one)
    kUnlocked,         // opened: the fields below hold the identity
    kLocked,           // encrypted and nothing opened it
    kIdPubUnreadable,  // encrypted, and `.varn/id.pub` cannot be read or parsed
  };
  Kind kind = Kind::kPlain;
  // kUnlocked, and kPlain when `.varn/id` holds a plain key: the identity keypair.
  std::shared_ptr<const codec::IdentityKeypair> keypair;
  // kPlain when `.varn/id` exists but yields no plain key: the key loader's error, for the
  // opener to report.
  std::optional<IdentityError> key_error;
  // kUnlocked
  codec::X25519PublicKey x25519_public{};
  CustodyUnsealer unsealer;
  // kLocked
  bool wrong_env = false;  // VARN_PASSPHRASE was set but did not open the key
  SessionNote note = SessionNote::kNoSession;
  codec::PublicKey claimed_key{};  // what `.varn/id.pub` names
  // kIdPubUnreadable
  std::string message;
};

// Never fails: every outcome is a state. The passphrase comes from VARN_PASSPHRASE.
CustodyState open_custody(const std::filesystem::path& store_dir, const SessionHost& host);

// The unlocked state for a keypair: its X25519 key and an unsealer over it.
CustodyState unlocked_custody(codec::IdentityKeypair keypair);

// The error a verb that needs content reports while custody is locked.
std::string custody_locked_message(bool wrong_env, SessionNote note);
// The notes a verb that ran with custody locked (and only filed keys) prints.
std::vector<std::string> unlock_session_notes(bool wrong_env, SessionNote note);

}  // namespace varn::identity
