/*
 * Reads and writes the keyring and escrow files, plain or sealed, as the layout's custody state
 * directs. The steps common to both files are templates over a kind struct that supplies the map
 * types and codecs. A load looks at the bytes first: plain bytes decode in any mode, and the mode
 * matters once the record is sealed. A save picks its routine by mode, and that routine inspects
 * the file on disk before replacing it. The custody state must therefore be set before a call,
 * with a recipient for the locked and unlocked modes and an opener for the unlocked one.
 */
#include "varn-core/store/custody_files.hpp"

#include <sys/stat.h>

#include "varn-codec/invariant.hpp"
#include "varn-codec/key_envelope.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/file_removal.hpp"
#include "varn-core/store/named_file_error.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::CodecError;
using codec::CodecResult;

namespace {

// Holds its own keypair, so the opener stays usable after the identity it was made from is gone.
// It goes through custody_open_envelope, which gives its failures the same "custody unseal: "
// prefix.
class IdentityOpener final : public EnvelopeOpener {
 public:
  explicit IdentityOpener(codec::IdentityKeypair identity) : identity_(std::move(identity)) {}
  CodecResult<codec::crypto::ContentKey> open(const codec::KeyEnvelope& envelope) const override {
    return custody_open_envelope(identity_, envelope);
  }

