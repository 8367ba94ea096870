#include "fuzz/seeds.hpp"

#include <array>

#include "fuzz/text_seeds.hpp"
#include "varn-codec/attestation.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/change_record.hpp"
#include "varn-codec/forge_tip.hpp"
#include "varn-codec/key_envelope.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/version_id.hpp"

namespace varn::fuzz {
namespace {

using namespace codec;

// Fixed keys, so rewriting the seeds changes only what sealing draws at random.
IdentityKeypair identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed;
  seed.fill(fill);
  return IdentityKeypair::from_seed(crypto::Ed25519Seed(seed));
}

Oid oid(std::uint8_t fill) {
  Oid o;
  o.bytes.fill(fill);
  return o;
}

Bytes finish(ByteWriter&& out) {
  return *std::move(out).finish();
}

Bytes with_version(std::uint8_t version, const Bytes& rest) {
  Bytes out{version};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

std::vector<ChangeNode> sample_changes() {
  auto kp = identity(1);
  std::vector<ChangeNode> nodes;

  ChangeNode plain;
  plain.message = "first";
  nodes.push_back(plain);

  auto sealed = *seal_object(Bytes(40, 'x'), Visibility::internal());
  ChangeNode signed_node;
  signed_node.message = "second\nwith a body";
  ManifestMap map;
  map.emplace("a/b.txt", ManifestEntry{sealed.address, Visibility::restricted({"*", "alice"})});
  map.emplace("c", ManifestEntry{sealed.address, Visibility::embargoed(3)});
  map.emplace("d", ManifestEntry{sealed.address, Visibility::internal()});
  signed_node.manifest = manifest_from_entries(map);
  signed_node.parents = {oid(2)};
  signed_node.predecessors = {oid(3)};
  signed_node.authored_at = 1700000000;
  signed_node.change_id = ChangeId{};
  signed_node.change_id->bytes.fill(9);
  signed_node.path_pairs = {{"x", "a/b.txt"}};
  (void)sign_change_node(signed_node, kp);
  nodes.push_back(signed_node);
  return nodes;
}

std::vector<PurgeRecord> sample_purges() {
  auto kp = identity(2);
  BurnRecord burn{oid(4), "secret.txt", BurnTier::BestEffort, kp.public_key, 7, {}};
  burn.signature = kp.sign(burn_signing_bytes(burn.target, burn.path, burn.tier, burn.burner, 7));
  MaroonRecord maroon{oid(5), identity(3).public_key, kp.public_key, 8, {}};
  maroon.signature = kp.sign(maroon_signing_bytes(maroon.target, maroon.cut_off, maroon.signer, 8));
  return {burn, maroon};
}

std::vector<Attestation> sample_attestations() {
  auto kp = identity(4);
  std::vector<Attestation> out;
  for (std::string body : {std::string("reviewed"), format_role({"v1.0", "first release", false}),
                           format_role({"v0.9", "withdrawn", true})}) {
    Attestation a{body, oid(6), kp.public_key, {}};
    a.signature = kp.sign(attestation_signed_bytes(a.subject, a.signer, a.body));
    out.push_back(a);
  }
  return out;
}

std::vector<Bytes> bundle_seeds() {
  std::vector<Bytes> out;
  Bundle empty;
  out.push_back(*encode_bundle(empty));

  Bundle sync;
  sync.fields = SyncBundle{sample_purges()};
  auto sealed = *seal_object(Bytes(60, 'y'), Visibility::restricted({"*", "bob"}));
  sync.body.objects.emplace(sealed.address, sealed.object);
  sync.body.keys.emplace(sealed.address, sealed.key);
  sync.body.changes = sample_changes();
  sync.body.attestations = sample_attestations();
  out.push_back(*encode_bundle(sync));

  Bundle targeted;
  targeted.fields = TargetedGrant{"bob"};
  targeted.body.objects.emplace(sealed.address, sealed.object);
  out.push_back(*encode_bundle(targeted));

  auto grantee = identity(5);
  auto envelope = *seal_key(sealed.key.span(), keypair_x25519_public(grantee));
  Bundle sealed_grant;
  sealed_grant.fields = SealedKeyGrant{grantee.public_key, envelope, sealed.address, 10, 20};
  sealed_grant.body.objects.emplace(sealed.address, sealed.object);
  out.push_back(*encode_bundle(sealed_grant));
  return out;
}

std::vector<Bytes> change_record_seeds() {
  std::vector<Bytes> out;
  for (const auto& node : sample_changes()) {
    ByteWriter w;
    write_change_record(w, node);
    out.push_back(with_version(kFormatVersion, finish(std::move(w))));
  }
  return out;
}

std::vector<Bytes> sealed_object_seeds() {
  std::vector<Bytes> out;
  out.push_back(*encode_stored_object(seal_object(Bytes(30, 'a'), Visibility::internal())->object));
  out.push_back(*encode_stored_object(
      seal_object(Bytes(400, 'b'), Visibility::restricted({"*", "carol"}))->object));
  out.push_back(*encode_stored_object(seal_published(as_bytes("public words"))->object));
  out.push_back(
      *encode_stored_object(seal_object(as_bytes("later"), Visibility::embargoed(99))->object));
  return out;
}

std::vector<Bytes> key_envelope_seeds() {
  // The identity the target opens with (seed bytes 0x5a), and one it does not hold.
  std::vector<Bytes> out;
  std::array<std::uint8_t, 32> key;
  key.fill(0x11);
  for (std::uint8_t fill : {std::uint8_t{0x5a}, std::uint8_t{0x33}}) {
    auto envelope = *seal_key(key, keypair_x25519_public(identity(fill)));
    out.emplace_back(envelope.begin(), envelope.end());
  }
  return out;
}

std::vector<Bytes> purge_record_seeds() {
  std::vector<Bytes> out;
  auto records = sample_purges();
  for (std::size_t n = 0; n <= records.size(); ++n) {
    ByteWriter w;
    write_purge_records(w, std::vector<PurgeRecord>(records.begin(), records.begin() + n));
    out.push_back(with_version(kFormatVersion, finish(std::move(w))));
  }
  return out;
}

std::vector<Bytes> attestation_seeds() {
  std::vector<Bytes> out;
  for (const auto& a : sample_attestations()) {
    ByteWriter w;
    write_attestation(w, a);
    out.push_back(finish(std::move(w)));
  }
  return out;
}

std::vector<Bytes> forge_tip_seeds() {
  std::vector<Bytes> out;
  for (std::size_t n : {0, 1, 3}) {
    ByteWriter w;
    w.write_format_header();
    w.write_u64(42 + n);
    std::vector<Oid> heads;
    for (std::size_t i = 0; i < n; ++i) heads.push_back(oid(static_cast<std::uint8_t>(i + 1)));
    write_id_list(w, heads);
    out.push_back(finish(std::move(w)));
  }
  return out;
}

std::vector<Bytes> rename_pair_seeds() {
  std::vector<Bytes> out;
  std::vector<std::vector<RenamePair>> lists = {
      {}, {{"a", "b"}}, {{"dir/old.txt", "dir/new.txt"}, {"x", "y/z"}, {"b", "a"}}};
  for (const auto& pairs : lists) {
    ByteWriter w;
    write_path_pairs(w, pairs);
    out.push_back(with_version(kFormatVersion, finish(std::move(w))));
  }
  return out;
}

std::vector<Bytes> id_text_seeds() {
  auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  ChangeId id;
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(i * 17);
  return {text(hex_encode(oid(0xab))), text(change_id_text(id)), text("00ff"),
          // The key whose bytes are 0, 1, ..., 31.
          text("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f "
               "someone@example")};
}

}  // namespace

std::vector<Bytes> seeds_for(std::string_view target) {
  if (target == "attestation") return attestation_seeds();
  if (target == "bundle") return bundle_seeds();
  if (target == "change_record") return change_record_seeds();
  if (target == "forge_tip") return forge_tip_seeds();
  if (target == "id_text") return id_text_seeds();
  if (target == "key_envelope") return key_envelope_seeds();
  if (target == "purge_records") return purge_record_seeds();
  if (target == "rename_pairs") return rename_pair_seeds();
  if (target == "sealed_object") return sealed_object_seeds();
  return text_seeds_for(target);
}

}  // namespace varn::fuzz
