#include "varn-codec/sealed_object.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <string_view>

namespace varn::codec {

namespace {

// Recipient lists are reserved in advance only up to this many entries.
constexpr std::size_t kRecipientReserveCap = 64;
// The compression buffer a thread keeps between seals.
constexpr std::size_t kScratchKeep = std::size_t{8} << 20;

std::string zstd_error_text(std::size_t code) {
  return ZSTD_getErrorName(code);
}

// Each thread keeps one compression and one decompression context, created on first use and
// released when the thread ends. A failed creation is reported and tried again on the next call.
struct ThreadZstd {
  ZSTD_CCtx* cctx = nullptr;
  ZSTD_DCtx* dctx = nullptr;
  // Where sealing compresses before it encrypts: reused, so a large object does not pay for a
  // fresh zero-filled buffer each time.
  Bytes scratch;
  // Where reading decrypts a compressed body before it decompresses it.
  Bytes opened;
  ~ThreadZstd() {
    ZSTD_freeCCtx(cctx);
    ZSTD_freeDCtx(dctx);
  }
};

ThreadZstd& thread_zstd() {
  thread_local ThreadZstd contexts;
  return contexts;
}

CodecResult<ZSTD_CCtx*> compressor() {
  auto& z = thread_zstd();
  if (z.cctx) return z.cctx;
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  if (!cctx) return std::unexpected(CodecError::backend("zstd compressor: allocation failed"));
  std::size_t r = ZSTD_CCtx_setParameter(cctx, ZSTD_c_compressionLevel, kZstdLevel);
  if (ZSTD_isError(r)) {
    ZSTD_freeCCtx(cctx);
    return std::unexpected(CodecError::backend("zstd compressor: " + zstd_error_text(r)));
  }
  z.cctx = cctx;
  return cctx;
}

CodecResult<ZSTD_DCtx*> decompressor() {
  auto& z = thread_zstd();
  if (z.dctx) return z.dctx;
  z.dctx = ZSTD_createDCtx();
  if (!z.dctx) return std::unexpected(CodecError::backend("zstd decompressor: allocation failed"));
  return z.dctx;
}

CodecError decrypt_error() {
  return CodecError::backend("decrypt: " + std::string(crypto::kAeadFailure));
}

}  // namespace

CodecResult<crypto::ContentKey> random_content_key() {
  crypto::ContentKey key;
  if (auto ok = crypto::try_random_fill(key.span()); !ok)
    return std::unexpected(CodecError::backend(std::move(ok.error())));
  return key;
}

CodecResult<Nonce> random_nonce() {
  Nonce n;
  if (auto ok = crypto::try_random_fill(n.bytes); !ok)
    return std::unexpected(CodecError::backend(std::move(ok.error())));
  return n;
}

std::vector<std::string> recipients_for(const Visibility& visibility) {
  if (visibility.is_restricted()) return visibility.holders();
  return {std::string(kHolderEveryone)};
}

Oid sealed_object_address(const SealedObject& object) {
  return crypto::blake3_parts({object.nonce, object.ciphertext});
}

// Compresses into out (resized to the frame), with this thread's context.
CodecResult<void> compress_into(ByteView bytes, Bytes& out) {
  auto cctx = compressor();
  if (!cctx) return std::unexpected(std::move(cctx.error()));
  out.resize(ZSTD_compressBound(bytes.size()));
  std::size_t n = ZSTD_compress2(*cctx, out.data(), out.size(), bytes.data(), bytes.size());
  if (ZSTD_isError(n)) {
    // A failed call can leave the context mid-frame; start the next one clean.
    ZSTD_CCtx_reset(*cctx, ZSTD_reset_session_only);
    return std::unexpected(CodecError::backend("zstd compress: " + zstd_error_text(n)));
  }
  out.resize(n);
  return {};
}

CodecResult<Bytes> zstd_compress(ByteView bytes) {
  Bytes frame;
  if (auto ok = compress_into(bytes, frame); !ok) return std::unexpected(std::move(ok.error()));
  return frame;
}

CodecResult<Bytes> zstd_decompress(ByteView frame, std::size_t capacity) {
  auto dctx = decompressor();
  if (!dctx) return std::unexpected(std::move(dctx.error()));
  auto fail = [](std::size_t code) {
    return std::unexpected(CodecError::backend("zstd decompress: " + zstd_error_text(code)));
  };
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  const bool sized = declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR;
  // Refuse a declared size beyond the capacity before allocating anything for it.
  if (sized && declared > capacity) {
    return fail(static_cast<std::size_t>(-ZSTD_error_dstSize_tooSmall));
  }
  if (sized && declared <= kUpfrontDecompressSize) {
    Bytes out(static_cast<std::size_t>(declared));
    std::size_t n = ZSTD_decompressDCtx(*dctx, out.data(), out.size(), frame.data(), frame.size());
    if (ZSTD_isError(n)) return fail(n);
    out.resize(n);
    return out;
  }
  // No declared size, or a large one: stream, growing the output only as content actually
  // arrives. zstd itself refuses content that differs from a declared size.
  ZSTD_DCtx_reset(*dctx, ZSTD_reset_session_only);
  Bytes out(std::min<std::size_t>(std::min(capacity, kUpfrontDecompressSize),
                                  std::max<std::size_t>(frame.size() * 4, 1 << 16)));
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  std::size_t produced = 0;
  auto failed = [&](std::size_t code) {
    ZSTD_DCtx_reset(*dctx, ZSTD_reset_session_only);
    return fail(code);
  };
  for (;;) {
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    const std::size_t taken = in.pos;
    std::size_t r = ZSTD_decompressStream(*dctx, &o, &in);
    produced = o.pos;
    if (ZSTD_isError(r)) return failed(r);
    if (r == 0 && in.pos == in.size) break;
    if (produced < out.size()) {
      // Input ran out in the middle of a frame.
      if (in.pos == in.size) return failed(static_cast<std::size_t>(-ZSTD_error_srcSize_wrong));
      continue;
    }
    if (sized && produced >= declared) {
      // All the declared content is out: only the frame's end remains, which needs no room.
      if (in.pos != taken) continue;
      return failed(static_cast<std::size_t>(-ZSTD_error_corruption_detected));
    }
    if (out.size() >= capacity) {
      return failed(static_cast<std::size_t>(-ZSTD_error_dstSize_tooSmall));
    }
    std::size_t grown = std::min(capacity, out.size() * 2 + 1);
    // Content never honestly passes its declared size: no growth past it.
    if (sized) grown = std::min<std::size_t>(grown, static_cast<std::size_t>(declared));
    out.resize(grown);
  }
  out.resize(produced);
  return out;
}

CodecResult<SealResult> seal_object(ByteView plaintext, const Visibility& visibility) {
  return seal_object_bounded(plaintext, visibility, kMaxDecompressedSize);
}

CodecResult<SealResult> seal_object_bounded(ByteView plaintext, const Visibility& visibility,
                                            std::size_t bound) {
  // Key and nonce come from one draw: each draw from the system's source costs a system call,
  // which is a noticeable share of sealing a small object. A source that cannot deliver ends the
  // seal with its error; nothing is sealed under a weaker key.
  crypto::SecretArray<crypto::ContentKey::kSize + Nonce::kSize, struct KeyAndNonceTag> fresh;
  if (auto ok = crypto::try_random_fill(fresh.span()); !ok)
    return std::unexpected(CodecError::backend(std::move(ok.error())));
  SealResult result{SealedObject{}, Oid{},
                    crypto::ContentKey(fresh.span().first<crypto::ContentKey::kSize>())};
  SealedObject& object = result.object;
  object.nonce = Nonce::from_array(fresh.span().last<Nonce::kSize>());

  // Only Internal content is compressed: the size of a compressed frame says something about the
  // content, and restricted or embargoed content gives away nothing it need not. Content larger
  // than the reader's decompression bound is kept as it is, or it could never be read back.
  ByteView body = plaintext;
  Bytes& frame = thread_zstd().scratch;
  if (visibility.is_internal() && plaintext.size() <= bound) {
    if (auto ok = compress_into(plaintext, frame); !ok)
      return std::unexpected(std::move(ok.error()));
    if (frame.size() < plaintext.size()) {
      body = frame;
      object.compressed = true;
    }
  }

  object.ciphertext.resize(body.size() + crypto::kAeadTagSize);
  if (!crypto::aes256gcm_encrypt(result.key.span(), object.nonce, body, object.ciphertext))
    return std::unexpected(CodecError::backend("encrypt: " + std::string(crypto::kAeadFailure)));
  // Keep a modest buffer for the next seal, not the largest object this thread ever saw.
  if (frame.capacity() > kScratchKeep) Bytes().swap(frame);
  object.visibility = visibility;
  object.recipients = recipients_for(visibility);
  result.address = sealed_object_address(object);
  return result;
}

CodecResult<SealResult> seal_published(ByteView plaintext) {
  auto sealed = seal_object(plaintext, Visibility::internal());
  if (sealed) sealed->object.recipients.emplace_back(kHolderWorld);
  return sealed;
}

namespace {

CodecResult<void> open_into(const SealedObject& object, const crypto::ContentKey& key,
                            Bytes& body) {
  if (object.ciphertext.size() < crypto::kAeadTagSize) return std::unexpected(decrypt_error());
  body.resize(object.ciphertext.size() - crypto::kAeadTagSize);
  if (!crypto::aes256gcm_decrypt(key.span(), object.nonce, object.ciphertext, body))
    return std::unexpected(decrypt_error());
  return {};
}

}  // namespace

CodecResult<Bytes> open_sealed(const SealedObject& object, const crypto::ContentKey& key) {
  Bytes body;
  if (auto ok = open_into(object, key, body); !ok) return std::unexpected(std::move(ok.error()));
  return body;
}

CodecResult<Bytes> read_sealed_object(const SealedObject& object, const Oid& address,
                                      const Keyring& keyring, std::uint64_t now) {
  return read_sealed_object_bounded(object, address, keyring, now, kMaxDecompressedSize);
}

CodecResult<Bytes> read_sealed_object_bounded(const SealedObject& object, const Oid& address,
                                              const Keyring& keyring, std::uint64_t now,
                                              std::size_t bound) {
  if (object.visibility.is_embargoed() && now < object.visibility.reveal_at())
    return std::unexpected(CodecError::embargoed(object.visibility.reveal_at()));
  auto key = keyring.find(address);
  if (key == keyring.end()) return std::unexpected(CodecError::unauthorized(address));
  if (!object.compressed) return open_sealed(object, key->second);
  Bytes& body = thread_zstd().opened;
  auto ok = open_into(object, key->second, body);
  auto plaintext = ok ? zstd_decompress(body, bound)
                      : CodecResult<Bytes>(std::unexpected(std::move(ok.error())));
  if (body.capacity() > kScratchKeep) Bytes().swap(body);
  return plaintext;
}

bool key_is_readable(const SealedObject& object, const Oid& address, const Keyring& keyring,
                     std::uint64_t now) {
  if (object.visibility.is_embargoed() && now < object.visibility.reveal_at()) return false;
  return keyring.contains(address);
}

CodecResult<Bytes> encode_stored_object(const SealedObject& object) {
  ByteWriter w(object.ciphertext.size() + 64);
  w.write_format_header();
  w.write_fixed(object.nonce);
  w.write_u8(object.compressed ? 1 : 0);
  w.write_len_bytes(object.ciphertext);
  write_visibility(w, object.visibility);
  w.write_u32_len(object.recipients.size());
  for (const auto& r : object.recipients) w.write_text(r);
  return std::move(w).finish();
}

CodecResult<Bytes> stored_object_head(const Nonce& nonce, bool compressed,
                                      std::uint64_t ciphertext_size) {
  ByteWriter w(32);
  w.write_format_header();
  w.write_fixed(nonce);
  w.write_u8(compressed ? 1 : 0);
  w.write_u32_len(static_cast<std::size_t>(ciphertext_size));
  return std::move(w).finish();
}

CodecResult<Bytes> stored_object_tail(const Visibility& visibility,
                                      const std::vector<std::string>& recipients) {
  ByteWriter w(64);
  write_visibility(w, visibility);
  w.write_u32_len(recipients.size());
  for (const auto& r : recipients) w.write_text(r);
  return std::move(w).finish();
}

CodecResult<SealedObject> decode_stored_object(ByteView bytes) {
  ByteCursor in(bytes);
  auto header = in.read_format_header();
  if (!header) return std::unexpected(std::move(header.error()));
  SealedObject object;
  auto nonce = in.read_nonce12();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  object.nonce = *nonce;
  if (header->version >= 2) {
    auto flag = in.read_presence();
    if (!flag) return std::unexpected(std::move(flag.error()));
    object.compressed = *flag;
  }
  auto ciphertext = in.read_len_bytes();
  if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));
  object.ciphertext = std::move(*ciphertext);
  auto visibility = read_visibility(in);
  if (!visibility) return std::unexpected(std::move(visibility.error()));
  object.visibility = std::move(*visibility);
  auto recipients = read_list<std::string>(in, kRecipientReserveCap, 4,
                                           [](ByteCursor& c) { return c.read_len_string(); });
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  object.recipients = std::move(*recipients);
  return object;
}

CodecResult<StoredCiphertextSpan> stored_ciphertext_span(ByteView head) {
  ByteCursor in(head);
  auto header = in.read_format_header();
  if (!header) return std::unexpected(std::move(header.error()));
  auto nonce = in.read_nonce12();
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  if (header->version >= 2) {
    auto flag = in.read_presence();
    if (!flag) return std::unexpected(std::move(flag.error()));
  }
  auto length = in.read_u32();
  if (!length) return std::unexpected(std::move(length.error()));
  return StoredCiphertextSpan{in.position(), *length};
}

CodecResult<SealedObject> decode_stored_object_fields(ByteView head, ByteView tail) {
  auto span = stored_ciphertext_span(head);
  if (!span) return std::unexpected(std::move(span.error()));
  // The same form with an empty ciphertext in its place.
  Bytes form(head.begin(), head.begin() + static_cast<std::ptrdiff_t>(span->offset - 4));
  form.insert(form.end(), 4, 0);
  form.insert(form.end(), tail.begin(), tail.end());
  return decode_stored_object(form);
}

}  // namespace varn::codec
