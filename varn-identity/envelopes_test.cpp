/*
 * Opens one good envelope, then runs a table of spoiled variants through the same call and
 * compares the displayed error text, so both the mapping of failures and their wording are pinned.
 */
#include "varn-identity/envelopes.hpp"

#include <gtest/gtest.h>

#include <string>

#include "varn-codec/signed_envelope.hpp"

namespace varn::identity {
namespace {

// A signed envelope opened with the identity: each way it can fail, in the words users see.
TEST(IdentityOpenEnvelope, FailuresReadAsTheirIdentityErrors) {
  const codec::IdentityKeypair signer = codec::IdentityKeypair::generate();
  const codec::IdentityKeypair stranger = codec::IdentityKeypair::generate();
  const codec::Bytes payload = {'h', 'i'};
  const codec::Bytes good =
      codec::build_envelope(signer.public_key, signer.sign(payload), payload);

  auto opened = identity_open_envelope(good, {});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->signer, signer.public_key);
  EXPECT_EQ(opened->payload, payload);

  codec::Bytes other_version = good;
  // The version is read from the first byte, and the expected text repeats the number put here.
  other_version[0] = 2;
  codec::Bytes flipped = good;
  // Flipping the lowest bit turns the payload's final 'i' (0x69) into 'h' (0x68) while the
  // signature stays as it was.
  flipped.back() ^= 1;
  // Paired with the unchanged envelope below, so the accepted list alone causes that failure.
  const std::vector<codec::PublicKey> only_stranger = {stranger.public_key};

  struct Case {
    const char* what;
    codec::Bytes envelope;
    std::vector<codec::PublicKey> accepted;
    std::string text;
  };
  const Case cases[] = {
      {"96 bytes", codec::Bytes(96, 1), {}, "envelope too short: need at least 97 bytes"},
      {"version 2", other_version, {}, "envelope version 2 not supported"},
      {"payload changed", flipped, {}, "signature verification failed"},
      {"signer not accepted", good, only_stranger, "signature verification failed"},
  };
  for (const Case& c : cases) {
    auto result = identity_open_envelope(c.envelope, c.accepted);
    // Must stop the test on success, since error() may not be called on a result holding a value.
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(identity_error_display(result.error()), c.text) << c.what;
  }
}

}  // namespace
}  // namespace varn::identity
