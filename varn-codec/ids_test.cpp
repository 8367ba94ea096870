/*
 * Checks the text forms of ids and keys in both directions, and the exact messages a user sees for
 * a bad public key. Round trips and hand-worked values cover good input. Near misses, often one
 * character or one byte off, cover refusal.
 */
#include "varn-codec/ids.hpp"

#include <gtest/gtest.h>

namespace varn::codec {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
  std::vector<std::uint8_t> bytes{0x00, 0xff, 0x1f, 0xa0};
  EXPECT_EQ(hex_encode(bytes), "00ff1fa0");
  EXPECT_EQ(hex_encode({}), "");
  EXPECT_EQ(hex_decode("00FF1Fa0"), bytes);
  EXPECT_EQ(hex_decode("00ff1fa0"), bytes);
  // Empty text is zero bytes, not an error.
  EXPECT_EQ(hex_decode(""), std::vector<std::uint8_t>{});
}

TEST(Hex, RefusesMalformedText) {
  // "0x00" has an even length, so it is the x that fails; a prefix or a space is not skipped.
  for (std::string_view bad : {"0", "abc", "0g", "0x00", " 00", "00 ", "zz"}) {
    EXPECT_FALSE(hex_decode(bad).has_value()) << bad;
  }
}

TEST(Hex, Key32NeedsExactly64Digits) {
  std::string good(64, 'A');
  auto key = parse_hex_key32(good);
  ASSERT_TRUE(key);
  EXPECT_EQ((*key)[0], 0xaa);
  std::string one_bad = good;
  // The fault sits in the last digit, so a parser that stopped early would miss it.
  one_bad[63] = 'g';
  EXPECT_FALSE(parse_hex_key32(one_bad));
  // 62 and 66 digits are valid hex of even length; only the fixed-length check refuses them.
  EXPECT_FALSE(parse_hex_key32(std::string(62, 'a')));
  EXPECT_FALSE(parse_hex_key32(std::string(66, 'a')));
}

TEST(Oid, ShortAndDebugText) {
  Oid oid;
  for (std::size_t i = 0; i < 32; ++i) oid[i] = static_cast<std::uint8_t>(i);
  std::string full = hex_encode(oid);
  EXPECT_EQ(full.size(), 64u);
  EXPECT_EQ(oid_short_hex(oid), full.substr(0, 16));
  EXPECT_EQ(oid_debug(oid), "Oid(" + full + ")");
  EXPECT_EQ(parse_hex_id<Oid>(full), oid);
}

TEST(ChangeIdText, LettersKToZ) {
  ChangeId zero;
  EXPECT_EQ(change_id_text(zero), std::string(32, 'k'));
  ChangeId ones;
  ones.bytes.fill(0xff);
  EXPECT_EQ(change_id_text(ones), std::string(32, 'z'));
  // High nibble 1 gives k + 1 = l, low nibble 15 gives k + 15 = z.
  EXPECT_EQ(letters_encode(std::vector<std::uint8_t>{0x1f}), "lz");

  ChangeId id = mint_change_id();
  EXPECT_EQ(parse_change_id(change_id_text(id)), id);
  EXPECT_EQ(parse_change_id(std::string(32, 'k')), zero);
}

TEST(ChangeIdText, RefusesOtherTexts) {
  // j and { are the ASCII neighbours of k and z, so they test both ends of the range. Upper case
  // is refused here, unlike in hex.
  for (const std::string& bad : {std::string(32, 'K'), std::string(31, 'k'), std::string(33, 'k'),
                                 std::string(32, 'j'), std::string(31, 'k') + "{"}) {
    EXPECT_FALSE(parse_change_id(bad)) << bad;
  }
}

TEST(ChangeIdText, MintedIdsDiffer) {
  // Each id is 16 random bytes, so equal ones would in practice mean a source that repeats itself.
  EXPECT_NE(mint_change_id(), mint_change_id());
}

// "ssh-ed25519 <base64 of string 'ssh-ed25519' + string(key)>", key bytes 0..31.
constexpr std::string_view kSshLine =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f me@varn";

TEST(PublicKeyArg, ReadsHexAndOpenSshLines) {
  PublicKey expected;
  for (std::size_t i = 0; i < 32; ++i) expected[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(parse_public_key_arg("  " + hex_encode(expected) + "\n"), expected);
  EXPECT_EQ(parse_public_key_arg(kSshLine), expected);
  // The line reader refuses a leading space, so this passes only because the argument reader trims
  // first.
  EXPECT_EQ(parse_public_key_arg(std::string(" ") + std::string(kSshLine) + " "), expected);
  // White space in the Unicode sense: a no-break space and an ideographic space around it.
  EXPECT_EQ(parse_public_key_arg("\xc2\xa0" + hex_encode(expected) + "\xe3\x80\x80"), expected);
}

TEST(PublicKeyArg, Messages) {
  EXPECT_EQ(parse_public_key_arg(std::string(63, 'a')).error(),
            "public key must be 64 hex chars (32 bytes), got 63 chars — or pass the "
            "`ssh-ed25519 <base64> [comment]` line that `varn whoami --pubkey` prints");
  // 64 characters pass the length test, so the complaint must be about the digit.
  std::string with_g = std::string(63, 'a') + "g";
  EXPECT_EQ(parse_public_key_arg(with_g).error(), "invalid hex in public key '" + with_g + "'");
  // An RSA line whose blob names its type: parses, but is not ed25519.
  EXPECT_EQ(parse_public_key_arg("ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB x").error(),
            "'ssh-rsa AAAAB3NzaC1yc2EAAAADAQAB x' is not an ed25519 public key: key format error: "
            "key is not ed25519");
  EXPECT_EQ(parse_public_key_arg("ssh-ed25519 !!!").error(),
            "'ssh-ed25519 !!!' is not an ed25519 public key: key format error: key data is not "
            "valid base64");
}

TEST(OpenSshLine, RefusesDamagedBlobs) {
  // Truncated key bytes, trailing bytes, mismatched type, missing data.
  for (std::string_view bad :
       {"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4=",
        "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4fAA==",
        "ssh-ed25520 AAAAC3NzaC1lZDI1NTE5AAAAIAABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f",
        "ssh-ed25519", ""}) {
    // Calls the line reader directly to see its flag. The "ssh-ed25520" line must leave wrong_type
    // false as well, since its label disagrees with its blob.
    auto r = parse_openssh_public_key_line(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_FALSE(r.error().wrong_type) << bad;
    EXPECT_FALSE(r.error().description.empty());
  }
}

TEST(FixedBytes, DistinctTypesCompareAsBytes) {
  // No implicit conversion, so passing an id where a key is expected does not compile.
  static_assert(!std::is_convertible_v<Oid, PublicKey>);
  Oid a, b;
  // The two differ only in the last byte, so the comparison and the zero test must reach the end.
  b[31] = 1;
  EXPECT_LT(a, b);
  EXPECT_TRUE(a.is_zero());
  EXPECT_FALSE(b.is_zero());
  // One byte short gives none rather than a padded id.
  EXPECT_EQ(Oid::from_span(std::vector<std::uint8_t>(31)), std::nullopt);
}

}  // namespace
}  // namespace varn::codec
