/*
 * Checks what applying a grant leaves in the engine's keyring and deposit set, both when it
 * succeeds and when it is refused. Each Fixture mints an identity, seals one object and encodes
 * two bundles around it, so a test only picks a bundle or alters the workspace before the call.
 */
#include "varn-cli/verbs/id/apply_grant.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "varn-codec/bundle.hpp"
#include "varn-codec/key_envelope.hpp"
#include "varn-codec/sealed_object.hpp"

namespace varn::cli {
namespace {

struct Fixture {
  Workspace workspace;
  codec::SealResult sealed;
  codec::Bytes grant;
  codec::Bytes targeted;
  // Unrelated to the recipient's key, so a deposit naming the wrong party would fail the
  // comparison.
  codec::PublicKey sender = codec::IdentityKeypair::generate().public_key;

  Fixture() {
    const auto me = codec::IdentityKeypair::generate();
    workspace.engine = core::engine_for_new_store("/r", "me");
    workspace.keypair = std::make_shared<const codec::IdentityKeypair>(me);
    workspace.now = 100;
    sealed = *codec::seal_object(codec::as_bytes("for me"), codec::Visibility::internal());
    codec::Bundle bundle;
    // The object's key is sealed to the same keypair the workspace holds; a grant sealed to
    // another identity could not be opened here.
    bundle.fields = codec::SealedKeyGrant{
        me.public_key, *codec::seal_key(sealed.key.span(), codec::keypair_x25519_public(me)),
        sealed.address, 0, std::nullopt};
    bundle.body.objects.emplace(sealed.address, sealed.object);
    grant = *codec::encode_bundle(bundle);
    // The body stays as it was and only the fields change, so a refusal of this bundle is due to
    // its kind.
    bundle.fields = codec::TargetedGrant{"me"};
    targeted = *codec::encode_bundle(bundle);
  }
};

TEST(ApplyGrantWithIdentity, ASourceUrlLeavesADepositRecordForTheSender) {
  Fixture f;
  auto filed = apply_grant_with_identity(f.workspace, f.grant, f.sender, "HTTPS://Relay.Example/");
  ASSERT_TRUE(filed.has_value()) << filed.error().message;
  EXPECT_TRUE(*filed);
  EXPECT_TRUE(f.workspace.engine.keyring.contains(f.sealed.address));
  EXPECT_EQ(f.workspace.engine.deposits,
            (core::DepositSet{{"https://relay.example", f.sealed.address, f.sender}}));

  // Without a URL nothing is deposited, and a key already held is reported as such.
  Fixture bare;
  auto plain = apply_grant_with_identity(bare.workspace, bare.grant, bare.sender, std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(*plain);
  EXPECT_TRUE(bare.workspace.engine.deposits.empty());
  // Applying the same bundle twice is a success that answers false, not an error.
  auto again = apply_grant_with_identity(bare.workspace, bare.grant, bare.sender, std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(*again);
}

TEST(ApplyGrantWithIdentity, RefusalsDepositNothing) {
  Fixture keyless;
  keyless.workspace.keypair.reset();
  auto no_key =
      apply_grant_with_identity(keyless.workspace, keyless.grant, keyless.sender, "https://r");
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error().message, "this repo has no keypair (run `varn keygen`)");
  EXPECT_EQ(no_key.error().code, "error");
  EXPECT_TRUE(keyless.workspace.engine.deposits.empty());

  Fixture f;
  auto wrong_kind = apply_grant_with_identity(f.workspace, f.targeted, f.sender, "https://r");
  ASSERT_FALSE(wrong_kind.has_value());
  EXPECT_EQ(wrong_kind.error().message, "backend error: not a sealed-key grant bundle (tag 3)");
  EXPECT_EQ(wrong_kind.error().code, "backend");

  // This grant is the kind that files a key in the other test, so the flag alone causes the
  // refusal.
  f.workspace.engine.hold_narrowed = true;
  auto narrowed = apply_grant_with_identity(f.workspace, f.grant, f.sender, "https://r");
  ASSERT_FALSE(narrowed.has_value());
  EXPECT_EQ(narrowed.error().code, "backend");
  // Checked once for both refusals on this fixture: neither may leave a deposit or a key behind.
  EXPECT_TRUE(f.workspace.engine.deposits.empty());
  EXPECT_TRUE(f.workspace.engine.keyring.empty());
}

}  // namespace
}  // namespace varn::cli
