// Damaged input of every kind a peer or a disk can hand the decoders: bytes flipped, inserted and
// removed at random (a fixed seed, so a failure reproduces). Every decoder must either decode or
// return its error; under the sanitizers any out-of-bounds read or oversized allocation fails the
// test.

#include <gtest/gtest.h>

#include <random>

#include "varn-codec/bundle.hpp"
#include "varn-codec/forge_tip.hpp"
#include "varn-codec/key_envelope.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-codec/version_id.hpp"

namespace varn::codec {
namespace {

// Applies one to four random edits to a copy, so the length changes by at most four bytes. The
// result can equal the input, for instance when a byte is overwritten with its own value, so a
// successful decode is not an error.
Bytes mutate(const Bytes& in, std::mt19937& rng) {
  Bytes out = in;
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 4) {
      case 0:
        // The empty checks here and below keep rng() % out.size() from dividing by zero once
        // removals have used up a short input.
        if (!out.empty()) out[rng() % out.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (!out.empty()) out[rng() % out.size()] = static_cast<std::uint8_t>(rng());
        break;
      case 2:
        // The + 1 allows an insert at the very end, and into an empty buffer.
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(rng() % (out.size() + 1)),
                   static_cast<std::uint8_t>(rng()));
        break;
      case 3:
        if (!out.empty()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(rng() % out.size()));
        break;
    }
  }
  return out;
}

template <class Decode>
void survive_mutations(const Bytes& valid, Decode&& decode, int rounds = 10000) {
  // Seeded anew on each call, so adding or reordering tests does not change the edits made for a
  // given input.
  std::mt19937 rng(12345);
  int decoded = 0;
  for (int i = 0; i < rounds; ++i) {
    Bytes damaged = mutate(valid, rng);
    if (decode(damaged)) ++decoded;
  }
  // Nothing to assert about how many still decode; the point is that none of them crashed.
  SUCCEED() << decoded << " of " << rounds << " damaged inputs still decoded";
}

// Fills each of the bundle's sections with at least one item, including restricted and embargoed
// entries, so that random edits land in many different parts of the decoder.
Bytes sample_bundle() {
  auto kp = IdentityKeypair::generate();
  Bundle b;
  MaroonRecord m{Oid{}, kp.public_key, kp.public_key, 1, {}};
  b.fields = SyncBundle{{m}};
  auto sealed = *seal_object(Bytes(300, 'x'), Visibility::restricted({"*", "alice"}));
  b.body.objects.emplace(sealed.address, sealed.object);
  b.body.keys.emplace(sealed.address, sealed.key);
  ChangeNode node;
  node.message = "m";
  ManifestMap map;
  map.emplace("a/b", ManifestEntry{sealed.address, Visibility::restricted({"*"})});
  map.emplace("c", ManifestEntry{sealed.address, Visibility::embargoed(3)});
  node.manifest = manifest_from_entries(map);
  node.predecessors = {Oid{}};
  node.authored_at = 5;
  node.path_pairs = {{"x", "a/b"}};
  // Signed once the other fields are set, and before version_id is copied into the attestation;
  // keep this order. EXPECT is used because ASSERT cannot appear in a function that returns a
  // value.
  EXPECT_TRUE(sign_change_node(node, kp));
  b.body.changes.push_back(node);
  b.body.attestations.push_back(Attestation{"r", node.version_id, kp.public_key, {}});
  return *encode_bundle(b);
}

TEST(DecoderRobustness, Bundles) {
  Bytes valid = sample_bundle();
  survive_mutations(valid, [](const Bytes& b) {
    // A bundle that still decodes goes on to signature checking, since damaged fields may cause
    // trouble only there. The verdict is dropped: being refused is fine, crashing is not.
    auto r = decode_bundle(b);
    if (r)
      for (const auto& n : r->body.changes) (void)verify_received_change(n);
    return r.has_value();
  });
  // The same body read as every older format version.
  for (std::uint8_t v = 1; v <= kFormatVersion; ++v) {
    Bytes old = valid;
    // The first byte carries the format version. The rest keeps the current layout, so an older
    // reader meets well-formed bytes of the wrong shape even before they are damaged.
    old[0] = v;
    survive_mutations(
        old, [](const Bytes& b) { return decode_bundle(b).has_value(); }, 2000);
  }
}

TEST(DecoderRobustness, StoredObjects) {
  auto sealed = *seal_object(Bytes(200, 'y'), Visibility::internal());
  Bytes valid = *encode_stored_object(sealed.object);
  Keyring keys;
  // With the key at hand, an object that still decodes is not refused merely for lack of one.
  keys.emplace(sealed.address, sealed.key);
  survive_mutations(valid, [&](const Bytes& b) {
    auto o = decode_stored_object(b);
    if (o) (void)read_sealed_object(*o, sealed.address, keys, 0);
    return o.has_value();
  });
}

TEST(DecoderRobustness, DeferredManifests) {
  ByteWriter w;
  ManifestMap map;
  map.emplace("a", ManifestEntry{Oid{}, Visibility::restricted({"h"})});
  map.emplace("b/c", ManifestEntry{Oid{}, Visibility::embargoed(1)});
  map.emplace("d", ManifestEntry{Oid{}, Visibility::internal()});
  write_manifest_entries(w, map, false);
  Bytes valid = *std::move(w).finish();
  survive_mutations(valid, [](const Bytes& b) {
    // The decoder takes a cursor over the bytes and also a share in owning them, because a
    // deferred manifest goes on reading them after decoding, as the calls below do.
    auto shared = std::make_shared<const Bytes>(b);
    ByteCursor in(*shared);
    auto m = decode_manifest_entries(in, 3, shared);
    if (m) {
      // Everything a deferred manifest serves from its bytes must hold up after validation.
      (void)m->lookup("b/c");
      (void)manifest_addresses(*m);
      (void)m->raw_bytes();
      (void)m->entries();
    }
    return m.has_value();
  });
}

TEST(DecoderRobustness, SmallRecords) {
  auto kp = IdentityKeypair::generate();
  Bytes payload{1, 2, 3};
  Bytes envelope = build_envelope(kp.public_key, kp.sign(payload), payload);
  survive_mutations(envelope, [](const Bytes& b) { return open_envelope(b, {}).has_value(); });

  // Written field by field, so the order here has to match what decode_forge_tip reads: header,
  // number, id list.
  ByteWriter tip;
  tip.write_format_header();
  tip.write_u64(9);
  std::vector<Oid> heads{Oid{}, Oid{}};
  write_id_list(tip, heads);
  survive_mutations(*std::move(tip).finish(),
                    [](const Bytes& b) { return decode_forge_tip(b).has_value(); });

  auto key = crypto::ContentKey::random();
  auto env = *seal_key(key.span(), keypair_x25519_public(kp));
  Bytes env_bytes(env.begin(), env.end());
  survive_mutations(
      env_bytes,
      [&](const Bytes& b) {
        auto e = KeyEnvelope::from_span(b);
        // e is tested first because from_span may refuse the bytes; only an accepted envelope
        // reaches unsealing.
        return e && unseal_key(*e, kp).has_value();
      },
      500);
}

}  // namespace
}  // namespace varn::codec
