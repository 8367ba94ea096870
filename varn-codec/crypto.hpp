#pragma once
// The one module that calls libsodium, OpenSSL and BLAKE3: libsodium for Ed25519, X25519,
// ChaCha20-Poly1305, SHA-2, secure random and wiping; OpenSSL for AES-256-GCM; the official
// BLAKE3 implementation for hashing, keyed hashing and key derivation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/fixed_bytes.hpp"

namespace varn::codec::crypto {

using ByteView = std::span<const std::uint8_t>;

// Fills the buffer from the system's secure random source. A source that cannot deliver is a
// broken invariant: nothing may go on with predictable keys or ids.
void random_fill(std::span<std::uint8_t> out);
// The same, for callers that word the failure themselves (or do without the bytes): on failure
// the source's error text, and the buffer is not to be used.
std::expected<void, std::string> try_random_fill(std::span<std::uint8_t> out);

// Overwrites memory in a way the compiler may not remove.
void wipe(std::span<std::uint8_t> bytes);

// Compares in time independent of where the bytes differ.
bool constant_time_equal(ByteView a, ByteView b);

// Bytes that hold a secret: wiped when destroyed or overwritten.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t size) : bytes_(size) {}
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {
    other.bytes_.clear();
  }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes();

  std::span<std::uint8_t> span() { return bytes_; }
  std::span<const std::uint8_t> span() const { return bytes_; }
  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  bool operator==(const SecretBytes& other) const;

 private:
  void wipe();
  std::vector<std::uint8_t> bytes_;
};

