/*
 * Tests the name check and the rows that landmark_rows builds, using real signatures and
 * hand-written resolvers in place of a change graph. One record set is read twice, first with v1
 * resolved and then with each name ambiguous, so the differences between the two listings come
 * from the resolver alone.
 */
#include "varn-work/attest/landmarks.hpp"

#include <gtest/gtest.h>

#include "varn-codec/keypair.hpp"
#include "varn-codec/reserved_role.hpp"

namespace varn::work {
namespace {

codec::Attestation landmark_by(const codec::IdentityKeypair& kp, const codec::Oid& subject,
                               std::string body) {
  codec::Attestation a{std::move(body), subject, kp.public_key, {}};
  a.signature = kp.sign(codec::attestation_signed_bytes(a.subject, a.signer, a.body));
  return a;
}

codec::Oid landmark_oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

TEST(Landmarks, UsableNames) {
  // The third name contains the role separator, which is refused anywhere in a name; a space is
  // allowed.
  const std::pair<std::string, bool> cases[] = {
      {"v1", true}, {"", false}, {std::string("a\x01"), false}, {"with space", true}};
  for (const auto& [name, usable] : cases) EXPECT_EQ(usable_landmark_name(name), usable) << name;
}

TEST(Landmarks, RowsForResolvedAmbiguousAndUnresolvedNames) {
  const auto alice = codec::IdentityKeypair::generate();
  const auto stranger = codec::IdentityKeypair::generate();
  const codec::Oid c1 = landmark_oid(1), c2 = landmark_oid(2);
  codec::AttestationMap records;
  const auto add = [&records](codec::Attestation a) {
    codec::attestation_map_insert(records, std::move(a));
  };
  add(landmark_by(alice, c1, "v1"));
  add(landmark_by(alice, c1, codec::format_role({"v1", "first cut", false})));
  add(landmark_by(alice, c1, codec::format_role({"v1", "superseded", true})));
  // Validly signed, but by an untrusted key, so it must not show among the messages of v1.
  add(landmark_by(stranger, c1, codec::format_role({"v1", "a stranger's word", false})));
  add(landmark_by(stranger, c2, "deploy"));
  add(landmark_by(alice, c2, codec::format_note_role(0, "a note names nothing")));
  // A name whose sole record has a bad signature must get no row.
  codec::Attestation forged = landmark_by(stranger, c2, "forged");
  forged.signature[0] ^= 1;
  add(forged);

  const TrustFn trusted = [&](const codec::PublicKey& k) { return k == alice.public_key; };
  const AttesterNaming naming{"alice", {}, alice.public_key};
  // No name but v1 resolves, so deploy must take the unresolved path.
  const BuoyResolver resolve = [&](std::string_view name) {
    if (name == "v1")
      return BuoyResolution{BuoyResolution::Kind::kResolved, {{c1, {alice.public_key}}}};
    return BuoyResolution{};
  };
  const auto rows = landmark_rows(records, resolve, trusted, naming);
  // The rows are deploy and v1, in byte order; the note and the forgery add no name.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "deploy");
  EXPECT_EQ(rows[0].status, LandmarkStatus::kUnresolved);
  EXPECT_EQ(rows[0].change, std::nullopt);
  // The stranger has no known name, so eight hex digits of the key and an ellipsis are shown. The
  // signer is listed although untrusted, because the row is unresolved.
  EXPECT_EQ(
      rows[0].attesters,
      std::vector<std::string>{codec::hex_encode(stranger.public_key.span()).substr(0, 8) + "…"});
  EXPECT_EQ(rows[1].name, "v1");
  EXPECT_EQ(rows[1].status, LandmarkStatus::kResolved);
  EXPECT_EQ(rows[1].change, c1);
  EXPECT_EQ(rows[1].attesters, std::vector<std::string>{"alice"});
  EXPECT_EQ(rows[1].messages, (std::vector<Annotation>{{"alice", "first cut"}}));
  EXPECT_EQ(rows[1].retirements, (std::vector<Annotation>{{"alice", "superseded"}}));

  const BuoyResolver split = [&](std::string_view) {
    return BuoyResolution{BuoyResolution::Kind::kAmbiguous,
                          {{c1, {alice.public_key}}, {c2, {alice.public_key}}}};
  };
  const auto ambiguous = landmark_rows(records, split, trusted, naming);
  // Two names with two candidates each; rows 2 and 3 belong to v1, after the two of deploy.
  ASSERT_EQ(ambiguous.size(), 4u);
  EXPECT_EQ(ambiguous[2].change, c1);
  EXPECT_EQ(ambiguous[3].change, c2);
  EXPECT_EQ(ambiguous[2].messages.size(), 1u);  // the message is on c1 only
  EXPECT_TRUE(ambiguous[3].messages.empty());
}

}  // namespace
}  // namespace varn::work
