#pragma once
// Fixed-size ids, addresses and keys as distinct types. Holds no code that calls out, so both the
// crypto module and the ids' text forms build on it.

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <span>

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