// A fixed-size secret (a key, a seed, a shared secret): wiped when destroyed or overwritten, and
// compared in constant time. The Tag keeps a content key from passing for a seed.
template <std::size_t N, class Tag>
class SecretArray {
 public:
  static constexpr std::size_t kSize = N;
  SecretArray() { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> bytes) {
    std::memcpy(bytes_.data(), bytes.data(), N);
  }
  SecretArray(const SecretArray& other) : bytes_(other.bytes_) {}
  SecretArray& operator=(const SecretArray& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  ~SecretArray() { crypto::wipe(bytes_); }

  // Exactly N bytes, or none.
  static std::optional<SecretArray> from_span(ByteView in) {
    if (in.size() != N) return std::nullopt;
    return SecretArray(std::span<const std::uint8_t, N>(in.data(), N));
  }
  static SecretArray random() {
    SecretArray s;
    random_fill(s.bytes_);
    return s;
  }

  std::uint8_t* data() { return bytes_.data(); }
  const std::uint8_t* data() const { return bytes_.data(); }
  static constexpr std::size_t size() { return N; }
  std::span<std::uint8_t, N> span() { return bytes_; }
  std::span<const std::uint8_t, N> span() const { return bytes_; }
  bool is_zero() const {
    std::uint8_t acc = 0;
    for (auto b : bytes_) acc |= b;
    return acc == 0;
  }

  friend bool operator==(const SecretArray& a, const SecretArray& b) {
    return constant_time_equal(a.bytes_, b.bytes_);
  }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// The AES-256 key of exactly one sealed object.
using ContentKey = SecretArray<32, struct ContentKeyTag>;
// The 32-byte Ed25519 secret seed from which an identity's keys derive.
using Ed25519Seed = SecretArray<32, struct Ed25519SeedTag>;
// An X25519 secret scalar (clamped when used).
using X25519Secret = SecretArray<32, struct X25519SecretTag>;
// A derived symmetric key or a Diffie-Hellman result.
using Secret32 = SecretArray<32, struct Secret32Tag>;

// --- BLAKE3 -------------------------------------------------------------------------------

// Plain-mode BLAKE3, 32 bytes of output.
Oid blake3(ByteView data);
// Plain-mode BLAKE3 over the parts fed in order, as if concatenated.
Oid blake3_parts(std::initializer_list<ByteView> parts);
// Keyed-mode BLAKE3 under a 32-byte key.
std::array<std::uint8_t, 32> blake3_keyed(std::span<const std::uint8_t, 32> key, ByteView data);
// Key-derivation mode: the context string, then the material parts fed in order.
Secret32 blake3_derive_key(std::string_view context, std::initializer_list<ByteView> material);

// Incremental plain-mode BLAKE3.
class Blake3Hasher {
 public:
  Blake3Hasher();
  ~Blake3Hasher();
  Blake3Hasher(const Blake3Hasher&) = delete;
  Blake3Hasher& operator=(const Blake3Hasher&) = delete;
  void update(ByteView data);
  Oid finalize() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// --- SHA-2 --------------------------------------------------------------------------------

std::array<std::uint8_t, 64> sha512(ByteView data);
std::array<std::uint8_t, 32> sha256(ByteView data);

// --- Ed25519 ------------------------------------------------------------------------------

PublicKey ed25519_public_from_seed(const Ed25519Seed& seed);
// Signs with the key pair derived from the seed (the public half is always derived here, never
// taken from the caller, so a mismatched pair cannot leak the secret).
Signature ed25519_sign(const Ed25519Seed& seed, ByteView message);
// Strict RFC 8032 verification: canonical encodings only, small-order keys and R refused.
bool ed25519_verify(const PublicKey& key, ByteView message, const Signature& signature);
// Whether the 32 bytes decode to a curve point usable as a public key (canonical, not of small
// order).
bool ed25519_public_key_is_valid(const PublicKey& key);
// The Montgomery u-coordinate of the key's point; none when it is not a valid public key.
std::optional<X25519PublicKey> ed25519_public_to_x25519(const PublicKey& key);
// The X25519 secret of an identity: the first 32 bytes of SHA-512 of its seed.
X25519Secret ed25519_seed_to_x25519(const Ed25519Seed& seed);

// --- X25519 -------------------------------------------------------------------------------

X25519PublicKey x25519_public(const X25519Secret& secret);
// Whether the point has small order (every shared secret with it would be all zero).
bool x25519_is_small_order(const X25519PublicKey& point);
// The shared secret; none when the peer's point has small order or the result is all zero.
std::optional<Secret32> x25519_shared(const X25519Secret& secret, const X25519PublicKey& peer);

// --- Authenticated ciphers ----------------------------------------------------------------

inline constexpr std::size_t kAeadTagSize = 16;

// ChaCha20-Poly1305 (IETF, RFC 8439), no associated data. out holds plaintext + 16 bytes.
bool chacha20poly1305_encrypt(std::span<const std::uint8_t, 32> key, const Nonce& nonce,
                              ByteView plaintext, std::span<std::uint8_t> out);
// out holds ciphertext - 16 bytes; false (and out wiped) when the tag does not check.
bool chacha20poly1305_decrypt(std::span<const std::uint8_t, 32> key, const Nonce& nonce,
                              ByteView ciphertext, std::span<std::uint8_t> out);

// AES-256-GCM, 96-bit nonce, 128-bit tag appended, no associated data. out holds plaintext + 16
// bytes. False past the cipher's input limit.
bool aes256gcm_encrypt(std::span<const std::uint8_t, 32> key, const Nonce& nonce,
                       ByteView plaintext, std::span<std::uint8_t> out);
// out holds ciphertext - 16 bytes; false when the input is shorter than the tag or does not
// authenticate.
bool aes256gcm_decrypt(std::span<const std::uint8_t, 32> key, const Nonce& nonce,
                       ByteView ciphertext, std::span<std::uint8_t> out);

// AES-256-GCM over a message that arrives in pieces: the same ciphertext and tag as
// aes256gcm_encrypt over the whole message, and the same check as aes256gcm_decrypt. A decrypting
// one hands out plaintext before the tag is checked: what it gave is not to be trusted, shown or
// kept until finish_decrypt answers true.
class Aes256GcmStream {
 public:
  enum class Direction : std::uint8_t { kEncrypt, kDecrypt };
  Aes256GcmStream(std::span<const std::uint8_t, 32> key, const Nonce& nonce, Direction direction);
  ~Aes256GcmStream();
  Aes256GcmStream(const Aes256GcmStream&) = delete;
  Aes256GcmStream& operator=(const Aes256GcmStream&) = delete;
  // out is as long as in. False when the cipher fails or the message passes its input limit; the
  // stream is then spent.
  bool update(ByteView in, std::span<std::uint8_t> out);
  // The tag of everything encrypted; none when the stream failed.
  std::optional<std::array<std::uint8_t, kAeadTagSize>> finish_encrypt();
  // Whether the tag authenticates everything decrypted.
  bool finish_decrypt(std::span<const std::uint8_t, kAeadTagSize> tag);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The cipher layer's one failure text: it carries no detail on purpose.
inline constexpr std::string_view kAeadFailure = "aead error";

// --- OpenSSH private-key files (used by the identity layer) --------------------------------

// AES-256 in counter mode with a 128-bit big-endian counter starting at the IV, the cipher that
// OpenSSH calls "aes256-ctr". Encrypting and decrypting are one operation; out is as long as in
// and may be the same memory. False only when OpenSSL fails.
bool aes256ctr_xor(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 16> iv,
                   ByteView in, std::span<std::uint8_t> out);

}  // namespace varn::codec::crypto
