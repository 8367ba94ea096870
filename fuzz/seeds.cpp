#include "fuzz/seeds.hpp"

#include <array>
#include <map>
#include <string_view>
#include <utility>

#include <zstd.h>

#include "fuzz/apply_fixture.hpp"
#include "fuzz/file_seeds.hpp"
#include "fuzz/fuzz.hpp"
#include "fuzz/text_seeds.hpp"
#include "varn-codec/attestation.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/change_record.hpp"
#include "varn-codec/forge_payloads.hpp"
#include "varn-codec/forge_tip.hpp"
#include "varn-codec/key_envelope.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/proposal_thread.hpp"
#include "varn-codec/purge_record.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/merge/in_progress.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/attestation_files.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/deposits.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-core/store/grant_cursors.hpp"
#include "varn-core/store/object_digests.hpp"
#include "varn-core/store/pack.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-identity/envelopes.hpp"
#include "varn-net/relay_store_testing.hpp"
#include "varn-net/runner_client.hpp"
#include "varn-net/wire_codecs.hpp"
#include "varn-work/tree/stat_cache.hpp"
#include "varn-work/workspace/bisect_state.hpp"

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
  // Reserved first: g++ 12 at -O2 misreads an insert after a one-byte list as writing past it.
  Bytes out;
  out.reserve(rest.size() + 1);
  out.push_back(version);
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

// A change record as a build of the format version wrote it: without the fields that version
// did not have yet.
void write_old_change_record(ByteWriter& w, std::uint8_t version, const ChangeNode& node) {
  const auto write_ids = [&w](const std::vector<Oid>& ids) {
    w.write_u32(static_cast<std::uint32_t>(ids.size()));
    for (const Oid& id : ids) w.write_fixed(id);
  };
  w.write_fixed(node.version_id);
  write_ids(node.parents);
  w.write_text(node.message);
  w.write_u32(static_cast<std::uint32_t>(node.manifest.entries().size()));
  write_manifest_entries(w, node.manifest.entries(), /*bundle_form=*/version >= 13);
  if (version >= 3) write_opt_key_and_signature(w, node.author_key, node.signature);
  if (version >= 6) write_opt_change_id(w, node.change_id);
  if (version >= 7) write_ids(node.predecessors);
  if (version >= 11) write_opt_u64(w, node.authored_at);
  if (version >= 12) write_path_pairs(w, node.path_pairs);
}

// Purge records as formats before 10 carried them: an id and a text each, read and dropped.
void write_old_purges(ByteWriter& w, std::size_t count) {
  w.write_u32(static_cast<std::uint32_t>(count));
  for (std::size_t i = 0; i < count; ++i) {
    w.write_fixed(oid(static_cast<std::uint8_t>(0x70 + i)));
    w.write_text("retired purge entry");
  }
}

