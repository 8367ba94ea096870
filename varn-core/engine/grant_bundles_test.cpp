/*
 * Exercises the three ways a grant leaves or enters an engine: clear-key bundles for a named
 * grantee, the re-issue of the grants recorded under this identity, and bundles whose key is
 * sealed to one recipient. Each test builds an engine, seals text into it or assembles a bundle by
 * hand, calls one builder or the apply step, and then inspects the custody state. That state is
 * the keyring (usable keys), the escrow (keys waiting for a reveal time) and the grant trail, so a
 * refusal is checked by what those hold afterwards as well as by its error. Bundles are decoded
 * again and compared with the engine that made them, and some go on into a second engine to show
 * the whole path from grantor to grantee.
 */
#include "varn-core/engine/grant_bundles.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "varn-codec/bundle.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/key_envelope.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/testing/persisted_store.hpp"
#include "varn-identity/envelopes.hpp"

namespace varn::core {
namespace {

using codec::CodecErrorKind;
using codec::Oid;
using codec::Visibility;

// A grant the trail records as received: no keys, as a file grant's row is.
void received(Engine& engine, const Oid& address, std::string grantee,
              std::optional<std::uint64_t> expires_at, std::uint64_t granted_at = 10) {
  // The row goes straight into the trail, not through a builder, so it can name an address whose
  // key or object is absent. The tests of the re-issue walk depend on that.
  manifest_record_grant(engine.grants, address,
                        GrantAuditRow{std::move(grantee), {}, {}, granted_at, expires_at});
}

// Where the key lands depends on the visibility: internal and restricted text leaves it in the
// keyring, an embargo leaves it in the escrow. Tests pick the visibility to choose the starting
// custody.
Oid sealed_text(Engine& engine, std::string_view text, Visibility visibility) {
  auto address = seal_and_store(engine, codec::as_bytes(text), std::move(visibility));
  if (!address) ADD_FAILURE() << codec::codec_error_display(address.error());
  return *address;
}

// The object and key a bundle carries, checked to be exactly one of each for the address.
void expect_targeted(const codec::Bytes& bytes, const Oid& address, std::string_view grantee,
                     const Engine& engine) {
  // A failed ASSERT in a helper returns from the helper alone, so the calling test carries on.
  // Here the ASSERTs guard the dereference and the lookups by address below.
  auto bundle = codec::decode_bundle(bytes);
  ASSERT_TRUE(bundle.has_value()) << codec::codec_error_display(bundle.error());
  EXPECT_EQ(bundle->kind(), codec::BundleKind::TargetedGrant);
  EXPECT_EQ(std::get<codec::TargetedGrant>(bundle->fields).grantee, grantee);
  ASSERT_EQ(bundle->body.objects.size(), 1u);
  ASSERT_EQ(bundle->body.keys.size(), 1u);
  // The wire keeps no holder list, so the sealed bytes are what must match.
  const codec::SealedObject& carried = bundle->body.objects.at(address);
  const codec::SealedObject& held = **engine.objects().read_object(address);
  EXPECT_EQ(carried.ciphertext, held.ciphertext);
  EXPECT_EQ(carried.nonce, held.nonce);
  // The key travels in the clear in this kind of bundle, so it can be compared directly with the
  // keyring. The address must therefore be in the keyring when this helper is called; a key still
  // in escrow would not do.
  EXPECT_EQ(bundle->body.keys.at(address), engine.keyring.at(address));
  EXPECT_TRUE(bundle->body.changes.empty());
  EXPECT_TRUE(bundle->body.attestations.empty());
  // The bundle opens its own object: what the grantee applies is readable.
  auto plain = codec::read_sealed_object(carried, address, bundle->body.keys, 1'000'000);
  // Equality alone would also hold if both reads failed in the same way. The check that follows
  // rules that out.
  EXPECT_EQ(plain, codec::read_sealed_object(held, address, engine.keyring, 1'000'000));
  EXPECT_TRUE(plain.has_value());
}

// Walks six rows at time 500. No expiry and expiry 900 are still live and give bundles; expiry 500
// is not later than now and is listed as expired; the address without a key and the one without an
// object are listed as unavailable; bob's row is under another name and appears in no list.
TEST(CollectSealedGrants, SortsEveryGrantOfThisIdentityIntoOneList) {
  Engine engine = engine_for_new_store("/r", "me");
  const std::uint64_t now = 500;
  const Oid live = sealed_text(engine, "live", Visibility::internal());
  const Oid until_later = sealed_text(engine, "until later", Visibility::restricted({"me"}));
  const Oid lapsed = sealed_text(engine, "lapsed", Visibility::internal());
  const Oid keyless = sealed_text(engine, "keyless", Visibility::internal());
  // Only the key goes; the object stays in the store. This is the opposite half of the case below,
  // where a key is held and the object is absent.
  engine.keyring.erase(keyless);
  const Oid others = sealed_text(engine, "someone else's", Visibility::internal());
  // A key held for an object the store no longer has.
  const Oid gone = codec::seal_object(codec::as_bytes("gone"), Visibility::internal())->address;
  // Sealing through the codec computes an object and its address but files nothing in this engine,
  // so the keyring entry has no object behind it.
  engine.keyring.emplace(gone, codec::crypto::ContentKey{});

  received(engine, live, "me", std::nullopt);
  received(engine, until_later, "me", 900);
  received(engine, lapsed, "me", now);  // expiring exactly now counts as expired
  received(engine, keyless, "me", std::nullopt);
  received(engine, gone, "me", std::nullopt);
  received(engine, others, "bob", std::nullopt);
  // Copied before the walk because building a bundle also records a grant. The rows here carry the
  // grant time 10, and a walk at 500 that displaced a live row would change that time and fail the
  // comparison at the end.
  const GrantAuditTrail before = engine.grants;

  auto wave = collect_sealed_grants(engine, now);
  ASSERT_TRUE(wave.has_value()) << codec::codec_error_display(wave.error());

  // The walk lists addresses in address order, which has nothing to do with the order of the calls
  // above. A map lets the expected pairs be written in whatever order is handy.
  std::map<Oid, std::optional<std::uint64_t>> built;
  for (const ReissuedGrant& grant : wave->bundles) {
    built.emplace(grant.address, grant.expires_at);
    expect_targeted(grant.bundle, grant.address, "me", engine);
  }
  EXPECT_EQ(built, (std::map<Oid, std::optional<std::uint64_t>>{{live, std::nullopt},
                                                                {until_later, 900}}));
  EXPECT_EQ(wave->expired, std::vector<Oid>{lapsed});
  std::set<Oid> unavailable(wave->unavailable.begin(), wave->unavailable.end());
  EXPECT_EQ(unavailable, (std::set<Oid>{keyless, gone}));
  // The set above drops duplicates, so the length of the list itself has to show that no address
  // was put in twice.
  EXPECT_EQ(wave->unavailable.size(), 2u);
  // The grants being re-issued are still live, so the rows re-issuing them leave them standing.
  EXPECT_EQ(engine.grants, before);
}

// The object and its key are both held, so the name on the row is the sole reason the walk passes
// it over. Finding nothing to do is a success with three empty lists, not an error.
TEST(CollectSealedGrants, NothingRecordedForThisIdentityIsAnEmptyWave) {
  Engine engine = engine_for_new_store("/r", "me");
  received(engine, sealed_text(engine, "x", Visibility::internal()), "bob", std::nullopt);
  auto wave = collect_sealed_grants(engine, 1);
  ASSERT_TRUE(wave.has_value());
  EXPECT_TRUE(wave->bundles.empty());
  EXPECT_TRUE(wave->expired.empty());
  EXPECT_TRUE(wave->unavailable.empty());
}

// Separates damage from absence. A missing object or key is listed and the walk goes on, but an
// object that is there and cannot be read must stop it, or a key rotation would quietly leave a
// grant behind.
TEST(CollectSealedGrants, ADamagedObjectEndsTheWalk) {
  testing::PersistedStore store;
  Oid address;
  {
    Engine engine = store.load();
    address = sealed_text(engine, "soon damaged", Visibility::internal());
    // The object has to reach the disk before it can be damaged there. The engine is then dropped
    // at the end of the block, and a second one is loaded after the damage.
    ASSERT_TRUE(persist_engine_checked(engine, store.layout).has_value());
  }
  const auto path = loose_object_path(store.layout.store_dir / "objects", address);
  ASSERT_TRUE(std::filesystem::exists(path));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the store is loaded again.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "not a sealed object";

  Engine engine = store.load();
  received(engine, address, "me", std::nullopt);
  auto wave = collect_sealed_grants(engine, 1);
  ASSERT_FALSE(wave.has_value());
  // These are the two kinds the walk turns into entries of the unavailable list. The error for
  // damage must be neither of them, since otherwise the walk would have gone on.
  EXPECT_NE(wave.error().kind(), CodecErrorKind::NotFound);
  EXPECT_NE(wave.error().kind(), CodecErrorKind::Unauthorized);
}

// The last two arguments are the time of the grant, 70, and its expiry, 80. The row must hold
// both, while the bundle is checked for the grantee, the object and the key.
TEST(BuildGrantBundle, RecordsAFileGrantWithTheCallersExpiry) {
  Engine engine = engine_for_new_store("/r", "me");
  const Oid address = sealed_text(engine, "for carol", Visibility::restricted({"me", "carol"}));
  auto bytes = build_grant_bundle(engine, address, "carol", 70, 80);
  ASSERT_TRUE(bytes.has_value()) << codec::codec_error_display(bytes.error());
  expect_targeted(*bytes, address, "carol", engine);
  // The expiry lives only in the row: a targeted grant has nowhere to carry it.
  const GrantAuditRow* row = grant_record_get(engine.grants, address, "carol");
  ASSERT_NE(row, nullptr);
  // The two empty fields are the grantee's and the grantor's public keys. The builder is given a
  // name and no keys, so it has none to record.
  EXPECT_EQ(*row, (GrantAuditRow{"carol", {}, {}, 70, 80}));
}

// Three attempts on one address: at 999 with the key in escrow, at 999 with the key also in the
// keyring, and at 1000. The second shows that holding the key is not enough, because the embargo
// in the object itself is checked as well.
TEST(BuildGrantBundle, AnEmbargoHoldsTheKeyBackUntilItsRevealTime) {
  Engine engine = engine_for_new_store("/r", "me");
  const Oid address = sealed_text(engine, "news", Visibility::embargoed(1000));
  ASSERT_TRUE(engine.escrow.contains(address));
  const std::string refusal = "not authorized to read " + codec::oid_short_hex(address);

  // Escrowed until 1000: no key to hand out, and nothing recorded.
  auto early = build_grant_bundle(engine, address, "carol", 999, std::nullopt);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind(), CodecErrorKind::Unauthorized);
  EXPECT_EQ(codec::codec_error_display(early.error()), refusal);
  EXPECT_TRUE(engine.grants.empty());

