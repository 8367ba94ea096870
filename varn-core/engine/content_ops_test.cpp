/*
 * Exercises sealing, key filing, reading, bundle entries, attestations and manifest queries on
 * engines made by engine_for_new_store or loaded from a store on disk. Objects sealed outside the
 * engine let a test choose whether the store has the object, the key or both, and in which order
 * they arrive. Times are small integers passed in by hand, so expectations can sit on both sides
 * of a boundary, such as 999 and 1000. Within a test that reuses one engine, later expectations
 * depend on the state earlier calls left, so the order of statements matters.
 */
#include "varn-core/engine/content_ops.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "varn-codec/crypto.hpp"
#include "varn-core/engine/manifest_queries.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/attestation_files.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/pack.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/persisted_store.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

using codec::CodecError;
using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;
using codec::crypto::ContentKey;
using testing::oid;
using testing::PersistedStore;

// An object sealed elsewhere: held in the store or not, its key in hand but not filed.
struct Foreign {
  Oid address;
  codec::SealedObject object;
  ContentKey key;
};
// Seals without an engine, so nothing is filed. Sealing the same text again gives another address,
// so a test must keep the returned value and not seal a second time.
Foreign foreign(std::string_view text, Visibility visibility = Visibility::internal()) {
  auto sealed = codec::seal_object(codec::as_bytes(text), visibility);
  return {sealed->address, sealed->object, sealed->key};
}
// Inserts straight into the store and goes round store_sealed_object, so no key is filed and no
// filing rule runs. This gives the state "object present, key absent".
void hold(Engine& engine, const Foreign& f) {
  engine.objects().insert_object(f.address, std::make_shared<const codec::SealedObject>(f.object));
}

// Folds plaintext and error into one string so that a single comparison covers both outcomes. The
// reader "anyone" differs from the engine identity "me", which shows that the name has no effect
// on the result.
std::string read_text(const Engine& engine, const Oid& address, std::uint64_t now) {
  auto plain = read_content_opt(engine, address, "anyone", now);
  if (!plain) return "error: " + codec::codec_error_display(plain.error());
  return std::string(codec::as_text(*plain));
}

TEST(Sealing, PublishedContentDropsTheGivenVisibility) {
  Engine engine = engine_for_new_store("/r", "me");
  // A long run of one character shrinks well, which suits the check of the compressed flag below.
  const std::string text(4000, 'x');
  auto address =
      seal_or_store(engine, codec::as_bytes(text), Visibility::restricted({"bob"}), true);
  ASSERT_TRUE(address.has_value());
  auto object = engine.objects().read_object(*address);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ((*object)->recipients, (std::vector<std::string>{"*", "@world"}));
  EXPECT_TRUE((*object)->compressed);
  EXPECT_TRUE(EngineContentReader(engine).is_published(*address));
  EXPECT_EQ(read_text(engine, *address, 0), text);

  // A restricted seal for someone else: filed, its key not kept for this identity.
  auto others = seal_or_store(engine, codec::as_bytes("r"), Visibility::restricted({"bob"}), false);
  EXPECT_FALSE(engine.keyring.contains(*others));
  // Same text and same flag as the seal for bob; the recipient alone decides whether the key is
  // kept.
  auto mine = seal_or_store(engine, codec::as_bytes("r"), Visibility::restricted({"me"}), false);
  EXPECT_TRUE(engine.keyring.contains(*mine));
  EXPECT_FALSE(EngineContentReader(engine).is_published(*mine));
}

