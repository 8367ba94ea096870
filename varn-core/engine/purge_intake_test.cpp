/*
 * Drives burn and maroon records through an engine and checks what they leave behind, from the
 * policy verdict to the held request files on disk. The helpers build signed or unsigned records;
 * the tests pass them to accept_purge_records, accept_purge or apply_local_burns and then read the
 * engine's shared state: burn, purges, keyring and held_purge_requests. The installed policy
 * decides whether another identity's burn is honored, held or refused, so a test that needs a
 * certain verdict installs its policy before offering records. The planning tests check path and
 * tombstone lookups alone, and the last ones check that a held file is listed only when its
 * directory, name and content agree.
 */
#include "varn-core/engine/purge_intake.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "varn-codec/change_node.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/quarantine_files.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

using codec::BurnRecord;
using codec::BurnTier;
using codec::IdentityKeypair;
using codec::MaroonRecord;
using codec::Oid;
using codec::PublicKey;
using codec::PurgeRecord;
using codec::PurgeVerdict;

// With one argument last stays 0, so intake_oid(0x5A) and intake_oid(0x5A, 0xA5) are different
// addresses. The test of held file names relies on that difference.
Oid intake_oid(std::uint8_t first, std::uint8_t last = 0) {
  return testing::oid(first, last);
}

// The signature covers target, path, tier, burner and time. Changing one of these in a copy
// afterwards leaves a signature that no longer matches, which is how the tests below make their
// forged records.
BurnRecord intake_burn(const IdentityKeypair& signer, const Oid& target, std::uint64_t at = 50,
                       std::string path = "secret.env", BurnTier tier = BurnTier::BestEffort) {
  BurnRecord record{target, std::move(path), tier, signer.public_key, at, {}};
  // Reads record.path and not the path parameter, which was moved from on the line above and no
  // longer has a dependable value.
  record.signature = signer.sign(
      codec::burn_signing_bytes(record.target, record.path, record.tier, record.burner, at));
  return record;
}

// Burner key and signature are both left value-initialized. Such a record works as a burn made
// here, but it is not accepted from a received bundle and does not travel.
BurnRecord intake_unsigned_burn(const Oid& target, BurnTier tier = BurnTier::BestEffort) {
  return BurnRecord{target, "secret.env", tier, {}, 50, {}};
}

// target is the content address, cut_off the key that is to lose access to it. The signer's own
// public key is part of the signed bytes, so the record cannot be passed off as another signer's.
MaroonRecord intake_maroon(const IdentityKeypair& signer, const Oid& target,
                           const PublicKey& cut_off, std::uint64_t at) {
  MaroonRecord record{target, cut_off, signer.public_key, at, {}};
  record.signature =
      signer.sign(codec::maroon_signing_bytes(record.target, record.cut_off, record.signer, at));
  return record;
}

// The engine is created under the name "me", which the grant rows in the maroon tests use as
// grantee. Tests that care which key the engine has set author_key themselves.
Engine intake_engine() {
  return engine_for_new_store("/nonexistent-intake-root", "me");
}

// Decodes the held messages in their stored order and leaves out the received time, so a test can
// compare plain records. A test that needs the time decodes the message itself.
std::vector<PurgeRecord> pending_records(const Engine& engine) {
  std::vector<PurgeRecord> out;
  for (const codec::Bytes& message : engine.held_purge_requests) {
    auto held = decode_held_purge_message(message);
    // A fatal ASSERT returns without a value and cannot be used in a function that returns a
    // vector. The check is therefore non-fatal, and the guard on the next line keeps a failed
    // decode from being dereferenced.
    EXPECT_TRUE(held.has_value());
    if (held) out.push_back(held->first);
  }
  return out;
}

// Puts the sealed object straight into the object store instead of going through seal_and_store. A
// test that also needs a key for the address adds one to the keyring itself.
Oid intake_store_object(Engine& engine, std::string_view text) {
  auto [address, object] = testing::sealed(text);
  engine.objects().insert_object(address,
                                 std::make_shared<const codec::SealedObject>(std::move(object)));
  return address;
}

// --- policies
// ---------------------------------------------------------------------------------------