 private:
  codec::IdentityKeypair identity_;
};

// What differs between the keyring and the escrow: the entry types and their codecs.
struct KeyringKind {
  using Plain = PlainKeyring;
  using Sealed = SealedKeyring;
  using OnDisk = KeyringOnDisk;
  static CodecResult<Plain> decode_plain(codec::ByteView b) { return decode_keyring(b); }
  static codec::Bytes encode_plain(const Plain& m) { return encode_keyring(m); }
  static CodecResult<std::pair<codec::X25519PublicKey, Sealed>> decode_sealed(codec::ByteView b) {
    return decode_sealed_keyring(b);
  }
  static codec::Bytes encode_sealed(const codec::X25519PublicKey& r, const Sealed& m) {
    return encode_sealed_keyring(r, m);
  }
  static CodecResult<Sealed::mapped_type> seal(const Plain::mapped_type& key,
                                               const codec::X25519PublicKey& recipient) {
    return codec::seal_key(key.span(), recipient);
  }
  static CodecResult<Plain::mapped_type> open(const Sealed::mapped_type& envelope,
                                              const EnvelopeOpener& opener) {
    return opener.open(envelope);
  }
  // A stored envelope reused for the given entry.
  static Sealed::mapped_type reuse(const Sealed::mapped_type& stored, const Plain::mapped_type&) {
    return stored;
  }
};

// An escrow entry pairs a key with its reveal time. Sealing and opening transform the key and
// carry the time across unchanged, which is why reuse can give a stored envelope a new time
// without opening it.
struct EscrowKind {
  using Plain = PlainEscrow;
  using Sealed = SealedEscrow;
  using OnDisk = EscrowOnDisk;
  static CodecResult<Plain> decode_plain(codec::ByteView b) { return decode_escrow(b); }
  static codec::Bytes encode_plain(const Plain& m) { return encode_escrow(m); }
  static CodecResult<std::pair<codec::X25519PublicKey, Sealed>> decode_sealed(codec::ByteView b) {
    return decode_sealed_escrow(b);
  }
  static codec::Bytes encode_sealed(const codec::X25519PublicKey& r, const Sealed& m) {
    return encode_sealed_escrow(r, m);
  }
  static CodecResult<Sealed::mapped_type> seal(const Plain::mapped_type& entry,
                                               const codec::X25519PublicKey& recipient) {
    auto envelope = codec::seal_key(entry.first.span(), recipient);
    if (!envelope) return std::unexpected(envelope.error());
    return Sealed::mapped_type{*envelope, entry.second};
  }
  static CodecResult<Plain::mapped_type> open(const Sealed::mapped_type& sealed,
                                              const EnvelopeOpener& opener) {
    auto key = opener.open(sealed.first);
    if (!key) return std::unexpected(key.error());
    return Plain::mapped_type{*key, sealed.second};
  }
  // The reveal time is always the given entry's.
  static Sealed::mapped_type reuse(const Sealed::mapped_type& stored,
                                   const Plain::mapped_type& given) {
    return Sealed::mapped_type{stored.first, given.second};
  }
};

// A missing recipient is a mistake of the code that built the custody state, not a property of the
// file, so it is an invariant and not a returned error. Plain saves do not come through here.
codec::X25519PublicKey recipient_of(const StoreLayout& layout) {
  if (!layout.custody.recipient) {
    invariant_broken("a locked or unlocked custody state carries the identity's recipient key");
  }
  return codec::X25519PublicKey::from_array(*layout.custody.recipient);
}

// The reference points into the layout's custody state, so it must not be used after that state is
// replaced or its opener reset.
const EnvelopeOpener& opener_of(const StoreLayout& layout) {
  if (!layout.custody.opener) invariant_broken("an unlocked custody state carries an opener");
  return *layout.custody.opener;
}

// Whether the file's metadata can be read; any failure counts as absent.
bool file_exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The bytes of a key file decoded as the custody mode allows.
template <class Kind>
CodecResult<typename Kind::Plain> decode_key_file(const StoreLayout& layout,
                                                  codec::ByteView bytes) {
  // Plain bytes are accepted in every mode. Sealing existing files depends on this: with the
  // layout already unlocked, the old plain file still has to load before it can be written sealed.
  if (!is_sealed_record(bytes)) return Kind::decode_plain(bytes);
  switch (layout.custody.mode) {
    case CustodyMode::kPlain:
      // With an opener the plain mode falls through to the opening below, as the unlocked mode
      // does.
      if (!layout.custody.opener) return std::unexpected(CodecError::custody_locked());
      break;
    case CustodyMode::kLocked:
      // An empty map here does not mean that the file holds no keys. A locked save must merge with
      // the stored entries for this reason, or saving a map loaded this way would erase them.
      return typename Kind::Plain{};
    case CustodyMode::kUnlocked:
      break;
  }
  auto sealed = Kind::decode_sealed(bytes);
  if (!sealed) return std::unexpected(sealed.error());
  const EnvelopeOpener& opener = opener_of(layout);
  typename Kind::Plain out;
  for (const auto& [address, entry] : sealed->second) {
    auto opened = Kind::open(entry, opener);
    // One envelope that does not open fails the whole load. A map returned without it would look
    // complete, and a later unlocked or plain save of that map would drop the key.
    if (!opened) return std::unexpected(opened.error());
    out.insert_or_assign(address, std::move(*opened));
  }
  return out;
}

// A file that is not there gives an empty map, while any other read error is returned, so an
// unreadable file is not mistaken for one without keys.
template <class Kind>
CodecResult<typename Kind::Plain> load_key_file(const StoreLayout& layout, const fs::path& path) {
  auto bytes = read_with_retry(path);
  if (!bytes) {
    if (is_not_found_error(bytes.error())) return typename Kind::Plain{};
    return std::unexpected(io_error_backend(bytes.error()));
  }
  return decode_key_file<Kind>(layout, *bytes);
}

// Sorts the file into missing, plain, sealed or failed without opening an envelope, so it needs
// neither layout nor opener. A failure is returned as one alternative of the variant, and callers
// must test for it before they treat the file as replaceable.
template <class Kind>
typename Kind::OnDisk classify_key_file(const fs::path& path) {
  auto bytes = read_with_retry(path);
  if (!bytes) {
    if (is_not_found_error(bytes.error())) return reseal::Missing{};
    return io_error_backend(bytes.error());
  }
  if (!is_sealed_record(*bytes)) return reseal::PlainFile{std::move(*bytes)};
  auto sealed = Kind::decode_sealed(*bytes);
  if (!sealed) return sealed.error();
  return reseal::SealedFile<typename Kind::Sealed>{sealed->first, std::move(sealed->second)};
}

CodecResult<void> write_key_file(const fs::path& path, const codec::Bytes& bytes, FileMode mode) {
  auto written = write_atomic(path, bytes, mode);
  if (!written) return std::unexpected(write_file_error(path, written.error()));
  return {};
}

template <class Kind>
CodecResult<void> save_plain(const StoreLayout& layout, const fs::path& path,
                             const typename Kind::Plain& map) {
  // The old file is read although its content is not merged: the save needs to know whether it is
  // sealed. An error other than absence stops the save, because that question then has no answer.
  auto existing = read_with_retry(path);
  if (!existing && !is_not_found_error(existing.error())) {
    return std::unexpected(read_file_error(path, existing.error()));
  }
  // A plain save replaces a sealed file only when the plain key opens it, so the caller read the
  // keys it holds; otherwise that would drop every key stored in it.
  if (existing && is_sealed_record(*existing) && !layout.custody.opener) {
    return std::unexpected(CodecError::custody_locked());
  }
  return write_key_file(path, Kind::encode_plain(map), FileMode::kPrivate);
}

// Merges the given keys into what is stored; nothing stored is dropped or replaced.
template <class Kind>
CodecResult<void> save_locked(const StoreLayout& layout, const fs::path& path,
                              const typename Kind::Plain& map) {
  const codec::X25519PublicKey recipient = recipient_of(layout);
  typename Kind::OnDisk on_disk = classify_key_file<Kind>(path);
  // Stopping here keeps an unreadable or undecodable file as it is; going on would write a file
  // with the given keys alone.
  if (auto* error = std::get_if<CodecError>(&on_disk)) return std::unexpected(*error);

  typename Kind::Sealed sealed;
  if (auto* stored = std::get_if<reseal::SealedFile<typename Kind::Sealed>>(&on_disk)) {
    sealed = std::move(stored->entries);
  } else if (auto* plain = std::get_if<reseal::PlainFile>(&on_disk)) {
    // A plain file can still lie here when the mode is locked. Sealing needs the recipient's
    // public key and no secret, so its keys are carried over into the sealed file.
    auto decoded = Kind::decode_plain(plain->bytes);
    if (!decoded) return std::unexpected(decoded.error());
    for (const auto& [address, entry] : *decoded) {
      auto envelope = Kind::seal(entry, recipient);
      if (!envelope) return std::unexpected(envelope.error());
      sealed.insert_or_assign(address, *envelope);
    }
  }
  for (const auto& [address, entry] : map) {
    // What is stored wins. With A stored and A and B given, A keeps its envelope and B is sealed
    // and added; for the escrow, A keeps its stored reveal time too.
    if (sealed.contains(address)) continue;
    auto envelope = Kind::seal(entry, recipient);
    if (!envelope) return std::unexpected(envelope.error());
    sealed.emplace(address, *envelope);
  }
  return write_key_file(path, Kind::encode_sealed(recipient, sealed), FileMode::kPrivate);
}

// Seals exactly the given map, reusing envelopes already sealed to the current recipient.
template <class Kind>
CodecResult<void> save_unlocked(const StoreLayout& layout, const fs::path& path,
                                const typename Kind::Plain& map) {
  const codec::X25519PublicKey recipient = recipient_of(layout);
  typename Kind::OnDisk on_disk = classify_key_file<Kind>(path);
  if (auto* error = std::get_if<CodecError>(&on_disk)) return std::unexpected(*error);

  // Stays null when the file is missing, plain or sealed to another recipient, and then every
  // given entry is sealed afresh.
  const typename Kind::Sealed* reusable = nullptr;
  if (auto* stored = std::get_if<reseal::SealedFile<typename Kind::Sealed>>(&on_disk)) {
    // An envelope opens with the key it was sealed to, so those made for a former recipient cannot
    // go into a file that names the current one.
    if (stored->recipient == recipient) reusable = &stored->entries;
  }
  typename Kind::Sealed sealed;
  // The given map decides what remains. With A and B stored and B and C given, A is dropped, B
  // keeps its envelope and C is sealed.
  for (const auto& [address, entry] : map) {
    if (reusable) {
      // The match is by address alone and the keys are not compared, so the caller must not give a
      // different key under a stored address.
      if (auto it = reusable->find(address); it != reusable->end()) {
        sealed.emplace(address, Kind::reuse(it->second, entry));
        continue;
      }
    }
    auto envelope = Kind::seal(entry, recipient);
    if (!envelope) return std::unexpected(envelope.error());
    sealed.emplace(address, *envelope);
  }
  return write_key_file(path, Kind::encode_sealed(recipient, sealed), FileMode::kPrivate);
}

template <class Kind>
CodecResult<void> save_key_file(const StoreLayout& layout, const fs::path& path,
                                const typename Kind::Plain& map) {
  switch (layout.custody.mode) {
    case CustodyMode::kPlain:
      return save_plain<Kind>(layout, path, map);
    case CustodyMode::kLocked:
      return save_locked<Kind>(layout, path, map);
    case CustodyMode::kUnlocked:
      return save_unlocked<Kind>(layout, path, map);
  }
  // Reached when the mode holds a value outside the three cases, each of which returns.
  invariant_broken("custody mode is plain, locked or unlocked");
}

template <class Kind>
CodecResult<void> reseal_if_present(const StoreLayout& layout, const fs::path& path) {
  // Without this check a missing file would load as an empty map, and the save would then create a
  // file that was not there before.
  if (!file_exists(path)) return {};
  auto loaded = load_key_file<Kind>(layout, path);
  if (!loaded) return std::unexpected(loaded.error());
  return save_key_file<Kind>(layout, path, *loaded);
}

}  // namespace

