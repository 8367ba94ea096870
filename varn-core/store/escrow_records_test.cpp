// The plain escrow key map as its decoder reads it: the header, the count, and entries that
// replace one another by address.

#include <gtest/gtest.h>

#include "varn-core/store/persist_codec.hpp"
#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

// One 72-byte entry: address, key, reveal time (little-endian).
void escrow_entry(Bytes& out, std::uint8_t address_fill, std::uint8_t key_fill,
                  std::uint64_t reveal) {
  out.insert(out.end(), 32, address_fill);
  out.insert(out.end(), 32, key_fill);
  // Low byte first: 200 becomes c8 followed by seven zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(reveal >> (8 * i)));
}

Bytes escrow_header(std::uint8_t version, std::uint8_t second, std::uint32_t count) {
  Bytes out = {version, second};
  // The count takes four bytes, low byte first, so 2 is written as 02 00 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
  return out;
}

TEST(EscrowRecords, HeaderAndCount) {
  EXPECT_EQ(decode_escrow(escrow_header(14, 0, 0)), PlainEscrow{});
  // Bytes after the counted entries are ignored, not rejected.
  Bytes trailing = escrow_header(14, 0, 0);
  trailing.insert(trailing.end(), {1, 2, 3});
  EXPECT_EQ(decode_escrow(trailing), PlainEscrow{});
  // An older version is accepted, and the second header byte does not affect the result, even at
  // 255.
  EXPECT_EQ(decode_escrow(escrow_header(1, 255, 0)), PlainEscrow{});
  // Just above the supported 14, zero, and a first byte with the top bit set: each is refused
  // although its count of 0 would leave nothing to decode.
  for (const std::uint8_t version : {std::uint8_t{15}, std::uint8_t{0}, std::uint8_t{0x80}}) {
    EXPECT_EQ(decode_escrow(escrow_header(version, 0, 0)).error(),
              codec::CodecError::unsupported_format(version, 14))
        << int(version);
  }
}

TEST(EscrowRecords, LaterEntriesReplaceEarlierOnesAndOrderDoesNotMatter) {
  // Both entries use address 7, so the count says 2 but the map holds one entry, with key 2 and
  // time 200 from the later one.
  Bytes twice = escrow_header(14, 0, 2);
  escrow_entry(twice, 7, 1, 100);
  escrow_entry(twice, 7, 2, 200);
  const auto one = decode_escrow(twice);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(one->begin()->second.first, testing::filled::key(2));
  EXPECT_EQ(one->begin()->second.second, 200u);

  Bytes descending = escrow_header(14, 0, 2);
  escrow_entry(descending, 9, 1, 5);
  escrow_entry(descending, 3, 2, 6);
  Bytes ascending = escrow_header(14, 0, 2);
  escrow_entry(ascending, 3, 2, 6);
  escrow_entry(ascending, 9, 1, 5);
  EXPECT_EQ(decode_escrow(descending), decode_escrow(ascending));
  // Encoding follows the map's address order, so entries read as 9, 3 are written back as 3, 9,
  // byte for byte the ascending input.
  EXPECT_EQ(encode_escrow(*decode_escrow(descending)), ascending);
}

TEST(EscrowRecords, ShortDataIsTruncated) {
  Bytes short_entry = escrow_header(14, 0, 1);
  escrow_entry(short_entry, 1, 1, 1);
  short_entry.pop_back();  // 71 entry bytes
  // The cuts fall before the header, inside it, after two of the four count bytes, and one byte
  // before the end of an entry.
  const Bytes cases[] = {{}, {14}, {14, 0, 1, 0}, short_entry};
  for (const Bytes& bytes : cases) {
    const auto decoded = decode_escrow(bytes);
    ASSERT_FALSE(decoded.has_value()) << bytes.size();
    EXPECT_EQ(decoded.error().backend_message(), "bundle truncated") << bytes.size();
  }
}

}  // namespace
}  // namespace varn::core
