#pragma once
// Fixed-size ids, addresses and keys, and their text forms.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace varn::codec {

// A byte array of fixed size whose Tag makes it a type of its own: an Oid never converts to a
// PublicKey by accident, even though both are 32 bytes.
template <std::size_t N, class Tag>
struct FixedBytes {
  static constexpr std::size_t kSize = N;
  std::array<std::uint8_t, N> bytes{};

  constexpr std::uint8_t* data() { return bytes.data(); }
  constexpr const std::uint8_t* data() const { return bytes.data(); }
  static constexpr std::size_t size() { return N; }
  constexpr std::uint8_t* begin() { return bytes.data(); }
  constexpr std::uint8_t* end() { return bytes.data() + N; }
  constexpr const std::uint8_t* begin() const { return bytes.data(); }
  constexpr const std::uint8_t* end() const { return bytes.data() + N; }
  constexpr std::uint8_t& operator[](std::size_t i) { return bytes[i]; }
  constexpr const std::uint8_t& operator[](std::size_t i) const { return bytes[i]; }
  std::span<const std::uint8_t, N> span() const { return bytes; }

  bool is_zero() const {
    for (auto b : bytes)
      if (b != 0) return false;
    return true;
  }

  // Exactly N bytes, or none.
  static std::optional<FixedBytes> from_span(std::span<const std::uint8_t> in) {
    if (in.size() != N) return std::nullopt;
    FixedBytes out;
    std::memcpy(out.bytes.data(), in.data(), N);
    return out;
  }
  static FixedBytes from_array(std::span<const std::uint8_t, N> in) {
    FixedBytes out;
    std::memcpy(out.bytes.data(), in.data(), N);
    return out;
  }

  friend bool operator==(const FixedBytes&, const FixedBytes&) = default;
  friend auto operator<=>(const FixedBytes&, const FixedBytes&) = default;
};

// A BLAKE3 digest: the content address of a sealed object and the version id of a change node.
using Oid = FixedBytes<32, struct OidTag>;
// Names one change across all its versions.
using ChangeId = FixedBytes<16, struct ChangeIdTag>;
// An Ed25519 public key (compressed Edwards point).
using PublicKey = FixedBytes<32, struct PublicKeyTag>;
// An X25519 public key (Montgomery u-coordinate).
using X25519PublicKey = FixedBytes<32, struct X25519PublicKeyTag>;
// An Ed25519 signature.
using Signature = FixedBytes<64, struct SignatureTag>;
// A 96-bit AEAD nonce.
using Nonce = FixedBytes<12, struct NonceTag>;
// A 32-byte key sealed to one X25519 recipient: ephemeral public key, wrapped key, tag.
using KeyEnvelope = FixedBytes<80, struct KeyEnvelopeTag>;

// Two lower-case hex digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);
// Either letter case; none for an odd length or any byte that is not a hex digit.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);
// Exactly 64 hex digits.
std::optional<std::array<std::uint8_t, 32>> parse_hex_key32(std::string_view text);

// Exactly 2*N hex digits as the typed id.
template <class Id>
std::optional<Id> parse_hex_id(std::string_view text) {
  if (text.size() != 2 * Id::kSize) return std::nullopt;
  auto bytes = hex_decode(text);
  if (!bytes) return std::nullopt;
  return Id::from_span(*bytes);
}

// The first 8 bytes as 16 hex digits, the form used inside messages.
std::string oid_short_hex(const Oid& oid);
// "Oid(" + 64 hex digits + ")".
std::string oid_debug(const Oid& oid);

// Each byte as two letters from k to z: k plus the high nibble, then k plus the low nibble.
std::string letters_encode(std::span<const std::uint8_t> bytes);
// Exactly 32 lower-case letters k..z.
std::optional<ChangeId> parse_change_id(std::string_view text);
// The 32-letter text of a change id.
inline std::string change_id_text(const ChangeId& id) {
  return letters_encode(id);
}
// 16 bytes from the secure random source; a source that cannot deliver stops the program.
ChangeId mint_change_id();

// Why an OpenSSH public-key line was not accepted.
struct SshKeyLineError {
  bool wrong_type = false;  // parsed, but holds another key type
  std::string description;  // the reader's own words when it did not parse
};
// Reads "<type> <base64 blob> [comment]" into an Ed25519 key. The text is not trimmed.
std::expected<PublicKey, SshKeyLineError> parse_openssh_public_key_line(std::string_view line);

// A public key typed on a command line: an OpenSSH line or 64 hex digits. On failure the message
// to show the user.
std::expected<PublicKey, std::string> parse_public_key_arg(std::string_view text);

}  // namespace varn::codec

template <std::size_t N, class Tag>
struct std::hash<varn::codec::FixedBytes<N, Tag>> {
  std::size_t operator()(const varn::codec::FixedBytes<N, Tag>& v) const noexcept {
    // Ids are uniformly distributed already; the first word is a fine hash.
    std::size_t h = 0;
    std::memcpy(&h, v.data(), N < sizeof h ? N : sizeof h);
    return h;
  }
};
