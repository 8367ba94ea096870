/*
 * Checks the byte layout, refusals and escrow release of the key maps. Small helpers build
 * addresses, keys, envelopes and recipients from one repeated byte, so a mix-up between entries
 * shows as a wrong fill value. The record tests encode maps and decode them again, or feed
 * hand-written bytes straight to the decoders. The release test works on the maps in memory,
 * carrying the same escrow and keyring from one call to the next.
 */
#include "varn-core/store/key_maps.hpp"

#include <gtest/gtest.h>

namespace varn::core {
namespace {

using codec::Bytes;

codec::Oid oid(std::uint8_t fill) {
  codec::Oid o;
  o.bytes.fill(fill);
  return o;
}
crypto::ContentKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(fill);
  return crypto::ContentKey(raw);
}
codec::KeyEnvelope envelope(std::uint8_t fill) {
  codec::KeyEnvelope e;
  e.bytes.fill(fill);
  return e;
}
codec::X25519PublicKey recipient(std::uint8_t fill) {
  codec::X25519PublicKey r;
  r.bytes.fill(fill);
  return r;
}

TEST(KeyMaps, RecordSizesAndRoundTrips) {
  // An empty plain record is still 6 bytes: 14, 0 and a four-byte entry count.
  EXPECT_EQ(encode_keyring({}).size(), 6u);
  EXPECT_EQ(encode_escrow({}).size(), 6u);
  // 38 is the two marker bytes, the 32-byte recipient key and a four-byte count.
  EXPECT_EQ(encode_sealed_keyring(recipient(1), {}).size(), 38u);
  EXPECT_EQ(encode_sealed_escrow(recipient(1), {}).size(), 38u);

  const Keyring keyring = {{oid(2), key(20)}, {oid(1), key(10)}};
  const Bytes plain = encode_keyring(keyring);
  EXPECT_EQ(plain.size(), 6u + 2 * 64);
  EXPECT_EQ(plain[6], 1);  // ascending address order
  EXPECT_EQ(decode_keyring(plain), keyring);

  const Escrow escrow = {{oid(3), {key(30), 1'700'000'000}}};
  // An escrow entry is 72 bytes: 32 of address, 32 of key and 8 of reveal time.
  EXPECT_EQ(encode_escrow(escrow).size(), 6u + 72);
  EXPECT_EQ(decode_escrow(encode_escrow(escrow)), escrow);

  const SealedKeyring sealed = {{oid(4), envelope(40)}};
  const Bytes sealed_bytes = encode_sealed_keyring(recipient(9), sealed);
  EXPECT_EQ(sealed_bytes.size(), 38u + 112);
  EXPECT_TRUE(is_sealed_key_record(sealed_bytes));
  EXPECT_FALSE(is_sealed_key_record(plain));
  EXPECT_FALSE(is_sealed_key_record({}));
  EXPECT_EQ(decode_sealed_keyring(sealed_bytes),
            (SealedRecord<SealedKeyring>{recipient(9), sealed}));

  const SealedEscrow sealed_escrow = {{oid(5), {envelope(50), 77}}};
  const Bytes sealed_escrow_bytes = encode_sealed_escrow(recipient(8), sealed_escrow);
  EXPECT_EQ(sealed_escrow_bytes.size(), 38u + 120);
  EXPECT_EQ(decode_sealed_escrow(sealed_escrow_bytes),
            (SealedRecord<SealedEscrow>{recipient(8), sealed_escrow}));
}

TEST(KeyMaps, RepeatedAddressKeepsTheLaterEntry) {
  // The count of 2 sits low byte first after 14, 0; both entries then carry address 7, with keys 1
  // and 2.
  Bytes bytes = {14, 0, 2, 0, 0, 0};
  for (std::uint8_t k : {1, 2}) {
    bytes.insert(bytes.end(), 32, 7);
    bytes.insert(bytes.end(), 32, k);
  }
  auto keyring = decode_keyring(bytes);
  ASSERT_TRUE(keyring);
  ASSERT_EQ(keyring->size(), 1u);
  EXPECT_EQ(keyring->at(oid(7)), key(2));
}

TEST(KeyMaps, Refusals) {
  struct Case {
    Bytes bytes;
    std::string display;
  } cases[] = {
      {{}, "backend error: bundle truncated"},
      {{14, 0, 1, 0, 0, 0}, "backend error: bundle truncated"},
      {{0x80}, "backend error: bundle truncated"},
      {{0x80, 1, 0}, "backend error: bundle truncated"},
      {{0x80, 2}, codec::codec_error_display(codec::CodecError::unsupported_format(2, 1))},
      {{15, 0, 0, 0, 0, 0},
       codec::codec_error_display(codec::CodecError::unsupported_format(15, 14))},
  };
  // The first byte picks the decoder, so empty input goes to the plain one. A decode that succeeds
  // leaves `error` unset and fails the assertion.
  for (const Case& c : cases) {
    std::optional<codec::CodecError> error;
    if (is_sealed_key_record(c.bytes)) {
      if (auto r = decode_sealed_keyring(c.bytes); !r) error = r.error();
    } else {
      if (auto r = decode_keyring(c.bytes); !r) error = r.error();
    }
    ASSERT_TRUE(error) << c.display;
    EXPECT_EQ(codec::codec_error_display(*error), c.display);
  }
}

TEST(KeyMaps, ReleaseDueEscrowAtItsRevealTime) {
  Escrow escrow = {{oid(1), {key(1), 100}}, {oid(2), {key(2), 101}}, {oid(3), {key(3), 99}}};
  Keyring keyring = {{oid(3), key(0)}};
  // Only address 3 is due at 99, and its key(3) replaces the key(0) already held.
  release_due_escrow(escrow, keyring, 99);
  EXPECT_EQ(keyring, (Keyring{{oid(3), key(3)}}));
  release_due_escrow(escrow, keyring, 100);
  EXPECT_EQ(keyring, (Keyring{{oid(1), key(1)}, {oid(3), key(3)}}));
  // Released entries have left the escrow; the one due at 101 stays.
  EXPECT_EQ(escrow, (Escrow{{oid(2), {key(2), 101}}}));
}

}  // namespace
}  // namespace varn::core
