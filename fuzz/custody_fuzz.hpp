#pragma once
// What the keyring and escrow targets share: a position's key file read by the store's loader
// under each custody mode, with a fixed identity holding the unlocked opener (the identity the
// key_envelope target opens with), and the plain and sealed record codecs beneath it.
//
// Properties: the unlocked loader reads a plain file exactly as the plain decoder does, and a
// sealed file as the sealed decoder's entries opened one by one; a locked position reads a sealed
// file as empty and a plain one as the plain decoder does; a plain position without the opener
// refuses a sealed file. Both records round-trip, and the keys loaded, sealed again to the
// identity, load back to the same keys.

#include <array>
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-codec/key_envelope.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/persist_codec.hpp"

namespace varn::fuzz {

// Opening an envelope is an X25519 exchange: 4 KiB holds a few dozen sealed entries, where a
// 64 KiB file would cost hundreds of exchanges per input.
inline constexpr std::size_t kCustodyInputCap = 4096;
// Sealing the loaded keys again costs one exchange each way per entry.
inline constexpr std::size_t kCustodyResealCap = 8;

inline const codec::IdentityKeypair& custody_identity() {
  static const codec::IdentityKeypair identity = [] {
    std::array<std::uint8_t, 32> seed;
    seed.fill(0x5a);
    return codec::IdentityKeypair::from_seed(codec::crypto::Ed25519Seed(seed));
  }();
  return identity;
}

// Kind: Plain and Sealed map types, kEntry, load, decode_plain, encode_plain, decode_sealed,
// encode_sealed, and seal (a plain entry sealed to a recipient).
template <class Kind>
int fuzz_custody_file(const std::uint8_t* data, std::size_t size) {
  if (size > kCustodyInputCap) return 0;
  const codec::ByteView bytes = input(data, size);
  core::StoreLayout layout = store_with(Kind::kEntry, data, size);
  const std::filesystem::path path = core::entry_path(layout, Kind::kEntry);
  const codec::IdentityKeypair& identity = custody_identity();

  core::set_custody_state(layout, core::unlocked_custody(identity));
  auto loaded = Kind::load(layout, path);

  core::StoreLayout locked = layout;
  core::set_custody_state(locked, core::locked_custody(codec::keypair_x25519_public(identity)));
  auto locked_read = Kind::load(locked, path);
  core::StoreLayout plain_only = layout;
  core::set_custody_state(plain_only, core::CustodyState{});
  auto plain_read = Kind::load(plain_only, path);

  if (core::is_sealed_record(bytes)) {
    VARN_FUZZ_EXPECT(locked_read.has_value() && locked_read->empty());
    VARN_FUZZ_EXPECT(!plain_read.has_value());
    auto sealed = Kind::decode_sealed(bytes);
    if (!sealed) {
      VARN_FUZZ_EXPECT(!loaded.has_value());
      return 0;
    }
    const codec::Bytes encoded = Kind::encode_sealed(sealed->first, sealed->second);
    auto again = Kind::decode_sealed(encoded);
    VARN_FUZZ_EXPECT(again.has_value());
    VARN_FUZZ_EXPECT(again->first == sealed->first && again->second == sealed->second);
    VARN_FUZZ_EXPECT(Kind::encode_sealed(again->first, again->second) == encoded);
    if (loaded) VARN_FUZZ_EXPECT(loaded->size() == sealed->second.size());
  } else {
    auto plain = Kind::decode_plain(bytes);
    VARN_FUZZ_EXPECT(plain.has_value() == loaded.has_value());
    VARN_FUZZ_EXPECT(locked_read.has_value() == loaded.has_value());
    VARN_FUZZ_EXPECT(plain_read.has_value() == loaded.has_value());
    if (!plain) return 0;
    VARN_FUZZ_EXPECT(*loaded == *plain && *locked_read == *plain && *plain_read == *plain);
  }
  if (!loaded) return 0;

  const codec::Bytes encoded = Kind::encode_plain(*loaded);
  auto again = Kind::decode_plain(encoded);
  VARN_FUZZ_EXPECT(again.has_value());
  VARN_FUZZ_EXPECT(*again == *loaded);
  VARN_FUZZ_EXPECT(Kind::encode_plain(*again) == encoded);

  if (loaded->size() > kCustodyResealCap) return 0;
  const codec::X25519PublicKey recipient = codec::keypair_x25519_public(identity);
  typename Kind::Sealed resealed;
  for (const auto& [address, entry] : *loaded) {
    auto sealed = Kind::seal(entry, recipient);
    VARN_FUZZ_EXPECT(sealed.has_value());
    resealed.emplace(address, *sealed);
  }
  const codec::Bytes sealed_file = Kind::encode_sealed(recipient, resealed);
  put_file(path, sealed_file.data(), sealed_file.size());
  auto reopened = Kind::load(layout, path);
  VARN_FUZZ_EXPECT(reopened.has_value());
  VARN_FUZZ_EXPECT(*reopened == *loaded);
  return 0;
}

}  // namespace varn::fuzz