  // A key already in the keyring still waits for the seal's own reveal time.
  engine.keyring.emplace(address, engine.escrow.at(address).first);
  auto keyed_early = build_grant_bundle(engine, address, "carol", 999, std::nullopt);
  ASSERT_FALSE(keyed_early.has_value());
  EXPECT_EQ(codec::codec_error_display(keyed_early.error()), refusal);
  // Takes the planted key out again, so that the last attempt can succeed only with the key the
  // escrow releases.
  engine.keyring.erase(address);

  // At the reveal time the escrow releases the key and the grant goes out.
  auto due = build_grant_bundle(engine, address, "carol", 1000, std::nullopt);
  ASSERT_TRUE(due.has_value()) << codec::codec_error_display(due.error());
  // Release moves the key: it leaves the escrow and is in the keyring afterwards, which is where
  // the helper below looks it up.
  EXPECT_FALSE(engine.escrow.contains(address));
  expect_targeted(*due, address, "carol", engine);
}

// A content key sealed to the recipient, and optionally the object it opens, in a tag-3 bundle.
struct SealedGrant {
  // Keeps the address and the clear content key, which the bundle holds only in sealed form, so a
  // test can compare them with what was filed.
  codec::SealResult sealed;
  codec::Bytes bundle;
};

// Puts the bundle together from codec calls, with no engine and none of the grant builders. The
// apply tests can thus pair an embargo of 1000 with a reveal time of 0 or 400, or leave the object
// out, and a failure there does not point at a builder.
SealedGrant sealed_grant(std::string_view text, const Visibility& visibility,
                         const codec::IdentityKeypair& recipient, std::uint64_t reveal_at,
                         std::optional<std::uint64_t> expires_at, bool with_object = true) {
  auto sealed = codec::seal_object(codec::as_bytes(text), visibility);
  EXPECT_TRUE(sealed.has_value());
  auto envelope = codec::seal_key(sealed->key.span(), codec::keypair_x25519_public(recipient));
  EXPECT_TRUE(envelope.has_value());
  codec::Bundle bundle;
  // The fourth field carries the reveal time, although its name in the struct is granted_at.
  bundle.fields = codec::SealedKeyGrant{recipient.public_key, *envelope, sealed->address, reveal_at,
                                        expires_at};
  // The clear key is not put into the body in either case; the envelope is its one carrier.
  if (with_object) bundle.body.objects.emplace(sealed->address, sealed->object);
  auto bytes = codec::encode_bundle(bundle);
  EXPECT_TRUE(bytes.has_value());
  return {std::move(*sealed), std::move(*bytes)};
}

codec::Bytes bytes_of(std::string_view text) {
  const codec::ByteView view = codec::as_bytes(text);
  return codec::Bytes(view.begin(), view.end());
}

// A new identity on each call, of which only the public half is kept. Two calls therefore stand
// for two different senders.
codec::PublicKey sender_key() {
  return codec::IdentityKeypair::generate().public_key;
}

// Applies the same bundle twice. The first call files the object and the key and answers true; the
// second finds the key in the keyring and answers false, which is a success and not an error.
TEST(ApplySealedGrant, FilesTheKeyOnceAndRecordsTheReceivedGrant) {
  Engine engine = engine_for_new_store("/r", "me");
  const auto me = codec::IdentityKeypair::generate();
  const codec::PublicKey sender = sender_key();
  const SealedGrant grant = sealed_grant("for me", Visibility::restricted({"me"}), me, 0, 900);
  const Oid address = grant.sealed.address;

  auto first = apply_sealed_grant(engine, grant.bundle, sender, 100, me);
  ASSERT_TRUE(first.has_value()) << codec::codec_error_display(first.error());
  EXPECT_TRUE(*first);
  EXPECT_TRUE(engine.object_known(address));
  ASSERT_TRUE(engine.keyring.contains(address));
  EXPECT_EQ(engine.keyring.at(address), grant.sealed.key);
  const GrantAuditRow* row = grant_record_get(engine.grants, address, "me");
  ASSERT_NE(row, nullptr);
  // The grantor in the row is the sender passed to the call, and the grant time is the moment of
  // applying, 100. Only the expiry, 900, is taken from the bundle.
  EXPECT_EQ(*row, (GrantAuditRow{"me", me.public_key, sender, 100, 900}));
  auto plain = read_plaintext(engine, address, 100);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->kind, Content::Kind::kBytes);
  EXPECT_EQ(plain->bytes, bytes_of("for me"));

