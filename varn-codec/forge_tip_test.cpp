/*
 * Pins the byte layout of id lists, tip answers and ingest heads against bytes written out by
 * hand. Malformed input must give an exact error text, and a valid answer cut short at any point
 * must fail.
 */
#include "varn-codec/forge_tip.hpp"

#include <gtest/gtest.h>

#include "varn-codec/codec_test_util.hpp"

namespace varn::codec {
namespace {

using testing::backend_text;
using testing::bytes_of;
using testing::error_text;
using testing::oid_of;

TEST(IdList, EmptyAndForgedCounts) {
  ByteWriter w;
  write_id_list(w, {});
  Bytes empty = *std::move(w).finish();
  EXPECT_EQ(empty, bytes_of({0, 0, 0, 0}));
  ByteCursor c(empty);
  EXPECT_EQ(read_id_list(c), std::vector<Oid>{});

  // A count of 1,000 with the bytes of two ids.
  Bytes forged = bytes_of({0xe8, 0x03, 0, 0});
  forged.resize(4 + 64, 0x11);
  ByteCursor f(forged);
  EXPECT_EQ(backend_text(read_id_list(f)), "bundle truncated");
  // The reservation follows the bytes present, 64 / 32 = 2, not the claimed 1,000.
  EXPECT_EQ(reserve_for_count(1000, SIZE_MAX, 64, 32), 2u);
}

TEST(ForgeTip, Decode) {
  // A header and generation 1 but no count: the shortest complete answer is 2 + 8 + 4 = 14 bytes.
  Bytes ten = bytes_of({14, 0, 1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(backend_text(decode_forge_tip(ten)), "bundle truncated");
  Bytes fourteen = ten;
  fourteen.resize(14, 0);
  EXPECT_EQ(decode_forge_tip(fourteen), (ForgeTip{1, {}}));
  // Three bytes are also too short for a generation, so this shows that the version is judged
  // first.
  for (std::uint8_t v : {std::uint8_t{15}, std::uint8_t{0}}) {
    EXPECT_EQ(error_text(decode_forge_tip(bytes_of({v, 0, 1}))),
              "unsupported format version v" + std::to_string(v) +
                  " — upgrade varn (this build reads up to v14)");
  }
  EXPECT_EQ(backend_text(decode_forge_tip(bytes_of({14}))), "bundle truncated");

  ByteWriter w;
  w.write_u8(3);
  w.write_u8(9);  // not examined
  w.write_u64(77);
  write_id_list(w, std::vector<Oid>{oid_of(1), oid_of(2)});
  w.write_u8(0xee);  // ignored
  Bytes answer = *std::move(w).finish();
  EXPECT_EQ(decode_forge_tip(answer), (ForgeTip{77, {oid_of(1), oid_of(2)}}));
  // Drops the ignored byte, so that each shorter prefix lacks something the decoder needs.
  answer.pop_back();
  testing::expect_every_prefix_fails(answer, [](const Bytes& b) { return decode_forge_tip(b); });
}

TEST(IngestHead, Layout) {
  auto empty = encode_ingest_head({}, 0x0102, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, bytes_of({14, 0, 0, 0, 0, 0, 2, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  Bytes bundle = bytes_of({14, 0, 0});
  std::vector<Oid> heads{oid_of(5)};
  auto head = encode_ingest_head(bundle, 9, heads);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->size(), 18u + 3 + 32);
  // With a 3-byte bundle the generation starts at 2 + 4 + 3 = 9, the count at 17 and the first id
  // at 21.
  EXPECT_EQ((*head)[2], 3);
  EXPECT_EQ((*head)[6], 14);
  EXPECT_EQ((*head)[9], 9);
  EXPECT_EQ((*head)[17], 1);
  EXPECT_EQ((*head)[21], 5);
}

}  // namespace
}  // namespace varn::codec