TEST(Sealing, StoreFileContentKeepsAPublishedPathPublished) {
  struct Case {
    const char* what;
    Visibility visibility;
    bool published;
    std::vector<std::string> recipients;
  };
  // The first two rows differ in the flag alone, so a change in recipients can come from nothing
  // else.
  const Case cases[] = {
      {"replacing a published object", Visibility::restricted({"bob"}), true, {"*", "@world"}},
      {"replacing an unpublished one", Visibility::restricted({"bob"}), false, {"bob"}},
      {"an internal path", Visibility::internal(), false, {"*"}},
  };
  for (const Case& c : cases) {
    // A new engine per row keeps one case's objects and keys out of the next.
    Engine engine = engine_for_new_store("/r", "me");
    auto address = store_file_content(engine, codec::as_bytes("new"), c.visibility, c.published);
    ASSERT_TRUE(address.has_value()) << c.what;
    auto object = engine.objects().read_object(*address);
    // ASSERT leaves the test here, before the dereference below would touch an empty result.
    ASSERT_TRUE(object.has_value()) << c.what;
    EXPECT_EQ((*object)->recipients, c.recipients) << c.what;
  }
}

// Reading at a time across an embargo, and the escrow release that opens it.
TEST(Reading, AcrossAnEmbargoAndTheEscrowRelease) {
  Engine engine = engine_for_new_store("/r", "me");
  auto address = seal_and_store(engine, codec::as_bytes("news"), Visibility::embargoed(1000));
  ASSERT_TRUE(address.has_value());
  // The key of embargoed content waits in the escrow, not the keyring.
  EXPECT_FALSE(engine.keyring.contains(*address));
  ASSERT_TRUE(engine.escrow.contains(*address));
  // The second half of an escrow entry is the reveal time.
  EXPECT_EQ(engine.escrow.at(*address).second, 1000u);

  // One unit before the reveal, the embargo is what gets reported, although the key is missing
  // from the keyring as well.
  EXPECT_EQ(read_text(engine, *address, 999), "error: content still embargoed until 1000");
  // A release that comes too early must leave the key where it is.
  release_escrow_wrapper(engine, 999);
  EXPECT_TRUE(engine.escrow.contains(*address));
  // Past the embargo but with the key still escrowed: not authorized, whatever the reader's name.
  EXPECT_TRUE(read_text(engine, *address, 1000).starts_with("error: not authorized to read"));
  // The flush hands back a view that bundles the engine with the time it flushed for, and the next
  // read uses both, so key and clock agree.
  const ReadView view = flush_escrow(engine, 1000);
  EXPECT_FALSE(engine.escrow.contains(*address));
  EXPECT_EQ(read_text(view.engine, *address, view.now), "news");
  // The keyring holds the key by now, yet a read dated 999 is still refused: the embargo is
  // checked apart from having the key.
  EXPECT_EQ(EngineContentReader(engine).read_content_for_merge(*address, 999), std::nullopt);

  // Releasing the key does not change the object, so its recorded reveal time is still reported.
  EXPECT_EQ(object_embargo_time(engine, *address), 1000u);
  auto internal = seal_and_store(engine, codec::as_bytes("x"), Visibility::internal());
  EXPECT_EQ(object_embargo_time(engine, *internal), 0u);
}

TEST(Reading, ObjectVisibilityTellsHeldFromUnknown) {
  PersistedStore store;
  Oid address;
  {
    // The inner scope ends this engine once it is persisted, so the loads that follow have to work
    // from disk.
    Engine engine = store.load();
    address = seal_and_store(engine, codec::as_bytes("x"), Visibility::restricted({"me"})).value();
    ASSERT_TRUE(persist_engine_checked(engine, store.layout).has_value());
  }
  // A freshly loaded engine has to find the visibility in the stored file, not in memory.
  EXPECT_EQ(object_visibility(store.load(), address), Visibility::restricted({"me"}));
  // The store holds the address but its file was cut short (before anything cached it).
  Engine engine = store.load();
  const std::filesystem::path file = store.tmp / ".varn/objects" / codec::hex_encode(address);
  // Eight bytes keep the file and its name in place while the content can no longer be decoded,
  // which is what separates "held but unreadable" from "not found".
  std::filesystem::resize_file(file, 8);
  // Generic because the calls below return different value types, a visibility and a bool, with
  // the same kind of error.
  auto display = [](const auto& result) {
    return result ? std::string("no error") : codec::codec_error_display(result.error());
  };
  const std::string held = codec::codec_error_display(CodecError::held_unreadable(address));
  EXPECT_EQ(display(object_visibility(engine, address)), held);
  EXPECT_EQ(display(object_is_published(engine, address)), held);
  // An address the store has no file for must give the other error, not held-unreadable.
  EXPECT_EQ(display(object_visibility(engine, oid(5))),
            codec::codec_error_display(CodecError::not_found(oid(5))));
  // Loose objects are looked up by name, so a file gone since the open is one the store does not
  // hold, as it would be had it gone before.
  std::filesystem::remove(file);
  EXPECT_EQ(display(object_visibility(engine, address)),
            codec::codec_error_display(CodecError::not_found(address)));
}

