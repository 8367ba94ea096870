/*
 * Compares the rendered reports with expected text written out in full, so a change of wording,
 * spacing or punctuation in a renderer usually has to be made here too. The tests build their
 * records in memory and share no state, so they can run in any order. The fixtures oid, bytes and
 * sp supply ids, file content and runs of blanks. Where one part of a report matters, a test
 * searches for it or cuts the text instead of comparing the whole.
 */
#include "varn-work/render/reports.hpp"

#include <gtest/gtest.h>

#include "varn-work/render/test_fixtures.hpp"

namespace varn::work {
namespace {

using namespace testing;
using codec::Visibility;

// Counts from 1, so the last name carries the number of paths: numbered_paths(11) ends with "p11".
std::vector<std::filesystem::path> numbered_paths(int n) {
  std::vector<std::filesystem::path> out;
  for (int i = 1; i <= n; ++i) out.emplace_back("p" + std::to_string(i));
  return out;
}

TEST(OpOutcome, HeadsWorkingAndPrunedPaths) {
  // No heads, no working change and nothing pruned leave a single line.
  OpOutcome none{"undo", 7, {}, std::nullopt, {}, std::nullopt};
  EXPECT_EQ(render_op_outcome(none), "undo — now at op 7, head ∅\n");

  // Ten pruned paths sit exactly on the cap, so all are listed and no "more" line follows. The
  // expected "abcdcdcd" shows how oid works: the first argument is the first byte and the second
  // fills the others, which are zero when it is left out.
  OpOutcome ten{"op restore",       12,          {oid(0xab, 0xcd), oid(0x01)}, oid(0x99, 0x88),
                numbered_paths(10), std::nullopt};
  std::string want =
      "op restore — now at op 12, head abcdcdcd, 01000000\n"
      "  working change 99888888\n"
      "  pruned 10 paths off disk:\n";
  for (int i = 1; i <= 10; ++i) want += "    p" + std::to_string(i) + "\n";
  EXPECT_EQ(render_op_outcome(ten), want);

  // One path over the cap. The tenth must be followed directly by the count, and the eleventh must
  // not appear anywhere.
  OpOutcome eleven{"abort", 1, {oid(0)}, std::nullopt, numbered_paths(11), std::nullopt};
  const std::string text = render_op_outcome(eleven);
  EXPECT_NE(text.find("    p10\n    … and 1 more\n"), std::string::npos);
  EXPECT_EQ(text.find("p11"), std::string::npos);

  // On POSIX systems a backslash is an ordinary character in a filesystem path, so "dir/file" is
  // reached only because the renderer converts it. The same case covers the singular "1 path".
  OpOutcome one{"undo", 2, {oid(0)}, std::nullopt, {"dir\\file"}, std::nullopt};
  EXPECT_EQ(render_op_outcome(one),
            "undo — now at op 2, head 00000000\n  pruned 1 path off disk:\n    dir/file\n");
}

// Captured edits a step took off disk are named, as many as the pruned paths are, with the
// `op restore` that brings them back.
TEST(OpOutcome, CapturedEditsOffDiskAndTheWayBack) {
  // One path checks the singular words "edit" and "it"; twelve check the plural and the cap, with
  // 12 - 10 = 2 left over.
  const struct {
    std::vector<std::string> paths;
    std::string said;
  } cases[] = {
      {{"a.txt"},
       "  took 1 captured edit of working change 99888888 off disk:\n    a.txt\n"
       "  `varn op restore 5` brings it back\n"},
      {{"p1", "p2", "p3", "p4", "p5", "p6", "p7", "p8", "p9", "p10", "p11", "p12"},
       "  took 12 captured edits of working change 99888888 off disk:\n    p1\n    p2\n    p3\n"
       "    p4\n    p5\n    p6\n    p7\n    p8\n    p9\n    p10\n    … and 2 more\n"
       "  `varn op restore 5` brings them back\n"},
  };
  for (const auto& c : cases) {
    // EditsOffDisk gets three of its four fields, so working_change keeps its default of true and
    // the text says "working change". The outcome's own working is empty, which shows that the id
    // 99888888 comes from the edits record. The current op is 4 while the restore line must name
    // 5.
    const OpOutcome outcome{"undid op 5 (describe)",
                            4,
                            {oid(0)},
                            std::nullopt,
                            {"a.txt"},
                            EditsOffDisk{oid(0x99, 0x88), c.paths, 5}};
    EXPECT_EQ(render_op_outcome(outcome),
              "undid op 5 (describe) — now at op 4, head 00000000\n  pruned 1 path off disk:\n"
              "    a.txt\n" +
                  c.said);
  }
}

// Names are padded to 24 columns and one blank follows: "a.txt" takes 5, so 19 + 1 = 20 blanks.
// "bad␊name" takes 8, as the mark counts as one column and not as its three bytes, which gives 17.
// The 31-character path is left uncut with a single blank after it.
TEST(PathValueRows, WordsAndPadding) {
  const std::vector<PathOutcomeEntry> rows{
      {"a.txt", PathOutcome::kConverged},
      {"b.txt", PathOutcome::kMerged},
      {"c.txt", PathOutcome::kRelayed},
      {"a/path/longer/than/24/chars.txt", PathOutcome::kConflict},
      {"bad\nname", PathOutcome::kMerged},
  };
  EXPECT_EQ(write_path_value_rows(rows),
            "  a.txt" + sp(20) + "converged\n" + "  b.txt" + sp(20) + "merged\n" + "  c.txt" +
                sp(20) + "relayed (sealed — you lack the key)\n" +
                "  a/path/longer/than/24/chars.txt conflict (needs resolution)\n" + "  bad␊name" +
                sp(17) + "merged\n");
  EXPECT_EQ(write_path_list(numbered_paths(2), "> "), "> p1\n> p2\n");
}

// Fields of a reserved record are parted by \x01. Some literals are broken after that escape
// because a hex escape takes in every hex digit that follows it: written in one piece, "\x0112"
// would be read as a single character code.
TEST(LandmarkLine, Roles) {
  // A note with an empty last field reads as removed, while one that lacks the field altogether is
  // not a valid note. The other malformed records are a negative number, a capital in "Note", the
  // unknown word "keep", an empty landmark name and a lone separator. They too must give the fixed
  // "reserved record" text, not the raw role.
  const struct {
    std::string role, line;
  } cases[] = {
      {"reviewed", "reviewed"},
      {"", ""},
      {"\x01landmark\x01retire\x01v1\x01old", "landmark \"v1\" — retired"},
      {"\x01landmark\x01note\x01v2\x01ship", "landmark \"v2\" — note: ship"},
      {"\x01note\x01+7\x01hello", "note: hello"},
      {"\x01note\x01"
       "12\x01",
       "note removed"},
      {"\x01note\x01"
       "12",
       "reserved record (not a role)"},
      {"\x01note\x01-7\x01x", "reserved record (not a role)"},
      {"\x01Note\x01"
       "1\x01x",
       "reserved record (not a role)"},
      {"\x01landmark\x01keep\x01v\x01x", "reserved record (not a role)"},
      {"\x01landmark\x01note\x01\x01x", "reserved record (not a role)"},
      {"\x01", "reserved record (not a role)"},
      {"first\r\nsecond\nthird", "first …"},
      // A closing line feed ends the one line; only a line after it earns the ellipsis.
      {"\x01note\x01"
       "3\x01ship it\n",
       "note: ship it"},
      {"reviewed\r\n", "reviewed"},
      {"two\n\n", "two …"},
      {"\x01note\x01"
       "1\x01line one\nline two",
       "note: line one …"},
      {"sign\x1b[31m-off", "sign␛[31m-off"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_landmark_line(c.role), c.line);
}

TEST(VisibilityTransition, NewUnchangedChanged) {
  using Kind = VisibilityTransition::Kind;
  // Shortens the holder lists below; the list is taken by value so that it can be moved on.
  const auto r = [](std::vector<std::string> h) { return Visibility::restricted(std::move(h)); };
  EXPECT_EQ(visibility_transition(std::nullopt, r({"a"})).kind, Kind::kNew);
  EXPECT_EQ(visibility_transition(r({"a"}), r({"a"})).kind, Kind::kUnchanged);
  EXPECT_EQ(visibility_transition(r({"a"}), r({"a", "b"})).kind, Kind::kChanged);
  // The same two holders in another order count as a change, because the lists are compared in
  // sequence.
  EXPECT_EQ(visibility_transition(r({"a", "b"}), r({"b", "a"})).kind, Kind::kChanged);
  EXPECT_EQ(visibility_transition(Visibility::embargoed(1), Visibility::embargoed(2)).kind,
            Kind::kChanged);
  // Besides the kind, both values must come through unaltered for a caller to show them.
  const auto t = visibility_transition(Visibility::internal(), Visibility::embargoed(2));
  EXPECT_EQ(t.previous, Visibility::internal());
  EXPECT_EQ(t.current, Visibility::embargoed(2));
}

TEST(Whoami, ThreeRecords) {
  // Repeated here because the constant in the renderer has internal linkage and cannot be named
  // from this file. The two must be kept equal by hand.
  const std::string share =
      "  Share the key alone — `varn whoami --pubkey` prints it with no name\n"
      "  attached. The peer verifies it out-of-band and chooses the nickname they\n"
      "  will grant to: `varn peer add <their-name-for-you> <key>`.";
  // The empty braces give a default KeyNameRecord, whose kind is kMatches. The same object is
  // altered step by step below, so the order of the checks matters.
  WhoamiFacts f{"alice", "ssh-ed25519 AAAA", true, {}};
  EXPECT_EQ(render_whoami(f), "ssh-ed25519 AAAA\n");
  f.pubkey_only = false;
  // The key holds a blank and must come out quoted in the command, while the plain name stays
  // bare.
  EXPECT_EQ(render_whoami(f),
            "identity: alice\npubkey:   ssh-ed25519 AAAA\n\n"
            "share with peers:  varn peer add alice 'ssh-ed25519 AAAA'\n");
  f.key_name = {KeyNameRecord::Kind::kOtherName, "bob"};
  // The recorded name "bob" appears in the warning and again in the advice on how to mend the
  // pair; "alice" is the name now in use.
  EXPECT_EQ(render_whoami(f),
            "identity: alice\npubkey:   ssh-ed25519 AAAA\n\n"
            "⚠ this name and this key do not go together. The key records that it was\n"
            "  minted for \"bob\"; .varn/identity now says \"alice\". varn cannot\n"
            "  vouch for the pair, so it prints no paste-ready `varn peer add` — pasting\n"
            "  one would bind a peer's nickname to a key that is not the one they mean,\n"
            "  and every grant they then issued would seal to the wrong identity, quietly\n"
            "  (ADR 0015: the grantee is the pubkey, never the name).\n"
            "\n" +
                share + "\n" +
                "  To make the pair coherent again: put \"bob\" back in .varn/identity,\n"
                "  or run `varn id rotate` to mint a key under this name. Renaming swapped the\n"
                "  label only — the Keyring is untouched and still holds every content key this\n"
                "  repo minted (ADR 0003).\n");
  f.key_name = {KeyNameRecord::Kind::kNoName, ""};
  // With no recorded name there is nothing to put back, so the text ends after the share note.
  EXPECT_EQ(render_whoami(f),
            "identity: alice\npubkey:   ssh-ed25519 AAAA\n\n"
            "⚠ this key carries no record of the name it belongs to, so varn cannot vouch\n"
            "  that \"alice\" is the right label for it, and prints no paste-ready `varn\n"
            "  peer add` (ADR 0015: the grantee is the pubkey, never the name).\n"
            "\n" +
                share + "\n");
}

TEST(ConflictReport, SidesContentAndBinary) {
  ConflictRecord r;
  r.path = "src/x.txt";
  // The carriage return belongs to the line ending, so neither listed line may show a mark for it.
  r.base = ConflictSide{Visibility::internal(), oid(0x01), bytes("base\r\nline\n")};
  // No content stands for a side that cannot be opened. Its row shows the shortened address
  // instead of the path, and no lines follow.
  r.ours = ConflictSide{Visibility::restricted({"alice"}), oid(0x02, 0x22), std::nullopt};
  // The bytes ff fe cannot occur in UTF-8, so the content is reported by its size and the escape
  // byte after them is never printed.
  r.theirs =
      ConflictSide{Visibility::internal(), oid(0x03), std::vector<std::uint8_t>{0xff, 0xfe, 0x1b}};
  // Both "src/x.txt" and "02222222…" are nine columns wide, so the same 14 blanks bring the
  // visibility to one column.
  EXPECT_EQ(render_conflict(r, false),
            "conflict at src/x.txt\n"
            "\n  base:\n  M  src/x.txt" +
                sp(14) + "internal\n" + "    base\n    line\n" + "\n  ours:\n  M  02222222…" +
                sp(14) + "restricted   (sealed — no key)\n" + "\n  theirs:\n  M  src/x.txt" +
                sp(14) + "internal\n" + "    (3 bytes of binary content)\n");
  // Without a base its section disappears entirely. "ours" can now be opened, and because the path
  // is published its row says "published" although its visibility is still restricted.
  r.base.reset();
  r.ours.content = bytes("esc \x1b[0m\n");
  const std::string published = render_conflict(r, true);
  EXPECT_EQ(
      published.substr(0, published.find("\n  theirs")),
      "conflict at src/x.txt\n\n  ours:\n  M  src/x.txt" + sp(14) + "published\n    esc ␛[0m\n");
  // Valid UTF-8 holding a zero byte is binary too, as every comparison of content judges it.
  r.theirs.content = std::vector<std::uint8_t>{'a', 0, 'b'};
  // "theirs" is written last, so its binary line must close the report.
  EXPECT_TRUE(render_conflict(r, false).ends_with("    (3 bytes of binary content)\n"));
}

TEST(MissingObjects, ThreeReferencesThenACount) {
  // The first byte is fe and the other 31 are 0f, which makes the 64 digits expected below.
  MissingObjectRecord m{oid(0xfe, 0x0f), {}};
  // Four references are one more than the report lists. Their subjects have a second line, "body",
  // which must not show up.
  for (int i = 0; i < 4; ++i) {
    m.references.push_back({oid(static_cast<std::uint8_t>(i)),
                            "subject " + std::to_string(i) + "\nbody",
                            "dir/f" + std::to_string(i)});
  }
  std::string address = "fe";
  for (int i = 0; i < 31; ++i) address += "0f";
  const std::string want = "missing: " + address + "\n" +
                           "    referenced by 00000000 \"subject 0\" at dir/f0\n"
                           "    referenced by 01000000 \"subject 1\" at dir/f1\n"
                           "    referenced by 02000000 \"subject 2\" at dir/f2\n"
                           "    ... and 1 more reference(s)\n";
  EXPECT_EQ(render_missing_objects(m), want);
}

}  // namespace
}  // namespace varn::work
