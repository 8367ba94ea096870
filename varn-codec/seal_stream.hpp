#pragma once
// Sealing content that arrives in pieces: the object a one-shot seal of the whole content makes
// (one zstd frame declaring the content's size when compressing, one AES-256-GCM message, the
// address BLAKE3 over the nonce and the ciphertext), built without ever holding the content, its
// frame or its ciphertext whole. A large file is sealed this way straight into the store.

#include <cstdint>
#include <memory>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"

namespace varn::codec {

// What a finished stream sealed.
struct SealStreamEnd {
  Oid address;                        // BLAKE3 over the nonce, then the ciphertext
  std::uint64_t ciphertext_size = 0;  // the body and the 16-byte tag
  std::uint64_t plaintext_size = 0;
  Oid plaintext_digest;  // BLAKE3 of the plaintext
};

class SealStream {
 public:
  // With `compress`, the body is one zstd frame at the sealing level that declares
  // `content_size`: content of another length fails the finish. Without, the body is the
  // plaintext. A compression context that cannot be made is the "zstd compressor: " error.
  static CodecResult<std::unique_ptr<SealStream>> begin(const crypto::ContentKey& key,
                                                        const Nonce& nonce, bool compress,
                                                        std::uint64_t content_size);
  ~SealStream();
  SealStream(const SealStream&) = delete;
  SealStream& operator=(const SealStream&) = delete;

  // Seals the next piece; the ciphertext it yields is appended to out (possibly none yet).
  CodecResult<void> update(ByteView plaintext, Bytes& out);
  // Appends the rest of the ciphertext and the tag to out. The stream is spent afterwards.
  CodecResult<SealStreamEnd> finish(Bytes& out);

  bool compressing() const;
  std::uint64_t plaintext_fed() const;
  // The body bytes encrypted so far (without the tag).
  std::uint64_t body_written() const;

 private:
  SealStream();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace varn::codec