TEST(AcceptContentKey, EscrowAndNotBefore) {
  struct Case {
    const char* what;
    Visibility visibility;
    bool held;
    std::uint64_t not_before;
    bool keyring;  // else escrow
    // Read only for rows that expect the escrow; the rows expecting the keyring leave it at 0.
    std::uint64_t reveal;
  };
  // All rows run at time 100. In the third row the later of 500 and 900 gives 900, in the fourth
  // the later of 500 and 300 gives 500, and both lie ahead. In the last row the object's 900 is
  // unknown to the engine, so 50 alone counts and has already passed.
  const std::vector<Case> cases = {
      {"usable now", Visibility::internal(), true, 0, true, 0},
      {"a not-before time in the future", Visibility::internal(), true, 500, false, 500},
      {"the object's own embargo is later", Visibility::embargoed(900), true, 500, false, 900},
      {"the not-before is later than the embargo", Visibility::embargoed(300), true, 500, false,
       500},
      {"the object is not held: only the not-before counts", Visibility::embargoed(900), false, 50,
       true, 0},
  };
  for (const Case& c : cases) {
    Engine engine = engine_for_new_store("/r", "me");
    const Foreign f = foreign("k", c.visibility);
    if (c.held) hold(engine, f);
    EXPECT_TRUE(accept_content_key(engine, f.address, f.key, c.not_before, 100)) << c.what;
    EXPECT_EQ(engine.keyring.contains(f.address), c.keyring) << c.what;
    // Together with the line above, this pins the key to exactly one of the two maps.
    EXPECT_EQ(engine.escrow.contains(f.address), !c.keyring) << c.what;
    // Guarded because at() would throw for a key that went to the keyring.
    if (!c.keyring) {
      EXPECT_EQ(engine.escrow.at(f.address).second, c.reveal) << c.what;
    }
  }

  // An address already in escrow (even with a later reveal time) takes nothing more.
  Engine engine = engine_for_new_store("/r", "me");
  const Foreign f = foreign("k");
  hold(engine, f);
  // The escrow entry is planted by hand with a reveal of 5000, while a fresh filing of this
  // internal object with not-before 0 would be usable at 100. The refusal therefore comes from the
  // existing entry.
  engine.escrow.emplace(f.address, std::pair{f.key, 5000});
  EXPECT_FALSE(accept_content_key(engine, f.address, f.key, 0, 100));
  EXPECT_FALSE(engine.keyring.contains(f.address));
}

