/*
 * Exercises envelopes from both sides: a freshly signed one must open to the same signer and
 * payload, and altered ones must fail with the right error kind. Keys are generated on each run,
 * so the checks compare layout and outcomes, not fixed bytes.
 */
#include "varn-codec/signed_envelope.hpp"

#include <gtest/gtest.h>

#include "varn-codec/keypair.hpp"

namespace varn::codec {
namespace {

Bytes envelope_of(const IdentityKeypair& kp, const Bytes& payload) {
  return build_envelope(kp.public_key, kp.sign(payload), payload);
}

TEST(SignedEnvelope, LayoutAndRoundTrip) {
  auto kp = IdentityKeypair::generate();
  Bytes payload{'h', 'i'};
  Bytes env = envelope_of(kp, payload);
  // 97 header bytes plus the 2 of "hi".
  ASSERT_EQ(env.size(), 99u);
  EXPECT_EQ(env[0], 1);
  EXPECT_TRUE(std::equal(kp.public_key.begin(), kp.public_key.end(), env.begin() + 1));
  auto opened = open_envelope(env, {});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->signer, kp.public_key);
  EXPECT_EQ(Bytes(opened->payload.begin(), opened->payload.end()), payload);
  // Equal pointers show that the payload is a view into env and not a copy.
  EXPECT_EQ(opened->payload.data(), env.data() + 97);

  Bytes empty = envelope_of(kp, {});
  ASSERT_EQ(empty.size(), 97u);
  auto e = open_envelope(empty, {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->payload.empty());
}

TEST(SignedEnvelope, Refusals) {
  auto kp = IdentityKeypair::generate();
  auto other = IdentityKeypair::generate();
  Bytes env = envelope_of(kp, Bytes{1, 2, 3});
  using F = EnvelopeFailure;

  // One byte short of a header. The fill value 1 is also the current version, so only the length
  // can be at fault.
  EXPECT_EQ(open_envelope(Bytes(96, 1), {}).error(), (EnvelopeError{F::TooShort}));
  for (std::uint8_t v : {0, 2}) {
    Bytes bad = env;
    bad[0] = v;
    EXPECT_EQ(open_envelope(bad, {}).error(), (EnvelopeError{F::UnsupportedVersion, v}));
  }
  // Starts at 1 because a change to byte 0 is reported as UnsupportedVersion. Indexes 1 to 99
  // cover key, signature and payload.
  for (std::size_t i = 1; i < env.size(); ++i) {
    Bytes bad = env;
    bad[i] ^= 0x04;
    EXPECT_EQ(open_envelope(bad, {}).error(), (EnvelopeError{F::BadSignature})) << i;
  }
  // The signature here is good; the list alone causes the refusal, yet the error is the same.
  std::vector<PublicKey> only_other{other.public_key};
  EXPECT_EQ(open_envelope(env, only_other).error(), (EnvelopeError{F::BadSignature}));
  std::vector<PublicKey> both{other.public_key, kp.public_key};
  EXPECT_TRUE(open_envelope(env, both));

  // The identity point with the trivial signature verifies under a lax verifier.
  PublicKey identity;
  identity[0] = 1;
  Signature trivial;
  trivial[0] = 1;
  EXPECT_EQ(open_envelope(build_envelope(identity, trivial, {}), {}).error(),
            (EnvelopeError{F::BadSignature}));
}

}  // namespace
}  // namespace varn::codec