TEST(PurgePolicies, PeerAndRelayVerdicts) {
  // Both policies are called here as plain functions, without an engine. An unlisted key separates
  // them: a peer holds the request, a relay turns it away. An empty list also differs: a peer then
  // honors nobody, while a relay becomes open and honors the author of the target.
  const PublicKey listed = IdentityKeypair::generate().public_key;
  const PublicKey other = IdentityKeypair::generate().public_key;
  const std::vector<PublicKey> keys{listed};
  const std::vector<PublicKey> none;
  // got is already computed while the table is being initialized. The loop at the end only
  // compares, and name tells which row failed.
  struct Case {
    const char* name;
    PurgeVerdict got;
    PurgeVerdict want;
  };
  const Case cases[] = {
      {"peer, listed", peer_purge_policy(keys, listed), PurgeVerdict::Honor},
      {"peer, unlisted", peer_purge_policy(keys, other), PurgeVerdict::Quarantine},
      {"peer, no peers", peer_purge_policy(none, listed), PurgeVerdict::Quarantine},
      {"relay, listed", relay_purge_policy(keys, listed, false), PurgeVerdict::Honor},
      {"relay, unlisted", relay_purge_policy(keys, other, false), PurgeVerdict::Refuse},
      // An allow list decides alone: authorship does not admit an unlisted key.
      {"relay, unlisted author", relay_purge_policy(keys, other, true), PurgeVerdict::Refuse},
      {"open relay, author of the target", relay_purge_policy(none, other, true),
       PurgeVerdict::Honor},
      {"open relay, stranger", relay_purge_policy(none, other, false), PurgeVerdict::Refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// The engine's installed policy, asked with whole requests: a new engine holds everyone, and an
// open relay looks at who authored a version recording the target.
TEST(PurgePolicies, TheEngineAnswersWithItsInstalledPolicy) {
  const IdentityKeypair author = IdentityKeypair::generate();
  const IdentityKeypair stranger = IdentityKeypair::generate();
  const Oid target = intake_oid(0x41);
  Engine engine = intake_engine();
  EXPECT_EQ(purge_policy_verdict(engine, intake_burn(author, target)), PurgeVerdict::Quarantine);

  codec::ChangeNode node = testing::node(intake_oid(0x90), {}, "add", {{"secret.env", target}});
  node.author_key = stranger.public_key;
  // This version records another address and does not carry the author's key. It lets the checks
  // below show that authorship needs key and address to match together: having written one version
  // does not cover 0x42.
  engine.insert_version(testing::node(intake_oid(0x91), {}, "other", {{"x", intake_oid(0x42)}}));
  // Replaces the stranger's key set above before the node is stored, so the engine knows a single
  // author for target and the stranger has to be refused by the open relay.
  node.author_key = author.public_key;
  engine.insert_version(std::move(node));

  install_relay_purge_policy(engine, {});
  EXPECT_TRUE(key_authored_address(engine, author.public_key, target));
  EXPECT_FALSE(key_authored_address(engine, author.public_key, intake_oid(0x42)));
  EXPECT_EQ(purge_policy_verdict(engine, intake_burn(author, target)), PurgeVerdict::Honor);
  EXPECT_EQ(purge_policy_verdict(engine, intake_burn(author, intake_oid(0x42))),
            PurgeVerdict::Refuse);
  EXPECT_EQ(purge_policy_verdict(engine, intake_burn(stranger, target)), PurgeVerdict::Refuse);

  // A non-empty list switches authorship off, which turns the previous answers around: the listed
  // stranger is honored and the actual author is refused.
  install_relay_purge_policy(engine, {stranger.public_key});
  EXPECT_EQ(purge_policy_verdict(engine, intake_burn(stranger, target)), PurgeVerdict::Honor);
  EXPECT_EQ(purge_policy_verdict(engine, intake_burn(author, target)), PurgeVerdict::Refuse);

  // Each install replaces the policy before it. Back on a peer policy, the unlisted stranger is
  // held again instead of refused.
  install_peer_purge_policy(engine, {author.public_key});
  EXPECT_EQ(purge_policy_verdict(engine, intake_burn(author, target)), PurgeVerdict::Honor);
  EXPECT_EQ(purge_policy_verdict(engine, intake_burn(stranger, target)), PurgeVerdict::Quarantine);
}

// --- the capped purge set
// -----------------------------------------------------------------------------

TEST(PurgeSetCapacity, KeepsAtMost1024Records) {
  Engine engine = intake_engine();
  for (std::size_t i = 0; i < kPurgeSetCapacity; ++i) {
    // Splits the index over two bytes so that no address repeats: i = 300 gives first 1 and last
    // 44. The first byte alone would wrap after 256 records.
    Oid target = intake_oid(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i));
    ASSERT_TRUE(offer_purge(engine, PurgeRecord{intake_unsigned_burn(target)})) << i;
  }
  // If two indexes had produced equal records the set would be short here, and the checks on a
  // full set below would prove nothing.
  ASSERT_EQ(engine.purges.size(), kPurgeSetCapacity);

  // Equal to the record inserted for i = 7, because the helper gives the same record for the same
  // target. A full set still has room for a record it already holds, since taking it again adds
  // nothing. The 0xEE target lies outside the range filled above and is turned away.
  const PurgeRecord held{intake_unsigned_burn(intake_oid(0, 7))};
  const PurgeRecord fresh{intake_unsigned_burn(intake_oid(0xEE, 0xEE))};
  EXPECT_TRUE(purge_set_has_room(engine, held));
  EXPECT_TRUE(offer_purge(engine, held));
  EXPECT_FALSE(purge_set_has_room(engine, fresh));
  EXPECT_FALSE(offer_purge(engine, fresh));
  EXPECT_EQ(engine.purges.size(), kPurgeSetCapacity);
  EXPECT_FALSE(engine.purges.contains(fresh));

  // Taking out one record frees exactly one place: the fresh record now fits and the size is back
  // at capacity.
  engine.purges.erase(held);
  EXPECT_TRUE(offer_purge(engine, fresh));
  EXPECT_EQ(engine.purges.size(), kPurgeSetCapacity);
}

// --- received records
// ----------------------------------------------------------------------------------

// Whether a maroon record drops our key: only when it is signed by the identity that granted us
// that very key, no later than the record.
TEST(MaroonKeyDrop, OnlyTheRealGrantorCutsOurKey) {
  const IdentityKeypair me = IdentityKeypair::generate();
  const IdentityKeypair grantor = IdentityKeypair::generate();
  const IdentityKeypair downstream = IdentityKeypair::generate();
  const Oid target = intake_oid(0x61);
  struct Case {
    const char* name;
    // The values are grantee, grantee key, grantor key, time of the grant and expiry. A zero
    // grantor key marks a grant that came by file; it names no grantor key, so no signer can match
    // it.
    GrantAuditRow row;
    MaroonRecord record;
    bool drops;
  };
  // The time limit includes equality: against a record of time 20, grants made at 10 and at 20
  // lose the key, one made at 30 keeps it. The records in the refusing rows are properly signed
  // too, so it is the grant row that decides and not the signature.
  const std::vector<Case> cases = {
      {"valid",
       {"me", me.public_key, grantor.public_key, 10, std::nullopt},
       intake_maroon(grantor, target, me.public_key, 20),
       true},
      {"granted at the record's own time",
       {"me", me.public_key, grantor.public_key, 20, {}},
       intake_maroon(grantor, target, me.public_key, 20),
       true},
      {"grantor mismatch",
       {"me", me.public_key, grantor.public_key, 10, std::nullopt},
       intake_maroon(downstream, target, me.public_key, 20),
       false},
      // We passed the key on to a downstream grantee; that grantee cannot cut us off.
      {"downstream grantee as signer",
       {"downstream", downstream.public_key, me.public_key, 10, std::nullopt},
       intake_maroon(downstream, target, me.public_key, 20),
       false},
      {"file grant",
       {"me", me.public_key, PublicKey{}, 10, std::nullopt},
       intake_maroon(grantor, target, me.public_key, 20),
       false},
      {"record older than the grant",
       {"me", me.public_key, grantor.public_key, 30, {}},
       intake_maroon(grantor, target, me.public_key, 20),
       false},
      {"cut-off is another key",
       {"me", me.public_key, grantor.public_key, 10, std::nullopt},
       intake_maroon(grantor, target, downstream.public_key, 20),
       false},
  };
  for (const Case& c : cases) {
    GrantAuditTrail trail;
    manifest_record_grant(trail, target, c.row);
    EXPECT_EQ(maroon_signer_has_grant(c.record, trail), c.drops) << c.name;

    // The persist's key drop and a received bundle's maroon answer alike.
    for (const bool received : {false, true}) {
      // Each route gets a new engine, because a key dropped by the first route would no longer be
      // there for the second to drop.
      Engine engine = intake_engine();
      engine.author_key = me.public_key;
      engine.grants = trail;
      // A random key is enough, since nothing is decrypted here and only its presence in the
      // keyring is checked.
      engine.keyring.emplace(target, codec::crypto::ContentKey::random());
      if (received) {
        const PurgeRecord record{c.record};
        auto accepted = accept_purge_records(engine, std::span(&record, 1), 0);
        // The record is accepted even in the rows where no key goes. Acceptance and key drop are
        // separate decisions, and a maroon is not held by a new engine's policy the way a burn is.
        EXPECT_EQ(accepted.size(), 1u) << c.name;
      } else {
        // Places the record in the purge set directly. marooned_keys_drop has to find it there,
        // check it against engine.grants and erase the key from the keyring it is handed.
        engine.purges.insert(c.record);
        engine.marooned_keys_drop(engine.keyring);
      }
      EXPECT_EQ(engine.keyring.contains(target), !c.drops) << c.name << " received=" << received;
    }
  }
}

// The key goes, and what it opened is noted first: a working file still holding those bytes is
// then told from an edit, though nothing here can open it again.
TEST(MaroonKeyDrop, WhatTheDroppedKeyOpenedIsNoted) {
  const IdentityKeypair me = IdentityKeypair::generate();
  const IdentityKeypair grantor = IdentityKeypair::generate();
  Engine engine = engine_for_new_store("/r", "me");
  engine.author_key = me.public_key;
  const codec::Bytes plan = codec::bytes_of_text("plan\n");
  // This identity is among the holders, so sealing files a key for it. That key is the one the
  // maroon takes away below.
  auto target = seal_and_store(engine, plan, codec::Visibility::restricted({"me"}));
  ASSERT_TRUE(target.has_value());
  // Clears any digest noted while sealing, so the one found at the end must come from the key
  // drop.
  engine.object_digests.forget(*target);
  manifest_record_grant(engine.grants, *target,
                        {"me", me.public_key, grantor.public_key, 10, std::nullopt});

  const PurgeRecord record{intake_maroon(grantor, *target, me.public_key, 20)};
  EXPECT_EQ(accept_purge_records(engine, std::span(&record, 1), 30).size(), 1u);
  EXPECT_FALSE(engine.keyring.contains(*target));
  // The digest is taken over the plaintext, which can be read only while the key is still in the
  // keyring. Dropping the key first would leave nothing to hash.
  EXPECT_EQ(engine.object_digests.find(*target), codec::crypto::blake3(plan));
}

// One bundle mixes records that are honored, dropped and held, to show that a bad record does not
// stop the ones after it. The peer is listed in the policy; the stranger is not.
TEST(AcceptPurgeRecords, WhatABundlesRecordsDo) {
  const IdentityKeypair me = IdentityKeypair::generate();
  const IdentityKeypair peer = IdentityKeypair::generate();
  const IdentityKeypair stranger = IdentityKeypair::generate();
  Engine engine = intake_engine();
  engine.author_key = me.public_key;
  install_peer_purge_policy(engine, {peer.public_key});

  const Oid held = intake_store_object(engine, "held bytes");
  const Oid kept = intake_store_object(engine, "kept bytes");
  const Oid never = intake_oid(0x77);
  engine.keyring.emplace(kept, codec::crypto::ContentKey::random());

  // Both altered records start out validly signed by the listed peer: this one was signed for time
  // 5 and moved to 6, the burn below was signed for secret.env and given another path. Only the
  // broken signature can make the engine drop them.
  MaroonRecord forged = intake_maroon(peer, kept, me.public_key, 5);
  forged.at = 6;
  BurnRecord bad_signature = intake_burn(peer, kept);
  bad_signature.path = "other";
  // The signature is valid but the signer is not listed, so this burn is held. It appears twice in
  // the bundle to check that the repeat is not filed again.
  const BurnRecord quarantined = intake_burn(stranger, kept, 70);

  const std::vector<PurgeRecord> bundle = {
      // From a peer that never granted us the key: accepted, but no key is dropped.
      intake_maroon(peer, kept, me.public_key, 5),
      PurgeRecord{forged},
      PurgeRecord{intake_burn(peer, held)},
      // Content never held here still gets its tombstone.
      PurgeRecord{intake_burn(peer, never)},
      PurgeRecord{intake_unsigned_burn(kept)},
      PurgeRecord{bad_signature},
      PurgeRecord{quarantined},
      PurgeRecord{quarantined},
  };
  const auto accepted = accept_purge_records(engine, bundle, 1234);
  // The return value lists what was taken, in bundle order: the peer's maroon and its two intact
  // burns. The altered and unsigned records are dropped, and the stranger's burn does not count as
  // accepted while it is held.
  const std::vector<PurgeRecord> want = {bundle[0], bundle[2], bundle[3]};
  EXPECT_EQ(accepted, want);

  EXPECT_TRUE(engine.keyring.contains(kept));
  EXPECT_TRUE(burn_log_contains(engine.burn, held));
  EXPECT_TRUE(burn_log_contains(engine.burn, never));
  // kept is the target of the unsigned, the altered and the held burns. Its missing tombstone, and
  // its object still being in the store, show that none of them took effect.
  EXPECT_FALSE(burn_log_contains(engine.burn, kept));
  EXPECT_FALSE(engine.objects().contains_object(held));
  EXPECT_TRUE(engine.objects().contains_object(kept));
  // The tombstone takes path, burner, time 50 and signature from the request itself; the bundle's
  // received time 1234 does not appear in it.
  EXPECT_EQ(engine.burn.at(held), (Tombstone{held, "secret.env", 1, peer.public_key, 50,
                                             std::get<BurnRecord>(bundle[2]).signature}));

  // The same held request in a later bundle is still held once, with its first received time.
  accept_purge_records(engine, std::span(&bundle[6], 1), 9999);
  EXPECT_EQ(pending_records(engine), std::vector<PurgeRecord>{PurgeRecord{quarantined}});
  auto first = decode_held_purge_message(engine.held_purge_requests.at(0));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->second, 1234u);
  // A relay refuses instead of holding.
  install_relay_purge_policy(engine, {peer.public_key});
  const PurgeRecord other{intake_burn(stranger, held, 71)};
  EXPECT_TRUE(accept_purge_records(engine, std::span(&other, 1), 1).empty());
  // The count stays at 1 for two reasons: the refused request is not filed, and the request held
  // under the earlier peer policy is not thrown away when the policy changes.
  EXPECT_EQ(engine.held_purge_requests.size(), 1u);
}

// Follows one held request until its burner is trusted, using the number accept_purge returns: 1
// while the policy would only hold it, 2 when the signature does not match, 3 once it is honored
// and carried out.
TEST(AcceptPurge, TrustingAHeldRequest) {
  const IdentityKeypair burner = IdentityKeypair::generate();
  Engine engine = intake_engine();
  const Oid target = intake_store_object(engine, "leaked");
  const BurnRecord request = intake_burn(burner, target);
  // Same burner and target but time 51 instead of 50, so it counts as a separate request and is
  // held next to the first.
  const BurnRecord twin = intake_burn(burner, target, 51);
  const PurgeRecord both[] = {request, twin};
  accept_purge_records(engine, both, 10);
  ASSERT_EQ(engine.held_purge_requests.size(), 2u);

  // Still unregistered: the verdict's byte, nothing changed.
  EXPECT_EQ(accept_purge(engine, request), 1);
  BurnRecord forged = request;
  forged.at += 1;
  EXPECT_EQ(accept_purge(engine, forged), 2);
  EXPECT_TRUE(engine.burn.empty());

  install_peer_purge_policy(engine, {burner.public_key});
  // The burner is listed by now, yet the altered copy still gets 2: a policy that honors the key
  // does not make up for a signature that fails.
  EXPECT_EQ(accept_purge(engine, forged), 2);
  EXPECT_EQ(accept_purge(engine, request), 3);
  EXPECT_TRUE(burn_log_contains(engine.burn, target));
  EXPECT_FALSE(engine.objects().contains_object(target));
  // An accepted request also joins the purge set, the records that wait to go out with the next
  // sync.
  EXPECT_TRUE(engine.purges.contains(PurgeRecord{request}));
  // Accepting a request takes just that one off the held list. The twin names the same target,
  // already burned, and still waits for its own decision.
  EXPECT_EQ(pending_records(engine), std::vector<PurgeRecord>{PurgeRecord{twin}});
}

// The four burns all leave a tombstone here, but only the signed best-effort burn of b travels.
// The unsigned best-effort burn of c is reported with its reason. The two Complete burns appear in
// neither list, even the unsigned one, so the tier is decided before the signature matters.
TEST(ApplyLocalBurns, WhatTravelsAndWhatStaysHere) {
  const IdentityKeypair me = IdentityKeypair::generate();
  Engine engine = intake_engine();
  const Oid a = intake_store_object(engine, "a"), b = intake_store_object(engine, "b");
  const Oid c = intake_oid(0xC0), d = intake_oid(0xD0), e = intake_oid(0xE0);
  const std::vector<BurnRecord> records = {
      intake_burn(me, a, 50, "p", BurnTier::Complete),
      intake_burn(me, b),
      intake_unsigned_burn(c),
      intake_unsigned_burn(d, BurnTier::Complete),
  };
  LocalBurns out = apply_local_burns(engine, records);
  EXPECT_EQ(out.passed_on, std::vector<Oid>{b});
  EXPECT_EQ(out.here_only,
            (std::vector<std::pair<Oid, HereOnlyReason>>{{c, HereOnlyReason::kUnsigned}}));
  for (const Oid& address : {a, b, c, d}) EXPECT_TRUE(burn_log_contains(engine.burn, address));
  EXPECT_FALSE(engine.objects().contains_object(a));
  EXPECT_FALSE(engine.objects().contains_object(b));
  EXPECT_EQ(engine.purges.size(), 1u);
  EXPECT_TRUE(engine.purges.contains(PurgeRecord{records[1]}));

  // A full set keeps the tombstone here and says why the request did not travel.
  for (std::size_t i = 0; engine.purges.size() < kPurgeSetCapacity; ++i) {
    // The loop runs on the size of the set and not on i, because b's record already takes one
    // place. First bytes from 0x10 up keep the filler apart from the addresses burned in this
    // test.
    engine.purges.insert(intake_unsigned_burn(
        intake_oid(static_cast<std::uint8_t>(0x10 + (i >> 8)), static_cast<std::uint8_t>(i))));
  }
  ASSERT_EQ(engine.purges.size(), kPurgeSetCapacity);
  const BurnRecord late = intake_burn(me, e);
  out = apply_local_burns(engine, std::span(&late, 1));
  EXPECT_TRUE(out.passed_on.empty());
  EXPECT_EQ(out.here_only,
            (std::vector<std::pair<Oid, HereOnlyReason>>{{e, HereOnlyReason::kPurgeSetFull}}));
  EXPECT_TRUE(burn_log_contains(engine.burn, e));
  // Burning an address already travelling again answers as passed on.
  out = apply_local_burns(engine, std::span(&records[1], 1));
  // The set is still full, so this works only because b's record is already a member; e, which was
  // not, was turned away above.
  EXPECT_EQ(out.passed_on, std::vector<Oid>{b});
}

// --- burn planning
// ----------------------------------------------------------------------------------

TEST(VersionsByAddressForPath, ExactPathAndEachVersionOnce) {
  // The other paths are near misses of dir/a.txt: a shorter name, a longer one and a child below
  // it. Matching by prefix instead of the whole path would let them into the result.
  const Oid x = intake_oid(0xA1), y = intake_oid(0xA2);
  const codec::ChangeNode n1 =
      testing::node(intake_oid(1), {}, "", {{"dir/a.txt", x}, {"dir/a", y}});
  const codec::ChangeNode n2 = testing::node(intake_oid(2), {}, "", {{"dir/a.txt", x}});
  const codec::ChangeNode n3 =
      testing::node(intake_oid(3), {}, "", {{"dir/a.txt", x}, {"dir/a.txt2", y}});
  const codec::ChangeNode n4 = testing::node(intake_oid(4), {}, "", {{"dir/a.txt", y}, {"b", x}});
  const codec::ChangeNode n5 = testing::node(intake_oid(5), {}, "", {{"dir/a.txt/c", x}});
  // The versions are out of id order and n1 is there twice. The list for x follows the input as 3,
  // 1, 2 and drops the repeat. n4 counts for y alone, since it has x under another path, and n5
  // does not count at all.
  const std::vector<const codec::ChangeNode*> versions = {&n3, &n1, &n2, &n4, &n5, &n1};
  const auto found = versions_by_address_for_path(versions, "dir/a.txt");
  const std::map<Oid, std::vector<Oid>> want = {{x, {intake_oid(3), intake_oid(1), intake_oid(2)}},
                                                {y, {intake_oid(4)}}};
  EXPECT_EQ(found, want);
  // dir is a parent of recorded paths but is not recorded itself, so the result is empty.
  EXPECT_TRUE(versions_by_address_for_path(versions, "dir").empty());
}

TEST(PartitionByBurn, KeepsInputOrderOnBothSides) {
  Engine engine = intake_engine();
  EXPECT_EQ(partition_by_burn(engine, {}), (std::pair<std::vector<Oid>, std::vector<Oid>>{}));
  engine.burn[intake_oid(2)] = Tombstone{intake_oid(2), "p", 0, {}, 1, {}};
  engine.burn[intake_oid(4)] = Tombstone{intake_oid(4), "q", 0, {}, 1, {}};
  // Address 4 is asked twice and comes back twice. Duplicates are kept, so the two lists together
  // are as long as the input: 3 burned and 2 absent make 5.
  const std::vector<Oid> asked = {intake_oid(4), intake_oid(1), intake_oid(2), intake_oid(3),
                                  intake_oid(4)};
  const auto [burned, absent] = partition_by_burn(engine, asked);
  EXPECT_EQ(burned, (std::vector<Oid>{intake_oid(4), intake_oid(2), intake_oid(4)}));
  EXPECT_EQ(absent, (std::vector<Oid>{intake_oid(1), intake_oid(3)}));
}

// --- held requests
// ------------------------------------------------------------------------------------

codec::Bytes held_file_bytes(const PurgeRecord& record, std::uint64_t received_at) {
  // value() throws when no message can be built, so a broken fixture stops the test instead of
  // passing for a file that was rightly rejected.
  return held_purge_message(record, received_at).value();
}

TEST(ReadHeldPurge, KeepsOnlyAVerifiedRequestFiledUnderItsOwnNames) {
  const IdentityKeypair burner = IdentityKeypair::generate();
  const IdentityKeypair other = IdentityKeypair::generate();
  const Oid target = intake_oid(0x5A, 0xA5);
  const BurnRecord request = intake_burn(burner, target);
  const std::string dir = codec::hex_encode(burner.public_key);
  const std::string name = codec::hex_encode(target);
  std::string upper_dir = dir, upper_name = name;
  std::transform(upper_dir.begin(), upper_dir.end(), upper_dir.begin(), ::toupper);
  std::transform(upper_name.begin(), upper_name.end(), upper_name.begin(), ::toupper);
  // The key is random. Should its hex form contain no letters, the upper-case row would equal the
  // valid one and its expectation would be wrong, so the test stops here.
  ASSERT_NE(upper_dir, dir);
  BurnRecord forged = request;
  forged.path = "elsewhere";
  const codec::Bytes good = held_file_bytes(request, 77);

  struct Case {
    const char* what;
    std::string dir, name;
    codec::Bytes bytes;
    bool kept;
  };
  // A held file starts with 8 bytes of received time, followed by the record. Cutting at 7 bytes
  // damages the time, cutting at 8 leaves no record, and losing the last byte damages the record.
  // The later rows keep the bytes readable and break the signature, the kind of record or one of
  // the two names.
  const std::vector<Case> cases = {
      {"valid", dir, name, good, true},
      {"short file", dir, name, codec::Bytes(good.begin(), good.begin() + 7), false},
      {"time only", dir, name, codec::Bytes(good.begin(), good.begin() + 8), false},
      {"truncated record", dir, name, codec::Bytes(good.begin(), good.end() - 1), false},
      {"bad signature", dir, name, held_file_bytes(forged, 77), false},
      {"unsigned", dir, name, held_file_bytes(intake_unsigned_burn(target), 77), false},
      {"maroon record", dir, name,
       held_file_bytes(intake_maroon(burner, target, other.public_key, 5), 77), false},
      {"signer is not the directory", codec::hex_encode(other.public_key), name, good, false},
      {"name is not the target", dir, codec::hex_encode(intake_oid(0x5A)), good, false},
      {"upper-case directory", upper_dir, name, good, false},
      {"upper-case name", dir, upper_name, good, false},
  };
  for (const Case& c : cases) {
    auto held = read_held_purge(c.dir, c.name, c.bytes);
    EXPECT_EQ(held.has_value(), c.kept) << c.what;
    // A row that was kept by mistake has already failed on the line above, so only rows meant to
    // be kept are compared in full.
    if (held && c.kept) {
      EXPECT_EQ(*held, (HeldPurge{dir, name, request, 77})) << c.what;
    }
  }
}

TEST(HeldPurgeRequests, ListsWhatTheEngineFiledAndSkipsTheRest) {
  testing::TempDir tmp;
  const StoreLayout layout = StoreLayout::primary(tmp / ".varn");
  const IdentityKeypair burner = IdentityKeypair::generate();
  const IdentityKeypair other = IdentityKeypair::generate();
  const BurnRecord first = intake_burn(burner, intake_oid(0x10), 1);
  const BurnRecord second = intake_burn(burner, intake_oid(0x20), 2);
  // Files the request under quarantine-purges, in a directory named by the burner's key in hex and
  // a file named by the target in hex. The two files planted below use the same layout, so only
  // their contents disagree with their names.
  ASSERT_TRUE(hold_purge_request(layout, first, 100).has_value());
  ASSERT_TRUE(hold_purge_request(layout, second, 200).has_value());
  // Another burner's request copied under the first burner's name, and one renamed.
  const std::filesystem::path dir = tmp / ".varn" / "quarantine-purges";
  const BurnRecord theirs = intake_burn(other, intake_oid(0x30));
  auto write = [](const std::filesystem::path& file, const codec::Bytes& bytes) {
    testing::write_bytes(file, std::string(bytes.begin(), bytes.end()));
  };
  // The request is intact, but other signed it while the directory belongs to burner.
  write(dir / codec::hex_encode(burner.public_key) / codec::hex_encode(theirs.target),
        held_file_bytes(theirs, 5));
  // Here the directory matches the signer, but the file is named for 0x31 while the record's
  // target is 0x30.
  write(dir / codec::hex_encode(other.public_key) / codec::hex_encode(intake_oid(0x31)),
        held_file_bytes(theirs, 5));

  const auto held = held_purge_requests(layout);
  const std::string burner_hex = codec::hex_encode(burner.public_key);
  const std::vector<HeldPurge> want = {
      {burner_hex, codec::hex_encode(first.target), first, 100},
      {burner_hex, codec::hex_encode(second.target), second, 200},
  };
  EXPECT_EQ(held, want);
  // A store whose directory does not exist has no held requests; this is an empty list and not an
  // error.
  EXPECT_TRUE(held_purge_requests(StoreLayout::primary(tmp / "absent")).empty());
}

}  // namespace
}  // namespace varn::core
