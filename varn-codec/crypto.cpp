/*
 * Puts libsodium, BLAKE3 and OpenSSL's libcrypto behind the codec's own byte types, for random
 * bytes, hashing, signatures, key agreement and authenticated encryption. Functions that need
 * libsodium initialised see to it themselves, and the AES functions reach libcrypto through a
 * library table, so callers have no setup step. Whole AES-GCM messages share one cipher context
 * per thread, while a stream owns its context because it lives across calls. Unusable input or a
 * failed check comes back as false or an empty optional; a library that cannot do its work goes to
 * invariant_broken. Expanded signing keys and keyed hash states are wiped before the function that
 * made them returns.
 */
#include "varn-codec/crypto.hpp"

#include <blake3.h>
#include <sodium.h>
#include <sys/mman.h>

#include <limits>

#include "varn-codec/invariant.hpp"
#include "varn-codec/openssl_library.hpp"

namespace varn::codec::crypto {

namespace {

constexpr std::string_view kSourceUnavailable =
    "libsodium could not initialise its secure random source";

// sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, so both 0 and
// 1 count as ready. The static runs it once, even with several threads, and keeps a failure for
// the life of the process.
bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// For functions that have no way to return an error. try_random_fill asks sodium_ready directly so
// that it can report the failure instead.
void ensure_sodium() {
  if (!sodium_ready()) invariant_broken(kSourceUnavailable);
}

// Small draws (a content key with its nonce, an ephemeral key, an id) come from a per-thread
// reserve that one read of the system source fills: on a machine where a system call is dear, a
// read for every seal is a tenth of the cost of sealing a small object. Each byte is handed out
// once and wiped from the reserve as it goes. The reserve has a page of its own, which the kernel
// wipes in a forked child (so a child never hands out the bytes its parent will) and which stays
// out of core dumps. Where the page cannot be marked so, every draw reads the source directly.
constexpr std::size_t kReservePage = 4096;
// With an 8-byte size_t the page holds 4096 - 8 = 4088 random bytes, so one refill serves at least
// 63 draws of this size. Larger draws go straight to the system source.
constexpr std::size_t kLargestReservedDraw = 64;

// The count sits in the same page as the bytes on purpose. When the kernel zeroes the page in a
// forked child, left becomes 0 too, and the child's first draw refills. A fresh mapping is also
// zeroed, so it starts out empty without being set up.
struct ReservePage {
  std::size_t left;  // the unused bytes are bytes[0, left)
  std::uint8_t bytes[kReservePage - sizeof(std::size_t)];
};
static_assert(sizeof(ReservePage) == kReservePage);

// Owns one mapped page; a null page_ means there is no reserve and take answers false. It has no
// lock, because draw keeps one per thread. Copying is ruled out: two owners would hand out the
// same bytes and unmap the page twice.
class RandomReserve {
 public:
  RandomReserve() {
    void* p =
        mmap(nullptr, kReservePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    // Without this mark a child would inherit unused bytes that its parent also hands out, so the
    // page is given up and page_ stays null.
    if (madvise(p, kReservePage, MADV_WIPEONFORK) != 0) {
      munmap(p, kReservePage);
      return;
    }
    madvise(p, kReservePage, MADV_DONTDUMP);
    page_ = static_cast<ReservePage*>(p);
  }
  ~RandomReserve() {
    if (!page_) return;
    // Unused bytes are cleared before the page goes back to the kernel. This happens at thread
    // exit.
    wipe(std::span(reinterpret_cast<std::uint8_t*>(page_), kReservePage));
    munmap(page_, kReservePage);
    page_ = nullptr;
  }
  RandomReserve(const RandomReserve&) = delete;
  RandomReserve& operator=(const RandomReserve&) = delete;

  // False when the draw is not served from the reserve.
  bool take(std::span<std::uint8_t> out) {
    if (!page_ || out.size() > kLargestReservedDraw) return false;
    // A refill replaces the whole buffer, leftovers included. With 56 bytes left, a draw of 64
    // reads 4088 new bytes and leaves 4024.
    if (page_->left < out.size()) {
      randombytes_buf(page_->bytes, sizeof page_->bytes);
      page_->left = sizeof page_->bytes;
    }
    // Bytes leave from the end: with 4088 left, a draw of 32 copies bytes[4056, 4088) and leaves
    // 4056. The wipe below then clears just that slice.
    page_->left -= out.size();
    std::uint8_t* from = page_->bytes + page_->left;
    std::memcpy(out.data(), from, out.size());
    wipe(std::span(from, out.size()));
    return true;
  }

 private:
  ReservePage* page_ = nullptr;
};

// Expects libsodium to be initialised, which both callers check first. An empty draw returns
// early, so no null pointer reaches the copy and no page is mapped for it.
void draw(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  thread_local RandomReserve reserve;
  if (!reserve.take(out)) randombytes_buf(out.data(), out.size());
}

}  // namespace

void random_fill(std::span<std::uint8_t> out) {
  ensure_sodium();
  draw(out);
}

// The same draw as random_fill, for callers that can handle a missing random source. On failure,
// out is left untouched.
std::expected<void, std::string> try_random_fill(std::span<std::uint8_t> out) {
  if (!sodium_ready()) return std::unexpected(std::string(kSourceUnavailable));
  draw(out);
  return {};
}

// sodium_memzero is used because a compiler may drop a plain memset on a buffer that is about to
// die.
void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

// The time taken does not depend on where the contents differ. A difference in length returns at
// once, so lengths are not hidden.
bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The old secret is cleared first, because the assignment may free its buffer with the contents
// still in it. The self check keeps an object from wiping its own source.
SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    bytes_ = other.bytes_;
  }
  return *this;
}

