#pragma once
// Keys made from a seed of one repeated byte, and the hand-built sealed-key grants tests deposit
// on a relay with them: Ed25519 signatures are deterministic, so a test knows every blob's bytes
// and name before the relay does.

#include <cstddef>
#include <cstdint>
#include <string>

#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/signed_envelope.hpp"

namespace varn::test {

struct FilledKey {
  codec::crypto::Ed25519Seed seed;
  codec::PublicKey pub;
  std::string hex;
};

inline FilledKey filled_key(std::uint8_t fill) {
  FilledKey key;
  for (std::size_t i = 0; i < 32; ++i) key.seed.data()[i] = fill;
  key.pub = codec::crypto::ed25519_public_from_seed(key.seed);
  key.hex = codec::hex_encode(key.pub);
  return key;
}

// The bytes as a string, for a file a test writes.
inline std::string bytes_text(const codec::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The payload in an envelope the key signs.
inline codec::Bytes enveloped_by(const FilledKey& key, const codec::Bytes& payload) {
  return codec::build_envelope(key.pub, codec::crypto::ed25519_sign(key.seed, payload), payload);
}

// A sealed-key grant bundle for the recipient: format 14, tag 3, a zero key envelope and content
// address, the reveal time, no expiry, an empty body.
inline codec::Bytes sealed_grant_frame(const FilledKey& recipient, std::uint64_t reveal_at = 0) {
  codec::Bytes frame = {14, 0, 3};
  frame.insert(frame.end(), recipient.pub.begin(), recipient.pub.end());
  frame.resize(frame.size() + 112, 0);
  for (int shift = 0; shift < 64; shift += 8) frame.push_back(std::uint8_t(reveal_at >> shift));
  frame.resize(frame.size() + 17, 0);
  return frame;
}

// A grant revealed at once, in an envelope the granter signs.
inline codec::Bytes sealed_grant_blob(const FilledKey& granter, const FilledKey& recipient) {
  return enveloped_by(granter, sealed_grant_frame(recipient));
}

// The name a relay files a blob under: its BLAKE3 hash in hex.
inline std::string blob_name_hex(const codec::Bytes& blob) {
  return codec::hex_encode(codec::crypto::blake3(blob));
}

}  // namespace varn::test
