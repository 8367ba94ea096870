// A position's `keyring`, plain or sealed, read by the store's loader under each custody mode
// (see custody_fuzz.hpp for the properties).

#include "fuzz/custody_fuzz.hpp"

using namespace varn;

namespace {

// Ties the custody check shared through the template to the keyring format at compile time: the
// entry point passes this type as a template argument, and its static members forward to the
// store's loader, the plain and sealed codecs and the key sealing. It holds no state and needs no
// instance.
struct KeyringFile {
  using Sealed = core::SealedKeyring;
  static constexpr core::EntryKind kEntry = core::EntryKind::kKeyring;
  static codec::CodecResult<core::PlainKeyring> load(const core::StoreLayout& layout,
                                                     const std::filesystem::path& path) {
    return core::load_keyring(layout, path);
  }
  static codec::CodecResult<core::PlainKeyring> decode_plain(codec::ByteView bytes) {
    return core::decode_keyring(bytes);
  }
  static codec::Bytes encode_plain(const core::PlainKeyring& keys) {
    return core::encode_keyring(keys);
  }
  static auto decode_sealed(codec::ByteView bytes) { return core::decode_sealed_keyring(bytes); }
  // Takes the recipient's public key beside the sealed keys, which the plain encoder has no use
  // for.
  static codec::Bytes encode_sealed(const codec::X25519PublicKey& recipient, const Sealed& keys) {
    return core::encode_sealed_keyring(recipient, keys);
  }
  // Sealing can fail, so it returns a result to check, where the two encoders return bytes
  // directly.
  static codec::CodecResult<codec::KeyEnvelope> seal(const codec::crypto::ContentKey& key,
                                                     const codec::X25519PublicKey& recipient) {
    return codec::seal_key(key.span(), recipient);
  }
};

}  // namespace

// Input of any size, zero included, is handed on unfiltered, and the template's result is returned
// as it stands.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz::fuzz_custody_file<KeyringFile>(data, size);
}