// Clears the old secret before its buffer is replaced, and leaves the source empty.
SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

SecretBytes::~SecretBytes() {
  wipe();
}

// Zeroes the contents but keeps the length; the buffer is not released here.
void SecretBytes::wipe() {
  crypto::wipe(bytes_);
}

bool SecretBytes::operator==(const SecretBytes& other) const {
  return constant_time_equal(bytes_, other.bytes_);
}

// --- BLAKE3 -------------------------------------------------------------------------------

Oid blake3(ByteView data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  Oid out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// Equals blake3 over the joined parts, without having to build them in one buffer. Boundaries
// leave no mark: "ab" + "c" and "a" + "bc" give the same id, so callers that must tell them apart
// need lengths or separators in the parts.
Oid blake3_parts(std::initializer_list<ByteView> parts) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  for (auto part : parts) blake3_hasher_update(&h, part.data(), part.size());
  Oid out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

std::array<std::uint8_t, 32> blake3_keyed(std::span<const std::uint8_t, 32> key, ByteView data) {
  blake3_hasher h;
  blake3_hasher_init_keyed(&h, key.data());
  blake3_hasher_update(&h, data.data(), data.size());
  std::array<std::uint8_t, 32> out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  // The hasher keeps a copy of the key, which would otherwise stay behind on the stack.
  wipe(std::span(reinterpret_cast<std::uint8_t*>(&h), sizeof h));
  return out;
}

// The context string separates uses: the same material under two contexts gives unrelated keys. As
// in blake3_parts, the material is joined without boundaries. The raw initialiser takes a length,
// since a string_view need not end in NUL.
Secret32 blake3_derive_key(std::string_view context, std::initializer_list<ByteView> material) {
  blake3_hasher h;
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
  for (auto part : material) blake3_hasher_update(&h, part.data(), part.size());
  Secret32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  // The hasher's chaining state holds the key material's traces.
  wipe(std::span(reinterpret_cast<std::uint8_t*>(&h), sizeof h));
  return out;
}

struct Blake3Hasher::State {
  blake3_hasher hasher;
};

Blake3Hasher::Blake3Hasher() : state_(std::make_unique<State>()) {
  blake3_hasher_init(&state_->hasher);
}

Blake3Hasher::~Blake3Hasher() = default;

void Blake3Hasher::update(ByteView data) {
  blake3_hasher_update(&state_->hasher, data.data(), data.size());
}

// Works on the state without changing it, so it gives the digest of the data so far and more may
// be added afterwards.
Oid Blake3Hasher::finalize() const {
  Oid out;
  blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
  return out;
}

// --- SHA-2 --------------------------------------------------------------------------------

std::array<std::uint8_t, 64> sha512(ByteView data) {
  ensure_sodium();
  std::array<std::uint8_t, 64> out;
  crypto_hash_sha512(out.data(), data.data(), data.size());
  return out;
}

std::array<std::uint8_t, 32> sha256(ByteView data) {
  ensure_sodium();
  std::array<std::uint8_t, 32> out;
  crypto_hash_sha256(out.data(), data.data(), data.size());
  return out;
}

// --- Ed25519 ------------------------------------------------------------------------------

namespace {

// libsodium's expanded secret key: the seed followed by the public key.
struct ExpandedKey {
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk;
  PublicKey pk;
  // The same seed always yields the same pair, so a caller needs to store nothing but the seed.
  explicit ExpandedKey(const Ed25519Seed& seed) {
    ensure_sodium();
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  }
  // pk is public, so clearing sk is enough.
  ~ExpandedKey() { wipe(sk); }
};

}  // namespace

PublicKey ed25519_public_from_seed(const Ed25519Seed& seed) {
  return ExpandedKey(seed).pk;
}

// Expands the seed again for each signature, at the cost of one more key derivation, so that no
// expanded secret outlives the call.
Signature ed25519_sign(const Ed25519Seed& seed, ByteView message) {
  ExpandedKey key(seed);
  Signature sig;
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), key.sk.data()) != 0)
    invariant_broken("signature operation failed");
  return sig;
}

