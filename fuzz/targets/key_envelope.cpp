// Key envelopes opened with a fixed identity: an envelope that opens yields a key that, sealed
// again to the same identity, opens to the same key.

#include <array>

#include "fuzz/fuzz.hpp"
#include "varn-codec/key_envelope.hpp"

using namespace varn::codec;

namespace {

IdentityKeypair fixed_identity() {
  std::array<std::uint8_t, 32> seed;
  seed.fill(0x5a);
  return IdentityKeypair::from_seed(crypto::Ed25519Seed(seed));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto envelope = KeyEnvelope::from_span(varn::fuzz::input(data, size));
  if (!envelope) return 0;
  static const IdentityKeypair identity = fixed_identity();
  auto key = unseal_key(*envelope, identity);
  if (!key) return 0;
  auto resealed = seal_key(key->span(), keypair_x25519_public(identity));
  VARN_FUZZ_EXPECT(resealed.has_value());
  auto reopened = unseal_key(*resealed, identity);
  VARN_FUZZ_EXPECT(reopened.has_value());
  VARN_FUZZ_EXPECT(*reopened == *key);
  return 0;
}