// A key from outside must open the object it names: a bad key never blocks a good one.
TEST(AcceptContentKey, OnlyKeysThatOpenTheirObject) {
  Engine engine = engine_for_new_store("/r", "me");
  const Foreign f = foreign("payload");
  hold(engine, f);
  const ContentKey wrong = ContentKey::random();
  // The object is held, so the mismatch shows at once and the key is refused rather than filed.
  EXPECT_FALSE(accept_content_key(engine, f.address, wrong, 0, 100));
  EXPECT_FALSE(engine.keyring.contains(f.address));
  EXPECT_TRUE(accept_content_key(engine, f.address, f.key, 0, 100));
  EXPECT_EQ(read_text(engine, f.address, 100), "payload");
  // Once a good key is held, neither a bad one nor the same one changes anything.
  EXPECT_FALSE(accept_content_key(engine, f.address, wrong, 0, 100));
  // Offering the key that is already held answers false, since nothing was filed by the call.
  EXPECT_FALSE(accept_content_key(engine, f.address, f.key, 0, 100));
  EXPECT_EQ(read_text(engine, f.address, 100), "payload");

  // A bad key filed before the object arrived is replaced by the good one, in keyring or escrow.
  for (const bool escrowed : {false, true}) {
    // Here the key arrives before its object, the one order in which a wrong key can get in.
    Engine later = engine_for_new_store("/r", "me");
    const Foreign e =
        foreign("late", escrowed ? Visibility::embargoed(900) : Visibility::internal());
    // The object is absent, so its embargo cannot be looked up; 900 has to be passed as the
    // not-before time to steer the wrong key into the escrow. With 0 it lands in the keyring.
    EXPECT_TRUE(accept_content_key(later, e.address, wrong, escrowed ? 900 : 0, 100));
    hold(later, e);
    // The not-before is 0 in both rounds, to show that it does not touch the reveal time of an
    // existing entry.
    EXPECT_TRUE(accept_content_key(later, e.address, e.key, 0, 100));
    if (escrowed) {
      EXPECT_TRUE(later.escrow.at(e.address).first == e.key);
      // The reveal time still comes from the first filing; only the key was swapped.
      EXPECT_EQ(later.escrow.at(e.address).second, 900u);
    } else {
      EXPECT_EQ(read_text(later, e.address, 100), "late");
    }
  }
}

TEST(StoreSealedObject, FilingAgainAnObjectTheStoreHoldsOnDiskMakesItYoung) {
  testing::TempDir dir;
  const Foreign packed = foreign("only packed");
  ASSERT_TRUE(write_pack(dir.path(), packed.address[0], {{packed.address, packed.object}}));
  Engine engine = engine_for_new_store("/r", "me");
  // Swaps in a store opened over the directory with the pack, so the engine knows the object from
  // disk and not from an earlier filing.
  engine.objects() = open_object_store(*scan_objects_dir(dir.path()));
  // Until the graph naming it is written, a collection could take an unnamed packed object.
  store_sealed_object(engine, packed.address, packed.object, std::nullopt, false);
  EXPECT_EQ(engine.objects().refiled(), std::set<Oid>{packed.address});
  // An object filed for the first time is written loose anyway.
  const Foreign fresh = foreign("fresh");
  store_sealed_object(engine, fresh.address, fresh.object, std::nullopt, false);
  EXPECT_FALSE(engine.objects().refiled().contains(fresh.address));
}

