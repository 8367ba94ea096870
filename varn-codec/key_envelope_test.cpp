/*
 * Seals random keys and checks that only the intended identity opens them. Tampering, another
 * identity and unusable points must each give an exact error text. Sealing is random, so the tests
 * check behaviour and not fixed envelope bytes.
 */
#include "varn-codec/key_envelope.hpp"

#include <gtest/gtest.h>

#include "varn-codec/codec_test_util.hpp"

namespace varn::codec {
namespace {

using testing::backend_text;

TEST(KeyEnvelope, SealsToAnIdentityAndOpensOnlyForIt) {
  auto alice = IdentityKeypair::generate();
  auto bob = IdentityKeypair::generate();
  auto key = crypto::ContentKey::random();
  auto to_alice = ed25519_to_x25519_public(alice.public_key);
  ASSERT_TRUE(to_alice);
  // The conversion that returns errors and the one that aborts must agree on the same key.
  EXPECT_EQ(*to_alice, keypair_x25519_public(alice));

  auto a = seal_key(key.span(), *to_alice);
  auto b = seal_key(key.span(), *to_alice);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(KeyEnvelope::kSize, 80u);
  EXPECT_NE(*a, *b);  // a fresh ephemeral key each time
  for (const auto& env : {*a, *b}) {
    auto opened = unseal_key(env, alice);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(crypto::constant_time_equal(opened->span(), key.span()));
    EXPECT_EQ(backend_text(unseal_key(env, bob)),
              "key unseal: wrong recipient or corrupt envelope");
  }
}

TEST(KeyEnvelope, EveryByteIsProtected) {
  auto alice = IdentityKeypair::generate();
  auto key = crypto::ContentKey::random();
  auto env = *seal_key(key.span(), keypair_x25519_public(alice));
  for (std::size_t i = 0; i < 80; ++i) {
    KeyEnvelope bad = env;
    // One flipped bit per byte covers the ephemeral key (0 to 31), the encrypted key (32 to 63)
    // and the tag (64 to 79).
    bad[i] ^= 0x01;
    EXPECT_EQ(backend_text(unseal_key(bad, alice)),
              "key unseal: wrong recipient or corrupt envelope")
        << "byte " << i;
  }
}

TEST(KeyEnvelope, RefusesSmallOrderRecipientsAndBadKeys) {
  auto key = crypto::ContentKey::random();
  for (std::string_view point :
       {"0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
    auto p = *parse_hex_id<X25519PublicKey>(point);
    EXPECT_EQ(backend_text(seal_key(key.span(), p)),
              "key seal: recipient key is a small-order point");
  }
  // An envelope whose ephemeral key has small order never opens, whatever follows it.
  auto alice = IdentityKeypair::generate();
  KeyEnvelope forged;
  // The coordinate 1, also refused as a recipient above. An X25519 secret is clamped to a multiple
  // of 8, so this point gives an all-zero shared secret.
  forged[0] = 1;
  EXPECT_EQ(backend_text(unseal_key(forged, alice)),
            "key unseal: wrong recipient or corrupt envelope");

  PublicKey not_a_point;
  // No point on the curve has the y coordinate 2, so there is nothing to convert.
  not_a_point[0] = 2;
  EXPECT_EQ(backend_text(ed25519_to_x25519_public(not_a_point)),
            "invalid ed25519 pubkey: not a valid Edwards point of prime order");
}

}  // namespace
}  // namespace varn::codec