// Unseals the envelope and wraps the result as a content key. A Backend error contributes its bare
// message and any other kind its display text, so both read as one reason after the prefix.
CodecResult<codec::crypto::ContentKey> custody_open_envelope(const codec::IdentityKeypair& identity,
                                                             const codec::KeyEnvelope& envelope) {
  auto key = codec::unseal_key(envelope, identity);
  if (!key) {
    const CodecError& error = key.error();
    const std::string reason = error.kind() == codec::CodecErrorKind::Backend
                                   ? std::string(error.backend_message())
                                   : codec::codec_error_display(error);
    return std::unexpected(CodecError::backend("custody unseal: " + reason));
  }
  return codec::crypto::ContentKey(key->span());
}

std::shared_ptr<const EnvelopeOpener> identity_envelope_opener(codec::IdentityKeypair identity) {
  return std::make_shared<const IdentityOpener>(std::move(identity));
}

// The recipient is kept as raw bytes, which recipient_of turns back into a key. It comes from the
// same identity as the opener, so envelopes sealed under this state can be opened by it.
CustodyState unlocked_custody(const codec::IdentityKeypair& identity) {
  return {CustodyMode::kUnlocked, codec::keypair_x25519_public(identity).bytes,
          identity_envelope_opener(identity)};
}

// Differs from the unlocked state in its mode alone. Both decode_key_file and save_plain test for
// the opener kept here, to decide whether a sealed file may be read and replaced.
CustodyState plain_custody(const codec::IdentityKeypair& identity) {
  CustodyState state = unlocked_custody(identity);
  state.mode = CustodyMode::kPlain;
  return state;
}