TEST(StoreSealedObject, FilingRules) {
  // A tombstoned address stores nothing and files no key.
  {
    Engine engine = engine_for_new_store("/r", "me");
    const Foreign f = foreign("gone");
    engine.burn[f.address] = Tombstone{};
    // The address is returned as if the object had been filed, so a caller cannot read the
    // tombstone from this result.
    EXPECT_EQ(store_sealed_object(engine, f.address, f.object, f.key, false), f.address);
    EXPECT_FALSE(engine.object_known(f.address));
    EXPECT_FALSE(engine.keyring.contains(f.address));
  }
  // Filing twice keeps one object and one key; a different key never replaces a good one.
  {
    Engine engine = engine_for_new_store("/r", "me");
    const Foreign f = foreign("twice");
    store_sealed_object(engine, f.address, f.object, f.key, false);
    store_sealed_object(engine, f.address, f.object, f.key, false);
    // A random key, filed strictly, stands in for a wrong one from outside; the read below
    // succeeds only if the first key is still there.
    store_sealed_object(engine, f.address, f.object, ContentKey::random(), true);
    EXPECT_EQ(engine.objects().index().size(), 1u);
    EXPECT_EQ(read_text(engine, f.address, 0), "twice");
  }
  // A key for a held address is filed only when it opens the stored copy; a strict (outside) key
  // for a new object must open that object.
  {
    Engine engine = engine_for_new_store("/r", "me");
    const Foreign f = foreign("held");
    hold(engine, f);
    // Even the non-strict form tests the key against the copy already held.
    store_sealed_object(engine, f.address, f.object, ContentKey::random(), false);
    EXPECT_FALSE(engine.keyring.contains(f.address));
    const Foreign g = foreign("new");
    store_sealed_object(engine, g.address, g.object, ContentKey::random(), true);
    // The strict check drops the key but still keeps the object.
    EXPECT_TRUE(engine.object_known(g.address));
    EXPECT_FALSE(engine.keyring.contains(g.address));
  }
  // An embargoed object's key goes to the escrow with the stored object's reveal time.
  {
    Engine engine = engine_for_new_store("/r", "me");
    const Foreign f = foreign("e", Visibility::embargoed(700));
    hold(engine, f);
    codec::SealedObject other = f.object;
    // The copy passed in claims a reveal at 9 while the held one says 700. The escrow must follow
    // the held copy, or a second filing could open the content early.
    other.visibility = Visibility::embargoed(9);
    store_sealed_object(engine, f.address, other, f.key, true);
    EXPECT_EQ(engine.escrow.at(f.address).second, 700u);
  }
  // A narrowed lane files, strictly, only keys of objects whose holders include "*".
  {
    Engine engine = engine_for_new_store("/r", "me");
    engine.hold_narrowed = true;
    // Two objects filed the same way and differing in recipients: one names "me" alone, the other
    // is internal and so has "*".
    const Foreign mine = foreign("m", Visibility::restricted({"me"}));
    const Foreign all = foreign("a");
    store_sealed_object(engine, mine.address, mine.object, mine.key, true);
    store_sealed_object(engine, all.address, all.object, all.key, true);
    EXPECT_FALSE(engine.keyring.contains(mine.address));
    EXPECT_TRUE(engine.keyring.contains(all.address));
    // The narrowing applies to strict filing; asked with false, the same holder list is admitted.
    EXPECT_TRUE(holders_admit(engine, std::vector<std::string>{"me"}, false));
  }
}

TEST(ReadPlaintext, WithheldBurnedAndGrantExpiry) {
  Engine engine = engine_for_new_store("/r", "me");
  const Foreign f = foreign("text");
  hold(engine, f);
  // Held without a key is withheld and not an error.
  EXPECT_EQ(read_plaintext(engine, f.address, 0)->kind, Content::Kind::kWithheld);
  engine.keyring.emplace(f.address, f.key);
  EXPECT_EQ(read_plaintext(engine, f.address, 0)->kind, Content::Kind::kBytes);
  // An address the store does not know reads the same as one without a key; the tombstone set next
  // is what turns it into burned.
  EXPECT_EQ(read_plaintext(engine, oid(3), 0)->kind, Content::Kind::kWithheld);
  engine.burn[oid(3)] = Tombstone{};
  EXPECT_EQ(read_plaintext(engine, oid(3), 0)->kind, Content::Kind::kBurned);

  manifest_record_grant(engine.grants, f.address, {"bob", {}, {}, 10, 50});
  EXPECT_TRUE(usable_key_for(engine, f.address, "bob", 49));
  // The grant's end at 50 is exclusive: 49 still works and 50 does not.
  EXPECT_FALSE(usable_key_for(engine, f.address, "bob", 50));
  // An expired grant gives a successful result with nothing in it, so value() must not throw here.
  EXPECT_EQ(read_granted_plaintext(engine, f.address, "bob", 50).value(), std::nullopt);
  EXPECT_TRUE(read_granted_plaintext(engine, f.address, "bob", 49).value().has_value());
}

