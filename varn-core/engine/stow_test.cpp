/*
 * Exercises stow_sync_bundle against engines built in memory for each run. The helpers seal
 * content and sign changes, attestations and purge records, so a test starts from records that
 * hold up and then spoils the one it is about. Each test puts them into a Bundle, encodes it and
 * stows the bytes, so the decoder runs as well as the filing. The outcome is read from the
 * engine's own state: known objects, keyring, attestations, burns, purge records and graph. A
 * purge policy, where a test needs one, has to be installed before the stow, because the intake
 * consults it while the bundle is being taken in.
 */
#include "varn-core/engine/stow.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/store/grant_audit.hpp"

namespace varn::core {
namespace {

using codec::Oid;

// Address, object and key travel separately here because a bundle lists objects and keys in two
// maps: a test can then carry an object without its key, or with the key of another.
struct StowSealed {
  Oid address;
  codec::SealedObject object;
  codec::crypto::ContentKey key;
};

StowSealed stow_sealed(std::string_view text) {
  auto sealed = codec::seal_object(codec::as_bytes(text), codec::Visibility::internal());
  EXPECT_TRUE(sealed.has_value());
  return {sealed->address, sealed->object, sealed->key};
}

// Signing comes last because the id and the signature are worked out from the fields set above it.
// A test that edits the returned node therefore holds one whose id or signature no longer matches.
codec::ChangeNode stow_signed_node(const codec::IdentityKeypair& author, std::string message,
                                   std::vector<Oid> parents, const Oid& content) {
  codec::ChangeNode node;
  node.parents = std::move(parents);
  node.message = std::move(message);
  node.manifest = codec::manifest_from_entries(
      {{"a.txt", codec::ManifestEntry{content, codec::Visibility::internal()}}});
  node.authored_at = 100;
  EXPECT_TRUE(codec::sign_change_node(node, author).has_value());
  return node;
}

// The signature covers subject, signer and body, so the record starts with an empty one and is
// signed once those are in place. Changing any of the three afterwards makes it fail to verify.
codec::Attestation stow_attestation(const codec::IdentityKeypair& signer, const Oid& subject,
                                    std::string body) {
  codec::Attestation a{std::move(body), subject, signer.public_key, {}};
  a.signature = signer.sign(codec::attestation_signed_bytes(a.subject, a.signer, a.body));
  return a;
}

// The path, tier and time are fixed, so two requests differ only by burner and target. All five
// fields go into the signed bytes.
codec::BurnRecord stow_burn(const codec::IdentityKeypair& burner, const Oid& target) {
  codec::BurnRecord r{target, "a.txt", codec::BurnTier::BestEffort, burner.public_key, 50, {}};
  r.signature = burner.sign(codec::burn_signing_bytes(r.target, r.path, r.tier, r.burner, r.at));
  return r;
}

// Signs for cutting the key `cut_off` off from `target`. The signer is the one who orders the cut,
// not the one who loses access.
codec::MaroonRecord stow_maroon(const codec::IdentityKeypair& signer, const Oid& target,
                                const codec::PublicKey& cut_off) {
  codec::MaroonRecord r{target, cut_off, signer.public_key, 60, {}};
  r.signature = signer.sign(codec::maroon_signing_bytes(r.target, r.cut_off, r.signer, r.at));
  return r;
}

// A failed encoding is recorded as a test failure and gives empty bytes, so the caller can go on
// without reading an error as a value.
codec::Bytes stow_encode(const codec::Bundle& bundle) {
  auto bytes = codec::encode_bundle(bundle);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(codec::Bytes{});
}

// Taking a PurgeRecord lets burn and maroon records both be passed in directly: the conversion
// happens at the call.
bool stow_purge_set_holds(const Engine& engine, const codec::PurgeRecord& record) {
  return engine.purges.contains(record);
}

// Both grant bundles carry a real object with its matching key. Had the stow filed anything before
// looking at the bundle's kind, the object or the key would show up in the engine.
TEST(StowSyncBundle, RefusesEveryBundleButASyncBundle) {
  const auto grantee = codec::IdentityKeypair::generate();
  const StowSealed content = stow_sealed("granted");
  codec::BundleBody body;
  body.objects.emplace(content.address, content.object);
  body.keys.emplace(content.address, content.key);
  const std::vector<codec::Bundle> grants = {
      {codec::TargetedGrant{"bob"}, body},
      {codec::SealedKeyGrant{grantee.public_key, {}, content.address, 0, std::nullopt}, body},
  };
  for (const codec::Bundle& bundle : grants) {
    Engine engine = engine_for_new_store("/r", "me");
    auto stowed = stow_sync_bundle(engine, stow_encode(bundle));
    ASSERT_FALSE(stowed.has_value());
    // Compares the whole text, so rewording the message in the stow has to be matched here.
    EXPECT_EQ(codec::codec_error_display(stowed.error()),
              "backend error: a relay can only stow sync bundles (tag 0), not grant bundles");
    EXPECT_FALSE(engine.object_known(content.address));
    EXPECT_TRUE(engine.keyring.empty());
  }
  Engine engine = engine_for_new_store("/r", "me");
  // Bytes that do not decode must come back as an error too; which error is left open.
  const codec::Bytes cut = {14, 0, 0, 1};
  EXPECT_FALSE(stow_sync_bundle(engine, cut).has_value());
}

// One change that does not hold up keeps the whole bundle out: objects, keys, attestations, purge
// records and the other changes alike.
TEST(StowSyncBundle, AChangeThatDoesNotHoldUpStoresNothing) {
  const auto author = codec::IdentityKeypair::generate();
  const StowSealed content = stow_sealed("a\n");
  const codec::ChangeNode good = stow_signed_node(author, "first", {}, content.address);

  struct Case {
    std::string_view what;
    void (*spoil)(codec::ChangeNode&);
  };
  // Each spoiler breaks one link between fields, id and signature. Flipping the lowest bit of a
  // first byte with ^= 1 is certain to change it, whatever random key was generated, so no run can
  // pass by chance.
  const std::vector<Case> cases = {
      {"signature of other bytes", [](codec::ChangeNode& n) { n.signature->data()[0] ^= 1; }},
      {"message changed after signing", [](codec::ChangeNode& n) { n.message += "!"; }},
      {"id that does not follow from the fields",
       [](codec::ChangeNode& n) { n.version_id.data()[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The spoiled change is a child of the good one and is spoiled only after signing; done
    // earlier, the signature would simply cover the edit.
    codec::ChangeNode bad = stow_signed_node(author, "second", {good.version_id}, content.address);
    c.spoil(bad);
    Engine engine = engine_for_new_store("/r", "me");
    // The author is trusted for purges, so the burn request below would be honoured if the intake
    // ran. Without this policy an empty burn set would not show that the changes were checked
    // first.
    install_peer_purge_policy(engine, {author.public_key});
    // The burn aims at a different object from the one the bundle carries, so the carried object's
    // absence later cannot be put down to the burn.
    codec::Bundle bundle{codec::SyncBundle{{stow_burn(author, stow_sealed("other").address)}}, {}};
    bundle.body.objects.emplace(content.address, content.object);
    bundle.body.keys.emplace(content.address, content.key);
    // The good change stands first: a stow that checked and inserted one change at a time would
    // leave it in the graph before meeting the bad one.
    bundle.body.changes = {good, bad};
    bundle.body.attestations = {stow_attestation(author, good.version_id, "ok")};

    auto stowed = stow_sync_bundle(engine, stow_encode(bundle), author.public_key);
    ASSERT_FALSE(stowed.has_value());
    EXPECT_EQ(stowed.error().kind(), codec::CodecErrorKind::BadChangeSignature);
    EXPECT_FALSE(engine.object_known(content.address));
    EXPECT_TRUE(engine.keyring.empty());
    EXPECT_TRUE(engine.attestations.empty());
    EXPECT_TRUE(engine.burn.empty());
    EXPECT_TRUE(engine.purges.empty());
    EXPECT_TRUE(engine.change_graph().nodes.empty());
  }
}

TEST(StowSyncBundle, StoresWhatHoldsUpAndDropsTheRestOneByOne) {
  const auto author = codec::IdentityKeypair::generate();
  const auto stranger = codec::IdentityKeypair::generate();
  const StowSealed keyed = stow_sealed("keyed");
  const StowSealed bare = stow_sealed("bare");
  const StowSealed wrong = stow_sealed("wrong key");
  const codec::ChangeNode first = stow_signed_node(author, "first", {}, keyed.address);
  const codec::ChangeNode second =
      stow_signed_node(author, "second", {first.version_id}, bare.address);

  // Signed properly and then given another body, so the signature is well formed but covers
  // different bytes.
  codec::Attestation forged = stow_attestation(stranger, first.version_id, "forged");
  forged.body = "changed";
  const codec::Attestation kept_one = stow_attestation(author, first.version_id, "lgtm");
  // Signed by a key the engine has never been told of. It is kept all the same, since an
  // attestation needs only a signature that verifies.
  const codec::Attestation kept_two = stow_attestation(stranger, second.version_id, "ack");

  codec::Bundle bundle{codec::SyncBundle{}, {}};
  bundle.body.objects = {
      {keyed.address, keyed.object}, {bare.address, bare.object}, {wrong.address, wrong.object}};
  // Three objects but two keys: one right, one belonging to another object, and none at all for
  // `bare`.
  bundle.body.keys = {{keyed.address, keyed.key}, {wrong.address, bare.key}};
  bundle.body.changes = {first, second};
  // The forged record stands between two good ones, so keeping `kept_two` shows that a dropped
  // record does not end the loop.
  bundle.body.attestations = {kept_one, forged, kept_two};

  Engine engine = engine_for_new_store("/r", "me");
  ASSERT_TRUE(stow_sync_bundle(engine, stow_encode(bundle)).has_value());

  EXPECT_EQ(codec::attestations_for_subject(engine.attestations, first.version_id),
            std::vector<codec::Attestation>{kept_one});
  EXPECT_EQ(codec::attestations_for_subject(engine.attestations, second.version_id),
            std::vector<codec::Attestation>{kept_two});
  // Every object is filed; only a key that opens its own object is kept.
  for (const Oid& address : {keyed.address, bare.address, wrong.address}) {
    EXPECT_TRUE(engine.object_known(address));
  }
  EXPECT_EQ(engine.keyring.size(), 1u);
  EXPECT_EQ(engine.keyring.at(keyed.address), keyed.key);
  // The second change names the first as its parent, so only the second is a head; the first is
  // looked up by id instead.
  EXPECT_EQ(engine.graph_heads(), std::vector<Oid>{second.version_id});
  EXPECT_NE(engine.graph_node(first.version_id), nullptr);
}

// A burn request honoured on arrival wins over the object the same bundle carries; one from a
// signer this engine does not trust is held and never passed on.
TEST(StowSyncBundle, BurnRequestsGoThroughTheTrustPolicy) {
  const auto peer = codec::IdentityKeypair::generate();
  const auto stranger = codec::IdentityKeypair::generate();
  const StowSealed doomed = stow_sealed("doomed");
  const StowSealed kept = stow_sealed("kept");
  const codec::BurnRecord honoured = stow_burn(peer, doomed.address);
  // Correctly signed, but by a key outside the policy. It differs from the honoured request in
  // trust, not in form.
  const codec::BurnRecord held = stow_burn(stranger, kept.address);
  // Clearing burner and signature leaves a request nobody vouches for. The counts below show it
  // neither held nor passed on: of three requests one is honoured, one is held and one is dropped.
  codec::BurnRecord unsigned_request = stow_burn(peer, kept.address);
  unsigned_request.burner = {};
  unsigned_request.signature = {};

  codec::Bundle bundle{codec::SyncBundle{{honoured, held, unsigned_request}}, {}};
  bundle.body.objects = {{doomed.address, doomed.object}, {kept.address, kept.object}};
  bundle.body.keys = {{doomed.address, doomed.key}, {kept.address, kept.key}};

  Engine engine = engine_for_new_store("/r", "me");
  install_peer_purge_policy(engine, {peer.public_key});
  ASSERT_TRUE(stow_sync_bundle(engine, stow_encode(bundle)).has_value());

  EXPECT_TRUE(engine.burn.contains(doomed.address));
  // The bundle brings both the object and its key, and neither may remain: filing objects after
  // the intake must not bring back what has just been burned.
  EXPECT_FALSE(engine.object_known(doomed.address));
  EXPECT_FALSE(engine.keyring.contains(doomed.address));
  EXPECT_TRUE(engine.object_known(kept.address));
  EXPECT_FALSE(engine.burn.contains(kept.address));
  EXPECT_EQ(engine.held_purge_requests.size(), 1u);
  EXPECT_EQ(engine.purges.size(), 1u);
  EXPECT_TRUE(stow_purge_set_holds(engine, honoured));
}

// A maroon record is accepted (and may cut this identity off) whoever handed it over, but it is
// passed on only when a known sender hands it over and the policy honours that sender.
TEST(StowSyncBundle, MaroonRecordsArePassedOnOnlyForAnHonouredSender) {
  const auto me = codec::IdentityKeypair::generate();
  const auto grantor = codec::IdentityKeypair::generate();
  const auto stranger = codec::IdentityKeypair::generate();
  const StowSealed granted = stow_sealed("granted");
  const codec::MaroonRecord maroon = stow_maroon(grantor, granted.address, me.public_key);

  // An open relay is the relay policy installed with an empty list, which is why only the list
  // differs between the last two kinds.
  enum class Policy { kPeers, kRelayAllowing, kOpenRelay };
  struct Case {
    std::string_view what;
    Policy policy;
    std::optional<codec::PublicKey> sender;
    bool passed_on;
  };
  // The maroon is the same in each row; only the policy and the sender vary. The stranger is
  // refused by the peers policy and by a relay with a list, yet honoured by the open relay, while
  // a missing sender is refused even there.
  const std::vector<Case> cases = {
      {"no sender", Policy::kPeers, std::nullopt, false},
      {"a sender the peers policy holds", Policy::kPeers, stranger.public_key, false},
      {"a registered sender", Policy::kPeers, grantor.public_key, true},
      {"a sender off the relay's list", Policy::kRelayAllowing, stranger.public_key, false},
      {"a sender on the relay's list", Policy::kRelayAllowing, grantor.public_key, true},
      {"an open relay, no sender", Policy::kOpenRelay, std::nullopt, false},
      // A maroon destroys nothing, so the open relay's rule for burns does not narrow it.
      {"an open relay, any sender", Policy::kOpenRelay, stranger.public_key, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Engine engine = engine_for_new_store("/r", "me");
    // Makes the key the maroon cuts off this engine's own identity, so accepting the record has to
    // cost the engine its key.
    engine.author_key = me.public_key;
    if (c.policy == Policy::kPeers) install_peer_purge_policy(engine, {grantor.public_key});
    if (c.policy == Policy::kRelayAllowing)
      install_relay_purge_policy(engine, {grantor.public_key});
    if (c.policy == Policy::kOpenRelay) install_relay_purge_policy(engine, {});
    // The engine starts out holding the key and a grant row naming both identities. The bundle
    // carries no objects or keys, so the key's absence afterwards can come only from the maroon.
    engine.keyring.emplace(granted.address, granted.key);
    manifest_record_grant(engine.grants, granted.address,
                          GrantAuditRow{"me", me.public_key, grantor.public_key, 10, std::nullopt});
    const codec::Bundle bundle{codec::SyncBundle{{maroon}}, {}};
    ASSERT_TRUE(stow_sync_bundle(engine, stow_encode(bundle), c.sender).has_value());
    // Expected in every row, also where the record is not passed on: accepting a maroon and
    // relaying it are separate decisions.
    EXPECT_FALSE(engine.keyring.contains(granted.address));
    EXPECT_EQ(stow_purge_set_holds(engine, maroon), c.passed_on);
    EXPECT_EQ(engine.purges.size(), c.passed_on ? 1u : 0u);
  }
}

}  // namespace
}  // namespace varn::core
