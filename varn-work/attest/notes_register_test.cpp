/*
 * Exercises the fold, the own-note lookup, the row order, the naming and the indentation over
 * records held in memory, with no workspace or store. note_by signs note records with freshly
 * generated keys and subject_of makes the subjects; the tests feed these to the register's
 * functions and compare the outcome. The keys differ from run to run, so an expectation must not
 * assume which of two signers sorts first.
 */
#include "varn-work/attest/notes_register.hpp"

#include <gtest/gtest.h>

#include "varn-codec/keypair.hpp"
#include "varn-codec/reserved_role.hpp"
#include "varn-identity/openssh_key.hpp"

namespace varn::work {
namespace {

codec::Attestation note_by(const codec::IdentityKeypair& kp, const codec::Oid& subject,
                           std::uint64_t generation, std::string_view text) {
  codec::Attestation a{codec::format_note_role(generation, text), subject, kp.public_key, {}};
  // The signature covers subject, signer and role text, so those fields are filled in first. A
  // test that alters one of them afterwards gets a record the fold drops.
  a.signature = kp.sign(codec::attestation_signed_bytes(a.subject, a.signer, a.body));
  return a;
}

codec::Oid subject_of(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

const SignerFilter kAnyone = [](const codec::PublicKey&) { return true; };

// Leaves out the role of each pair and keeps the fold's order, so a case can list plain texts and
// still check the sorting.
std::vector<std::string> texts_of(const FoldedNote& fold) {
  std::vector<std::string> out;
  for (const auto& [text, role] : fold.texts) out.push_back(text);
  return out;
}

TEST(NotesRegister, FoldKeepsTheHighestGenerationPerSigner) {
  const auto alice = codec::IdentityKeypair::generate();
  const codec::Oid c = subject_of(1);
  codec::Attestation forged = note_by(alice, c, 11, "forged");
  // One flipped bit spoils the signature while the generation stays at 11, above the real note's
  // 1. If the number were looked at before the signature, the real note would vanish.
  forged.signature[0] ^= 1;
  struct Case {
    const char* what;
    std::vector<codec::Attestation> records;
    std::uint64_t generation;
    std::vector<std::string> texts;
  };
  const std::vector<Case> cases = {
      {"append supersedes",
       {note_by(alice, c, 0, "one"), note_by(alice, c, 1, "one\ntwo")},
       1,
       {"one\ntwo"}},
      // "\x01note\x0110\x01…" sorts before "\x01note\x019\x01…": the number decides, not the bytes.
      {"generation 10 over 9",
       {note_by(alice, c, 9, "nine"), note_by(alice, c, 10, "ten")},
       10,
       {"ten"}},
      {"concurrent texts all count, in byte order",
       {note_by(alice, c, 2, "zeta"), note_by(alice, c, 2, "alpha")},
       2,
       {"alpha", "zeta"}},
      {"the same text written twice shows once",
       {note_by(alice, c, 3, "same"), note_by(alice, c, 3, "same"), note_by(alice, c, 2, "x")},
       3,
       {"same"}},
      {"a tombstone empties the register",
       {note_by(alice, c, 0, "one"), note_by(alice, c, 1, "")},
       1,
       {}},
      {"a tombstone beside a concurrent text hides nothing",
       {note_by(alice, c, 4, ""), note_by(alice, c, 4, "kept")},
       4,
       {"kept"}},
      {"an invalid signature counts for no generation",
       {note_by(alice, c, 1, "real"), forged},
       1,
       {"real"}},
  };
  for (const Case& tc : cases) {
    const auto folded = fold_notes(tc.records, c, kAnyone);
    // Every case has one signer on one subject, so there is one entry even where a tombstone
    // leaves it without texts.
    ASSERT_EQ(folded.size(), 1u) << tc.what;
    EXPECT_EQ(folded.at(alice.public_key).generation, tc.generation) << tc.what;
    EXPECT_EQ(texts_of(folded.at(alice.public_key)), tc.texts) << tc.what;
  }
}

TEST(NotesRegister, FoldSkipsOtherSubjectsUntrustedSignersAndNonNotes) {
  const auto alice = codec::IdentityKeypair::generate();
  const auto mallory = codec::IdentityKeypair::generate();
  const codec::Oid c = subject_of(1);
  // This record is properly signed and only its role is no note. With a bad signature it would be
  // dropped earlier, and the role check would go untested.
  codec::Attestation plain{"reviewed", c, alice.public_key, {}};
  plain.signature = alice.sign(codec::attestation_signed_bytes(c, alice.public_key, "reviewed"));
  // The first three records each fail on one ground: subject, signer, role. If the first leaked
  // into the fold, alice's generation would read 7 and not 0; if the second did, there would be
  // two entries.
  const std::vector<codec::Attestation> records = {note_by(alice, subject_of(2), 7, "elsewhere"),
                                                   note_by(mallory, c, 5, "stranger"), plain,
                                                   note_by(alice, c, 0, "mine")};
  const SignerFilter only_alice = [&](const codec::PublicKey& k) { return k == alice.public_key; };
  const auto folded = fold_notes(records, c, only_alice);
  ASSERT_EQ(folded.size(), 1u);
  EXPECT_EQ(folded.at(alice.public_key).generation, 0u);
  const auto rows = fold_note_rows(records, c, only_alice);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text, "mine");
  EXPECT_EQ(rows[0].role, codec::format_note_role(0, "mine"));
  // The stranger's record stays in the set: only the reader leaves it out.
  EXPECT_EQ(fold_note_rows(records, c, kAnyone).size(), 2u);
}

TEST(NotesRegister, OwnNoteGivesTheNextWritersState) {
  const auto alice = codec::IdentityKeypair::generate();
  const auto bob = codec::IdentityKeypair::generate();
  const codec::Oid c = subject_of(1);
  // No record gives nullopt, while the tombstone further down gives generation 5 with no texts. A
  // writer that took the two for the same would start again below 5, and its note would be ignored
  // by the fold.
  EXPECT_EQ(own_note({}, c, alice.public_key), std::nullopt);
  // Both of alice's texts at generation 3 count and come back sorted, and bob's 8 must not raise
  // her generation.
  const std::vector<codec::Attestation> records = {
      note_by(alice, c, 3, "b"), note_by(alice, c, 3, "a"), note_by(bob, c, 8, "bob's")};
  const auto own = own_note(records, c, alice.public_key);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->generation, 3u);
  EXPECT_EQ(own->texts, (std::vector<std::string>{"a", "b"}));
  const std::vector<codec::Attestation> tombstone = {note_by(alice, c, 5, "")};
  const auto removed = own_note(tombstone, c, alice.public_key);
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->generation, 5u);
  EXPECT_TRUE(removed->texts.empty());
}

