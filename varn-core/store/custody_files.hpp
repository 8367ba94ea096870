#pragma once
// A position's custody key files, `keyring` and `escrow`, read and written according to the
// layout's custody state:
//
// - Plain: no custody passphrase. Files are written plain (mode 0600, since they hold keys in the
//   clear). A sealed file can be neither read nor replaced, unless the state carries the plain
//   identity's opener: a removal of the passphrase cut short, or a writer that still saw it set,
//   can leave files sealed to that key, and they are then read through it and replaced plain.
// - Locked: a passphrase is set and not unlocked. A sealed file reads as empty; a save merges new
//   keys into it, sealed to the recipient key, and never drops a stored envelope.
// - Unlocked: stored envelopes are opened with the opener; a save re-seals exactly the given map,
//   reusing envelopes already sealed to the current recipient so an unchanged file stays
//   byte-identical.
//
// Sealed files are written 0600 as well: they hold key envelopes, and name every object whose key
// this identity keeps.
//
// The paths are full paths: the position's files, or the store directory's pair into which a
// lane's keys are folded.

#include <filesystem>
#include <memory>
#include <variant>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/persist_codec.hpp"

namespace varn::core {

// Opens one key envelope with the identity's secret.
class EnvelopeOpener {
 public:
  virtual ~EnvelopeOpener() = default;
  virtual codec::CodecResult<codec::crypto::ContentKey> open(
      const codec::KeyEnvelope& envelope) const = 0;
};

// Opens an envelope with the identity keypair; a failure is Backend "custody unseal: " and the
// reason.
codec::CodecResult<codec::crypto::ContentKey> custody_open_envelope(
    const codec::IdentityKeypair& identity, const codec::KeyEnvelope& envelope);
// The opener an unlocked custody state holds: it keeps its own copy of the keypair.
std::shared_ptr<const EnvelopeOpener> identity_envelope_opener(codec::IdentityKeypair identity);
// The unlocked custody state of an identity: its recipient key and an opener over it.
CustodyState unlocked_custody(const codec::IdentityKeypair& identity);
// The plain custody state of an identity whose key lies plain: it carries the opener, so files
// left sealed to that key are read through it and replaced plain.
CustodyState plain_custody(const codec::IdentityKeypair& identity);
// The locked custody state of an identity whose public key alone is known.
CustodyState locked_custody(const codec::X25519PublicKey& recipient);

codec::CodecResult<PlainKeyring> load_keyring(const StoreLayout& layout,
                                              const std::filesystem::path& path);
codec::CodecResult<PlainEscrow> load_escrow(const StoreLayout& layout,
                                            const std::filesystem::path& path);

// The position's keyring for the engine load. In a lane a missing file is empty; in the primary
// the keyring must exist, and a missing one fails after the retries.
codec::CodecResult<PlainKeyring> load_position_keyring(const StoreLayout& layout);
// Whether the position's `keyring` can be found; any error counts as absent.
bool keyring_exists(const StoreLayout& layout);

codec::CodecResult<void> save_keyring(const StoreLayout& layout, const std::filesystem::path& path,
                                      const PlainKeyring& keyring);
codec::CodecResult<void> save_escrow(const StoreLayout& layout, const std::filesystem::path& path,
                                     const PlainEscrow& escrow);

// Rewrites the position's existing key files sealed to the current recipient. The caller has set
// the layout's custody to Unlocked.
codec::CodecResult<void> seal_custody_files(const StoreLayout& layout);
// Opens the position's key files and writes them plain; the layout's mode becomes Plain. Refused
// with CustodyLocked unless the layout is Unlocked.
codec::CodecResult<void> unseal_custody_files(StoreLayout& layout);

// What a save finds where it is about to write.
namespace reseal {
struct Missing {};
struct PlainFile {
  codec::Bytes bytes;
};
template <class Map>
struct SealedFile {
  codec::X25519PublicKey recipient;
  Map entries;
};
}  // namespace reseal
using KeyringOnDisk = std::variant<reseal::Missing, reseal::PlainFile,
                                   reseal::SealedFile<SealedKeyring>, codec::CodecError>;
using EscrowOnDisk = std::variant<reseal::Missing, reseal::PlainFile,
                                  reseal::SealedFile<SealedEscrow>, codec::CodecError>;
KeyringOnDisk read_keyring_for_reseal(const std::filesystem::path& path);
EscrowOnDisk read_escrow_for_reseal(const std::filesystem::path& path);

}  // namespace varn::core
