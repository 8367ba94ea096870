// Sealed objects, opened under the fixed content key the seeds are sealed with, so decryption and
// the bounded zstd decompression behind it are reached:
//   - the input as a stored object: the stored form round-trips; one that opens yields at most
//     the bound, the plaintext sealed again opens to the same bytes, an embargo still in force
//     refuses before any key is looked up, and an object missing from the keyring is refused;
//   - the input as the body of a compressed object, sealed here under the fixed key, so the
//     decompressor sees any frame the fuzzer makes: what it yields stays within the bound, comes
//     out the same with the bound set to its own size, and sealed again opens to the same bytes.
//
// The product's bound is 64 MiB, and a frame of a few KiB can ask for all of it: the target reads
// under a bound of 1 MiB, which the bounded reader exists to allow.

#include <limits>

#include "fuzz/fuzz.hpp"
#include "varn-codec/sealed_object.hpp"

using namespace varn::codec;

namespace {

constexpr std::size_t kSealedBound = std::size_t{1} << 20;
// Sealing compresses at level 6: only plaintexts this small are sealed again.
constexpr std::size_t kSealedResealCap = std::size_t{64} << 10;
constexpr std::uint64_t kSealedLater = std::numeric_limits<std::uint64_t>::max();

void sealed_check_reseal(const Bytes& plaintext, const Visibility& visibility) {
  if (plaintext.size() > kSealedResealCap) return;
  auto sealed = seal_object_bounded(plaintext, visibility, kSealedBound);
  VARN_FUZZ_EXPECT(sealed.has_value());
  const Keyring keyring{{sealed->address, sealed->key}};
  auto again = read_sealed_object_bounded(sealed->object, sealed->address, keyring, kSealedLater,
                                          kSealedBound);
  VARN_FUZZ_EXPECT(again.has_value() && *again == plaintext);
}

void sealed_check_stored(ByteView bytes) {
  auto first = decode_stored_object(bytes);
  if (!first) return;
  auto encoded = encode_stored_object(*first);
  VARN_FUZZ_EXPECT(encoded.has_value());
  auto second = decode_stored_object(*encoded);
  VARN_FUZZ_EXPECT(second.has_value());
  VARN_FUZZ_EXPECT(*second == *first);

  const Oid address = sealed_object_address(*first);
  const Keyring keyring{{address, varn::fuzz::fixed_content_key()}};
  if (first->visibility.is_embargoed() && first->visibility.reveal_at() > 0) {
    auto early = read_sealed_object_bounded(*first, address, keyring, 0, kSealedBound);
    VARN_FUZZ_EXPECT(!early.has_value() && !key_is_readable(*first, address, keyring, 0));
  }
  VARN_FUZZ_EXPECT(
      !read_sealed_object_bounded(*first, address, Keyring{}, kSealedLater, kSealedBound));
  VARN_FUZZ_EXPECT(key_is_readable(*first, address, keyring, kSealedLater));

  auto plaintext = read_sealed_object_bounded(*first, address, keyring, kSealedLater, kSealedBound);
  if (!plaintext) return;
  VARN_FUZZ_EXPECT(plaintext->size() <= kSealedBound);
  if (!first->compressed) {
    auto body = open_sealed(*first, varn::fuzz::fixed_content_key());
    VARN_FUZZ_EXPECT(body.has_value() && *body == *plaintext);
  }
  sealed_check_reseal(*plaintext, first->visibility);
}

void sealed_check_frame(ByteView frame) {
  SealedObject object;
  object.nonce.bytes.fill(0x42);
  object.compressed = true;
  object.visibility = Visibility::internal();
  object.recipients = recipients_for(object.visibility);
  object.ciphertext.resize(frame.size() + crypto::kAeadTagSize);
  VARN_FUZZ_EXPECT(crypto::aes256gcm_encrypt(varn::fuzz::fixed_content_key().span(), object.nonce,
                                             frame, object.ciphertext));
  const Oid address = sealed_object_address(object);
  const Keyring keyring{{address, varn::fuzz::fixed_content_key()}};
  auto plaintext = read_sealed_object_bounded(object, address, keyring, 0, kSealedBound);
  if (!plaintext) return;
  VARN_FUZZ_EXPECT(plaintext->size() <= kSealedBound);
  auto exact = zstd_decompress(frame, plaintext->size());
  VARN_FUZZ_EXPECT(exact.has_value() && *exact == *plaintext);
  sealed_check_reseal(*plaintext, object.visibility);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes = varn::fuzz::input(data, size);
  sealed_check_stored(bytes);
  sealed_check_frame(bytes);
  return 0;
}