bool ed25519_verify(const PublicKey& key, ByteView message, const Signature& signature) {
  ensure_sodium();
  // libsodium's verifier refuses non-canonical S, non-canonical and small-order keys and a
  // small-order R.
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     key.data()) == 0;
}

// Asks for more than a point on the curve: libsodium also refuses non-canonical encodings, points
// of small order and points outside the main subgroup.
bool ed25519_public_key_is_valid(const PublicKey& key) {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

// Empty when the key is not a point that libsodium accepts for conversion. The result is the
// partner of the secret that ed25519_seed_to_x25519 makes from the same identity's seed.
std::optional<X25519PublicKey> ed25519_public_to_x25519(const PublicKey& key) {
  ensure_sodium();
  X25519PublicKey out;
  if (crypto_sign_ed25519_pk_to_curve25519(out.data(), key.data()) != 0) return std::nullopt;
  return out;
}

// Ed25519 takes its secret scalar from the first 32 bytes of SHA-512(seed), so using the same half
// here matches the converted public key. Clamping is left to the scalar multiplication. The digest
// is wiped because its other half is secret signing material.
X25519Secret ed25519_seed_to_x25519(const Ed25519Seed& seed) {
  auto digest = sha512(seed.span());
  X25519Secret out(std::span<const std::uint8_t, 32>(digest.data(), 32));
  wipe(digest);
  return out;
}

// --- X25519 -------------------------------------------------------------------------------

X25519PublicKey x25519_public(const X25519Secret& secret) {
  ensure_sodium();
  X25519PublicKey out;
  crypto_scalarmult_base(out.data(), secret.data());
  return out;
}

bool x25519_is_small_order(const X25519PublicKey& point) {
  ensure_sodium();
  // Every clamped scalar is a multiple of the cofactor, so a point of small order (on the curve
  // or its twist) sends every scalar to the all-zero result; libsodium reports that as a failure.
  // The scalar here is public: it only probes the point.
  std::array<std::uint8_t, 32> probe;
  probe.fill(0x5a);
  std::array<std::uint8_t, 32> out;
  bool small = crypto_scalarmult(out.data(), probe.data(), point.data()) != 0;
  // Also covers a call that reports success with a zero result. The OR over the 32 bytes is 0 only
  // if each of them is 0.
  if (!small) {
    std::uint8_t acc = 0;
    for (auto b : out) acc |= b;
    small = acc == 0;
  }
  return small;
}

// Empty when the peer's point forces an all-zero result, which would be the same for any secret
// and so no secret at all. Otherwise this is the raw output of the curve, not yet passed through a
// key derivation.
std::optional<Secret32> x25519_shared(const X25519Secret& secret, const X25519PublicKey& peer) {
  ensure_sodium();
  Secret32 out;
  if (crypto_scalarmult(out.data(), secret.data(), peer.data()) != 0) return std::nullopt;
  if (out.is_zero()) return std::nullopt;
  return out;
}

// --- ChaCha20-Poly1305 --------------------------------------------------------------------

bool chacha20poly1305_encrypt(std::span<const std::uint8_t, 32> key, const Nonce& nonce,
                              ByteView plaintext, std::span<std::uint8_t> out) {
  ensure_sodium();
  // The tag goes right after the ciphertext, so out must be exactly that much longer: 100 bytes of
  // plaintext need 116. A nonce must not be used twice with the same key.
  if (out.size() != plaintext.size() + kAeadTagSize) return false;
  unsigned long long written = 0;
  return crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(),
                                                   plaintext.size(), nullptr, 0, nullptr,
                                                   nonce.data(), key.data()) == 0;
}

