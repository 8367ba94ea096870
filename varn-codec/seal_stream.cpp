/*
 * Encrypts content piece by piece, optionally through a zstd frame, while hashing plaintext and
 * ciphertext along the way. After begin, each update pushes its piece through the compressor, if
 * there is one, into the cipher, and the resulting bytes go to the caller's buffer and the address
 * hash. finish closes the frame, appends the tag and returns the hashes and sizes. The state lives
 * behind a pointer, and its null or set compression context decides which route the bytes take.
 */
#include "varn-codec/seal_stream.hpp"

#include <zstd.h>

#include <optional>
#include <string>

#include "varn-codec/sealed_object.hpp"

namespace varn::codec {

namespace {

CodecError zstd_failure(std::string_view what, std::size_t code) {
  return CodecError::backend(std::string(what) + ZSTD_getErrorName(code));
}

CodecError encrypt_failure() {
  return CodecError::backend("encrypt: " + std::string(crypto::kAeadFailure));
}

}  // namespace

struct SealStream::State {
  // The nonce enters the address hash before any ciphertext can, which fixes the order the address
  // depends on.
  State(const crypto::ContentKey& key, const Nonce& nonce)
      : cipher(key.span(), nonce, crypto::Aes256GcmStream::Direction::kEncrypt) {
    address.update(nonce);
  }
  // Freeing a null context is a no-op in zstd, so uncompressed streams need no special case.
  ~State() { ZSTD_freeCCtx(cctx); }

  // Encrypts a piece of the body onto the end of out and hashes the ciphertext it made.
  CodecResult<void> encrypt(ByteView body, Bytes& out) {
    if (body.empty()) return {};
    // out may already hold earlier ciphertext, so the new piece starts at its old end and a cipher
    // failure trims back to that point.
    const std::size_t at = out.size();
    out.resize(at + body.size());
    if (!cipher.update(body, std::span(out).subspan(at))) {
      out.resize(at);
      return std::unexpected(encrypt_failure());
    }
    address.update(std::span(out).subspan(at));
    body_written += body.size();
    return {};
  }

  // Runs the compressor over the input, encrypting every frame byte it yields, until the input
  // is taken (or, at the end, the frame is closed).
  CodecResult<void> compress(ByteView plaintext, ZSTD_EndDirective mode, Bytes& out) {
    ZSTD_inBuffer in{plaintext.data(), plaintext.size(), 0};
    for (;;) {
      ZSTD_outBuffer o{frame.data(), frame.size(), 0};
      const std::size_t left = ZSTD_compressStream2(cctx, &o, &in, mode);
      if (ZSTD_isError(left)) return std::unexpected(zstd_failure("zstd compress: ", left));
      if (auto ok = encrypt(ByteView(frame.data(), o.pos), out); !ok) return ok;
      // While continuing, it is enough that the input was consumed; zstd may hold bytes back for a
      // later call. At the end the input is empty from the start, so the loop must instead run
      // until zstd reports nothing left to flush.
      const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) return {};
    }
  }

  crypto::Aes256GcmStream cipher;
  crypto::Blake3Hasher address;
  crypto::Blake3Hasher digest;
  ZSTD_CCtx* cctx = nullptr;
  Bytes frame;  // the compressor's output before it is encrypted
  std::uint64_t plaintext_fed = 0;
  std::uint64_t body_written = 0;
  bool finished = false;
};

SealStream::SealStream() = default;
SealStream::~SealStream() = default;

CodecResult<std::unique_ptr<SealStream>> SealStream::begin(const crypto::ContentKey& key,
                                                           const Nonce& nonce, bool compress,
                                                           std::uint64_t content_size) {
  std::unique_ptr<SealStream> stream(new SealStream());
  stream->state_ = std::make_unique<State>(key, nonce);
  // The null context left here marks the stream as uncompressed, and content_size goes unused.
  if (!compress) return stream;
  State& s = *stream->state_;
  // A context of its own: a large file keeps it for the whole of its read, while the thread's
  // shared one serves the small seals.
  s.cctx = ZSTD_createCCtx();
  if (!s.cctx) return std::unexpected(CodecError::backend("zstd compressor: allocation failed"));
  std::size_t r = ZSTD_CCtx_setParameter(s.cctx, ZSTD_c_compressionLevel, kZstdLevel);
  // The pledge puts the size in the frame header and makes zstd reject a mismatch: 10 pledged and
  // 5 fed fails when the frame is closed.
  if (!ZSTD_isError(r)) r = ZSTD_CCtx_setPledgedSrcSize(s.cctx, content_size);
  if (ZSTD_isError(r)) return std::unexpected(zstd_failure("zstd compressor: ", r));
  s.frame.resize(ZSTD_CStreamOutSize());
  return stream;
}

CodecResult<void> SealStream::update(ByteView plaintext, Bytes& out) {
  State& s = *state_;
  if (s.finished) return std::unexpected(encrypt_failure());
  // Hashed before compression, so the digest does not depend on how the body is stored.
  s.digest.update(plaintext);
  s.plaintext_fed += plaintext.size();
  if (s.cctx == nullptr) return s.encrypt(plaintext, out);
  return s.compress(plaintext, ZSTD_e_continue, out);
}

CodecResult<SealStreamEnd> SealStream::finish(Bytes& out) {
  State& s = *state_;
  if (s.finished) return std::unexpected(encrypt_failure());
  // Set before the work that can fail, so a failed finish also spends the stream and cannot be
  // retried.
  s.finished = true;
  if (s.cctx != nullptr) {
    // Must precede the tag: closing the frame can still emit body bytes that the cipher has to
    // cover.
    if (auto ok = s.compress({}, ZSTD_e_end, out); !ok) return std::unexpected(ok.error());
  }
  auto tag = s.cipher.finish_encrypt();
  if (!tag) return std::unexpected(encrypt_failure());
  out.insert(out.end(), tag->begin(), tag->end());
  // The tag is hashed last, matching its place at the end of the ciphertext.
  s.address.update(*tag);
  SealStreamEnd end;
  end.address = s.address.finalize();
  // body_written leaves out the tag, so an uncompressed 5-byte content gives 5 + 16 = 21.
  end.ciphertext_size = s.body_written + crypto::kAeadTagSize;
  end.plaintext_size = s.plaintext_fed;
  end.plaintext_digest = s.digest.finalize();
  return end;
}

bool SealStream::compressing() const {
  return state_->cctx != nullptr;
}

std::uint64_t SealStream::plaintext_fed() const {
  return state_->plaintext_fed;
}

std::uint64_t SealStream::body_written() const {
  return state_->body_written;
}

}  // namespace varn::codec
