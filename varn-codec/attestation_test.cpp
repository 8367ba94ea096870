#include "varn-codec/attestation.hpp"

#include <gtest/gtest.h>

#include "varn-codec/codec_test_util.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/reserved_role.hpp"

namespace varn::codec {
namespace {

const std::string S(1, '\x01');

Attestation attest(const IdentityKeypair& kp, const Oid& subject, std::string body) {
  Attestation a{std::move(body), subject, kp.public_key, {}};
  a.signature = kp.sign(attestation_signed_bytes(a.subject, a.signer, a.body));
  return a;
}

TEST(Attestation, SignedBytesAndVerification) {
  auto kp = IdentityKeypair::generate();
  Oid subject;
  subject.bytes.fill(3);
  EXPECT_EQ(attestation_signed_bytes(subject, kp.public_key, "reviewed").size(), 64u + 8u);
  auto a = attest(kp, subject, "reviewed");
  EXPECT_TRUE(verify_attestation(a));
  Attestation changed = a;
  changed.body[0] = 'R';
  EXPECT_FALSE(verify_attestation(changed));
  Attestation not_a_point = a;
  not_a_point.signer = PublicKey{};
  not_a_point.signer[0] = 2;
  EXPECT_FALSE(verify_attestation(not_a_point));
}

TEST(Attestation, RecordRoundTrip) {
  auto a = attest(IdentityKeypair::generate(), Oid{}, "note body \xc3\xa9");
  ByteWriter w;
  write_attestation(w, a);
  Bytes b = *std::move(w).finish();
  EXPECT_EQ(b.size(), 32u + 32u + 4u + a.body.size() + 64u);
  ByteCursor c(b);
  EXPECT_EQ(read_attestation(c), a);
  testing::expect_every_prefix_fails(b, [](const Bytes& p) {
    ByteCursor pc(p);
    return read_attestation(pc);
  });
}

TEST(Attestation, MapHoldsOnePerSubjectSignerAndRole) {
  auto k1 = IdentityKeypair::generate();
  auto k2 = IdentityKeypair::generate();
  Oid s1, s1_neighbour, s0;
  s1.bytes.fill(0x10);
  s1_neighbour = s1;
  s1_neighbour[31] = 0x11;  // shares every byte but the last
  s0.bytes.fill(0x01);
  AttestationMap map;
  // One signer's sign-off, landmark and landmark message on one change are three records.
  const std::string message = format_role(LandmarkRecord{"v1", "first cut", false});
  attestation_map_insert(map, attest(k1, s1, "reviewed"));
  attestation_map_insert(map, attest(k1, s1, "v1"));
  attestation_map_insert(map, attest(k1, s1, message));
  attestation_map_insert(map, attest(k1, s1, "reviewed"));  // the same key: replaces, adds none
  attestation_map_insert(map, attest(k2, s1, "reviewed"));
  attestation_map_insert(map, attest(k1, s1_neighbour, "neighbour"));
  AttestationMap more;
  attestation_map_insert(more, attest(k2, s0, "zero"));
  attestation_map_insert(more, attest(k1, s1, "v1"));
  attestation_map_extend(map, more);
  EXPECT_EQ(map.size(), 6u);

  auto list = attestations_for_subject(map, s1);
  ASSERT_EQ(list.size(), 4u);
  // By signer, then by the role's bytes (U+0001 sorts before every letter).
  std::vector<std::pair<PublicKey, std::string>> seen;
  for (const auto& a : list) seen.emplace_back(a.signer, a.body);
  std::vector<std::pair<PublicKey, std::string>> expected;
  if (k1.public_key < k2.public_key) {
    expected = {{k1.public_key, message},
                {k1.public_key, "reviewed"},
                {k1.public_key, "v1"},
                {k2.public_key, "reviewed"}};
  } else {
    expected = {{k2.public_key, "reviewed"},
                {k1.public_key, message},
                {k1.public_key, "reviewed"},
                {k1.public_key, "v1"}};
  }
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(attestations_for_subject(map, s0).size(), 1u);
  EXPECT_TRUE(attestations_for_subject(map, Oid{}).empty());
}

TEST(Attestation, KeyOrdersBySubjectThenSignerThenRole) {
  Oid low_subject, high_subject;
  low_subject.bytes.fill(1);
  high_subject.bytes.fill(2);
  PublicKey low_signer{}, high_signer{};
  high_signer[0] = 1;
  // A longer role never lifts a key over a later subject or signer.
  EXPECT_LT(attestation_key(low_subject, high_signer, "zzzz"),
            attestation_key(high_subject, low_signer, ""));
  EXPECT_LT(attestation_key(low_subject, low_signer, "zzzz"),
            attestation_key(low_subject, high_signer, ""));
  EXPECT_LT(attestation_key(low_subject, low_signer, "v1"),
            attestation_key(low_subject, low_signer, "v10"));
  EXPECT_LT(attestation_key(low_subject, low_signer, S + "x"),
            attestation_key(low_subject, low_signer, ""));
  EXPECT_LT(attestation_key(low_subject, low_signer, ""),
            attestation_key(low_subject, low_signer, "Ã©"));
}

TEST(LandmarkRole, FormatAndParse) {
  LandmarkRecord retire{"stable", "", true};
  EXPECT_EQ(format_role(retire), S + "landmark" + S + "retire" + S + "stable" + S);
  EXPECT_EQ(landmark_role_of(format_role(retire)), retire);
  LandmarkRecord note{"v1", "with " + S + " inside", false};
  EXPECT_EQ(landmark_role_of(format_role(note)), note);

  for (const std::string& bad : {"note" + S + "stable", "keep" + S + "stable" + S + "release",
                                 "note" + S + S + "release", std::string("")}) {
    EXPECT_FALSE(parse_landmark_role(bad)) << bad;
  }
  EXPECT_FALSE(landmark_role_of("reviewed"));
  EXPECT_FALSE(landmark_role_of(format_note_role(1, "x")));
  EXPECT_FALSE(has_reserved_marker(""));
  EXPECT_TRUE(has_reserved_marker("abc" + S));
}

TEST(ReservedRole, Parse) {
  using K = ReservedRoleKind;
  struct Case {
    std::string role;
    K kind;
  };
  const Case cases[] = {
      {"", K::NotReserved},
      {"reviewed", K::NotReserved},
      {S, K::Reserved},
      {S + "note" + S + "12", K::Reserved},
      {S + "note" + S + "12" + S, K::Note},
      {S + "note" + S + "+7" + S + "t", K::Note},
      {S + "note" + S + "-7" + S + "t", K::Reserved},
      {S + "note" + S + S + "t", K::Reserved},
      {S + "note" + S + "+" + S + "t", K::Reserved},
      {S + "note" + S + "7a" + S + "t", K::Reserved},
      {S + "note" + S + "18446744073709551615" + S, K::Note},
      {S + "note" + S + "18446744073709551616" + S, K::Reserved},
      {S + "Note" + S + "1" + S, K::Reserved},
      {S + "add" + S + "1" + S, K::Reserved},
      {S + "landmark" + S + "note" + S + "v1" + S, K::Landmark},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_reserved_role(c.role).kind, c.kind) << c.role;

  EXPECT_EQ(note_role_of(S + "note" + S + "+7" + S + "t"), (NoteRecord{7, "t"}));
  EXPECT_EQ(note_role_of(S + "note" + S + "12" + S), (NoteRecord{12, ""}));
  EXPECT_EQ(note_role_of(format_note_role(42, "a" + S + "b")), (NoteRecord{42, "a" + S + "b"}));
  EXPECT_FALSE(note_role_of("reviewed"));
  EXPECT_FALSE(note_role_of(format_role(LandmarkRecord{"x", "", false})));
  EXPECT_TRUE(is_reserved_role(S));
  EXPECT_FALSE(is_reserved_role(""));
}

}  // namespace
}  // namespace varn::codec