// The null opener is enough: a locked load returns before it would ask for one, and a locked save
// uses just the recipient.
CustodyState locked_custody(const codec::X25519PublicKey& recipient) {
  return {CustodyMode::kLocked, recipient.bytes, nullptr};
}

CodecResult<PlainKeyring> load_keyring(const StoreLayout& layout, const fs::path& path) {
  return load_key_file<KeyringKind>(layout, path);
}

CodecResult<PlainEscrow> load_escrow(const StoreLayout& layout, const fs::path& path) {
  return load_key_file<EscrowKind>(layout, path);
}

// The two kinds of position part on a missing file. A lane may have no keyring yet and gets an
// empty map, while elsewhere absence is an error, so a lost keyring does not pass for one without
// keys.
CodecResult<PlainKeyring> load_position_keyring(const StoreLayout& layout) {
  if (is_lane_position(layout)) return load_keyring(layout, keyring_path(layout));
  auto bytes = read_with_retry_missing(keyring_path(layout));
  if (!bytes) return std::unexpected(io_error_backend(bytes.error()));
  return decode_key_file<KeyringKind>(layout, *bytes);
}

bool keyring_exists(const StoreLayout& layout) {
  return file_exists(keyring_path(layout));
}

CodecResult<void> save_keyring(const StoreLayout& layout, const fs::path& path,
                               const PlainKeyring& keyring) {
  return save_key_file<KeyringKind>(layout, path, keyring);
}

