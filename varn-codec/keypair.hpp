#pragma once
// The least of an identity's Ed25519 keypair that the codec needs: its secret seed and its public
// key. The identity layer builds its key files and verbs on this type.

#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"

namespace varn::codec {

struct IdentityKeypair {
  // Everything else derives from the seed; wiped when the keypair is dropped.
  crypto::Ed25519Seed seed;
  // The compressed Ed25519 point derived from the seed.
  PublicKey public_key;

  static IdentityKeypair from_seed(const crypto::Ed25519Seed& seed) {
    return {seed, crypto::ed25519_public_from_seed(seed)};
  }
  // A fresh identity from the secure random source.
  static IdentityKeypair generate() { return from_seed(crypto::Ed25519Seed::random()); }

  // Signs with this identity's key.
  Signature sign(crypto::ByteView message) const { return crypto::ed25519_sign(seed, message); }
};

}  // namespace varn::codec
