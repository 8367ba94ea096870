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

// Decompressed content never exceeds this; larger Internal content is stored uncompressed.
inline constexpr std::size_t kMaxDecompressedSize = std::size_t{64} << 20;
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
CodecResult<SealedObject> decode_stored_object(ByteView bytes);

}  // namespace varn::codec
