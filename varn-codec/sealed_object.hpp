#pragma once
// Sealed objects: content compressed when that helps and the tier allows it, encrypted with
// AES-256-GCM under a key made for that one object, and addressed by BLAKE3 over the nonce and
// the ciphertext.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"

namespace varn::codec {

struct SealedObject {
  // The encrypted body followed by the 16-byte tag.
  Bytes ciphertext;
  // The holders the object was sealed for: the holder list for Restricted, "*" otherwise, and
  // "@world" last when published.
  std::vector<std::string> recipients;
  Visibility visibility;
  Nonce nonce;
  // The encrypted body is a zstd frame of the plaintext.
  bool compressed = false;

  bool operator==(const SealedObject&) const = default;
};

struct SealResult {
  SealedObject object;
  Oid address;
  crypto::ContentKey key;
};

// The content keys this identity holds, by content address.
using Keyring = std::map<Oid, crypto::ContentKey>;

// The largest plaintext one sealed object can hold: the stored form gives the ciphertext (the
// body and its 16-byte tag) a 32-bit length, and content stored as it is must fit there.
inline constexpr std::uint64_t kMaxSealedPlaintext = std::uint64_t{0xFFFFFFFF} - 16;
// Readers decompress nothing larger, so every object a seal writes reads back, compressed or not.
inline constexpr std::size_t kMaxDecompressedSize = kMaxSealedPlaintext;
// A frame's declared size is allocated before decompressing only up to this; beyond it the
// output grows as content actually arrives, so a frame that merely claims a large size costs
// nothing.
inline constexpr std::size_t kUpfrontDecompressSize = std::size_t{64} << 20;
inline constexpr int kZstdLevel = 6;

CodecResult<crypto::ContentKey> random_content_key();
CodecResult<Nonce> random_nonce();

// The recipients an object sealed at this visibility gets.
std::vector<std::string> recipients_for(const Visibility& visibility);

// BLAKE3 over the nonce, then the ciphertext.
Oid sealed_object_address(const SealedObject& object);

CodecResult<SealResult> seal_object(ByteView plaintext, const Visibility& visibility);
// Sealed Internal, with "@world" appended to the recipients.
CodecResult<SealResult> seal_published(ByteView plaintext);

// The decrypted body (still a zstd frame when the object is compressed).
CodecResult<Bytes> open_sealed(const SealedObject& object, const crypto::ContentKey& key);

// The plaintext a reader may see: refused while embargoed (before any key lookup), without a key
// under the address (before any decryption), or when the bytes do not open.
CodecResult<Bytes> read_sealed_object(const SealedObject& object, const Oid& address,
                                      const Keyring& keyring, std::uint64_t now);
// Whether read_sealed_object would get past its embargo and key checks.
bool key_is_readable(const SealedObject& object, const Oid& address, const Keyring& keyring,
                     std::uint64_t now);

// seal_object and read_sealed_object under another bound on decompressed content than
// kMaxDecompressedSize: sealing compresses nothing larger, reading refuses more. The two always
// take the same bound; tests use these to reach the bound's edges at a small size.
CodecResult<SealResult> seal_object_bounded(ByteView plaintext, const Visibility& visibility,
                                            std::size_t bound);
CodecResult<Bytes> read_sealed_object_bounded(const SealedObject& object, const Oid& address,
                                              const Keyring& keyring, std::uint64_t now,
                                              std::size_t bound);

// One zstd frame at level 6 with this thread's context.
CodecResult<Bytes> zstd_compress(ByteView bytes);
// At most capacity bytes, with this thread's context.
CodecResult<Bytes> zstd_decompress(ByteView frame, std::size_t capacity);

// The stored form of one object: format header, nonce, compressed flag, ciphertext, visibility
// (full form) and recipients.
CodecResult<Bytes> encode_stored_object(const SealedObject& object);
// The stored form around a ciphertext written elsewhere: what comes before it (format header,
// nonce, compressed flag, the ciphertext's length) and what follows it (visibility, recipients).
// The three together are encode_stored_object's bytes. A length past 32 bits is refused.
CodecResult<Bytes> stored_object_head(const Nonce& nonce, bool compressed,
                                      std::uint64_t ciphertext_size);
CodecResult<Bytes> stored_object_tail(const Visibility& visibility,
                                      const std::vector<std::string>& recipients);
CodecResult<SealedObject> decode_stored_object(ByteView bytes);

// Where a stored form's ciphertext lies, read from the form's first bytes (kStoredHeadSize of
// them always suffice): what answers a question about an object's other fields without reading
// its ciphertext.
inline constexpr std::size_t kStoredHeadSize = 19;
struct StoredCiphertextSpan {
  std::size_t offset = 0;
  std::uint32_t length = 0;
};
CodecResult<StoredCiphertextSpan> stored_ciphertext_span(ByteView head);
// The object whose stored form is `head` up to its ciphertext, then `tail` after it: every field
// but the ciphertext, which is left empty. Such an object opens nothing.
CodecResult<SealedObject> decode_stored_object_fields(ByteView head, ByteView tail);

}  // namespace varn::codec