  // Again later, from another sender: the key is held, so nothing is filed or recorded.
  const GrantAuditTrail before = engine.grants;
  // Sender and time both differ from the first call, so a row rewritten by this one would differ
  // from the copy.
  auto again = apply_sealed_grant(engine, grant.bundle, sender_key(), 200, me);
  ASSERT_TRUE(again.has_value()) << codec::codec_error_display(again.error());
  EXPECT_FALSE(*again);
  EXPECT_EQ(engine.grants, before);
}

// The key is due at the later of the grant's reveal time and the object's own embargo, and each
// case is applied at 500. A due time up to and including 500 puts the key in the keyring, a later
// one in the escrow.
TEST(ApplySealedGrant, TheKeyWaitsInEscrowForTheLaterOfTheGrantAndTheSeal) {
  const auto me = codec::IdentityKeypair::generate();
  struct Case {
    const char* name;
    Visibility visibility;
    std::uint64_t reveal_at;
    bool with_object;
    std::optional<std::uint64_t> escrowed_until;  // none: straight into the keyring
  };
  // Worked through: the later of 0 and 1000, and of 400 and 1000, is 1000, so the key waits in
  // escrow until then. 500 and 300 against no embargo are due at once. In the last case the seal
  // has an embargo of 1000, but without the object it cannot be read and counts as 0, so the key
  // is due immediately.
  const std::vector<Case> cases = {
      {"the seal's embargo, with no reveal time in the grant", Visibility::embargoed(1000), 0, true,
       1000},
      {"the seal's embargo over an earlier reveal time", Visibility::embargoed(1000), 400, true,
       1000},
      {"a reveal time that is now", Visibility::internal(), 500, true, std::nullopt},
      {"a reveal time already passed", Visibility::internal(), 300, true, std::nullopt},
      {"a key-only grant, no object to read an embargo from", Visibility::embargoed(1000), 0, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine = engine_for_new_store("/r", "me");
    const SealedGrant grant =
        sealed_grant("news", c.visibility, me, c.reveal_at, std::nullopt, c.with_object);
    const Oid address = grant.sealed.address;
    auto filed = apply_sealed_grant(engine, grant.bundle, sender_key(), 500, me);
    ASSERT_TRUE(filed.has_value()) << codec::codec_error_display(filed.error());
    EXPECT_TRUE(*filed);
    if (c.escrowed_until) {
      EXPECT_FALSE(engine.keyring.contains(address));
      ASSERT_TRUE(engine.escrow.contains(address));
      // An escrow entry is a pair of the key and the time it is due. The time must be the computed
      // one, not the reveal time the grant carried.
      EXPECT_EQ(engine.escrow.at(address).second, *c.escrowed_until);
      EXPECT_EQ(engine.escrow.at(address).first, grant.sealed.key);
    } else {
      EXPECT_FALSE(engine.escrow.contains(address));
      ASSERT_TRUE(engine.keyring.contains(address));
      EXPECT_EQ(engine.keyring.at(address), grant.sealed.key);
    }
    // The receipt is recorded whichever of the two places took the key, because in both cases it
    // was newly filed.
    EXPECT_NE(grant_record_get(engine.grants, address, "me"), nullptr);
  }
}

// A grant that comes before its reveal time, for burned content, or for a key a maroon revoked
// here can never rightly be filed: each is refused and leaves custody and the trail as they were.
TEST(ApplySealedGrant, RefusesAnEarlyABurnedAndARevokedGrant) {
  const auto me = codec::IdentityKeypair::generate();
  const auto owner = codec::IdentityKeypair::generate();
  struct Case {
    const char* name;
    std::uint64_t reveal_at;
    bool burned;
    bool revoked;
    std::string_view refusal;
  };
  // Each case has one reason to be refused at time 500: a reveal time of 800 that lies ahead, a
  // tombstone, or a revocation. The other settings are those of a grant that could be filed.
  const std::vector<Case> cases = {
      {"a timed grant released before its reveal time", 800, false, false,
       "content still embargoed until 800"},
      {"a grant for burned content", 0, true, false, "that content was burned here"},
      {"a replayed grant for a key a maroon revoked", 0, false, true,
       "a maroon revoked this identity's key of it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine = engine_for_new_store("/r", "me");
    // The maroon below is issued against this key, so the engine has to know it as its own
    // identity.
    engine.author_key = me.public_key;
    const SealedGrant grant =
        sealed_grant("held back", Visibility::restricted({"me"}), me, c.reveal_at, std::nullopt);
    const Oid address = grant.sealed.address;
    // An entry for the address is enough for the refusal; the tombstone needs no details.
    if (c.burned) engine.burn[address] = Tombstone{};
    // Builds a history in order: the owner's grant is recorded at 100, the same owner revokes it
    // at 200, and the old bundle comes back at 500.
    if (c.revoked) {
      record_grant_row(engine, address, "me", me.public_key, owner.public_key, 100, std::nullopt);
      codec::MaroonRecord maroon{address, me.public_key, owner.public_key, 200, {}};
      // The signature covers the same address, keys and time as the record's fields. A change to
      // one of them here must be made in both places.
      maroon.signature =
          owner.sign(codec::maroon_signing_bytes(address, me.public_key, owner.public_key, 200));
      engine.purges.insert(codec::PurgeRecord{maroon});
    }
    // Taken after the setup, because the revoked case has already added a row of its own. The
    // trail must stay equal to this copy, which is not always empty.
    const GrantAuditTrail trail = engine.grants;
    auto filed = apply_sealed_grant(engine, grant.bundle, owner.public_key, 500, me);
    ASSERT_FALSE(filed.has_value());
    EXPECT_NE(codec::codec_error_display(filed.error()).find(c.refusal), std::string::npos)
        << codec::codec_error_display(filed.error());
    EXPECT_FALSE(engine.keyring.contains(address));
    EXPECT_FALSE(engine.escrow.contains(address));
    EXPECT_EQ(engine.grants, trail);
  }
}

// One bundle per ground for refusal, each applied at 100 to a new engine, so nothing filed in one
// case can hide or cause a failure in the next. After each, the keyring, the escrow and the trail
// must be as empty as they began.
TEST(ApplySealedGrant, ARefusedBundleLeavesStoreCustodyAndTrailUntouched) {
  const auto me = codec::IdentityKeypair::generate();
  const auto someone_else = codec::IdentityKeypair::generate();
  const std::uint64_t now = 100;
  // A bundle that would be accepted as it is. The narrowed hold, the forged change and the
  // targeted bundle are built from it, so each differs from an acceptable grant in the one respect
  // under test.
  const SealedGrant good = sealed_grant("x", Visibility::internal(), me, 0, std::nullopt);

  // Carries the same object with its key in the clear. It is well formed and names this identity,
  // and is refused for its kind alone.
  codec::Bundle targeted;
  targeted.fields = codec::TargetedGrant{"me"};
  targeted.body.objects.emplace(good.sealed.address, good.sealed.object);
  targeted.body.keys.emplace(good.sealed.address, good.sealed.key);

  // A change whose message was altered after it was signed.
  codec::Bundle forged = *codec::decode_bundle(good.bundle);
  // The envelope in this bundle still opens. The refusal therefore has to come from the signature
  // check, and before the object or the key is filed.
  codec::ChangeNode node;
  node.message = "signed";
  ASSERT_TRUE(codec::sign_change_node(node, someone_else).has_value());
  node.message = "altered";
  forged.body.changes.push_back(node);

  struct Case {
    const char* name;
    codec::Bytes bundle;
    bool narrowed;
    CodecErrorKind kind;
    // Left empty where only the error kind is compared and the wording is not fixed by this test.
    std::string display;
  };
  // The expiry equals the time of applying, 100, which already counts as expired: a grant is good
  // only before its expiry.
  const SealedGrant expired = sealed_grant("x", Visibility::internal(), me, 0, now);
  const SealedGrant not_mine =
      sealed_grant("x", Visibility::internal(), someone_else, 0, std::nullopt);
  const std::vector<Case> cases = {
      {"expiring exactly now", expired.bundle, false, CodecErrorKind::Expired,
       "grant expired at 100"},
      {"sealed to another identity", not_mine.bundle, false, CodecErrorKind::Unauthorized,
       "not authorized to read " + codec::oid_short_hex(not_mine.sealed.address)},
      {"a targeted grant", *codec::encode_bundle(targeted), false, CodecErrorKind::Backend,
       "backend error: not a sealed-key grant bundle (tag 3)"},
      {"a narrowed hold", good.bundle, true, CodecErrorKind::Backend,
       "backend error: a sealed-key grant (tag 3) files a content key directly into this "
       "position's custody, and restricted-key custody belongs to the primary (ADR 0047 "
       "decision 7) — this position's hold is narrowed. Apply it from the primary directory; "
       "the lane picks the key up at its next catch-up if it is entitled to it."},
      {"a forged change", *codec::encode_bundle(forged), false, CodecErrorKind::BadChangeSignature,
       ""},
      {"not a bundle", bytes_of("garbage"), false, CodecErrorKind::UnsupportedFormat, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine = engine_for_new_store("/r", "me");
    engine.hold_narrowed = c.narrowed;
    auto applied = apply_sealed_grant(engine, c.bundle, sender_key(), now, me);
    ASSERT_FALSE(applied.has_value());
    EXPECT_EQ(applied.error().kind(), c.kind);
    if (!c.display.empty()) {
      EXPECT_EQ(codec::codec_error_display(applied.error()), c.display);
    }
    EXPECT_FALSE(engine.object_known(good.sealed.address));
    EXPECT_TRUE(engine.keyring.empty());
    EXPECT_TRUE(engine.escrow.empty());
    EXPECT_TRUE(engine.grants.empty());
  }
}

// The bundle can be opened by its recipient, but the key inside belongs to no object it carries.
// That shows only when the key is tried on the object, so the call succeeds and answers false. The
// right bundle is applied afterwards and must still be able to file its key; an address already in
// the keyring would have made it answer false.
TEST(ApplySealedGrant, AKeyThatDoesNotOpenItsObjectIsNotFiled) {
  Engine engine = engine_for_new_store("/r", "me");
  const auto me = codec::IdentityKeypair::generate();
  const SealedGrant grant = sealed_grant("x", Visibility::internal(), me, 0, std::nullopt);
  codec::Bundle bundle = *codec::decode_bundle(grant.bundle);
  const auto wrong = codec::crypto::ContentKey::random();
  auto& fields = std::get<codec::SealedKeyGrant>(bundle.fields);
  // Sealed to the same recipient as before, so opening the envelope works and the mismatch with
  // the object is the one thing left to detect.
  fields.envelope = *codec::seal_key(wrong.span(), codec::keypair_x25519_public(me));

  auto filed = apply_sealed_grant(engine, *codec::encode_bundle(bundle), sender_key(), 100, me);
  ASSERT_TRUE(filed.has_value()) << codec::codec_error_display(filed.error());
  EXPECT_FALSE(*filed);
  // The object stays filed; the bad key takes no place the right one would need later.
  EXPECT_TRUE(engine.object_known(grant.sealed.address));
  EXPECT_TRUE(engine.keyring.empty());
  // No key was filed, so no receipt is recorded either, even though the object was kept.
  EXPECT_TRUE(engine.grants.empty());
  auto right = apply_sealed_grant(engine, grant.bundle, sender_key(), 100, me);
  ASSERT_TRUE(right.has_value());
  EXPECT_TRUE(*right);
}

// The tag-3 fields and body of a built sealed-key grant.
struct BuiltGrant {
  codec::SealedKeyGrant fields;
  codec::BundleBody body;
};

// Also checks what each sealed-key bundle must leave out, above all a clear key in the body. The
// function returns a value, so it cannot use ASSERT; after a failed decode it hands back an empty
// grant and lets the caller's checks fail.
BuiltGrant decode_sealed_grant(const codec::Bytes& bytes) {
  auto bundle = codec::decode_bundle(bytes);
  EXPECT_TRUE(bundle.has_value()) << codec::codec_error_display(bundle.error());
  if (!bundle) return {};
  EXPECT_EQ(bundle->kind(), codec::BundleKind::SealedKeyGrant);
  EXPECT_TRUE(bundle->body.keys.empty());
  EXPECT_TRUE(bundle->body.changes.empty());
  EXPECT_TRUE(bundle->body.attestations.empty());
  return {std::get<codec::SealedKeyGrant>(bundle->fields), std::move(bundle->body)};
}

// Follows one grant from end to end. Alice builds it for bob at 70, her identity fails to open it
// even in an engine of its own, and bob's files the key and reads the text.
TEST(MakeSealedGrantBundle, OpensOnlyInTheGranteesEngineAndRecordsTheRow) {
  const auto alice = codec::IdentityKeypair::generate();
  const auto bob = codec::IdentityKeypair::generate();
  Engine engine = engine_for_new_store("/r", "alice");
  const Oid address = sealed_text(engine, "for bob", Visibility::restricted({"alice", "bob"}));

  auto bytes = make_sealed_grant_bundle(engine, address, "bob", bob.public_key, alice.public_key,
                                        codec::keypair_x25519_public(bob), 0, 900, 70);
  ASSERT_TRUE(bytes.has_value()) << codec::codec_error_display(bytes.error());
  const BuiltGrant built = decode_sealed_grant(*bytes);
  EXPECT_EQ(built.fields.grantee_key, bob.public_key);
  EXPECT_EQ(built.fields.content_address, address);
  // This field holds the reveal time, 0 for content without an embargo. The grant time, 70, is
  // found only in alice's trail.
  EXPECT_EQ(built.fields.granted_at, 0u);
  EXPECT_EQ(built.fields.expires_at, 900u);
  ASSERT_EQ(built.body.objects.size(), 1u);
  EXPECT_TRUE(built.body.objects.contains(address));
  const GrantAuditRow* row = grant_record_get(engine.grants, address, "bob");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(*row, (GrantAuditRow{"bob", bob.public_key, alice.public_key, 70, 900}));

  // Alice's own engine cannot open what she sealed to bob: the key is his alone.
  Engine alices = engine_for_new_store("/a", "alice");
  auto refused = apply_sealed_grant(alices, *bytes, alice.public_key, 100, alice);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), CodecErrorKind::Unauthorized);
  EXPECT_EQ(codec::codec_error_display(refused.error()),
            "not authorized to read " + codec::oid_short_hex(address));
  EXPECT_TRUE(alices.keyring.empty());
  // The bundle does carry the object, but opening the envelope comes before filing, so a failed
  // opening leaves no object behind.
  EXPECT_FALSE(alices.object_known(address));

  Engine bobs = engine_for_new_store("/b", "bob");
  auto filed = apply_sealed_grant(bobs, *bytes, alice.public_key, 100, bob);
  ASSERT_TRUE(filed.has_value()) << codec::codec_error_display(filed.error());
  EXPECT_TRUE(*filed);
  auto plain = read_plaintext(bobs, address, 100);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->bytes, bytes_of("for bob"));
  const GrantAuditRow* received = grant_record_get(bobs.grants, address, "bob");
  ASSERT_NE(received, nullptr);
  // The two trails describe one grant with different times: alice's row says 70, when she built
  // it, and bob's says 100, when he applied it. Keys and expiry agree.
  EXPECT_EQ(*received, (GrantAuditRow{"bob", bob.public_key, alice.public_key, 100, 900}));
}