bool chacha20poly1305_decrypt(std::span<const std::uint8_t, 32> key, const Nonce& nonce,
                              ByteView ciphertext, std::span<std::uint8_t> out) {
  ensure_sodium();
  // The length is tested first because the subtraction is unsigned and would wrap for an input
  // shorter than the tag.
  if (ciphertext.size() < kAeadTagSize || out.size() != ciphertext.size() - kAeadTagSize)
    return false;
  unsigned long long written = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(),
                                                ciphertext.size(), nullptr, 0, nonce.data(),
                                                key.data()) != 0) {
    // Leaves nothing in out that a caller might take for plaintext after a failed check.
    wipe(out);
    return false;
  }
  return true;
}

// --- AES-256-GCM --------------------------------------------------------------------------

namespace {

// libcrypto, opened by the first cipher call of the process.
const OpensslLibrary& evp() {
  return openssl_library_or_exit();
}

// GCM's limit on one message: 2^36 - 32 bytes.
constexpr std::uint64_t kGcmMaxPlaintext = (std::uint64_t{1} << 36) - 32;
// EVP takes int lengths; larger inputs go through in pieces.
constexpr std::size_t kEvpChunk = std::size_t{1} << 30;

// The cipher is shared by all threads and is not freed, so the pointer stays good for the life of
// the process.
const EVP_CIPHER* aes256gcm_cipher() {
  // Fetched once: an implicit fetch on every init would cost more than sealing a small object.
  static EVP_CIPHER* cipher = evp().EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!cipher) invariant_broken("OpenSSL provides no AES-256-GCM");
  return cipher;
}

// One cipher context per thread, reset for each message.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = evp().EVP_CIPHER_CTX_new();
  ~CipherCtx() { evp().EVP_CIPHER_CTX_free(ctx); }
};

// Each message on a thread gets the same context, so a caller has to finish and reset it before
// another begins. Work that spans several calls needs its own, as Aes256GcmStream has.
EVP_CIPHER_CTX* thread_cipher_ctx() {
  thread_local CipherCtx holder;
  if (!holder.ctx) invariant_broken("OpenSSL could not allocate a cipher context");
  return holder.ctx;
}

// Feeds the input in pieces whose length fits an int: 2.5 GiB goes as 1, 1 and 0.5 GiB. GCM gives
// out as many bytes as it takes in, so any other count is a failure. Empty input succeeds without
// a call. When decrypting, the output is not yet authenticated.
bool gcm_update(EVP_CIPHER_CTX* ctx, bool encrypt, ByteView in, std::uint8_t* out) {
  std::size_t done = 0;
  while (done < in.size()) {
    std::size_t n = std::min(kEvpChunk, in.size() - done);
    int written = 0;
    int ok = encrypt ? evp().EVP_EncryptUpdate(ctx, out + done, &written, in.data() + done,
                                               static_cast<int>(n))
                     : evp().EVP_DecryptUpdate(ctx, out + done, &written, in.data() + done,
                                               static_cast<int>(n));
    if (ok != 1 || static_cast<std::size_t>(written) != n) return false;
    done += n;
  }
  return true;
}

}  // namespace

