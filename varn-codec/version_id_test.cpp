/*
 * Fixes the byte layouts behind version ids and signatures by writing the expected bytes by hand
 * and comparing. Further tests show which inputs affect the id, and which edits to a signed node
 * each verifier notices. A failing layout test means that ids or signatures made earlier would no
 * longer match.
 */
#include "varn-codec/version_id.hpp"

#include <gtest/gtest.h>

#include "varn-codec/codec_test_util.hpp"

namespace varn::codec {
namespace {

// The number sits in the first byte, so for 0 to 255 the ids sort in the order of n.
Oid oid_of(int n) {
  Oid o;
  o[0] = static_cast<std::uint8_t>(n);
  o[31] = 0xee;
  return o;
}

ManifestMap entries_of(std::initializer_list<std::pair<std::string, Visibility>> items) {
  ManifestMap map;
  // Addresses are numbered from 10 in list order; the hand-written encoding below counts on the
  // first entry having oid_of(10).
  int n = 10;
  for (const auto& [path, vis] : items) map.emplace(path, ManifestEntry{oid_of(n++), vis});
  return map;
}

// A node without key or signature, which the tests sign or leave as it is. Its predecessors are
// unsorted and hold a repeat, so signing has to normalise them.
ChangeNode sample_node() {
  ChangeNode node;
  node.parents = {oid_of(1), oid_of(2)};
  node.message = "fix the thing";
  node.manifest = manifest_from_entries(
      entries_of({{"a", Visibility::internal()}, {"a/b", Visibility::restricted({"x"})}}));
  node.predecessors = {oid_of(5), oid_of(4), oid_of(5)};
  node.change_id = ChangeId{};
  node.authored_at = 1700000000;
  node.path_pairs = {{"old", "a"}};
  return node;
}

TEST(VersionId, HashesAnUnambiguousEncoding) {
  PublicKey key;
  key.bytes.fill(0x42);
  auto manifest = entries_of({{"dir\\f", Visibility::internal()}});
  std::vector<Oid> parents{oid_of(1)}, preds{oid_of(3), oid_of(2), oid_of(3)};
  auto id = compute_version_id(key, "msg", parents, manifest, preds);
  ASSERT_TRUE(id);

  ByteWriter w;
  w.write_raw(as_bytes("varn.version-id.v1"));
  // The presence byte that precedes an optional key.
  w.write_u8(1);
  w.write_fixed(key);
  w.write_text("msg");
  w.write_u32(1);
  w.write_fixed(oid_of(1));
  w.write_u32(1);
  // The manifest path was given as "dir\\f" but is hashed in its slash form.
  w.write_text("dir/f");
  w.write_fixed(oid_of(10));
  // Three predecessors went in as 3, 2, 3; two remain, in ascending order, and the count is taken
  // after the repeat is removed.
  w.write_u32(2);
  w.write_fixed(oid_of(2));
  w.write_fixed(oid_of(3));
  EXPECT_EQ(*id, crypto::blake3(*std::move(w).finish()));
}

TEST(VersionId, WhatChangesTheId) {
  ManifestMap m = entries_of({{"a", Visibility::internal()}});
  ManifestMap m_restricted = entries_of({{"a", Visibility::restricted({"bob"})}});
  std::vector<Oid> p12{oid_of(1), oid_of(2)}, p21{oid_of(2), oid_of(1)};
  std::vector<Oid> none, pred{oid_of(7)}, pred_twice{oid_of(7), oid_of(7)};
  auto id = [](const std::optional<PublicKey>& k, std::string_view msg, const std::vector<Oid>& p,
               const ManifestMap& map, const std::vector<Oid>& preds) {
    return *compute_version_id(k, msg, p, map, preds);
  };
  // Visibility is left out of the hash, so restricting a path keeps the id. The next lines show
  // that parent order matters, while a repeated predecessor does not.
  EXPECT_EQ(id({}, "m", p12, m, none), id({}, "m", p12, m_restricted, none));
  EXPECT_NE(id({}, "m", p12, m, none), id({}, "m", p21, m, none));
  EXPECT_EQ(id({}, "m", p12, m, pred), id({}, "m", p12, m, pred_twice));
  EXPECT_NE(id({}, "m", p12, m, none), id({}, "m", p12, m, pred));

  // Fields that used to run together no longer collide: a key against the same 32 bytes at the
  // start of the message, and a message ending in a parent's bytes.
  PublicKey key;
  key.bytes.fill('k');
  EXPECT_NE(id(key, "m", none, m, none), id({}, std::string(32, 'k') + "m", none, m, none));
  Oid parent = oid_of(1);
  // The message is now 33 bytes long instead of 1 and the parent count 0 instead of 1, so the
  // encodings differ although the same id bytes appear in both.
  std::string with_parent = "m" + std::string(parent.begin(), parent.end());
  EXPECT_NE(id({}, "m", {parent}, m, none), id({}, with_parent, none, m, none));
}

TEST(SigningBytes, Layout) {
  std::vector<Oid> preds{oid_of(9), oid_of(3), oid_of(9)};
  auto plain = change_signing_bytes(oid_of(1), std::nullopt, preds, std::nullopt, {});
  // Only the ids appear, with 9, 3, 9 reduced to 3, 9: absent optional fields leave no marker
  // behind.
  EXPECT_EQ(*plain, testing::concat({oid_of(1), oid_of(3), oid_of(9)}));

  ChangeId cid;
  cid.bytes.fill(0xcc);
  // The pairs must come out sorted by from-path with "a\\b" written as "a/b", and the later "z"
  // pair replaces the earlier one, so "1" never appears.
  std::vector<RenamePair> pairs{{"z", "1"}, {"a\\b", "2"}, {"z", "3"}};
  auto full = change_signing_bytes(oid_of(1), cid, {}, 5, pairs);
  ByteWriter w;
  w.write_fixed(oid_of(1));
  w.write_fixed(cid);
  w.write_raw(as_bytes("varn.authored"));
  w.write_u64(5);
  w.write_raw(as_bytes("varn.path"));
  w.write_text("a/b");
  w.write_text("2");
  w.write_text("z");
  w.write_text("3");
  EXPECT_EQ(*full, *std::move(w).finish());
}

TEST(ChangeSignature, SignAndVerify) {
  auto kp = IdentityKeypair::generate();
  ChangeNode node = sample_node();
  ASSERT_TRUE(sign_change_node(node, kp));
  EXPECT_EQ(node.author_key, kp.public_key);
  EXPECT_TRUE(verify_change_signature(node));
  EXPECT_TRUE(verify_received_change(node));

  ChangeNode reordered = node;
  std::reverse(reordered.predecessors.begin(), reordered.predecessors.end());
  EXPECT_TRUE(verify_received_change(reordered));
}

TEST(ChangeSignature, Refusals) {
  auto kp = IdentityKeypair::generate();
  ChangeNode signed_node = sample_node();
  ASSERT_TRUE(sign_change_node(signed_node, kp));
  // The copies below keep the stored version id, so one expected error serves all of them.
  const auto bad = CodecError::bad_change_signature(signed_node.version_id);

  ChangeNode unsigned_node = sample_node();
  EXPECT_TRUE(verify_change_signature(unsigned_node));

  ChangeNode no_sig = signed_node;
  no_sig.signature.reset();
  EXPECT_EQ(verify_change_signature(no_sig).error(), bad);

  ChangeNode bad_key = signed_node;
  bad_key.author_key = PublicKey{};
  EXPECT_EQ(verify_change_signature(bad_key).error(), bad);

  // The authored time is not part of the version id, so recomputing the id would not reveal this
  // edit; the signature does. The same holds for the path pairs below.
  ChangeNode later = signed_node;
  *later.authored_at += 1;
  EXPECT_EQ(verify_change_signature(later).error(), bad);

  ChangeNode renamed = signed_node;
  renamed.path_pairs = {{"other", "a"}};
  EXPECT_EQ(verify_change_signature(renamed).error(), bad);

  // A changed message keeps a valid signature over the stored id; only recomputing the id
  // exposes it.
  ChangeNode edited = signed_node;
  edited.message = "something else";
  EXPECT_TRUE(verify_change_signature(edited));
  EXPECT_EQ(verify_received_change(edited).error(), bad);
  EXPECT_EQ(codec_error_display(bad), "change " + oid_short_hex(signed_node.version_id) +
                                          " has a missing or invalid author signature");
}

}  // namespace
}  // namespace varn::codec