TEST(BundleObjectEntry, KeysTravelOnlyForSharedContentOutOfEmbargo) {
  Engine engine = engine_for_new_store("/r", "me");
  const Oid internal = seal_and_store(engine, codec::as_bytes("i"), Visibility::internal()).value();
  const Oid restricted =
      seal_and_store(engine, codec::as_bytes("r"), Visibility::restricted({"me"})).value();
  const Oid embargoed =
      seal_and_store(engine, codec::as_bytes("e"), Visibility::embargoed(9999)).value();
  flush_escrow(engine, 10000);  // its key is held now, yet it was sealed under embargo

  // One set serves the calls below, as it would for one bundle, so classes, bodies and keys add up
  // across them.
  BundleObjectSet set;
  EXPECT_TRUE(bundle_object_entry(engine, internal, true, set));
  EXPECT_TRUE(set.keys.contains(internal));
  // Restricted content counts as carried although its key stays behind.
  EXPECT_TRUE(bundle_object_entry(engine, restricted, true, set));
  EXPECT_FALSE(set.keys.contains(restricted));
  // The body goes in, but without its key the receiver could not use it, so the answer is false.
  EXPECT_FALSE(bundle_object_entry(engine, embargoed, true, set));
  EXPECT_TRUE(set.objects.contains(embargoed));
  EXPECT_FALSE(set.keys.contains(embargoed));
  // Without the body nothing counts as carried.
  BundleObjectSet bare;
  // Asking for no body gives false even for content that would otherwise count, while the key is
  // still collected.
  EXPECT_FALSE(bundle_object_entry(engine, internal, false, bare));
  EXPECT_TRUE(bare.keys.contains(internal));

  // An unreadable address is classified once and never read again: an object that turns up
  // for it afterwards is not seen by this bundle.
  const Foreign late = foreign("late");
  EXPECT_FALSE(bundle_object_entry(engine, late.address, true, set));
  EXPECT_EQ(set.classes.at(late.address).cls, BundleObjectSet::Class::kUnreadable);
  hold(engine, late);
  // False although the store now holds the object: the class cached on the first call decides.
  EXPECT_FALSE(bundle_object_entry(engine, late.address, true, set));
  EXPECT_FALSE(set.objects.contains(late.address));
}

TEST(Attestations, AllOrNothing) {
  Engine engine = engine_for_new_store("/r", "me");
  // Verification is not stubbed, so the attestations need a real key pair.
  const auto signer = codec::IdentityKeypair::generate();
  auto attest = [&](const Oid& subject, std::string body) {
    codec::Attestation a{std::move(body), subject, signer.public_key, {}};
    // The signature covers subject, signer and body, so it can be made only after those three are
    // set.
    a.signature = signer.sign(codec::attestation_signed_bytes(a.subject, a.signer, a.body));
    return a;
  };
  codec::Attestation forged = attest(oid(2), "ok");
  // Changing the body after signing is what makes this one fail to verify.
  forged.body = "changed";
  // The valid one stands first on purpose: inserting while checking would leave it behind, and the
  // emptiness check below would catch that.
  EXPECT_FALSE(add_attestations(engine, {attest(oid(1), "a"), forged}));
  EXPECT_TRUE(engine.attestations.empty());
  EXPECT_TRUE(add_attestations(engine, {attest(oid(1), "a"), attest(oid(2), "b")}));
  EXPECT_EQ(all_attestations(engine).size(), 2u);
  EXPECT_EQ(attestations_of_subject(engine, oid(2)).at(0).body, "b");
  EXPECT_EQ(attestations_for_bundle(engine, {oid(2)}).size(), 1u);
  // The digest comes from a newly built attestation with the same subject, signer and body, so it
  // has to match the one computed for the stored copy.
  const auto recorded =
      std::set<Oid>{attestation_ledger_digest("https://r.example/x", attest(oid(1), "a"))};
  // Both subjects are held and one is recorded for this URL, so a single attestation is left to
  // push.
  const auto to_push =
      attestations_to_push(engine, {oid(1), oid(2)}, "https://r.example/x", recorded);
  ASSERT_EQ(to_push.size(), 1u);
  EXPECT_EQ(to_push[0].subject, oid(2));
}

