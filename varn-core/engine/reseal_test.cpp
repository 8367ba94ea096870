/*
 * Checks what migrate and maroon leave in an engine when they succeed and what they leave alone
 * when they refuse. The re-seal tests work on an engine that acts as alice: they record paths on
 * top of the heads, call a verb at one fixed instant, then look at the graph, the stored content,
 * the grant trail and the purge set. Waves are checked by name order and by opening bundles with
 * the keys they carry. Refusals are checked by comparing a snapshot from before the call with one
 * from after. Table cases that succeed get a fresh engine each, because a re-seal moves the heads;
 * refusal cases share one.
 */
#include "varn-core/engine/reseal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/bundle.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/grant_bundles.hpp"
#include "varn-core/engine/purge_intake.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/grant_audit.hpp"

namespace varn::core {
namespace {

using codec::CodecError;
using codec::Oid;
using codec::Visibility;

// Expected texts below spell out instants derived from this one, such as 1699999995 for five
// seconds before and 1700000100 for a hundred after, so a new value here means new literals there.
constexpr std::uint64_t kResealNow = 1'700'000'000;

// alice's engine: every version it records is signed, as a finalized change is.
struct ResealEngine {
  // The name given here is the identity the verbs treat as their own: alice must stay among the
  // holders of a Restricted re-seal, and she is left out of the wave.
  Engine engine = engine_for_new_store("/r", "alice");
  codec::IdentityKeypair me = codec::IdentityKeypair::generate();

  // With an author key set, an unsigned version at a head counts as work in progress. An engine
  // without one skips that refusal, as the anonymous engine further down shows.
  ResealEngine() { engine.author_key = me.public_key; }