bool aes256gcm_encrypt(std::span<const std::uint8_t, 32> key, const Nonce& nonce,
                       ByteView plaintext, std::span<std::uint8_t> out) {
  // The size limit comes first, so adding the tag size cannot overflow.
  if (plaintext.size() > kGcmMaxPlaintext || out.size() != plaintext.size() + kAeadTagSize)
    return false;
  EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
  bool ok =
      evp().EVP_EncryptInit_ex2(ctx, aes256gcm_cipher(), key.data(), nonce.data(), nullptr) == 1 &&
      gcm_update(ctx, true, plaintext, out.data());
  int tail = 0;
  // Final has no bytes left to write in GCM, hence the check that tail is 0. It must still run
  // before the tag can be read.
  ok = ok && evp().EVP_EncryptFinal_ex(ctx, out.data() + plaintext.size(), &tail) == 1 && tail == 0;
  ok = ok && evp().EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagSize),
                                       out.data() + plaintext.size()) == 1;
  // Runs after a failure as well, so neither the key nor a half-done message stays in the thread's
  // context.
  evp().EVP_CIPHER_CTX_reset(ctx);
  return ok;
}

bool aes256gcm_decrypt(std::span<const std::uint8_t, 32> key, const Nonce& nonce,
                       ByteView ciphertext, std::span<std::uint8_t> out) {
  if (ciphertext.size() < kAeadTagSize || out.size() != ciphertext.size() - kAeadTagSize)
    return false;
  const std::size_t body = ciphertext.size() - kAeadTagSize;
  // A copy, because the control call takes a pointer to non-const data.
  std::array<std::uint8_t, kAeadTagSize> tag;
  std::memcpy(tag.data(), ciphertext.data() + body, kAeadTagSize);
  EVP_CIPHER_CTX* ctx = thread_cipher_ctx();
  bool ok =
      evp().EVP_DecryptInit_ex2(ctx, aes256gcm_cipher(), key.data(), nonce.data(), nullptr) == 1 &&
      gcm_update(ctx, false, ciphertext.first(body), out.data());
  // The tag has to be set before Final, which is the step that compares it.
  ok = ok && evp().EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagSize),
                                       tag.data()) == 1;
  int tail = 0;
  ok = ok && evp().EVP_DecryptFinal_ex(ctx, out.data() + body, &tail) == 1 && tail == 0;
  evp().EVP_CIPHER_CTX_reset(ctx);
  // The plaintext was written before the tag was checked, so a failure has to clear it. The early
  // return above leaves out untouched.
  if (!ok) wipe(out);
  return ok;
}

// ok starts false, is set by a successful start, and goes false for good at the first failed
// update or at either finish. fed counts the input bytes so far, against GCM's limit for one
// message.
struct Aes256GcmStream::State {
  EVP_CIPHER_CTX* ctx = evp().EVP_CIPHER_CTX_new();
  Direction direction = Direction::kEncrypt;
  std::uint64_t fed = 0;
  bool ok = false;
  ~State() { evp().EVP_CIPHER_CTX_free(ctx); }
};

// A failed start is not reported here; it shows as false or empty from the first update or finish.
Aes256GcmStream::Aes256GcmStream(std::span<const std::uint8_t, 32> key, const Nonce& nonce,
                                 Direction direction)
    : state_(std::make_unique<State>()) {
  if (!state_->ctx) invariant_broken("OpenSSL could not allocate a cipher context");
  state_->direction = direction;
  state_->ok = direction == Direction::kEncrypt
                   ? evp().EVP_EncryptInit_ex2(state_->ctx, aes256gcm_cipher(), key.data(),
                                               nonce.data(), nullptr) == 1
                   : evp().EVP_DecryptInit_ex2(state_->ctx, aes256gcm_cipher(), key.data(),
                                               nonce.data(), nullptr) == 1;
}

