/*
 * Pins the wire layout, the signatures and the error texts of purge records. The helpers build
 * signed records and carry them through a ByteWriter and a ByteCursor; the tests then compare
 * sizes, single bytes and round trips, or damage one field and expect a refusal. The offsets and
 * sizes are written out as numbers, so a change of format shows up here.
 */
#include "varn-codec/purge_record.hpp"

#include <gtest/gtest.h>

#include "varn-codec/codec_test_util.hpp"
#include "varn-codec/keypair.hpp"

namespace varn::codec {
namespace {

using testing::backend_text;
using testing::oid_of;

// finish() is called on an rvalue because it uses up the writer; the result is dereferenced
// without a check.
Bytes encode(const PurgeRecord& r) {
  ByteWriter w;
  write_purge_record(w, r);
  return *std::move(w).finish();
}

CodecResult<PurgeRecord> decode(const Bytes& b) {
  ByteCursor c(b);
  return read_purge_record(c);
}

// The record is filled in before it is signed, because the signature covers its other fields.
BurnRecord signed_burn(const IdentityKeypair& kp, std::string path, BurnTier tier) {
  BurnRecord b{oid_of(1), std::move(path), tier, kp.public_key, 1700000000, {}};
  b.signature = kp.sign(burn_signing_bytes(b.target, b.path, b.tier, b.burner, b.at));
  return b;
}

MaroonRecord signed_maroon(const IdentityKeypair& kp) {
  // The identity cut off is a fresh key, distinct from the signer, so mixing up the two fields
  // would show.
  MaroonRecord m{oid_of(2), IdentityKeypair::generate().public_key, kp.public_key, 5, {}};
  m.signature = kp.sign(maroon_signing_bytes(m.target, m.cut_off, m.signer, m.at));
  return m;
}

TEST(PurgeRecord, SizesAndLayout) {
  BurnRecord empty_path;
  Bytes b = encode(empty_path);
  // 1 tag + 32 target + 4 path length + 1 tier + 32 burner + 8 time + 64 signature. A maroon has a
  // third 32-byte field in place of the path length and tier: 169.
  EXPECT_EQ(b.size(), 142u);
  EXPECT_EQ(encode(MaroonRecord{}).size(), 169u);

  BurnRecord burn{oid_of(7), "ab", BurnTier::BestEffort, PublicKey{}, 0x0102, Signature{}};
  Bytes bytes = encode(burn);
  ASSERT_EQ(bytes.size(), 144u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 7);
  EXPECT_EQ(bytes[33], 2);  // path length
  EXPECT_EQ(bytes[37], 'a');
  EXPECT_EQ(bytes[39], 1);     // tier
  // The two path bytes push the tier to 39 and the burner to 40 through 71, so the time begins at
  // 72.
  EXPECT_EQ(bytes[72], 0x02);  // time, little-endian
  EXPECT_EQ(bytes[73], 0x01);

  // 13 prefix + 32 target + 1 tier + 32 burner + 8 time. The maroon's 119 is 15 + 3 * 32 + 8.
  EXPECT_EQ(burn_signing_bytes(oid_of(1), "", BurnTier::Complete, PublicKey{}, 0).size(), 86u);
  EXPECT_EQ(burn_signing_bytes(oid_of(1), "abc", BurnTier::Complete, PublicKey{}, 0).size(), 89u);
  EXPECT_EQ(maroon_signing_bytes(oid_of(1), PublicKey{}, PublicKey{}, 0).size(), 119u);
}

TEST(PurgeRecord, RoundTripsAndSignatures) {
  auto kp = IdentityKeypair::generate();
  PurgeRecord burn = signed_burn(kp, "secrets/key.pem", BurnTier::BestEffort);
  PurgeRecord maroon = signed_maroon(kp);
  for (const auto& r : {burn, maroon}) {
    Bytes b = encode(r);
    EXPECT_EQ(decode(b), r);
    EXPECT_TRUE(verify_purge_signature(r));
    testing::expect_every_prefix_fails(b, decode);
  }

  BurnRecord other_tier = std::get<BurnRecord>(burn);
  // Only the signed tier byte changes, from 1 to 0, while the signature stays.
  other_tier.tier = BurnTier::Complete;
  EXPECT_FALSE(verify_purge_signature(other_tier));
  BurnRecord other_path = std::get<BurnRecord>(burn);
  other_path.path[0] = 'S';
  EXPECT_FALSE(verify_purge_signature(other_path));

  // A burn made without an identity still has to survive encoding, though it never verifies.
  BurnRecord unsigned_burn{oid_of(3), "x", BurnTier::Complete, PublicKey{}, 9, Signature{}};
  EXPECT_EQ(encode(*decode(encode(unsigned_burn))), encode(unsigned_burn));
  EXPECT_FALSE(verify_purge_signature(unsigned_burn));

  MaroonRecord zero_signer = std::get<MaroonRecord>(maroon);
  zero_signer.signer = PublicKey{};
  EXPECT_FALSE(verify_purge_signature(zero_signer));
}

TEST(PurgeRecord, Refusals) {
  Bytes tier2 = encode(BurnRecord{});
  // With an empty path the tier sits at 1 + 32 + 4 = 37; with the path "x" below, the same offset
  // is the path's first byte.
  tier2[37] = 2;
  EXPECT_EQ(backend_text(decode(tier2)), "unknown burn tier tag 2");
  EXPECT_EQ(backend_text(decode(testing::bytes_of({7}))), "unknown purge event tag 7");
  Bytes bad_path = encode(BurnRecord{oid_of(1), "x", BurnTier::Complete, {}, 0, {}});
  bad_path[37] = 0xff;
  EXPECT_EQ(backend_text(decode(bad_path)), "invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(purge_verdict_name(PurgeVerdict::Quarantine), "Quarantine");
}

TEST(PurgeRecord, ListsByFormatVersion) {
  // An old-form list: one entry of a 32-byte id and a text.
  ByteWriter w;
  w.write_u32(1);
  w.write_fixed(oid_of(4));
  w.write_text("old");
  Bytes old = *std::move(w).finish();
  ByteCursor v9(old);
  auto r9 = read_purge_records(v9, 9);
  ASSERT_TRUE(r9);
  EXPECT_TRUE(r9->empty());
  EXPECT_TRUE(v9.at_end());
  // The same bytes read as version 10 are taken for tagged records, and 39 bytes after the count
  // cannot hold even the smallest one.
  ByteCursor v10(old);
  EXPECT_FALSE(read_purge_records(v10, 10));
  // The text still claims three bytes but only two are left.
  Bytes old_short(old.begin(), old.end() - 1);
  ByteCursor v9s(old_short);
  EXPECT_EQ(backend_text(read_purge_records(v9s, 9)), "bundle truncated");

  std::vector<PurgeRecord> list{BurnRecord{}, MaroonRecord{}};
  ByteWriter lw;
  write_purge_records(lw, list);
  Bytes lb = *std::move(lw).finish();
  ByteCursor lc(lb);
  EXPECT_EQ(read_purge_records(lc, 14), list);

  // A forged count of 10,000 with one real record.
  Bytes forged = testing::bytes_of({0x10, 0x27, 0, 0});
  Bytes one = encode(MaroonRecord{});
  forged.insert(forged.end(), one.begin(), one.end());
  ByteCursor fc(forged);
  EXPECT_EQ(backend_text(read_purge_records(fc, 14)), "bundle truncated");
}

}  // namespace
}  // namespace varn::codec