// A bundle as a build of the format version wrote it: the fields that version did not have left
// out, and the sections later formats retired put in (a sync bundle's old purge entries, the
// objects' stored addresses and recipient names before 13, the retired section up to 4). A
// format-1 object has no compressed flag: only uncompressed objects are given to one.
Bytes old_bundle(std::uint8_t version, const Bundle& bundle) {
  ByteWriter w;
  w.write_u8(version);
  w.write_u8(0);
  w.write_u8(static_cast<std::uint8_t>(bundle.kind()));
  if (const auto* sync = std::get_if<SyncBundle>(&bundle.fields)) {
    if (version >= 10) {
      write_purge_records(w, sync->purges);
    } else {
      write_old_purges(w, 2);
    }
  } else if (const auto* targeted = std::get_if<TargetedGrant>(&bundle.fields)) {
    w.write_text(targeted->grantee);
  } else {
    const auto& grant = std::get<SealedKeyGrant>(bundle.fields);
    w.write_fixed(grant.grantee_key);
    w.write_fixed(grant.envelope);
    w.write_fixed(grant.content_address);
    if (version >= 5) w.write_u64(grant.granted_at);
    if (version >= 8) w.write_opt_u64(grant.expires_at);
  }

  w.write_u32(static_cast<std::uint32_t>(bundle.body.objects.size()));
  for (const auto& [address, object] : bundle.body.objects) {
    if (version < 13) w.write_fixed(address);
    w.write_fixed(object.nonce);
    if (version >= 2) w.write_u8(object.compressed ? 1 : 0);
    w.write_len_bytes(object.ciphertext);
    if (version < 13) {
      write_visibility(w, object.visibility);
      w.write_u32(static_cast<std::uint32_t>(object.recipients.size()));
      for (const auto& name : object.recipients) w.write_text(name);
    } else {
      write_visibility_bundle_form(w, object.visibility);
      w.write_u8(reserved_grant_bits(object.recipients));
    }
  }
  w.write_u32(static_cast<std::uint32_t>(bundle.body.keys.size()));
  for (const auto& [address, key] : bundle.body.keys) {
    w.write_fixed(address);
    w.write_raw(key.span());
  }
  if (version <= 4) {
    w.write_u32(1);
    w.write_fixed(oid(0x61));
    w.write_fixed(oid(0x62));
    w.write_u64(5);
  }
  w.write_u32(static_cast<std::uint32_t>(bundle.body.changes.size()));
  for (const auto& node : bundle.body.changes) write_old_change_record(w, version, node);
  if (version >= 4) {
    w.write_u32(static_cast<std::uint32_t>(bundle.body.attestations.size()));
    for (const auto& a : bundle.body.attestations) write_attestation(w, a);
  }
  return finish(std::move(w));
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

  // Older formats, each reaching a version branch from both sides: the compressed flag from 2,
  // signed changes from 3, attestations from 4 and the retired section up to it, change ids from
  // 6, predecessors from 7, purge records from 10, authored times from 11, rename pairs from 12,
  // and the object record's current form from 13; a sealed-key grant's time from 5 and its expiry
  // from 8.
  for (std::uint8_t version : {1, 2, 3, 6, 9, 10, 12, 13}) out.push_back(old_bundle(version, sync));
  sealed_grant.fields = SealedKeyGrant{grantee.public_key, envelope, sealed.address, 10, 20};
  for (std::uint8_t version : {4, 5, 8}) out.push_back(old_bundle(version, sealed_grant));
  out.push_back(old_bundle(7, targeted));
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

// The sealed object as stored, its body encrypted again under the key the target opens with
// (compressed or not, as sealing chose).
Bytes stored_under_fixed_key(const SealResult& sealed) {
  SealedObject object = sealed.object;
  const Bytes body = *open_sealed(object, sealed.key);
  object.ciphertext.resize(body.size() + crypto::kAeadTagSize);
  (void)crypto::aes256gcm_encrypt(fixed_content_key().span(), object.nonce, body,
                                  object.ciphertext);
  return *encode_stored_object(object);
}

// A zstd frame that does not declare its content size: the decompressor grows its output as it
// goes. Sealing never writes one; another writer may, with a checksum too.
Bytes frame_without_size(std::string_view text, bool checksum) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  (void)ZSTD_CCtx_setParameter(cctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
  Bytes frame(ZSTD_compressBound(text.size()));
  const std::size_t n = ZSTD_compress2(cctx, frame.data(), frame.size(), text.data(), text.size());
  ZSTD_freeCCtx(cctx);
  frame.resize(ZSTD_isError(n) ? 0 : n);
  return frame;
}

// Stored objects sealed under the target's key: compressed Internal content, Restricted,
// published and embargoed content; a format-1 object, which has no compressed flag; and bare zstd
// frames, which the target also seals as compressed bodies.
std::vector<Bytes> sealed_object_seeds() {
  const std::string words =
      "a sentence that repeats, a sentence that repeats, a sentence that "
      "repeats, a sentence that repeats.\n";
  std::vector<Bytes> out;
  out.push_back(stored_under_fixed_key(*seal_object(Bytes(30, 'a'), Visibility::internal())));
  out.push_back(stored_under_fixed_key(*seal_object(as_bytes(words), Visibility::internal())));
  out.push_back(stored_under_fixed_key(
      *seal_object(Bytes(400, 'b'), Visibility::restricted({"*", "carol"}))));
  out.push_back(stored_under_fixed_key(*seal_published(as_bytes("public words"))));
  out.push_back(stored_under_fixed_key(*seal_object(as_bytes("later"), Visibility::embargoed(99))));

  SealedObject old;
  old.nonce.bytes.fill(3);
  const Bytes body = bytes_of_text("from the first format");
  old.ciphertext.resize(body.size() + crypto::kAeadTagSize);
  (void)crypto::aes256gcm_encrypt(fixed_content_key().span(), old.nonce, body, old.ciphertext);
  ByteWriter v1;
  v1.write_u8(1);
  v1.write_u8(0);
  v1.write_fixed(old.nonce);
  v1.write_len_bytes(old.ciphertext);
  write_visibility(v1, Visibility::internal());
  v1.write_u32(1);
  v1.write_text("*");
  out.push_back(finish(std::move(v1)));

  out.push_back(*zstd_compress(as_bytes(words)));
  out.push_back(frame_without_size(words, false));
  out.push_back(frame_without_size(words, true));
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
  // The form before 10: entries read and dropped.
  for (const auto& [version, count] : {std::pair<std::uint8_t, std::size_t>{9, 2}, {1, 0}}) {
    ByteWriter w;
    write_old_purges(w, count);
    out.push_back(with_version(version, finish(std::move(w))));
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

// A runner list of no runner, of a live one and of a retired one with a wake URL.
std::vector<Bytes> runner_list_seeds() {
  std::vector<Bytes> out;
  for (std::size_t n : {0, 1, 2}) {
    ByteWriter w;
    w.write_format_header();
    w.write_u32(static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
      w.write_fixed(identity(static_cast<std::uint8_t>(i + 1)).public_key);
      w.write_text(i == 0 ? "ci" : "nightly");
      w.write_u8(static_cast<std::uint8_t>(i + 1));
      w.write_u32(static_cast<std::uint32_t>(i + 1));
      w.write_text("docs/");
      if (i == 1) w.write_text(".varnpipeline");
      w.write_presence(i == 1);
      if (i == 1) w.write_text("https://wake.example/ci");
      w.write_fixed(identity(9).public_key);
      w.write_u64(1700000000 + i);
      w.write_opt_u64(i == 1 ? std::optional<std::uint64_t>(1700000900) : std::nullopt);
      w.write_opt_u64(std::optional<std::uint64_t>(1700000500));
    }
    out.push_back(finish(std::move(w)));
  }
  return out;
}

// No job, and a job of each trigger and kind.
std::vector<Bytes> job_claim_seeds() {
  std::vector<Bytes> out;
  ByteWriter none;
  none.write_format_header();
  none.write_u8(0);
  out.push_back(finish(std::move(none)));
  for (std::uint8_t code : {0, 1}) {
    ByteWriter w;
    w.write_format_header();
    w.write_u8(1);
    w.write_fixed(oid(static_cast<std::uint8_t>(code + 1)));
    w.write_u8(code);
    w.write_u8(static_cast<std::uint8_t>(1 - code));
    w.write_u8(1);
    w.write_u8(code);
    w.write_u64(7 + code);
    out.push_back(finish(std::move(w)));
  }
  return out;
}

// A fetched job with no grant and with two.
std::vector<Bytes> job_fetch_seeds() {
  std::vector<Bytes> out;
  for (std::size_t n : {0, 2}) {
    ByteWriter w;
    w.write_format_header();
    w.write_len_bytes(Bytes{14, 0, 1});
    w.write_u32(static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) w.write_len_bytes(Bytes(5 + i, 0xab));
    out.push_back(finish(std::move(w)));
  }
  return out;
}

// A fetched job as a runner checks it: a version of an internal file whose key travels in the
// bundle and a restricted one opened by a deposit for the runner (key 0x42), with a deposit for
// another runner and one that is not signed; then the same answer with the node's message altered.
std::vector<Bytes> job_version_check_seeds() {
  const IdentityKeypair owner = identity(0x11);
  const IdentityKeypair runner = identity(0x42);
  Bundle bundle;
  bundle.fields = SyncBundle{};
  ManifestMap manifest;
  std::vector<Bytes> deposits;
  for (const auto& [path, visibility] :
       {std::pair<std::string, Visibility>{".varnpipeline", Visibility::internal()},
        std::pair<std::string, Visibility>{"src/secret.txt", Visibility::restricted({"alice"})}}) {
    auto sealed = seal_object(as_bytes("ok main run true\n"), visibility);
    manifest[path] = ManifestEntry{sealed->address, visibility};
    bundle.body.objects.emplace(sealed->address, sealed->object);
    if (visibility.is_internal()) {
      bundle.body.keys.emplace(sealed->address, sealed->key);
      continue;
    }
    for (const IdentityKeypair* to : {&runner, &owner}) {
      Bundle grant;
      grant.fields =
          SealedKeyGrant{to->public_key,
                         *identity::seal_key_for(sealed->key.span(),
                                                 *identity::peer_x25519_public(to->public_key)),
                         sealed->address, 0, std::nullopt};
      deposits.push_back(sign_envelope(owner, *encode_bundle(grant)));
    }
    deposits.push_back(Bytes{1, 2, 3});
  }
  ChangeNode node;
  node.message = "judge me";
  node.manifest = Manifest(std::move(manifest));
  (void)sign_change_node(node, owner);
  std::vector<Bytes> out;
  for (const bool altered : {false, true}) {
    Bundle sent = bundle;
    sent.body.changes.push_back(node);
    if (altered) sent.body.changes.back().message = "altered";
    ByteWriter w;
    w.write_format_header();
    w.write_len_bytes(*encode_bundle(sent));
    w.write_u32(static_cast<std::uint32_t>(deposits.size()));
    for (const Bytes& deposit : deposits) w.write_len_bytes(deposit);
    out.push_back(finish(std::move(w)));
  }
  return out;
}

std::vector<Bytes> address_list_seeds() {
  std::vector<Bytes> out;
  for (std::size_t n : {0, 1, 3}) {
    std::vector<Oid> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back(oid(static_cast<std::uint8_t>(i + 1)));
    out.push_back(net::encode_address_list(ids));
  }
  // An older version and a second byte that is not zero both read.
  out.push_back(with_version(3, Bytes(1 + 32, 7)));
  return out;
}

std::vector<Bytes> fetch_request_seeds() {
  const std::vector<Oid> haves = {oid(1), oid(2)};
  const std::vector<Oid> wanted = {oid(3)};
  return {*net::encode_fetch_request({}, {}, 0), *net::encode_fetch_request(haves, {}, 0),
          *net::encode_fetch_request(haves, wanted, 5), *net::encode_fetch_request({}, wanted, 1)};
}

std::vector<Bytes> negotiate_body_seeds() {
  Bytes two;
  for (const Oid& id : {oid(1), oid(2)}) two.insert(two.end(), id.begin(), id.end());
  const Oid one = oid(9);
  return {Bytes{}, Bytes(one.begin(), one.end()), two};
}

// A request as the router target reads it: the path's byte (a route id, 30 and up a near miss),
// the method's (0 GET, 1 POST, 3 PUT), the flags (1 framed, 2 allowlisted, 4 signed by the listed
// key, 8 by a stranger; the top three bits the piece size, 7 whole), then the body, in which 32
// bytes of 0xf1 to 0xf3 stand for the store's versions and 0xf4 to 0xf6 for their objects.
Bytes relay_request(std::uint8_t path, std::uint8_t method, std::uint8_t flags, const Bytes& body) {
  Bytes out{path, method, flags};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<Bytes> relay_router_seeds() {
  constexpr std::uint8_t kGet = 0, kPost = 1, kPut = 3;
  constexpr std::uint8_t kWhole = 0xe0, kFramed = 1, kAllowlisted = 2, kListed = 4, kStranger = 8;
  const IdentityKeypair listed = identity(0x11);
  // A root version the listed key signs, and a line of two whose second is altered after it was
  // signed: a push of the first is taken, of the second refused whole.
  const auto root = net::testing::signed_change(listed, "pushed", {}, "d.txt");
  std::vector<net::testing::SignedChange> line;
  line.push_back(net::testing::signed_change(listed, "base", {}, "e.txt"));
  line.push_back(net::testing::signed_change(listed, "tip", {line[0].id()}, "f.txt"));
  line[1].node.message = "tampered";
  const Bytes pushed = net::testing::sync_bundle_bytes(std::span(&root, 1));
  const Bytes tampered = net::testing::sync_bundle_bytes(line);
  const Bytes one_version(32, 0xf1);
  Bytes offered = net::encode_address_list(std::vector{oid(0xf4), oid(9)});
  // A sealed-key grant the stranger deposits for the listed key, which then counts, collects and
  // acknowledges what waits for it.
  const IdentityKeypair stranger = identity(0x22);
  codec::SealedKeyGrant sealed;
  sealed.grantee_key = listed.public_key;
  const Bytes grant_frame = *encode_bundle({sealed, {}});
  Bytes deposit(listed.public_key.begin(), listed.public_key.end());
  const Bytes grant =
      codec::build_envelope(stranger.public_key, stranger.sign(grant_frame), grant_frame);
  deposit.insert(deposit.end(), grant.begin(), grant.end());
  Bytes cursor(17, 0);
  cursor[0] = 1;
  const Oid grant_name = crypto::blake3(grant);
  const Bytes ack = *net::encode_grants_ack(std::vector{grant_name});
  return {
      relay_request(0, kGet, kWhole, {}),
      relay_request(0, kPut, kWhole | kFramed, Bytes(3, 'x')),
      relay_request(1, kGet, kWhole, {}),
      relay_request(7, kPost, kWhole | kFramed, {}),
      relay_request(31, kPost, kWhole | kFramed, {}),
      relay_request(6, kPost, kWhole | kFramed, {}),
      relay_request(6, kPost, kWhole | kFramed | kAllowlisted | kListed, {}),
      relay_request(6, kPost, kWhole | kFramed | kAllowlisted | kStranger, {}),
      relay_request(2, kPost, kWhole | kFramed, one_version),
      relay_request(2, kPost, kFramed, one_version),
      relay_request(3, kPost, kWhole | kFramed, net::encode_address_list(std::vector{oid(0xf1)})),
      relay_request(
          4, kPost, kWhole | kFramed | kAllowlisted | kListed,
          *net::encode_fetch_request(std::vector{oid(0xf1)}, std::vector{oid(0xf5), oid(0xf6)}, 1)),
      relay_request(5, kPost, kWhole | kFramed, offered),
      relay_request(1, kPost, kWhole | kFramed | kAllowlisted | kListed, pushed),
      relay_request(1, kPost, kWhole | kFramed | kListed, tampered),
      relay_request(1, kPost, kWhole | kFramed | kAllowlisted | kStranger, pushed),
      relay_request(1, kPost, kWhole | kFramed, pushed),
      relay_request(7, kPost, kWhole | kFramed, deposit),
      relay_request(8, kPost, kWhole | kFramed | kListed, cursor),
      relay_request(9, kPost, kWhole | kFramed | kListed, {}),
      relay_request(10, kPost, kWhole | kFramed | kListed, ack),
  };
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

// --- store and position state files ---------------------------------------------------------

Bytes text_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

Bytes graph_file(const std::vector<ChangeNode>& nodes) {
  std::vector<const ChangeNode*> ptrs;
  for (const auto& node : nodes) ptrs.push_back(&node);
  return core::encode_graph_file(ptrs);
}

std::vector<Bytes> graph_seeds() {
  std::vector<Bytes> out;
  out.push_back(graph_file({}));
  auto nodes = sample_changes();
  out.push_back(graph_file(nodes));
  // An authored node still waiting for its signature, as a working-change record holds it.
  ChangeNode unsigned_node = nodes[1];
  unsigned_node.version_id = oid(0x31);
  unsigned_node.signature.reset();
  unsigned_node.parents = {nodes[1].version_id};
  out.push_back(graph_file({unsigned_node}));
  // A format-2 file: no author key, change id, predecessors, time or path pairs.
  ByteWriter w;
  w.write_u8(2);
  w.write_u8(0);
  w.write_u32(1);
  w.write_fixed(oid(7));
  w.write_u32(0);
  w.write_text("old");
  w.write_u32(1);
  w.write_text("a\\b.txt");
  w.write_fixed(oid(8));
  w.write_u8(0);
  out.push_back(finish(std::move(w)));
  return out;
}

std::vector<Bytes> pack_seeds() {
  std::vector<Bytes> out;
  out.push_back(core::encode_pack(0, {}));
  // Objects fall into buckets by their random address: seal until one bucket holds two.
  std::map<std::uint8_t, std::map<Oid, SealedObject>> buckets;
  for (int i = 0; i < 200; ++i) {
    auto sealed =
        *seal_object(Bytes(static_cast<std::size_t>(20 + i), static_cast<std::uint8_t>(i)),
                     Visibility::internal());
    auto& bucket = buckets[sealed.address[0]];
    bucket.emplace(sealed.address, sealed.object);
    if (bucket.size() == 2) {
      out.push_back(core::encode_pack(sealed.address[0], bucket));
      break;
    }
    if (out.size() == 1) out.push_back(core::encode_pack(sealed.address[0], bucket));
  }
  return out;
}

crypto::ContentKey content_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return crypto::ContentKey(bytes);
}

// Sealed to the identity the custody targets open with (seed bytes 0x5a), and to one they lack.
std::vector<Bytes> keyring_seeds() {
  core::PlainKeyring plain{{oid(1), content_key(0x11)}, {oid(2), content_key(0x22)}};
  std::vector<Bytes> out{core::encode_keyring({}), core::encode_keyring(plain)};
  for (std::uint8_t fill : {std::uint8_t{0x5a}, std::uint8_t{0x33}}) {
    const auto recipient = keypair_x25519_public(identity(fill));
    core::SealedKeyring sealed;
    for (const auto& [address, key] : plain)
      sealed.emplace(address, *seal_key(key.span(), recipient));
    out.push_back(core::encode_sealed_keyring(recipient, sealed));
  }
  return out;
}

std::vector<Bytes> escrow_seeds() {
  core::PlainEscrow plain{{oid(1), {content_key(0x11), 1800000000}},
                          {oid(2), {content_key(0x22), 2000000000}}};
  std::vector<Bytes> out{core::encode_escrow({}), core::encode_escrow(plain)};
  for (std::uint8_t fill : {std::uint8_t{0x5a}, std::uint8_t{0x33}}) {
    const auto recipient = keypair_x25519_public(identity(fill));
    core::SealedEscrow sealed;
    for (const auto& [address, entry] : plain) {
      sealed.emplace(address, std::pair{*seal_key(entry.first.span(), recipient), entry.second});
    }
    out.push_back(core::encode_sealed_escrow(recipient, sealed));
  }
  return out;
}

std::vector<Bytes> heads_seeds() {
  std::vector<Bytes> out;
  for (std::size_t n : {1, 3}) {
    Bytes ids;
    for (std::size_t i = 0; i < n; ++i) {
      const Oid id = oid(static_cast<std::uint8_t>(0x40 + i));
      ids.insert(ids.end(), id.begin(), id.end());
    }
    out.push_back(ids);
  }
  out.push_back(Bytes(16, 0x77));  // a `next-change` value
  return out;
}

std::vector<Bytes> grants_seeds() {
  const auto kp = identity(6);
  core::GrantAuditTrail trail;
  core::manifest_record_grant(trail, oid(1),
                              {"bob", identity(7).public_key, kp.public_key, 100, std::nullopt});
  core::manifest_record_grant(trail, oid(1), {"carol", identity(8).public_key, {}, 200, 900});
  core::DepositSet deposits{{"https://relay.example/r", oid(2), identity(7).public_key},
                            {"file:///srv/relay", oid(3), identity(8).public_key}};
  ByteWriter purges;
  purges.write_format_header();
  write_purge_records(purges, sample_purges());
  return {core::encode_custody_manifest(trail), core::encode_deposits(deposits),
          finish(std::move(purges))};
}

std::vector<Bytes> grant_cursor_seeds() {
  core::GrantCursors cursors;
  cursors.emplace(core::GrantCursorKey{"https://relay.example/r", identity(7).public_key},
                  text_bytes("cursor-1"));
  cursors.emplace(core::GrantCursorKey{"https://relay.example/r", identity(8).public_key}, Bytes{});
  return {core::encode_grant_cursors({}), core::encode_grant_cursors(cursors)};
}

std::vector<Bytes> burn_seeds() {
  const auto kp = identity(2);
  core::BurnLog log;
  core::Tombstone first{oid(4), "secret.txt", 0, kp.public_key, 7, {}};
  first.signature = kp.sign(Bytes{1, 2, 3});
  core::Tombstone second{oid(5), "dir/key.pem", 1, {}, 8, {}};
  log.emplace(first.target, first);
  log.emplace(second.target, second);
  return {core::encode_burn_file({}), core::encode_burn_file(log)};
}

std::vector<Bytes> quarantine_seeds() {
  std::vector<Bytes> out;
  // A held grant: the received time, then the bundle as received.
  Bundle targeted;
  targeted.fields = TargetedGrant{"bob"};
  ByteWriter grant;
  grant.write_u64(1700000000);
  grant.write_raw(*encode_bundle(targeted));
  out.push_back(finish(std::move(grant)));
  // Held purge requests: a signed burn request the purge verbs keep, and a maroon they pass over.
  for (const auto& record : sample_purges()) out.push_back(*core::held_purge_message(record, 42));
  return out;
}

std::vector<Bytes> stat_cache_seeds() {
  work::StatCache cache;
  cache.cutoff = 1700000000'000000000;
  work::record_stat_hit(cache, "a.txt", {1699999999'000000001, 6, oid(9)});
  work::record_stat_hit(cache, "dir/with space.txt", {-5, 0, oid(10)});
  work::StatCache empty;
  empty.cutoff = 1;
  return {text_bytes(work::stat_cache_text(empty)), text_bytes(work::stat_cache_text(cache))};
}

core::ConflictMap sample_conflicts() {
  core::ConflictMap map;
  map.emplace("a.txt", core::ConflictRecord{oid(1), oid(2), oid(3)});
  map.emplace("dir/b", core::ConflictRecord{std::nullopt, oid(4), oid(5)});
  return map;
}

std::vector<Bytes> in_progress_seeds() {
  // A record from before stops named a version ends after the operation number.
  ByteWriter old;
  old.write_format_header();
  old.write_text("merge");
  old.write_text("");
  old.write_u32(3);
  auto stop = core::in_progress_with_target("cherry-pick", "abc123", 7, oid(6), sample_conflicts());
  stop.resolutions.emplace("a.txt", core::ConflictRecord{oid(1), oid(9), oid(3)});
  return {finish(std::move(old)), core::encode_in_progress(core::in_progress_new("squash", "", 2)),
          core::encode_in_progress(stop)};
}

std::vector<Bytes> bisect_session_seeds() {
  work::BisectState state;
  state.terms = work::default_bisect_terms();
  state.goods = {oid(1), oid(2)};
  state.skips = {oid(3)};
  state.bad = oid(4);
  state.checked_out = oid(5);
  state.started_from = oid(6);
  work::BisectState custom;
  custom.terms = {"old", "new"};
  custom.bad = oid(7);
  return {*work::encode_bisect_state(state), *work::encode_bisect_state(custom)};
}

std::vector<Bytes> op_log_seeds() {
  core::OpRecord first;
  first.number = 1;
  first.view_op = 1;
  first.time = 1700000000;
  first.kind = "init";
  first.dock = "main";
  first.view[0] = Bytes(32, 0x41);
  first.view[3] = text_bytes("main");
  first.position_files.push_back(
      {"main", Bytes(32, 0x42), std::nullopt, Bytes{1, 2}, Bytes(16, 3)});
  core::OpRecord second = first;
  second.number = 2;
  second.kind = "grant";
  second.description = "a.txt to bob";
  second.barrier = true;
  second.view[5] = Bytes{1, 0, 0, 0, 0};
  second.view[7] = Bytes{14, 0};
  core::OpRecord third = first;
  third.number = 3;
  third.view_op = 1;
  third.kind = "undo";
  const Bytes log = core::encode_op_log({first, second, third});
  // A log whose later view slots were never written: each slot's section is its count and one
  // absence byte per record.
  constexpr std::ptrdiff_t kLaterSlots = 3 * (4 + 1);
  const Bytes short_form = core::encode_op_log({first});
  return {core::encode_op_log({}), log, Bytes(short_form.begin(), short_form.end() - kLaterSlots)};
}

std::vector<Bytes> position_record_seeds() {
  core::StaleDiskMap stale;
  stale.emplace("a.txt", std::pair{oid(1), oid(2)});
  core::PathSet paths{"a.txt", "dir/b"};
  return {core::encode_conflicts(sample_conflicts()),
          core::encode_resolution_map(sample_conflicts()), core::encode_stale_disk(stale),
          core::encode_never_materialized(paths), graph_file(sample_changes())};
}

std::vector<Bytes> store_record_seeds() {
  AttestationMap attestations;
  for (const auto& a : sample_attestations()) attestation_map_insert(attestations, a);
  core::AttestationLedger ledger;
  ledger.entries = {oid(1), oid(2)};
  ledger.generations.emplace("https://forge.example/r", 4);
  // The short ledger form ends after the entry ids.
  ByteWriter short_ledger;
  short_ledger.write_format_header();
  short_ledger.write_u32(1);
  short_ledger.write_fixed(oid(3));
  const std::vector<core::ObjectDigest> digests{{oid(1), oid(0x61)}, {oid(2), oid(0x62)}};
  Bytes lost;
  for (const Oid& id : {oid(4), oid(5)}) lost.insert(lost.end(), id.begin(), id.end());
  return {core::encode_attestations(attestations), core::encode_attestation_ledger(ledger),
          finish(std::move(short_ledger)), core::encode_object_digests(digests), lost};
}

// The mailbox answers of the client's tests: lists with and without a cursor, cut ones, and
// peek answers of every length that matters.
std::vector<Bytes> grant_list_seeds() {
  const auto list = [](const std::vector<Bytes>& blobs, const Bytes& cursor) {
    ByteWriter w;
    w.write_u32(static_cast<std::uint32_t>(blobs.size()));
    for (const Bytes& blob : blobs) w.write_len_bytes(blob);
    w.write_raw(cursor);
    return w.buffer();
  };
  Bytes cut_blob = list({Bytes{7, 8}}, {});
  cut_blob.pop_back();
  return {list({}, {}),
          list({Bytes{7}, {}}, {}),
          list({Bytes(40, 0x5a)}, Bytes{0xaa, 0xbb}),
          Bytes{1, 0, 0},
          Bytes{1, 0, 0, 0, 1, 0},
          cut_blob,
          Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}};
}

std::vector<Bytes> peek_count_seeds() {
  return {Bytes{1, 2, 3}, Bytes{5, 1, 0, 0}, Bytes{5, 0, 0, 0, 2, 0, 0},
          Bytes{5, 0, 0, 0, 2, 0, 0, 0}, Bytes{0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0x80, 9}};
}

// Bundles as a peer sends them to the apply_bundle target's position: versions over its shared
// first version, alone and in a line, an unrelated root, the first version itself (held already),
// one altered under its signature, a burn the position honours, embargoed content, and grants.
std::vector<Bytes> apply_bundle_seeds() {
  const IdentityKeypair author = apply_author();
  const ChangeNode base = apply_base_version();
  struct Text {
    Oid address;
    SealedObject object;
    crypto::ContentKey key;
  };
  auto text = [](std::string_view plain, Visibility visibility = Visibility::internal()) {
    auto sealed = *seal_object(as_bytes(plain), visibility);
    return Text{sealed.address, std::move(sealed.object), sealed.key};
  };
  auto version = [&](std::vector<Oid> parents, std::string message,
                     std::vector<std::pair<std::string, const Text*>> files) {
    ChangeNode node;
    node.parents = std::move(parents);
    node.message = std::move(message);
    ManifestMap map;
    for (const auto& [path, t] : files)
      map.emplace(path, ManifestEntry{t->address, t->object.visibility});
    node.manifest = manifest_from_entries(std::move(map));
    node.authored_at = 300;
    (void)sign_change_node(node, author);
    return node;
  };
  auto sync_of = [](std::vector<ChangeNode> changes, std::vector<const Text*> texts) {
    Bundle bundle{SyncBundle{}, {}};
    for (const Text* t : texts) {
      bundle.body.objects.emplace(t->address, t->object);
      bundle.body.keys.emplace(t->address, t->key);
    }
    bundle.body.changes = std::move(changes);
    return bundle;
  };

  const Text merges = text("one\nfixture\nthree\nfour\n");
  const Text clashes = text("something else entirely\n");
  const Text other = text("other\n");
  const ChangeNode over_base = version({base.version_id}, "theirs", {{"a.txt", &merges}});
  const ChangeNode clash = version({base.version_id}, "clash", {{"a.txt", &clashes}});
  const ChangeNode on_top = version({clash.version_id}, "on top", {{"a.txt", &other}});
  const ChangeNode root = version({}, "root", {{"a.txt", &other}, {"c/d.txt", &other}});

  std::vector<Bytes> out;
  out.push_back(*encode_bundle(sync_of({over_base}, {&merges})));
  Bundle line = sync_of({clash, on_top}, {&clashes, &other});
  Attestation attestation;
  attestation.subject = clash.version_id;
  attestation.signer = author.public_key;
  attestation.body = "reviewed";
  attestation.signature = author.sign(
      attestation_signed_bytes(attestation.subject, attestation.signer, attestation.body));
  line.body.attestations.push_back(attestation);
  out.push_back(*encode_bundle(line));
  out.push_back(*encode_bundle(sync_of({root}, {&other})));
  out.push_back(*encode_bundle(sync_of({base}, {})));

  Bundle altered = sync_of({over_base}, {&merges});
  altered.body.changes.front().message = "altered";
  out.push_back(*encode_bundle(altered));

  BurnRecord burn;
  burn.target = apply_absent_address(0x32);
  burn.path = "b.txt";
  burn.burner = author.public_key;
  burn.at = 500;
  burn.signature =
      author.sign(burn_signing_bytes(burn.target, burn.path, burn.tier, burn.burner, burn.at));
  out.push_back(*encode_bundle(Bundle{SyncBundle{{burn}}, {}}));

  const Text embargoed = text("later\n", Visibility::embargoed(2000));
  out.push_back(*encode_bundle(
      sync_of({version({base.version_id}, "embargoed", {{"e.txt", &embargoed}})}, {&embargoed})));

  const Text restricted = text("for fuzz\n", Visibility::restricted({"fuzz"}));
  for (const char* grantee : {kApplyIdentity, "someone else"}) {
    Bundle grant{TargetedGrant{grantee}, {}};
    grant.body.objects.emplace(restricted.address, restricted.object);
    grant.body.keys.emplace(restricted.address, restricted.key);
    out.push_back(*encode_bundle(grant));
  }
  return out;
}

template <class Fixed>
Fixed filled_with(std::uint8_t fill) {
  Fixed f;
  f.bytes.fill(fill);
  return f;
}

Proposal seed_proposal(ProposalState state, std::optional<std::uint64_t> ended) {
  return {filled_with<ChangeId>(0xc1), oid(2), identity(3).public_key, state, 17, ended};
}

std::vector<Bytes> proposal_list_seeds() {
  std::vector<Bytes> out;
  out.push_back(*encode_proposal_list({}));
  out.push_back(*encode_proposal_list(std::vector{seed_proposal(ProposalState::kOpen, {})}));
  out.push_back(*encode_proposal_list(std::vector{seed_proposal(ProposalState::kWithdrawn, 5),
                                                  seed_proposal(ProposalState::kDeclined, 6),
                                                  seed_proposal(ProposalState::kLanded, 7)}));
  return out;
}

std::vector<Bytes> posture_seeds() {
  return {encode_posture({false, false}), encode_posture({true, true}),
          with_version(1, Bytes{0, 2, 0})};
}

std::vector<Bytes> extent_answer_seeds() {
  return {*encode_propose_answer({filled_with<ChangeId>(1), oid(2), {}, {}}),
          *encode_propose_answer({filled_with<ChangeId>(1), oid(2), {oid(3), oid(4)}, {oid(5)}})};
}

std::vector<Bytes> ingest_request_seeds() {
  const Bytes bundle{14, 0, 0, 0, 0, 0};
  return {*encode_ingest_request({bundle, 3, {oid(1)}, {}, {}}),
          *encode_ingest_request({bundle, 3, {oid(1), oid(2)}, {0, 3}, {}}),
          *encode_ingest_request({bundle, 3, {oid(1)}, {}, {oid(9)}})};
}

// A comment signed by a fixed key: an act-9 comment and an act-10 edit replying to another.
CommentPayload seed_comment(std::uint8_t act) {
  CommentPayload payload;
  payload.act = act;
  payload.ns = "o/r";
  payload.proposal = filled_with<ChangeId>(0xc1);
  payload.comment_id = filled_with<CommentId>(4);
  payload.on = oid(2);
  if (act == kActCommentEdit) {
    payload.about = "src/main.rs";
    payload.replying_to = filled_with<CommentId>(3);
    payload.edit_reference = oid(8);
  }
  payload.words = "looks right";
  return payload;
}

Bytes signed_comment(const CommentPayload& payload) {
  const IdentityKeypair author = identity(6);
  const Bytes bytes = *encode_comment_payload(payload);
  return build_envelope(author.public_key, author.sign(bytes), bytes);
}

std::vector<Bytes> comment_envelope_seeds() {
  return {signed_comment(seed_comment(kActComment)), signed_comment(seed_comment(kActCommentEdit)),
          *encode_comment_payload(seed_comment(kActCommentEdit))};
}

std::vector<Bytes> thread_page_seeds() {
  ReadAnswer bare;
  bare.proposal = seed_proposal(ProposalState::kOpen, {});
  bare.extent = {true, {oid(2)}, {oid(1)}, {}};
  ReadAnswer full;
  full.proposal = seed_proposal(ProposalState::kDeclined, 9);
  full.extent.no_stack = "its base was rewritten";
  ThreadComment shown;
  shown.comment_id = filled_with<CommentId>(4);
  shown.author = identity(6).public_key;
  shown.on = oid(2);
  shown.stamp = 1;
  shown.body = signed_comment(seed_comment(kActComment));
  ThreadComment withdrawn = shown;
  withdrawn.comment_id = filled_with<CommentId>(5);
  withdrawn.about = "why";
  withdrawn.replying_to = shown.comment_id;
  withdrawn.edited_at = 3;
  withdrawn.body = CommentWithdrawal{WithdrawnBy::kOwner, 2};
  full.thread = std::vector{shown, withdrawn};
  full.next_page = ThreadCursor{2, withdrawn.comment_id};
  full.reason = {DeclineReason::Kind::kText, "not this way"};
  return {*encode_read_answer(bare), *encode_read_answer(full)};
}

}  // namespace

std::vector<Bytes> seeds_for(std::string_view target) {
  if (target == "attestation") return attestation_seeds();
  if (target == "bundle") return bundle_seeds();
  if (target == "apply_bundle") return apply_bundle_seeds();
  if (target == "change_record") return change_record_seeds();
  if (target == "forge_tip") return forge_tip_seeds();
  if (target == "runner_list") return runner_list_seeds();
  if (target == "job_claim") return job_claim_seeds();
  if (target == "job_fetch") return job_fetch_seeds();
  if (target == "job_version_check") return job_version_check_seeds();
  if (target == "proposal_list") return proposal_list_seeds();
  if (target == "posture") return posture_seeds();
  if (target == "extent_answer") return extent_answer_seeds();
  if (target == "ingest_request") return ingest_request_seeds();
  if (target == "comment_envelope") return comment_envelope_seeds();
  if (target == "thread_page") return thread_page_seeds();
  if (target == "address_list") return address_list_seeds();
  if (target == "fetch_request") return fetch_request_seeds();
  if (target == "negotiate_body") return negotiate_body_seeds();
  if (target == "grant_list") return grant_list_seeds();
  if (target == "peek_counts") return peek_count_seeds();
  if (target == "relay_router") return relay_router_seeds();
  if (target == "id_text") return id_text_seeds();
  if (target == "key_envelope") return key_envelope_seeds();
  if (target == "purge_records") return purge_record_seeds();
  if (target == "rename_pairs") return rename_pair_seeds();
  if (target == "sealed_object") return sealed_object_seeds();
  if (target == "bisect_session") return bisect_session_seeds();
  if (target == "burn") return burn_seeds();
  if (target == "escrow") return escrow_seeds();
  if (target == "grant_cursors") return grant_cursor_seeds();
  if (target == "grants") return grants_seeds();
  if (target == "graph") return graph_seeds();
  if (target == "heads") return heads_seeds();
  if (target == "in_progress") return in_progress_seeds();
  if (target == "keyring") return keyring_seeds();
  if (target == "op_log") return op_log_seeds();
  if (target == "pack") return pack_seeds();
  if (target == "position_records") return position_record_seeds();
  if (target == "quarantine") return quarantine_seeds();
  if (target == "stat_cache") return stat_cache_seeds();
  if (target == "store_records") return store_record_seeds();
  if (auto seeds = file_seeds_for(target); !seeds.empty()) return seeds;
  return text_seeds_for(target);
}

}  // namespace varn::fuzz