Aes256GcmStream::~Aes256GcmStream() = default;

bool Aes256GcmStream::update(ByteView in, std::span<std::uint8_t> out) {
  State& s = *state_;
  // Written as a subtraction so that it cannot overflow: fed stays within the limit, so the
  // difference does not wrap. A refused piece ends the stream, since skipping it would leave a
  // message with a hole.
  if (!s.ok || out.size() != in.size() || in.size() > kGcmMaxPlaintext - s.fed) {
    s.ok = false;
    return false;
  }
  s.fed += in.size();
  s.ok = gcm_update(s.ctx, s.direction == Direction::kEncrypt, in, out.data());
  return s.ok;
}

// Works once, and only on an encrypting stream. The tag array doubles as the output buffer that
// Final asks for, although GCM writes nothing there.
std::optional<std::array<std::uint8_t, kAeadTagSize>> Aes256GcmStream::finish_encrypt() {
  State& s = *state_;
  std::array<std::uint8_t, kAeadTagSize> tag{};
  int tail = 0;
  bool ok = s.ok && s.direction == Direction::kEncrypt &&
            evp().EVP_EncryptFinal_ex(s.ctx, tag.data(), &tail) == 1 && tail == 0 &&
            evp().EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAeadTagSize),
                                      tag.data()) == 1;
  // The reset below drops the key, so later calls must be refused.
  s.ok = false;
  evp().EVP_CIPHER_CTX_reset(s.ctx);
  if (!ok) return std::nullopt;
  return tag;
}

// True only if the tag matches everything fed. The plaintext has already been given out by update
// and cannot be wiped here, so callers must hold it back until this returns true.
bool Aes256GcmStream::finish_decrypt(std::span<const std::uint8_t, kAeadTagSize> tag) {
  State& s = *state_;
  std::array<std::uint8_t, kAeadTagSize> expected;
  std::memcpy(expected.data(), tag.data(), kAeadTagSize);
  std::array<std::uint8_t, kAeadTagSize> tail_bytes{};
  int tail = 0;
  bool ok = s.ok && s.direction == Direction::kDecrypt &&
            evp().EVP_CIPHER_CTX_ctrl(s.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAeadTagSize),
                                      expected.data()) == 1 &&
            evp().EVP_DecryptFinal_ex(s.ctx, tail_bytes.data(), &tail) == 1 && tail == 0;
  s.ok = false;
  evp().EVP_CIPHER_CTX_reset(s.ctx);
  return ok;
}

// --- OpenSSH private-key files (used by the identity layer) --------------------------------

bool aes256ctr_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv,
                   ByteView in, std::span<std::uint8_t> out) {
  // Counter mode adds no padding and no tag, so sizes match and the same call encrypts and
  // decrypts. True therefore does not show that the key was right.
  if (out.size() != in.size()) return false;
  static EVP_CIPHER* cipher = evp().EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr);
  if (!cipher) invariant_broken("OpenSSL provides no AES-256-CTR");
  // Uses a context of its own, freed below on success and failure alike, so the thread's GCM
  // context is not involved.
  EVP_CIPHER_CTX* ctx = evp().EVP_CIPHER_CTX_new();
  if (!ctx) invariant_broken("OpenSSL could not allocate a cipher context");
  bool ok = evp().EVP_EncryptInit_ex2(ctx, cipher, key.data(), iv.data(), nullptr) == 1;
  std::size_t done = 0;
  while (ok && done < in.size()) {
    const std::size_t n = std::min(std::size_t{1} << 30, in.size() - done);
    int written = 0;
    ok = evp().EVP_EncryptUpdate(ctx, out.data() + done, &written, in.data() + done,
                                 static_cast<int>(n)) == 1 &&
         static_cast<std::size_t>(written) == n;
    done += n;
  }
  int tail = 0;
  ok = ok && evp().EVP_EncryptFinal_ex(ctx, out.data() + done, &tail) == 1 && tail == 0;
  evp().EVP_CIPHER_CTX_free(ctx);
  return ok;
}

}  // namespace varn::codec::crypto