CodecResult<void> save_escrow(const StoreLayout& layout, const fs::path& path,
                              const PlainEscrow& escrow) {
  return save_key_file<EscrowKind>(layout, path, escrow);
}

// The keyring goes first, and its failure leaves the escrow untouched. If the escrow fails, the
// keyring is already sealed; a repeated call copes with that, since an unlocked load reads both
// forms and the save reuses the envelopes.
CodecResult<void> seal_custody_files(const StoreLayout& layout) {
  if (auto done = reseal_if_present<KeyringKind>(layout, keyring_path(layout)); !done) {
    return done;
  }
  return reseal_if_present<EscrowKind>(layout, escrow_path(layout));
}

// Works in three steps whose order matters: load both files while the opener is at hand, switch
// the layout to plain, then write. An escrow that cannot be opened thus stops the call before the
// keyring or the layout has changed.
CodecResult<void> unseal_custody_files(StoreLayout& layout) {
  if (layout.custody.mode != CustodyMode::kUnlocked) {
    return std::unexpected(CodecError::custody_locked());
  }
  const fs::path keyring_file = keyring_path(layout);
  const fs::path escrow_file = escrow_path(layout);
  // An unset optional means that there was no file, and none is created; a file with no entries
  // gives a set but empty map and is rewritten.
  std::optional<PlainKeyring> keyring;
  std::optional<PlainEscrow> escrow;
  if (file_exists(keyring_file)) {
    auto loaded = load_keyring(layout, keyring_file);
    if (!loaded) return std::unexpected(loaded.error());
    keyring = std::move(*loaded);
  }
  if (file_exists(escrow_file)) {
    auto loaded = load_escrow(layout, escrow_file);
    if (!loaded) return std::unexpected(loaded.error());
    escrow = std::move(*loaded);
  }
  // Both files must be loaded by now, because without the opener a plain layout refuses to read a
  // sealed file. The recipient stays in the state.
  CustodyState plain = layout.custody;
  plain.mode = CustodyMode::kPlain;
  plain.opener.reset();
  set_custody_state(layout, std::move(plain));
  if (keyring) {
    // Writes directly instead of through save_keyring: the layout is now plain without an opener,
    // and save_plain would refuse to replace the sealed file that still lies here.
    if (auto w = write_key_file(keyring_file, encode_keyring(*keyring), FileMode::kPrivate); !w) {
      return w;
    }
  }
  if (escrow) return write_key_file(escrow_file, encode_escrow(*escrow), FileMode::kPrivate);
  return {};
}

// Shows what a save would find at the path; a read or decoding failure arrives inside the variant
// as a CodecError.
KeyringOnDisk read_keyring_for_reseal(const fs::path& path) {
  return classify_key_file<KeyringKind>(path);
}

EscrowOnDisk read_escrow_for_reseal(const fs::path& path) {
  return classify_key_file<EscrowKind>(path);
}

}  // namespace varn::core