  // Records the path on top of the heads with content sealed under `sealed_as`; the manifest
  // entry says `recorded_as` (the sealed visibility unless told otherwise).
  Oid record(std::string_view path, std::string_view text, const Visibility& sealed_as,
             std::optional<Visibility> recorded_as = std::nullopt, bool sign = true) {
    // Sealing under a holder list without alice leaves her no key, which is how the tests get
    // content she cannot open.
    auto address = seal_and_store(engine, codec::as_bytes(text), sealed_as);
    EXPECT_TRUE(address.has_value());
    // Starting from what the heads already record carries earlier paths into the new version. A
    // manifest holding just this path would lose the others.
    codec::ManifestMap manifest = heads_manifest();
    manifest.insert_or_assign(std::string(path),
                              codec::ManifestEntry{*address, recorded_as.value_or(sealed_as)});
    // The parents are all current heads, so consecutive calls form a chain with one head, and the
    // last record decides whether that head is signed.
    auto version = add_version_default(
        engine, VersionContent{engine.graph_heads(), "record " + std::string(path), manifest});
    EXPECT_TRUE(version.has_value());
    // Left unsigned, the version is a working change at the head, and both verbs refuse to build
    // on it.
    if (sign) {
      EXPECT_TRUE(sign_version(engine, *version, me).has_value());
    }
    // This is the content address, which grants and reads go by, not the id of the version just
    // recorded.
    return *address;
  }
  // Takes the paths in topological graph order, so the result reflects the whole recorded history
  // rather than one version's manifest.
  codec::ManifestMap heads_manifest() const {
    return path_visibility_map(engine.change_graph(), engine.graph_topo_order());
  }
  std::string read(const Oid& address) {
    // Runs at the same instant as the read below, so an embargo whose reveal time has passed by
    // kResealNow is handled before the content is opened.
    release_escrow_wrapper(engine, kResealNow);
    auto plain = read_content_opt(engine, address, "alice", kResealNow);
    // A failed read comes back as text, so an EXPECT_EQ on the content prints the reason instead
    // of dereferencing an error.
    if (!plain) return "error: " + codec::codec_error_display(plain.error());
    return std::string(codec::as_text(*plain));
  }
  // What a refusal must leave as it was.
  struct Snapshot {
    // Heads and grants are compared by value; objects, keys and purges by count. A refusal that
    // had already sealed something would show up as a larger object or key count.
    std::vector<Oid> heads;
    std::size_t objects = 0;
    std::size_t keys = 0;
    GrantAuditTrail grants;
    std::size_t purges = 0;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() const {
    return {engine.graph_heads(), engine.objects().index().size(), engine.keyring.size(),
            engine.grants, engine.purges.size()};
  }
};

// The bundle's grantee and the text its own key opens.
std::pair<std::string, std::string> opened_bundle(const RegrantBundle& entry) {
  auto bundle = codec::decode_bundle(entry.bundle);
  EXPECT_TRUE(bundle.has_value());
  // A regrant bundle carries exactly one object. Anything else gives an empty pair, which matches
  // no expected grantee and so fails the caller's comparison as well.
  if (!bundle || bundle->body.objects.size() != 1) return {};
  const auto& [address, object] = *bundle->body.objects.begin();
  // Opens with the keys inside the bundle, not the engine's keyring, which proves that the grantee
  // needs nothing else to read the content.
  auto plain = codec::read_sealed_object(object, address, bundle->body.keys, kResealNow);
  EXPECT_TRUE(plain.has_value());
  // std::get throws if the bundle is not a targeted grant, so a bundle of another kind fails the
  // test here.
  return {std::get<codec::TargetedGrant>(bundle->fields).grantee,
          plain ? std::string(codec::as_text(*plain)) : std::string()};
}

// Keeps the order of the wave, so comparing the result with a list checks the order as well as the
// names.
std::vector<std::string> wave_names(const RegrantWave& wave) {
  std::vector<std::string> names;
  for (const RegrantBundle& entry : wave) names.push_back(entry.grantee);
  return names;
}

std::string display(const CodecError& error) {
  return codec::codec_error_display(error);
}

TEST(VisibilityDebugText, OneTextPerVisibilityWithHoldersEscaped) {
  struct Case {
    Visibility visibility;
    std::string_view text;
  };
  const Case cases[] = {
      {Visibility::internal(), "Internal"},
      {Visibility::restricted({"ab12"}), R"(Restricted(["ab12"]))"},
      {Visibility::restricted({"alice", "dave"}), R"(Restricted(["alice", "dave"]))"},
      {Visibility::restricted({}), "Restricted([])"},
      {Visibility::restricted({"say \"hi\"", "back\\slash"}),
       R"(Restricted(["say \"hi\"", "back\\slash"]))"},
      {Visibility::restricted({std::string("a\nb\tc\rd\0e\x1b", 10)}),
       R"(Restricted(["a\nb\tc\rd\0e\u{1b}"]))"},
      {Visibility::restricted({"\x7f\xc2\x85\xe2\x80\xa8"}),
       R"(Restricted(["\u{7f}\u{85}\u{2028}"]))"},
      // Printable text outside ASCII stays; a byte that is not UTF-8 is written as itself.
      {Visibility::restricted({"zoë", "\xff"}), R"(Restricted(["zoë", "\x{ff}"]))"},
      {Visibility::embargoed(1700000000), "Embargoed { reveal_at: 1700000000 }"},
      {Visibility::embargoed(0), "Embargoed { reveal_at: 0 }"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(visibility_debug_text(c.visibility), c.text);
  }
  // A comma inside a name never reads as two holders.
  EXPECT_NE(visibility_debug_text(Visibility::restricted({"a\", \"b"})),
            visibility_debug_text(Visibility::restricted({"a", "b"})));
}

TEST(MigrateReseal, ReSealsUnderEachFormAndGrantsEveryOtherHolder) {
  struct Case {
    Visibility visibility;
    std::string_view message;
    std::vector<std::string> wave;
  };
  // The wave follows the holder list as written, minus alice: carol, alice, bob gives carol, bob.
  // Internal and Embargoed name no holders, so their waves are empty.
  const Case cases[] = {
      {Visibility::internal(), "migrate a.txt to Internal", {}},
      {Visibility::restricted({"alice", "dave"}),
       R"(migrate a.txt to Restricted(["alice", "dave"]))",
       {"dave"}},
      {Visibility::restricted({"carol", "alice", "bob"}),
       R"(migrate a.txt to Restricted(["carol", "alice", "bob"]))",
       {"carol", "bob"}},
      // Only this identity: nothing to hand out.
      {Visibility::restricted({"alice"}), R"(migrate a.txt to Restricted(["alice"]))", {}},
      {Visibility::embargoed(kResealNow - 5),
       "migrate a.txt to Embargoed { reveal_at: 1699999995 }",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ResealEngine r;
    const Oid old = r.record("a.txt", "secret\n", Visibility::internal());
    // A second path shows that the re-seal carries the rest of the manifest over with its
    // addresses unchanged.
    const Oid other = r.record("b.txt", "b\n", Visibility::internal());
    // Taken before the call, because the new version replaces these heads and must list them as
    // its parents.
    const std::vector<Oid> heads = r.engine.graph_heads();

    auto migrated = migrate_reseal(r.engine, "a.txt", c.visibility, kResealNow);
    ASSERT_TRUE(migrated.has_value()) << display(migrated.error());
    // The plaintext is the same, but a fresh key gives a new address. This holds for the Internal
    // case too, where the visibility does not change at all.
    EXPECT_NE(migrated->address, old);
    EXPECT_EQ(r.read(migrated->address), "secret\n");
    EXPECT_EQ(r.read(old), "secret\n");  // the old content is untouched
    EXPECT_EQ(r.engine.graph_heads(), std::vector<Oid>{migrated->version});
    const ChangeNode* node = r.engine.graph_node(migrated->version);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->message, c.message);
    EXPECT_EQ(node->parents, heads);
    EXPECT_TRUE(node->change_id.has_value());
    EXPECT_FALSE(node->signature.has_value());  // the verb signs it
    const codec::ManifestMap manifest = node->manifest.entries();
    EXPECT_EQ(manifest.at("a.txt"), (codec::ManifestEntry{migrated->address, c.visibility}));
    EXPECT_EQ(manifest.at("b.txt").address, other);

    EXPECT_EQ(wave_names(migrated->wave), c.wave);
    for (const RegrantBundle& entry : migrated->wave) {
      EXPECT_EQ(opened_bundle(entry), std::pair(entry.grantee, std::string("secret\n")));
      // Each holder's grant is on record as a file grant of the new content.
      EXPECT_EQ(*grant_record_get(r.engine.grants, migrated->address, entry.grantee),
                (GrantAuditRow{entry.grantee, {}, {}, kResealNow, std::nullopt}));
    }
    // alice gets no grant row even when the new list names her, since her own repository reads
    // through the key it kept when sealing.
    EXPECT_EQ(grant_record_get(r.engine.grants, migrated->address, "alice"), nullptr);
  }
}

TEST(MigrateReseal, RefusesBeforeChangingAnything) {
  ResealEngine r;
  r.record("a.txt", "a\n", Visibility::internal());
  // Sealed for bob alone: alice holds no key to it.
  r.record("bob.txt", "b\n", Visibility::restricted({"bob"}));
  // Revealed a hundred seconds after the call, so opening it fails although alice sealed it
  // herself.
  r.record("later.txt", "l\n", Visibility::embargoed(kResealNow + 100));

  struct Case {
    std::string_view path;
    std::string text;
  };
  // A path that no head records is reported under the zero id, which shortens to sixteen zeros.
  // The other two cases show that the error from opening the content is passed on unchanged.
  const Case cases[] = {
      {"missing.txt", "object not found: 0000000000000000"},
      {"bob.txt",
       "not authorized to read " + codec::oid_short_hex(r.heads_manifest().at("bob.txt").address)},
      {"later.txt", "content still embargoed until 1700000100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Taken anew for each case. The cases can share one engine precisely because a refusal changes
    // nothing.
    const auto before = r.snapshot();
    auto refused = migrate_reseal(r.engine, c.path, Visibility::internal(), kResealNow);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(display(refused.error()), c.text);
    EXPECT_EQ(r.snapshot(), before);
  }
}

// A re-seal is signed on top of every head, so an unsigned working change at one refuses both.
TEST(Reseal, AnUnsignedWorkingChangeAtAHeadRefusesBoth) {
  ResealEngine r;
  r.record("a.txt", "a\n", Visibility::internal());
  // The unsigned change touches wip.txt, not a.txt. The refusal looks at the heads and not at the
  // path, because the new version would take that work as its parent.
  r.record("wip.txt", "w\n", Visibility::internal(), std::nullopt, /*sign=*/false);
  const auto before = r.snapshot();

  auto migrate = migrate_reseal(r.engine, "a.txt", Visibility::internal(), kResealNow);
  ASSERT_FALSE(migrate.has_value());
  EXPECT_EQ(migrate.error().kind(), codec::CodecErrorKind::Backend);
  EXPECT_EQ(display(migrate.error()),
            "backend error: refusing to migrate a.txt: a working change is in progress, and a "
            "migrate signs its re-seal on top of it, which would sign that work before the "
            "finalize gates judge it. Finalize it first with `varn new`, then run the migrate "
            "again.");
  auto maroon = maroon_reseal(r.engine, "a.txt", "bob", kResealNow, nullptr);
  ASSERT_FALSE(maroon.has_value());
  EXPECT_EQ(display(maroon.error()),
            "backend error: refusing to maroon bob from a.txt: a working change is in progress, "
            "and a maroon signs its re-seal on top of it, which would sign that work before the "
            "finalize gates judge it. Finalize it first with `varn new`, then run the maroon "
            "again.");
  EXPECT_EQ(r.snapshot(), before);

  // Without an identity nothing is authored, so nothing counts as unsigned work.
  Engine anonymous = engine_for_new_store("/r", "alice");
  // This engine has no author_key, so the unsigned version recorded below does not block the
  // migrate.
  auto address = seal_and_store(anonymous, codec::as_bytes("a\n"), Visibility::internal());
  codec::ManifestMap manifest;
  manifest.emplace("a.txt", codec::ManifestEntry{*address, Visibility::internal()});
  ASSERT_TRUE(add_version_default(anonymous, VersionContent{{}, "m", manifest}).has_value());
  EXPECT_TRUE(migrate_reseal(anonymous, "a.txt", Visibility::internal(), kResealNow).has_value());
}

TEST(MaroonReseal, TakesTheIdentityOutOfTheHoldersAndKeepsTheTier) {
  struct Case {
    std::string_view what;
    Visibility before;
    Visibility after;
  };
  // Names are matched by exact text and every repeat goes: bob, alice, bob becomes alice, while
  // "Bob" and "bob " stay. The order of the remaining holders is kept, and an identity that was no
  // holder still leads to a re-seal.
  const Case cases[] = {
      {"a holder", Visibility::restricted({"alice", "bob", "carol"}),
       Visibility::restricted({"alice", "carol"})},
      {"every repeat of the name", Visibility::restricted({"bob", "alice", "bob"}),
       Visibility::restricted({"alice"})},
      {"a name that is no holder", Visibility::restricted({"carol", "alice"}),
       Visibility::restricted({"carol", "alice"})},
      {"exact text only", Visibility::restricted({"alice", "Bob", "bob "}),
       Visibility::restricted({"alice", "Bob", "bob "})},
      {"everyone stays", Visibility::restricted({"*", "bob"}), Visibility::restricted({"*"})},
      {"internal", Visibility::internal(), Visibility::internal()},
      {"embargoed", Visibility::embargoed(kResealNow - 1), Visibility::embargoed(kResealNow - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ResealEngine r;
    const Oid old = r.record("a.txt", "plan\n", c.before);
    const std::vector<Oid> heads = r.engine.graph_heads();
    auto marooned = maroon_reseal(r.engine, "a.txt", "bob", kResealNow, nullptr);
    ASSERT_TRUE(marooned.has_value()) << display(marooned.error());
    EXPECT_NE(marooned->address, old);
    EXPECT_EQ(r.read(marooned->address), "plan\n");
    EXPECT_EQ(r.read(old), "plan\n");
    const ChangeNode* node = r.engine.graph_node(marooned->version);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->message, "maroon bob from a.txt");
    EXPECT_EQ(node->parents, heads);
    EXPECT_EQ(node->manifest.entries().at("a.txt"),
              (codec::ManifestEntry{marooned->address, c.after}));
    // The holder list is written in two places, the manifest entry and the sealed object, and both
    // must lose the identity.
    EXPECT_EQ((**r.engine.objects().read_object(marooned->address)).visibility, c.after);
    // Unlike migrate, maroon builds its wave from the grants recorded for the old address, not
    // from the holder list. No grant was made here, so carol gets no bundle although she remains a
    // holder.
    EXPECT_TRUE(marooned->wave.empty());
    EXPECT_TRUE(r.engine.purges.empty());  // a forward maroon signs no revocation
  }
}

TEST(MaroonReseal, ReGrantsEveryOtherGranteeButNeverTheIdentityOrThisRepository) {
  ResealEngine r;
  const Oid old = r.record("a.txt", "plan\n", Visibility::restricted({"alice", "bob", "carol"}));
  // dave is a grantee but not a holder, and he is still granted the new content. He also has the
  // one grant with an expiry, to show that it is carried over.
  for (std::string_view grantee : {"carol", "bob", "alice", "dave"}) {
    std::optional<std::uint64_t> expires;
    if (grantee == "dave") expires = kResealNow + 500;
    ASSERT_TRUE(build_grant_bundle(r.engine, old, grantee, kResealNow - 10, expires).has_value());
  }
  auto marooned = maroon_reseal(r.engine, "a.txt", "bob", kResealNow, nullptr);
  ASSERT_TRUE(marooned.has_value()) << display(marooned.error());
  // Grantee-name order; bob (the identity) and alice (this repository) are left out.
  EXPECT_EQ(wave_names(marooned->wave), (std::vector<std::string>{"carol", "dave"}));
  for (const RegrantBundle& entry : marooned->wave) {
    EXPECT_EQ(opened_bundle(entry), std::pair(entry.grantee, std::string("plan\n")));
  }
  // The new row is dated at the maroon, not at the original grant ten seconds earlier, but keeps
  // the original expiry of kResealNow + 500.
  EXPECT_EQ(*grant_record_get(r.engine.grants, marooned->address, "dave"),
            (GrantAuditRow{"dave", {}, {}, kResealNow, kResealNow + 500}));
  EXPECT_EQ(grant_record_get(r.engine.grants, marooned->address, "bob"), nullptr);
  EXPECT_EQ(grant_record_get(r.engine.grants, marooned->address, "alice"), nullptr);
  // The old grants stay on record.
  EXPECT_EQ(grants_for_address(r.engine.grants, old).size(), 4u);
}

TEST(MaroonReseal, RefusesBeforeChangingAnything) {
  ResealEngine r;
  r.record("a.txt", "a\n", Visibility::internal());
  r.record("bob.txt", "b\n", Visibility::restricted({"bob"}));
  // Content that arrived without its names: readable here, its holder list empty.
  r.record("foreign.txt", "f\n", Visibility::internal(), Visibility::restricted({}));
  r.record("later.txt", "l\n", Visibility::embargoed(kResealNow + 100));
  // One copy serves all the cases, since refusals leave the recorded addresses as they are.
  const codec::ManifestMap manifest = r.heads_manifest();

  struct Case {
    std::string_view path;
    std::string text;
  };
  const Case cases[] = {
      {"missing.txt", "object not found: 0000000000000000"},
      {"bob.txt", "not authorized to read " + codec::oid_short_hex(manifest.at("bob.txt").address)},
      // Every failure to open is the same refusal, an embargo included.
      {"later.txt",
       "not authorized to read " + codec::oid_short_hex(manifest.at("later.txt").address)},
      {"foreign.txt",
       "backend error: cannot maroon 'foreign.txt': this path's holder list did not travel with "
       "it (#521 — names stay local to the granting repo), so there is no policy here to "
       "rewrite. Run `varn maroon` in the repo that sealed the path."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto before = r.snapshot();
    // carol is named in none of these holder lists, so the refusals come from the state of the
    // path and not from who is being removed.
    auto refused = maroon_reseal(r.engine, c.path, "carol", kResealNow, nullptr);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(display(refused.error()), c.text);
    EXPECT_EQ(r.snapshot(), before);
  }
}

// A new holder list without this identity would file no key for the re-sealed content, so nobody
// could read what the heads record: both verbs refuse before anything is sealed.
TEST(Reseal, AHolderListWithoutThisIdentityIsRefused) {
  ResealEngine r;
  r.record("a.txt", "a\n", Visibility::restricted({"alice", "bob"}));
  // Readable here (alice holds its key through the seal), recorded as bob's alone.
  r.record("b.txt", "b\n", Visibility::internal(), Visibility::restricted({"bob"}));
  // Both verbs end their refusal with the same words; only the verb and the new holder list in
  // front differ.
  const std::string tail =
      "does not name alice, so this repository would keep no key to the re-sealed content, could "
      "build no grant bundle for it, and nobody could read what the heads record. Keep alice "
      "among the holders";
  struct Case {
    std::string_view what;
    std::function<codec::CodecResult<void>()> run;
    std::string text;
  };
  const Case cases[] = {
      {"migrate to others only",
       [&]() -> codec::CodecResult<void> {
         // The new list is dave alone. alice can open a.txt now, but the re-sealed content would
         // leave her without a key.
         auto done =
             migrate_reseal(r.engine, "a.txt", Visibility::restricted({"dave"}), kResealNow);
         if (!done) return std::unexpected(done.error());
         return {};
       },
       "backend error: refusing to migrate a.txt: the new holder list (restricted=dave) " + tail},
      {"maroon this identity",
       [&]() -> codec::CodecResult<void> {
         // Taking alice out of alice, bob leaves bob, which the message shows as restricted=bob.
         auto done = maroon_reseal(r.engine, "a.txt", "alice", kResealNow, nullptr);
         if (!done) return std::unexpected(done.error());
         return {};
       },
       "backend error: refusing to maroon alice from a.txt: the new holder list "
       "(restricted=bob) " +
           tail},
      {"maroon the only holder",
       [&]() -> codec::CodecResult<void> {
         // The new list comes from the recorded entry, not from the Internal seal: bob without bob
         // is empty, shown as restricted=. The list was not empty beforehand, so this is not the
         // refusal for a holder list that did not travel.
         auto done = maroon_reseal(r.engine, "b.txt", "bob", kResealNow, nullptr);
         if (!done) return std::unexpected(done.error());
         return {};
       },
       "backend error: refusing to maroon bob from b.txt: the new holder list (restricted=) " +
           tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = r.snapshot();
    auto refused = c.run();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(display(refused.error()), c.text);
    EXPECT_EQ(r.snapshot(), before);
  }
}

TEST(MaroonReseal, HardSignsARevocationOnlyForARelayGrant) {
  ResealEngine r;
  const Oid old = r.record("a.txt", "plan\n", Visibility::restricted({"alice", "bob", "carol"}));
  // bob's grant came through a relay, which recorded his key; carol's is a file grant.
  const codec::PublicKey bob_key = codec::IdentityKeypair::generate().public_key;
  // This row has what a hard maroon needs: bob's key, to address the revocation, and alice's key
  // as grantor, which the signer check at the end of the test looks for.
  record_grant_row(r.engine, old, "bob", bob_key, r.me.public_key, kResealNow - 50, std::nullopt);
  ASSERT_TRUE(
      build_grant_bundle(r.engine, old, "carol", kResealNow - 40, std::nullopt).has_value());

  const std::string unknown_key =
      " from a.txt: no relay-delivered grant of " + codec::hex_encode(old.span()) +
      " to them is recorded, so their pubkey is unknown. A revocation travels as a pubkey (never "
      "a local name), and a receiver checks it against the grant record — an unaddressed request "
      "could not be honored by anyone. Use `varn maroon` (forward) instead.";
  // Both get the same refusal for different reasons: carol has a grant row but no key in it, and
  // dave has no row for this content.
  for (std::string_view identity : {"carol", "dave"}) {
    SCOPED_TRACE(identity);
    const auto before = r.snapshot();
    // Passing a signer is what makes the maroon hard; with nullptr the same call would need no
    // recorded key.
    auto refused = maroon_reseal(r.engine, "a.txt", identity, kResealNow, &r.me);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(display(refused.error()),
              "backend error: cannot hard-maroon " + std::string(identity) + unknown_key);
    EXPECT_EQ(r.snapshot(), before);
  }

  auto marooned = maroon_reseal(r.engine, "a.txt", "bob", kResealNow, &r.me);
  ASSERT_TRUE(marooned.has_value()) << display(marooned.error());
  ASSERT_EQ(r.engine.purges.size(), 1u);
  const auto* record = std::get_if<codec::MaroonRecord>(&*r.engine.purges.begin());
  ASSERT_NE(record, nullptr);
  // The revocation names the old address, the content bob was granted. He never had a grant to the
  // new one.
  EXPECT_EQ(record->target, old);
  // bob is identified by key, because his name is local to this repository and would mean nothing
  // to a receiver.
  EXPECT_EQ(record->cut_off, bob_key);
  EXPECT_EQ(record->signer, r.me.public_key);
  EXPECT_EQ(record->at, kResealNow);
  EXPECT_TRUE(codec::verify_purge_signature(*r.engine.purges.begin()));
  // bob's own repository takes it as a revocation from the grantor it recorded.
  EXPECT_TRUE(maroon_signer_has_grant(*record, r.engine.grants));
  EXPECT_EQ(wave_names(marooned->wave), std::vector<std::string>{"carol"});
}

TEST(MaroonReseal, HardRefusesWhenTheFullPurgeSetWouldDropTheRevocation) {
  ResealEngine r;
  const Oid old = r.record("a.txt", "plan\n", Visibility::restricted({"alice", "bob"}));
  // Without this relay grant the call would be refused for the unknown key, and the capacity check
  // would not be what the test sees.
  record_grant_row(r.engine, old, "bob", codec::IdentityKeypair::generate().public_key,
                   r.me.public_key, kResealNow - 50, std::nullopt);
  // The records differ just in their time, 0 up to 1023, which is enough for the set to keep them
  // as separate entries.
  for (std::uint64_t at = 0; at < kPurgeSetCapacity; ++at) {
    codec::BurnRecord burn;
    burn.path = "other.txt";
    burn.at = at;
    r.engine.purges.insert(burn);
  }
  // Confirms that the set is really full, since a set drops duplicates silently and the refusal
  // below depends on there being no room.
  ASSERT_EQ(r.engine.purges.size(), kPurgeSetCapacity);
  const auto before = r.snapshot();
  auto refused = maroon_reseal(r.engine, "a.txt", "bob", kResealNow, &r.me);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), codec::CodecErrorKind::Backend);
  EXPECT_EQ(display(refused.error()),
            "backend error: refusing to hard-maroon bob from a.txt: the outgoing purge set "
            "already holds 1024 records waiting for the next sync, so the signed revocation would "
            "be dropped. Sync to send them on, then run the maroon again — or use `varn maroon "
            "a.txt bob` (forward maroon), which needs no revocation.");
  EXPECT_EQ(r.snapshot(), before);
  // A forward maroon needs no room.
  EXPECT_TRUE(maroon_reseal(r.engine, "a.txt", "bob", kResealNow, nullptr).has_value());

  // One record fewer and the revocation is kept.
  ResealEngine room;
  // A new engine is needed because the forward maroon above moved a.txt in the first one to a new
  // address, for which bob has no relay grant.
  const Oid held = room.record("a.txt", "plan\n", Visibility::restricted({"alice", "bob"}));
  record_grant_row(room.engine, held, "bob", codec::IdentityKeypair::generate().public_key,
                   room.me.public_key, kResealNow - 50, std::nullopt);
  // Stops one short of the capacity, at 1023 records, so the revocation takes the last place and
  // the set ends exactly full.
  for (std::uint64_t at = 0; at + 1 < kPurgeSetCapacity; ++at) {
    codec::BurnRecord burn;
    burn.at = at;
    room.engine.purges.insert(burn);
  }
  ASSERT_TRUE(maroon_reseal(room.engine, "a.txt", "bob", kResealNow, &room.me).has_value());
  EXPECT_EQ(room.engine.purges.size(), kPurgeSetCapacity);
}

}  // namespace
}  // namespace varn::core