// Contrasts the two kinds of grant at time 500 for content embargoed until 1000. A clear key would
// be readable at once and has to wait; a sealed one may leave early because the bundle carries the
// reveal time and the receiving side enforces it.
TEST(MakeSealedGrantBundle, AnEmbargoedKeyIsGrantedEarlyWithItsRevealTime) {
  const auto alice = codec::IdentityKeypair::generate();
  const auto bob = codec::IdentityKeypair::generate();
  Engine engine = engine_for_new_store("/r", "alice");
  const Oid address = sealed_text(engine, "news", Visibility::embargoed(1000));
  ASSERT_TRUE(engine.escrow.contains(address));

  // The clear-key file bundle must wait for the reveal time...
  auto file = build_grant_bundle(engine, address, "bob", 500, std::nullopt);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().kind(), CodecErrorKind::Unauthorized);
  EXPECT_TRUE(engine.grants.empty());
  // ...while the sealed grant goes now and carries it.
  auto sealed =
      make_sealed_grant_bundle(engine, address, "bob", bob.public_key, alice.public_key,
                               codec::keypair_x25519_public(bob), 1000, std::nullopt, 500);
  ASSERT_TRUE(sealed.has_value()) << codec::codec_error_display(sealed.error());
  EXPECT_EQ(decode_sealed_grant(*sealed).fields.granted_at, 1000u);
  // Escrow is not released by the sealed grant.
  EXPECT_TRUE(engine.escrow.contains(address));
  // The builder only reads the escrowed key. Moving it to the keyring would give alice's engine
  // the content before its reveal time.
  EXPECT_FALSE(engine.keyring.contains(address));

  // A relay holds it until then: one that arrives sooner was released early and is refused, and
  // at the reveal time it is filed.
  Engine bobs = engine_for_new_store("/b", "bob");
  auto early = apply_sealed_grant(bobs, *sealed, alice.public_key, 500, bob);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().kind(), CodecErrorKind::Embargoed);
  EXPECT_FALSE(bobs.escrow.contains(address));
  EXPECT_FALSE(bobs.keyring.contains(address));
  // The very same bytes are accepted now: the earlier refusal left nothing that stands in the way,
  // and a key due at 1000 counts as due at 1000, so it goes into the keyring.
  auto filed = apply_sealed_grant(bobs, *sealed, alice.public_key, 1000, bob);
  ASSERT_TRUE(filed.has_value()) << codec::codec_error_display(filed.error());
  EXPECT_TRUE(bobs.keyring.contains(address));
}