TEST(ManifestQueries, ThreeWayChangedPaths) {
  Engine engine = engine_for_new_store("/r", "me");
  auto seal = [&](std::string_view text) {
    return seal_and_store(engine, codec::as_bytes(text), Visibility::internal()).value();
  };
  // Three seals of one text give three addresses, which forces the query to compare plaintext and
  // not addresses.
  const Oid a1 = seal("same"), a2 = seal("same"), a3 = seal("same");
  const Oid other = seal("other");
  auto entry = [](Oid address, Visibility v = Visibility::internal()) {
    return ManifestEntry{address, std::move(v)};
  };
  // Missing from both other sides counts as a change against both.
  ManifestMap first, second, third;
  first.emplace("only-first", entry(a1));
  second.emplace("absent-from-first", entry(a1));
  third.emplace("absent-from-first", entry(a1));
  // Three addresses, one visibility, one plaintext: not changed.
  first.emplace("same-text", entry(a1));
  second.emplace("same-text", entry(a2));
  third.emplace("same-text", entry(a3));
  // The visibility changed while the content did not.
  first.emplace("visibility", entry(a1, Visibility::restricted({"me"})));
  second.emplace("visibility", entry(a1));
  third.emplace("visibility", entry(a1));
  // Changed against one side only: not listed.
  first.emplace("one-side", entry(other));
  second.emplace("one-side", entry(a1));
  third.emplace("one-side", entry(other));
  // The paths come back sorted, not in the order they were added above.
  EXPECT_EQ(three_way_changed_paths(engine, first, second, third, 0),
            (std::vector<std::string>{"absent-from-first", "only-first", "visibility"}));
}

TEST(ManifestQueries, ReadablePathsAtATime) {
  Engine engine = engine_for_new_store("/r", "me");
  const Oid open = seal_and_store(engine, codec::as_bytes("o"), Visibility::internal()).value();
  const Oid later =
      seal_and_store(engine, codec::as_bytes("l"), Visibility::embargoed(500)).value();
  const Foreign unkeyed = foreign("u");
  // Held but without a key or a grant, so "unkeyed" must stay out of both readers' lists.
  hold(engine, unkeyed);
  engine.keyring.emplace(later, engine.escrow.at(later).first);  // held, yet still embargoed
  manifest_record_grant(engine.grants, open, {"bob", {}, {}, 1, 300});
  ManifestMap tree;
  tree.emplace("open", ManifestEntry{open, {}});
  tree.emplace("later", ManifestEntry{later, Visibility::embargoed(500)});
  tree.emplace("unkeyed", ManifestEntry{unkeyed.address, {}});
  tree.emplace("missing", ManifestEntry{oid(9), {}});
  const Oid version = add_version_default(engine, {{}, "v", tree}).value();
  using Paths = std::vector<std::string>;
  // At 299 bob's grant on "open" still runs; the other paths carry no grant for him.
  EXPECT_EQ(readable_manifest_paths(engine, version, "bob", 299), Paths{"open"});
  EXPECT_EQ(readable_manifest_paths(engine, version, "bob", 300), Paths{});
  // At 500 the embargo on "later" has just ended and its key is already in the keyring. "unkeyed"
  // and "missing" stay out.
  EXPECT_EQ(readable_manifest_paths(engine, version, "me", 500), (Paths{"later", "open"}));
  // An unknown version gives an empty list and not an error.
  EXPECT_EQ(readable_manifest_paths(engine, oid(0x55), "me", 500), Paths{});
  // "unkeyed" is not reported: the object can be read from the store, and having no key for it
  // does not make it missing.
  EXPECT_EQ(missing_version_objects(engine, tree),
            (std::vector<std::pair<std::string, Oid>>{{"missing", oid(9)}}));
}