TEST(NotesRegister, RowsSortBySignerThenGenerationThenText) {
  const auto a = codec::IdentityKeypair::generate();
  const auto b = codec::IdentityKeypair::generate();
  const codec::Oid c = subject_of(1);
  // Signers and texts are interleaved, so rows left in input order would fail whichever key is
  // smaller.
  const auto rows =
      fold_note_rows(std::vector<codec::Attestation>{note_by(b, c, 0, "y"), note_by(a, c, 1, "z"),
                                                     note_by(a, c, 1, "m"), note_by(b, c, 0, "x")},
                     c, kAnyone);
  ASSERT_EQ(rows.size(), 4u);
  // The expected list follows from comparing the two keys. The signer ranks before the generation:
  // if a has the smaller key, its rows of generation 1 still come before b's of generation 0.
  const bool a_first = a.public_key < b.public_key;
  const std::vector<std::string> expected = a_first ? std::vector<std::string>{"m", "z", "x", "y"}
                                                    : std::vector<std::string>{"x", "y", "m", "z"};
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].text, expected[i]);
}

TEST(NotesRegister, NameNoteRowsPrefersTheOwnKeyOverAPeerOfTheSameKey) {
  const auto own = codec::IdentityKeypair::generate();
  const auto bob = codec::IdentityKeypair::generate();
  const auto stranger = codec::IdentityKeypair::generate();
  identity::PeerRegistry peers;
  // The registry holds the own key under a different name, so the printed name tells whether the
  // own-key test or the registry answered.
  peers["impostor"] = *identity::openssh::public_key_line(own.public_key, "");
  peers["bob"] = *identity::openssh::public_key_line(bob.public_key, "");
  // Eight hex digits are the first four bytes of the key; with "…" they name a key that no peer
  // entry holds.
  const std::string stranger_short = codec::hex_encode(stranger.public_key.span()).substr(0, 8);
  // Builds a new vector per call, since name_note_rows moves the texts out of the rows it is
  // given. The generations 0, 2, 1 are out of order, and the expected names follow the input all
  // the same.
  const auto rows = [&] {
    return std::vector<NoteRow>{{own.public_key, "mine", 0, ""},
                                {bob.public_key, "bob's", 2, ""},
                                {stranger.public_key, "who", 1, ""}};
  };
  struct Case {
    const char* what;
    AttesterNaming naming;
    std::vector<ChangeNote> expected;
  };
  // The two cases differ only in own_key. Without it the identity name "alice" goes unused, and
  // the same key is called "impostor".
  const Case cases[] = {
      {"own key named by the identity",
       {"alice", peers, own.public_key},
       {{"alice", "mine"}, {"bob", "bob's"}, {stranger_short + "…", "who"}}},
      {"no key of its own: every name from the registry",
       {"alice", peers, std::nullopt},
       {{"impostor", "mine"}, {"bob", "bob's"}, {stranger_short + "…", "who"}}},
  };
  for (const Case& tc : cases) EXPECT_EQ(name_note_rows(rows(), tc.naming), tc.expected) << tc.what;
  EXPECT_TRUE(name_note_rows({}, cases[0].naming).empty());
}

TEST(NotesRegister, IndentNote) {
  // A closing line feed must not add a line, and an empty line in the middle keeps its four
  // spaces.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"one", "    one\n"},
      {"one\ntwo", "    one\n    two\n"},
      {"one\r\ntwo\r\n", "    one\n    two\n"},
      {"one\n\ntwo", "    one\n    \n    two\n"},
  };
  for (const auto& [text, indented] : cases) EXPECT_EQ(indent_note(text), indented) << text;
}

}  // namespace
}  // namespace varn::work
