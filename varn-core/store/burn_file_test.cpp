/*
 * Tests the burn file's byte layout, its decoding errors and its load and save on disk. The
 * malformed inputs are made by encoding a valid log and then patching, cutting or joining its
 * bytes, so the offsets used here depend on the field order of the encoder.
 */
#include "varn-core/store/burn_file.hpp"

#include <gtest/gtest.h>

#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

using testing::TempDir;

// Marks one byte in each of the target, signer and signature, at different positions, so a field
// read at a shifted offset fails the comparison.
Tombstone tombstone(std::uint8_t target, std::string path, std::uint8_t tier) {
  Tombstone t;
  t.target[0] = target;
  t.path = std::move(path);
  t.tier = tier;
  t.signer[5] = 7;
  t.issued_at = 1767323045;
  t.signature[63] = 9;
  return t;
}

TEST(BurnFile, RoundTripInTargetOrder) {
  BurnLog log;
  // Target 2 goes in first, so the order checked below comes from the map and not from insertion.
  for (auto t : {tombstone(2, "b/secret.env", 1), tombstone(1, "a.key", 0)}) log[t.target] = t;
  const Bytes bytes = encode_burn_file(log);
  ASSERT_GE(bytes.size(), 6u);
  EXPECT_EQ(bytes[0], 14);
  EXPECT_EQ(bytes[1], 0);
  EXPECT_EQ(bytes[6], 1);  // the first record is the smaller target
  EXPECT_EQ(decode_burn_file(bytes), log);
  EXPECT_EQ(encode_burn_file({}), (Bytes{14, 0, 0, 0, 0, 0}));
}

TEST(BurnFile, DecodingFailures) {
  BurnLog log;
  const Tombstone t = tombstone(1, "p", 1);
  log[t.target] = t;
  Bytes bytes = encode_burn_file(log);
  // The tier follows 6 bytes of header and count, 32 of target, 4 of path length and 1 for the
  // path "p", which puts it at offset 43.
  const std::size_t tier_at = 6 + 32 + 4 + 1;

  Bytes bad_tier = bytes;
  bad_tier[tier_at] = 2;
  EXPECT_EQ(decode_burn_file(bad_tier).error().backend_message(), "unknown burn tier tag 2");

  // Cuts the last byte of the signature, the final field of the one record.
  Bytes short_bytes(bytes.begin(), bytes.end() - 1);
  EXPECT_EQ(decode_burn_file(short_bytes).error().backend_message(), "bundle truncated");

  Bytes future = bytes;
  future[0] = 15;
  EXPECT_EQ(decode_burn_file(future).error(), codec::CodecError::unsupported_format(15, 14));
}

TEST(BurnFile, LaterRecordOfATargetReplacesTheEarlier) {
  BurnLog one, two;
  Tombstone first = tombstone(1, "old", 0);
  Tombstone second = tombstone(1, "new", 1);
  one[first.target] = first;
  two[second.target] = second;
  Bytes a = encode_burn_file(one), b = encode_burn_file(two);
  // A map cannot hold a target twice, so the second log's record, without its six leading bytes,
  // is appended to the first log's file.
  Bytes both(a.begin(), a.end());
  both[2] = 2;  // count 2
  both.insert(both.end(), b.begin() + 6, b.end());
  auto decoded = decode_burn_file(both);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ(decoded->begin()->second.path, "new");
}

TEST(BurnFile, LoadAndSave) {
  TempDir dir;
  const StoreLayout layout = StoreLayout::primary(dir.path());
  EXPECT_TRUE(load_burn(layout)->empty());
  BurnLog log;
  const Tombstone t = tombstone(3, "x", 1);
  log[t.target] = t;
  ASSERT_TRUE(save_burn(layout, log));
  EXPECT_EQ(load_burn(layout), log);
  EXPECT_TRUE(burn_log_contains(log, t.target));
  EXPECT_FALSE(burn_log_contains(log, codec::Oid{}));
}

}  // namespace
}  // namespace varn::core
