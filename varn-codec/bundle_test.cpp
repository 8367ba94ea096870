/*
 * Builds bundles, takes them through encode_bundle, decode_bundle and outline_bundle_exact, and
 * compares the values, the bytes or the error text. One helper supplies a signed sample with every
 * section filled, and another turns a bundle into the bytes that several tests then cut, extend or
 * search. The encoder writes just the current layout, so older formats, and input that no Bundle
 * value can hold, are written by hand, field by field or as byte lists. Hand-written sections must
 * keep the wire order of purges, objects, keys, retired entries, changes and attestations, because
 * position alone tells the reader which section it is in.
 */
#include "varn-codec/bundle.hpp"

#include <gtest/gtest.h>

#include "varn-codec/codec_test_util.hpp"
#include "varn-codec/key_envelope.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/version_id.hpp"

namespace varn::codec {
namespace {

using testing::backend_text;
using testing::bytes_of;
using testing::error_text;
using testing::oid_of;

Bytes encoded(const Bundle& b) {
  auto r = encode_bundle(b);
  EXPECT_TRUE(r);
  return *r;
}

// A sync bundle that exercises every section.
Bundle full_sync_bundle() {
  auto kp = IdentityKeypair::generate();
  Bundle b;
  // The record starts with an empty signature, since the signing bytes are built from its other
  // fields. Changing one of those fields after the next statement would make
  // verify_purge_signature fail in FullSyncRoundTrip.
  BurnRecord burn{oid_of(9), "gone.txt", BurnTier::BestEffort, kp.public_key, 77, {}};
  burn.signature =
      kp.sign(burn_signing_bytes(burn.target, burn.path, burn.tier, burn.burner, burn.at));
  b.fields = SyncBundle{{burn}};

  auto internal = *seal_object(Bytes(5000, 'i'), Visibility::internal());
  auto published = *seal_published(Bytes{'p'});
  b.body.objects.emplace(internal.address, internal.object);
  b.body.objects.emplace(published.address, published.object);
  // Only the internal object's key goes into the body. FullSyncRoundTrip opens the object of each
  // key it finds and expects 5000 'i' bytes, so adding the published object's key here would break
  // that check.
  b.body.keys.emplace(internal.address, internal.key);

  ChangeNode node;
  node.parents = {oid_of(1)};
  node.message = "add files";
  ManifestMap map;
  map.emplace("src/main.cpp", ManifestEntry{internal.address, Visibility::internal()});
  map.emplace("pub", ManifestEntry{published.address, Visibility::internal()});
  // No object in the bundle has the address oid_of(4). The decode accepts this, because a manifest
  // may name content that does not travel with it.
  map.emplace("embargo", ManifestEntry{oid_of(4), Visibility::embargoed(1800000000)});
  node.manifest = manifest_from_entries(map);
  node.change_id = mint_change_id();
  node.authored_at = 1700000000;
  // Signing comes after the manifest, change id and time are set, and before the node is copied
  // into the body and its version_id becomes the attestation's subject. A later change to the node
  // would reach neither of them.
  EXPECT_TRUE(sign_change_node(node, kp));
  b.body.changes.push_back(node);

  Attestation a{"reviewed", node.version_id, kp.public_key, {}};
  a.signature = kp.sign(attestation_signed_bytes(a.subject, a.signer, a.body));
  b.body.attestations.push_back(a);
  return b;
}

TEST(Bundle, SmallestSyncBundle) {
  // A version byte, a zero byte and the tag make 3 bytes; the five empty sections (purges,
  // objects, keys, changes, attestations) add a 4-byte count each, so 3 + 5 * 4 = 23.
  Bytes smallest = bytes_of({14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_EQ(smallest.size(), 23u);
  EXPECT_EQ(encoded(Bundle{}), smallest);
  auto b = decode_bundle(smallest);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->kind(), BundleKind::Sync);
  EXPECT_EQ(*b, Bundle{});
}

TEST(Bundle, HeaderAndTagRefusals) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  // A length problem is reported before a version problem: a lone 15 is truncated, while 15
  // followed by two more bytes is an unsupported version. The bytes 14, 0, 0 pass the header and
  // the tag and then fail at the missing purge count.
  const Case cases[] = {
      {bytes_of({14, 0, 0}), "backend error: bundle truncated"},
      {bytes_of({14, 0}), "backend error: bundle truncated"},
      {bytes_of({15}), "backend error: bundle truncated"},
      {bytes_of({15, 0, 0}),
       "unsupported format version v15 — upgrade varn (this build reads up to v14)"},
      {bytes_of({0, 0, 0}),
       "unsupported format version v0 — upgrade varn (this build reads up to v14)"},
      {bytes_of({14, 0, 2}), "backend error: unknown bundle tag 2"},
      {bytes_of({14, 0, 4}), "backend error: unknown bundle tag 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_text(decode_bundle(c.bytes)), c.text);

  EXPECT_TRUE(bundle_tag_is_newer(bytes_of({14, 0, 2})));
  EXPECT_TRUE(bundle_tag_is_newer(bytes_of({14, 0, 4})));
  // The same unknown tag under version 13 does not count as newer, and neither does tag 3, which
  // this build knows, nor a header that ends before its tag.
  EXPECT_FALSE(bundle_tag_is_newer(bytes_of({13, 0, 2})));
  EXPECT_FALSE(bundle_tag_is_newer(bytes_of({14, 0, 3})));
  EXPECT_FALSE(bundle_tag_is_newer(bytes_of({14, 0})));
}

TEST(Bundle, FullSyncRoundTrip) {
  Bundle b = full_sync_bundle();
  Bytes bytes = encoded(b);
  auto back = decode_bundle(bytes);
  ASSERT_TRUE(back) << error_text(back);
  EXPECT_EQ(*back, b);

  // Received history still checks out: identity names never hashed, ids recomputed.
  for (const auto& node : back->body.changes) EXPECT_TRUE(verify_received_change(node));
  for (const auto& a : back->body.attestations) EXPECT_TRUE(verify_attestation(a));
  EXPECT_TRUE(verify_purge_signature(std::get<SyncBundle>(back->fields).purges.at(0)));
  // The clear key opens its object.
  for (const auto& [address, key] : back->body.keys)
    EXPECT_EQ(read_sealed_object(back->body.objects.at(address), address, back->body.keys, 0),
              Bytes(5000, 'i'));

  // decode_bundle stops at the end of the attestations and ignores what follows, so the extra byte
  // leaves the result equal. Input cut short at any point must fail instead.
  Bytes trailing = bytes;
  trailing.push_back(0xff);
  EXPECT_EQ(decode_bundle(trailing), back);
  testing::expect_every_prefix_fails(bytes, [](const Bytes& p) { return decode_bundle(p); });
}

// The outline reads what the whole decode reads, and fails wherever it fails, with its words; its
// objects are views whose hash is the address the decode files them under.
TEST(Bundle, TheOutlineFailsWhereTheDecodeFailsAndPointsAtTheSameBodies) {
  const Bytes bytes = encoded(full_sync_bundle());
  Bytes trailing = bytes;
  trailing.push_back(0);
  Bytes bad_tag = bytes;
  // Byte 2 is the tag, after the version and the zero byte, and 7 is not among the known kinds 0,
  // 1 and 3.
  bad_tag[2] = 7;
  // These inputs fail at different places: after the bundle's end, at the tag, at the last byte
  // and somewhere in the middle. Matching error text shows that both readers stop for the same
  // reason.
  for (const Bytes& damaged : {trailing, bad_tag, Bytes(bytes.begin(), bytes.end() - 1),
                               Bytes(bytes.begin(), bytes.begin() + bytes.size() / 2)}) {
    auto outline = outline_bundle_exact(damaged);
    auto decoded = decode_bundle_exact(damaged);
    ASSERT_FALSE(decoded);
    ASSERT_FALSE(outline);
    EXPECT_EQ(error_text(outline), error_text(decoded));
  }

  auto outline = outline_bundle_exact(bytes);
  auto decoded = decode_bundle_exact(bytes);
  ASSERT_TRUE(outline) << error_text(outline);
  ASSERT_TRUE(decoded) << error_text(decoded);
  // The counts agree because the sample has no repeated object. The outline is a list and the
  // decode a map, so two records with one address would be two entries in the first and one in the
  // second.
  ASSERT_EQ(outline->objects.size(), decoded->body.objects.size());
  for (const ObjectOutline& object : outline->objects) {
    // The ciphertext must lie inside the input buffer, which shows that it was not copied. For the
    // same reason the buffer has to outlive the outline.
    EXPECT_GE(object.ciphertext.data(), bytes.data());
    EXPECT_LE(object.ciphertext.data() + object.ciphertext.size(), bytes.data() + bytes.size());
    // The address hashes the nonce and then the ciphertext. Visibility, recipients and the
    // compressed flag are outside it, so the matching address proves nothing about them and they
    // are compared one by one below.
    const Oid address = crypto::blake3_parts({object.nonce, object.ciphertext});
    ASSERT_TRUE(decoded->body.objects.contains(address));
    const SealedObject& filed = decoded->body.objects.at(address);
    EXPECT_TRUE(std::ranges::equal(filed.ciphertext, object.ciphertext));
    EXPECT_EQ(filed.visibility, object.visibility);
    EXPECT_EQ(filed.recipients, object.recipients);
    EXPECT_EQ(filed.compressed, object.compressed);
  }
  EXPECT_EQ(outline->keys, decoded->body.keys);
  EXPECT_EQ(outline->changes, decoded->body.changes);
  EXPECT_EQ(outline->attestations, decoded->body.attestations);
  EXPECT_EQ(outline->fields, decoded->fields);
}

TEST(Bundle, IdentityNamesNeverTravel) {
  Bundle b;
  // The object names alice and bob while the manifest entry below names alice alone, so the search
  // over the bytes covers both places a holder name could leak from.
  auto restricted = *seal_object(Bytes{'r'}, Visibility::restricted({"alice", "bob"}));
  auto published = *seal_published(Bytes{'p'});
  b.body.objects.emplace(restricted.address, restricted.object);
  b.body.objects.emplace(published.address, published.object);
  ChangeNode node;
  ManifestMap map;
  map.emplace("secret", ManifestEntry{restricted.address, Visibility::restricted({"alice"})});
  node.manifest = manifest_from_entries(map);
  ASSERT_TRUE(sign_change_node(node, IdentityKeypair::generate()));
  b.body.changes.push_back(node);

  Bytes bytes = encoded(b);
  for (std::string_view name : {"alice", "bob"})
    EXPECT_EQ(std::search(bytes.begin(), bytes.end(), name.begin(), name.end()), bytes.end());
  auto back = decode_bundle(bytes);
  ASSERT_TRUE(back);
  const auto& r = back->body.objects.at(restricted.address);
  EXPECT_EQ(r.visibility, Visibility::restricted({}));
  EXPECT_TRUE(r.recipients.empty());
  const auto& p = back->body.objects.at(published.address);
  EXPECT_TRUE(p.visibility.is_internal());
  // Reserved holders such as "*" and "@world" name no person and survive the trip, unlike the
  // names of a restricted object.
  EXPECT_EQ(p.recipients, (std::vector<std::string>{"*", "@world"}));
  EXPECT_EQ(back->body.changes[0].manifest.entries().at("secret").visibility,
            Visibility::restricted({}));
  // The signature still verifies although the manifest came back without its holder names. That
  // works only because the names are not part of what is hashed; hashing them would break each
  // restricted change on arrival.
  EXPECT_TRUE(verify_received_change(back->body.changes[0]));
}

TEST(Bundle, GrantBundles) {
  auto grantee = IdentityKeypair::generate();
  auto sealed = *seal_object(Bytes(100, 'g'), Visibility::restricted({"g"}));
  SealedKeyGrant grant{grantee.public_key,
                       *seal_key(sealed.key.span(), keypair_x25519_public(grantee)), sealed.address,
                       1700000000, 1800000000};
  Bundle b;
  b.fields = grant;
  b.body.objects.emplace(sealed.address, sealed.object);
  Bytes bytes = encoded(b);
  // The offsets follow from the fixed-size fields: the key starts after the 3 header bytes, the
  // envelope at 3 + 32 = 35, the address at 35 + 80 = 115 and granted_at at 115 + 32 = 147.
  EXPECT_TRUE(std::equal(grantee.public_key.begin(), grantee.public_key.end(), bytes.begin() + 3));
  EXPECT_TRUE(std::equal(grant.envelope.begin(), grant.envelope.end(), bytes.begin() + 35));
  EXPECT_TRUE(std::equal(sealed.address.begin(), sealed.address.end(), bytes.begin() + 115));
  EXPECT_EQ(bytes[147], 1700000000 & 0xff);
  auto back = decode_bundle(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->fields, b.fields);
  // The restricted object arrives without its holder names.
  EXPECT_EQ(back->body.objects.at(sealed.address).ciphertext, sealed.object.ciphertext);
  EXPECT_TRUE(back->body.objects.at(sealed.address).recipients.empty());
  // The content key travels only inside the envelope here, not in the body's clear keys, and the
  // grantee's own keypair recovers it.
  auto key = unseal_key(std::get<SealedKeyGrant>(back->fields).envelope, grantee);
  ASSERT_TRUE(key);
  EXPECT_TRUE(crypto::constant_time_equal(key->span(), sealed.key.span()));

  Bundle targeted;
  targeted.fields = TargetedGrant{"bob"};
  auto t = decode_bundle(encoded(targeted));
  ASSERT_TRUE(t);
  EXPECT_EQ(std::get<TargetedGrant>(t->fields).grantee, "bob");
  // Tag 1 is followed by a name length of 1, low byte first, and the single byte 0xff, which
  // cannot occur in UTF-8. The name is therefore refused before any section is read.
  Bytes bad_name = bytes_of({14, 0, 1, 1, 0, 0, 0, 0xff});
  EXPECT_EQ(backend_text(decode_bundle(bad_name)),
            "invalid utf-8 sequence of 1 bytes from index 0");
}

// A sealed-key grant head at an older version: key, envelope, address, then what that version has.
Bytes old_grant(std::uint8_t version, bool with_granted_at, bool with_expiry) {
  ByteWriter w;
  w.write_u8(version);
  w.write_u8(0);
  w.write_u8(3);
  w.write_fixed(PublicKey{});
  w.write_fixed(KeyEnvelope{});
  w.write_fixed(oid_of(5));
  // The caller must pass flags that fit the version, as nothing here ties them together. A wrong
  // flag would shift the section counts that follow.
  if (with_granted_at) w.write_u64(42);
  if (with_expiry) w.write_opt_u64(99);
  // Version 4 gets four zero counts here, including the retired section, and the attestation count
  // below. Versions 7 and 8 get three here and the same one below.
  for (int i = 0; i < (version <= 4 ? 4 : 3); ++i)
    w.write_u32(0);  // objects, keys, [retired], changes
  if (version >= 4) w.write_u32(0);
  return *std::move(w).finish();
}

TEST(Bundle, SealedKeyGrantsOfOlderVersions) {
  // The key and the envelope end at byte 3 + 32 + 80 = 115, so 114 bytes stop one short of a whole
  // envelope.
  Bytes short_grant(114, 0);
  short_grant[0] = 14;
  short_grant[2] = 3;
  EXPECT_EQ(backend_text(decode_bundle(short_grant)), "bundle truncated");

  auto v4 = decode_bundle(old_grant(4, false, false));
  ASSERT_TRUE(v4) << error_text(v4);
  // A grant without a time reads as 0, not as an absent value, so code that uses granted_at has to
  // take 0 as possibly unknown. A missing expiry, by contrast, is an empty optional.
  EXPECT_EQ(std::get<SealedKeyGrant>(v4->fields).granted_at, 0u);
  EXPECT_FALSE(std::get<SealedKeyGrant>(v4->fields).expires_at);

  auto v7 = decode_bundle(old_grant(7, true, false));
  ASSERT_TRUE(v7) << error_text(v7);
  EXPECT_EQ(std::get<SealedKeyGrant>(v7->fields).granted_at, 42u);
  EXPECT_FALSE(std::get<SealedKeyGrant>(v7->fields).expires_at);

  auto v8 = decode_bundle(old_grant(8, true, true));
  ASSERT_TRUE(v8) << error_text(v8);
  EXPECT_EQ(std::get<SealedKeyGrant>(v8->fields).expires_at, 99u);
}

TEST(Bundle, RepeatedObjectsAndKeysKeepTheLaterCopy) {
  auto sealed = *seal_object(Bytes{'x'}, Visibility::internal());
  SealedObject first = sealed.object;
  SealedObject second = sealed.object;
  second.visibility = Visibility::embargoed(5);  // not part of the address
  // The bytes are written by hand because the maps in BundleBody cannot hold the same address
  // twice. Both records share nonce and ciphertext, so the reader computes one address for them.
  ByteWriter w;
  w.write_format_header();
  w.write_u8(0);
  w.write_u32(0);  // purges
  w.write_u32(2);
  for (const auto* o : {&first, &second}) {
    w.write_fixed(o->nonce);
    w.write_u8(0);
    w.write_len_bytes(o->ciphertext);
    write_visibility(w, o->visibility);
    w.write_u8(1);
  }
  // Two keys under one address, k1 then k2. The reader overwrites instead of keeping the first or
  // failing, so k2 is what remains.
  w.write_u32(2);
  auto k1 = crypto::ContentKey::random(), k2 = crypto::ContentKey::random();
  for (const auto* k : {&k1, &k2}) {
    w.write_fixed(sealed.address);
    w.write_raw(k->span());
  }
  w.write_u32(0);
  w.write_u32(0);
  auto b = decode_bundle(*std::move(w).finish());
  ASSERT_TRUE(b) << error_text(b);
  ASSERT_EQ(b->body.objects.size(), 1u);
  EXPECT_EQ(b->body.objects.at(sealed.address).visibility, Visibility::embargoed(5));
  ASSERT_EQ(b->body.keys.size(), 1u);
  EXPECT_TRUE(b->body.keys.at(sealed.address) == k2);
}

// An object record as versions 1 to 12 wrote it: stored address, nonce, [flag], ciphertext,
// visibility, full recipient list.
void write_old_object(ByteWriter& w, std::uint8_t version, const Oid& stored_address,
                      const SealedObject& o) {
  w.write_fixed(stored_address);
  w.write_fixed(o.nonce);
  // Version 1 has no compressed flag. Writing one would make the reader take it for the first byte
  // of the ciphertext length.
  if (version >= 2) w.write_u8(o.compressed ? 1 : 0);
  w.write_len_bytes(o.ciphertext);
  write_visibility(w, o.visibility);
  w.write_u32(static_cast<std::uint32_t>(o.recipients.size()));
  for (const auto& r : o.recipients) w.write_text(r);
}

TEST(Bundle, OlderObjectRecordsAreFiledUnderTheRecomputedAddress) {
  auto sealed = *seal_object(Bytes(300, 'c'), Visibility::internal());
  for (std::uint8_t version : {std::uint8_t{1}, std::uint8_t{12}}) {
    ByteWriter w;
    w.write_u8(version);
    w.write_u8(0);
    w.write_u8(0);
    w.write_u32(0);  // purges (old form below 10)
    w.write_u32(1);
    // The stored address is deliberately wrong. Finding the object under sealed.address shows that
    // the reader consumes the stored one but does not rely on it.
    write_old_object(w, version, oid_of(0xab), sealed.object);
    w.write_u32(0);  // keys
    // Of the two versions tried, only 1 has the retired section and only 12 has the attestation
    // section, so each ends up with the same number of counts.
    if (version <= 4) w.write_u32(0);
    w.write_u32(0);  // changes
    if (version >= 4) w.write_u32(0);
    auto b = decode_bundle(*std::move(w).finish());
    ASSERT_TRUE(b) << int(version) << ": " << error_text(b);
    ASSERT_EQ(b->body.objects.size(), 1u);
    const auto& [address, object] = *b->body.objects.begin();
    EXPECT_EQ(address, sealed.address);
    EXPECT_EQ(object.recipients, std::vector<std::string>{"*"});
    // A version 1 record reads as uncompressed whatever the sealed object says, because that
    // format has nowhere to store the flag.
    EXPECT_EQ(object.compressed, version >= 2 && sealed.object.compressed);
  }
}

TEST(Bundle, RetiredAndAttestationSectionsByVersion) {
  auto kp = IdentityKeypair::generate();
  Attestation a{"ok", oid_of(1), kp.public_key, {}};
  a.signature = kp.sign(attestation_signed_bytes(a.subject, a.signer, a.body));
  for (std::uint8_t version : {std::uint8_t{3}, std::uint8_t{4}}) {
    ByteWriter w;
    w.write_u8(version);
    w.write_u8(0);
    w.write_u8(0);
    w.write_u32(0);
    w.write_u32(0);  // objects
    w.write_u32(0);  // keys
    // The entry takes 32 + 32 + 8 = 72 bytes. The reader must step over exactly that many, or it
    // would take part of the entry for the change count.
    w.write_u32(1);  // retired section: one entry, read and discarded
    w.write_fixed(oid_of(2));
    w.write_fixed(oid_of(3));
    w.write_u64(4);
    w.write_u32(0);  // changes
    if (version >= 4) {
      w.write_u32(1);
      write_attestation(w, a);
    }
    Bytes bytes = *std::move(w).finish();
    auto b = decode_bundle(bytes);
    ASSERT_TRUE(b) << error_text(b);
    EXPECT_EQ(b->body.attestations.size(), version >= 4 ? 1u : 0u);
    testing::expect_every_prefix_fails(bytes, [](const Bytes& p) { return decode_bundle(p); });
  }
}

TEST(Bundle, ChangeRecordsFromUnsignedFormatsAreMarked) {
  ByteWriter w;
  w.write_u8(2);
  w.write_u8(0);
  w.write_u8(0);
  w.write_u32(0);
  w.write_u32(0);
  w.write_u32(0);
  w.write_u32(0);  // retired
  w.write_u32(1);
  ChangeNode node;
  node.message = "old";
  // A version 2 record ends after the manifest: id, parent count, message and manifest count, with
  // no key, signature or later field. Version 2 has no attestation section either, so these are
  // the last bytes.
  w.write_fixed(node.version_id);
  w.write_u32(0);
  w.write_text("old");
  w.write_u32(0);
  auto b = decode_bundle(*std::move(w).finish());
  ASSERT_TRUE(b) << error_text(b);
  ASSERT_EQ(b->body.changes.size(), 1u);
  EXPECT_TRUE(b->body.changes[0].from_unsigned_format);
  EXPECT_FALSE(b->body.changes[0].author_key);
}

TEST(Bundle, ForgedCountsFailWithoutReserving) {
  for (int section = 0; section < 4; ++section) {
    Bytes bytes = bytes_of({14, 0, 0, 0, 0, 0, 0});
    for (int i = 0; i < 4; ++i) {
      // The count is 0x7fffffff, low byte first, in one section at a time. The few zero bytes
      // after it are too short for even one record, so the read must end as truncated without
      // first making room for two billion entries.
      Bytes count = i == section ? bytes_of({0xff, 0xff, 0xff, 0x7f}) : bytes_of({0, 0, 0, 0});
      bytes.insert(bytes.end(), count.begin(), count.end());
    }
    EXPECT_EQ(backend_text(decode_bundle(bytes)), "bundle truncated") << section;
  }
}

TEST(Bundle, UnsafeChangePathsAreRefused) {
  Bundle b;
  ChangeNode node;
  ManifestMap map;
  map.emplace("../../etc/passwd", ManifestEntry{oid_of(1), Visibility::internal()});
  node.manifest = manifest_from_entries(map);
  b.body.changes.push_back(node);
  // The encoder does not check paths, so the bundle encodes and the refusal comes from the decode.
  // The node is also unsigned, which plays no part in the result.
  EXPECT_TRUE(backend_text(decode_bundle(encoded(b))).starts_with("unsafe repository path"));
}

}  // namespace
}  // namespace varn::codec