// Crosses the three builders with the four states an address can be in: key in the keyring, key in
// escrow, no key, and key held without the object. The expected outcome of each pair is in the
// table, so a new rule for a builder belongs there as a new row.
TEST(SealedKeyGrantBuilders, WhatEachBuilderTakesCarriesAndRecords) {
  const auto alice = codec::IdentityKeypair::generate();
  const auto bob = codec::IdentityKeypair::generate();
  const codec::X25519PublicKey bob_x = codec::keypair_x25519_public(bob);
  enum class Builder { kSealed, kDeposit, kKeyOnly };
  enum class Subject { kKeyring, kEscrow, kNoKey, kObjectGone };
  struct Case {
    const char* name;
    Builder builder;
    Subject subject;
    std::optional<CodecErrorKind> refused;  // none: built
    bool carries_object = false;
    std::uint64_t reveal_at = 0;  // as the bundle carries it
    std::optional<std::uint64_t> expires_at{};
  };
  // The sealed grant appears here only with refusals, as its successful runs have tests of their
  // own. The key-only builder differs from the others in two ways: it accepts a missing object,
  // because it reads none, and it refuses an escrowed key, because its bundle carries reveal time
  // 0 and could not hold the embargo.
  const std::vector<Case> cases = {
      {"deposit of a held key", Builder::kDeposit, Subject::kKeyring, std::nullopt, true, 300, 900},
      {"deposit of an escrowed key", Builder::kDeposit, Subject::kEscrow, std::nullopt, true, 2000},
      {"key-only of a held key", Builder::kKeyOnly, Subject::kKeyring, std::nullopt, false},
      {"key-only reads no object", Builder::kKeyOnly, Subject::kObjectGone, std::nullopt, false},
      {"key-only never takes an escrowed key", Builder::kKeyOnly, Subject::kEscrow,
       CodecErrorKind::Unauthorized},
      {"sealed grant without a key", Builder::kSealed, Subject::kNoKey,
       CodecErrorKind::Unauthorized},
      {"deposit without a key", Builder::kDeposit, Subject::kNoKey, CodecErrorKind::Unauthorized},
      {"key-only without a key", Builder::kKeyOnly, Subject::kNoKey, CodecErrorKind::Unauthorized},
      {"sealed grant of a missing object", Builder::kSealed, Subject::kObjectGone,
       CodecErrorKind::NotFound},
      {"deposit of a missing object", Builder::kDeposit, Subject::kObjectGone,
       CodecErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine engine = engine_for_new_store("/r", "alice");
    Oid address;
    switch (c.subject) {
      case Subject::kKeyring:
        address = sealed_text(engine, "held", Visibility::internal());
        break;
      case Subject::kEscrow:
        address = sealed_text(engine, "later", Visibility::embargoed(2000));
        break;
      case Subject::kNoKey:
        address = sealed_text(engine, "keyless", Visibility::internal());
        engine.keyring.erase(address);
        break;
      case Subject::kObjectGone: {
        auto sealed = codec::seal_object(codec::as_bytes("gone"), Visibility::internal());
        address = sealed->address;
        // The real key of the sealed object, so a key-only bundle can be built and its content
        // compared further down.
        engine.keyring.emplace(address, sealed->key);
        break;
      }
    }
    // Starts with an empty success so that each branch below can assign to it.
    codec::CodecResult<codec::Bytes> built = codec::Bytes{};
    switch (c.builder) {
      case Builder::kSealed:
        built = make_sealed_grant_bundle(engine, address, "bob", bob.public_key, alice.public_key,
                                         bob_x, c.reveal_at, c.expires_at, 100);
        break;
      case Builder::kDeposit:
        built =
            make_deposit_bundle(engine, address, bob.public_key, bob_x, c.reveal_at, c.expires_at);
        break;
      case Builder::kKeyOnly:
        built = make_key_only_bundle(engine, address, bob.public_key, bob_x);
        break;
    }
    // Only a sealed grant that was built records a row.
    EXPECT_TRUE(engine.grants.empty());
    if (c.refused) {
      ASSERT_FALSE(built.has_value());
      EXPECT_EQ(built.error().kind(), *c.refused);
      continue;
    }
    ASSERT_TRUE(built.has_value()) << codec::codec_error_display(built.error());
    const BuiltGrant grant = decode_sealed_grant(*built);
    EXPECT_EQ(grant.fields.grantee_key, bob.public_key);
    EXPECT_EQ(grant.fields.content_address, address);
    // The key-only builder takes neither a reveal time nor an expiry. Its rows keep the defaults,
    // 0 and none, which are the values it has to write by itself.
    EXPECT_EQ(grant.fields.granted_at, c.reveal_at);
    EXPECT_EQ(grant.fields.expires_at, c.expires_at);
    EXPECT_EQ(grant.body.objects.size(), c.carries_object ? 1u : 0u);
    // Opening the envelope with bob's identity proves both that it was sealed to him and which key
    // is inside; the fields alone would show neither.
    auto opened = identity::unseal_with_identity(bob, grant.fields.envelope);
    ASSERT_TRUE(opened.has_value());
    // The key is looked up where the setup left it. A deposit of an escrowed key does not release
    // it, so the escrow still has it after the build.
    const codec::crypto::ContentKey& expected = c.subject == Subject::kEscrow
                                                    ? engine.escrow.at(address).first
                                                    : engine.keyring.at(address);
    EXPECT_EQ(codec::crypto::ContentKey(opened->span()), expected);
  }
}

// The object and its key are both held, so the sealing step is the one that fails, and its error
// must reach the caller as Backend. The grant is recorded only after success, so the trail stays
// empty.
TEST(SealedKeyGrantBuilders, ARecipientKeyThatCannotBeSealedToIsABackendError) {
  const auto alice = codec::IdentityKeypair::generate();
  Engine engine = engine_for_new_store("/r", "alice");
  const Oid address = sealed_text(engine, "x", Visibility::internal());
  const codec::X25519PublicKey small_order{};  // the all-zero point
  auto built = make_sealed_grant_bundle(engine, address, "bob", alice.public_key, alice.public_key,
                                        small_order, 0, std::nullopt, 100);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().kind(), CodecErrorKind::Backend);
  EXPECT_TRUE(codec::codec_error_display(built.error()).starts_with("backend error: key format"))
      << codec::codec_error_display(built.error());
  EXPECT_TRUE(engine.grants.empty());
}

}  // namespace
}  // namespace varn::core