TEST(ManifestQueries, OutsideViewPathsOnDisk) {
  testing::TempDir root;
  testing::write_bytes(root / "work/in/a", "a");
  testing::write_bytes(root / "work/out/b", "b");
  testing::write_bytes(root / "escaped", "outside the working tree");
  Engine engine = engine_for_new_store(root / "work", "me");
  ManifestMap tree;
  // One path inside the view, one outside and on disk, one outside but absent, and one that climbs
  // out of the working tree to a file that does exist.
  for (const char* path : {"in/a", "out/b", "out/missing", "../escaped"}) {
    tree.emplace(path, ManifestEntry{oid(1), {}});
  }
  const Oid version = add_version_default(engine, {{}, "v", tree}).value();
  // Without a view nothing is outside it.
  EXPECT_TRUE(outside_view_paths_on_disk(engine, version, root / "work").empty());
  // The matcher accepts paths under "in/", so the other three lie outside the view.
  engine.view_matcher =
      std::make_shared<const ViewMatcher>([](std::string_view p) { return p.starts_with("in/"); });
  // A path that would leave the working tree is never joined to it, even when the file exists.
  EXPECT_EQ(outside_view_paths_on_disk(engine, version, root / "work"),
            std::vector<std::string>{"out/b"});
}

TEST(HistoricalEntries, EveryObjectAPathEverHeld) {
  PersistedStore store;
  Engine engine = store.load();
  const Oid v1 = seal_and_store(engine, codec::as_bytes("1"), Visibility::internal()).value();
  const Oid v2 = seal_and_store(engine, codec::as_bytes("2"), Visibility::internal()).value();
  const Oid elsewhere =
      seal_and_store(engine, codec::as_bytes("3"), Visibility::internal()).value();
  ManifestMap first, second;
  first.emplace("dir/a", ManifestEntry{v1, {}});
  // Shares its first three letters with the prefix "dir" but is no component below it, so it must
  // not show up in the result.
  first.emplace("dir-b", ManifestEntry{elsewhere, {}});
  second.emplace("dir/a", ManifestEntry{v2, {}});
  // This version becomes the parent of the next, so "dir/a" has an old and a current content.
  const Oid one = add_version_default(engine, {{}, "1", first}).value();
  add_version_default(engine, {{one}, "2", second}).value();
  // The two versions were not persisted, so these entries come from the engine's own graph and not
  // from the store's files.
  auto entries = historical_entries_under(engine, store.layout, "dir");
  ASSERT_TRUE(entries.has_value());
  // The replaced content v1 is still listed beside v2, both at the same path.
  EXPECT_EQ(*entries, (std::map<Oid, std::string>{{v1, "dir/a"}, {v2, "dir/a"}}));
  // The lookup by path, in contrast, gives the current content alone.
  EXPECT_EQ(path_content_address(engine, "dir/a"), v2);
  EXPECT_EQ(path_content_address(engine, "nope").error(), CodecError::not_found(Oid{}));
}

TEST(Collectors, HeldPurgeMessagesAndViewRows) {
  const auto signer = codec::IdentityKeypair::generate();
  // The same public key serves as cut_off and as signer, so one key pair is enough for the test.
  codec::MaroonRecord record{oid(1), signer.public_key, signer.public_key, 5, {}};
  record.signature = signer.sign(
      codec::maroon_signing_bytes(record.target, record.cut_off, record.signer, record.at));
  codec::MaroonRecord forged = record;
  // The time is part of the signed bytes, so moving it from 5 to 6 breaks the signature.
  forged.at = 6;
  // The second message decodes but does not verify; the third has three bytes and cannot even
  // supply the 8-byte received time.
  const std::vector<codec::Bytes> messages = {held_purge_message(record, 10).value(),
                                              held_purge_message(forged, 10).value(),
                                              codec::Bytes{1, 2, 3}};
  const auto verified = verified_purge_requests(messages);
  ASSERT_EQ(verified.size(), 1u);
  // The decoder returns the general purge record, so the expected value is wrapped in that type
  // before comparing.
  EXPECT_EQ(verified[0], codec::PurgeRecord(record));

  std::vector<std::string> names;
  for (const EntrySpec* row : view_state_rows()) names.emplace_back(row->name);
  // Table order is part of the expectation: adding, removing or moving a view-state row means
  // updating this list.
  EXPECT_EQ(names, (std::vector<std::string>{"heads", "working-change", "conflicts", "dock",
                                             "abandoned", "bisect", "resolved", "in-progress"}));
}

}  // namespace
}  // namespace varn::core
