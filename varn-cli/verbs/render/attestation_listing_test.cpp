/*
 * Pins the exact text of the attestation and landmark listings, from the small role and cell
 * helpers up to whole rendered documents. The render tests fill the row structs by hand, pass them
 * to a listing and compare what each output mode gives. Porcelain must stay splittable by line and
 * tab, while JSON keeps the text that porcelain replaces with a dash.
 */
#include "varn-cli/verbs/render/attestation_listing.hpp"

#include <gtest/gtest.h>

#include "varn-codec/ids.hpp"
#include "varn-codec/reserved_role.hpp"

namespace varn::cli {
namespace {

// The byte that opens a reserved role and divides its fields; a removal of note 3 is this byte,
// "note", this byte, "3" and this byte again.
const std::string kSep(1, '\x01');

// Repeats one byte so that the hex form is easy to spell: 0x11 prints as 64 ones.
codec::Oid filled_oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

codec::PublicKey filled_key(std::uint8_t fill) {
  codec::PublicKey key;
  key.bytes.fill(fill);
  return key;
}

TEST(AttestationListing, RoleViewReadsEveryKindOfRole) {
  struct Case {
    std::string role;
    RoleView view;
  };
  // Removal and retirement treat empty text differently: a note with no text reads as removed with
  // its text absent, while a landmark retired without a reason keeps an empty string and leaves
  // removed false. The last role opens with the separator but has an unknown tag, so it yields
  // just the kind "reserved".
  const Case cases[] = {
      {"reviewed", {"role", std::nullopt, std::nullopt, "reviewed", false}},
      {codec::format_role({"v1", "first cut", false}),
       {"landmark-note", std::nullopt, "v1", "first cut", false}},
      {codec::format_role({"v1", "", true}), {"landmark-retire", std::nullopt, "v1", "", false}},
      {codec::format_note_role(7, "text"), {"note", 7, std::nullopt, "text", false}},
      {codec::format_note_role(2, ""), {"note", 2, std::nullopt, std::nullopt, true}},
      {kSep + "other" + kSep + "x", {"reserved", std::nullopt, std::nullopt, std::nullopt, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(role_view(c.role), c.view) << c.role;
}

TEST(AttestationListing, PorcelainCellCagesWhatCouldSplitARow) {
  struct Case {
    std::optional<std::string> text;
    const char* cell;
    bool unprintable;
  };
  // Absent and empty text both give an unflagged dash. A tab passes, but a line feed, a bell, the
  // C1 control U+0085 (bytes c2 85) and the line separator U+2028 each replace the whole cell with
  // a flagged dash.
  const Case cases[] = {
      {std::nullopt, "-", false}, {"", "-", false},          {"plain", "plain", false},
      {"a\tb", "a\tb", false},    {"two\nlines", "-", true}, {"bell\x07", "-", true},
      {"c1\xc2\x85", "-", true},  {"ls\u2028", "-", true},
  };
  for (const Case& c : cases) {
    const PorcelainCell cell = porcelain_cell(c.text);
    EXPECT_EQ(cell.text, c.cell) << c.text.value_or("(none)");
    EXPECT_EQ(cell.unprintable, c.unprintable) << c.text.value_or("(none)");
  }
}

TEST(AttestationListing, EmptyNotesAndEmptyManifest) {
  // An absent grants value and an empty grant list are different: the first leaves the "grants"
  // key out of the JSON, the second writes it as [].
  const AttestationListing notes(AttestationRows{{}, "no notes on 01010101\n", std::nullopt});
  EXPECT_EQ(notes.render(OutputMode::kPorcelain), "");
  EXPECT_EQ(notes.render(OutputMode::kJson), "{\"contract\":14,\"records\":[]}\n");
  const AttestationListing manifest(
      AttestationRows{{}, "no grants recorded, and no attestations\n", std::vector<GrantRow>{}});
  EXPECT_EQ(manifest.render(OutputMode::kHuman), "no grants recorded, and no attestations\n");
  EXPECT_EQ(manifest.render(OutputMode::kJson), "{\"contract\":14,\"grants\":[],\"records\":[]}\n");
}

TEST(AttestationListing, RecordAndGrantRows) {
  const std::string c(64, '1');
  const std::string k = std::string(64, '2');
  AttestationRows rows;
  // The last value of each record selects its mark: false gives an R row, true an F row.
  rows.records = {
      {"alice", codec::format_note_role(3, ""), filled_oid(0x11), filled_key(0x22), false},
      {"alice", codec::format_note_role(4, "one\ntwo"), filled_oid(0x11), filled_key(0x22), true},
      {"alice", "reviewed", filled_oid(0x11), filled_key(0x22), false},
  };
  rows.grants = std::vector<GrantRow>{
      {std::nullopt, "bob\tx", filled_oid(0x33), filled_key(0x44), codec::PublicKey{}, 5},
      {9, "carol", filled_oid(0x33), codec::PublicKey{}, filled_key(0x22), 6}};
  const AttestationListing listing(rows);
  const std::string o(64, '3');
  const std::string g(64, '4');
  // Grants come before records. The column ahead of the final text tells the dashes apart: note 3
  // was "removed", and note 4 is "unprintable" because of its line feed. The attester's name,
  // alice, appears in JSON but not here.
  EXPECT_EQ(listing.render(OutputMode::kPorcelain),
            "G\t" + o + "\t" + g + "\t-\t5\t-\t-\tbob\tx\n" +  // a TAB stays in the last cell
                "G\t" + o + "\t-\t" + k + "\t6\t9\t-\tcarol\n" + "R\t" + c + "\t" + k +
                "\tnote\t3\tremoved\t-\n" + "F\t" + c + "\t" + k + "\tnote\t4\tunprintable\t-\n" +
                "R\t" + c + "\t" + k + "\trole\t-\t-\treviewed\n");
  const std::string json = listing.render(OutputMode::kJson);
  // JSON escapes instead of replacing, so note 4 keeps both of its lines, and the raw role is
  // carried beside its parsed parts.
  EXPECT_EQ(
      json,
      "{\"contract\":14,\"grants\":[{\"oid\":\"" + o +
          "\",\"grantee\":\"bob\\tx\","
          "\"grantee_key\":\"" +
          g +
          "\",\"grantor_key\":null,\"granted_at\":5,\"expires_at\":null},"
          "{\"oid\":\"" +
          o + "\",\"grantee\":\"carol\",\"grantee_key\":null,\"grantor_key\":\"" + k +
          "\",\"granted_at\":6,\"expires_at\":9}],\"records\":["
          "{\"folded\":false,\"change\":\"" +
          c + "\",\"attester\":\"" + k +
          "\",\"attester_name\":\"alice\",\"kind\":\"note\",\"seq\":3,\"name\":null,\"text\":null,"
          "\"removed\":true,\"role\":\"\\u0001note\\u00013\\u0001\"},"
          "{\"folded\":true,\"change\":\"" +
          c + "\",\"attester\":\"" + k +
          "\",\"attester_name\":\"alice\",\"kind\":\"note\",\"seq\":4,\"name\":null,"
          "\"text\":\"one\\ntwo\",\"removed\":false,\"role\":"
          "\"\\u0001note\\u00014\\u0001one\\ntwo\"},"
          "{\"folded\":false,\"change\":\"" +
          c + "\",\"attester\":\"" + k +
          "\",\"attester_name\":\"alice\",\"kind\":\"role\",\"seq\":null,\"name\":null,"
          "\"text\":\"reviewed\",\"removed\":false,\"role\":\"reviewed\"}]}\n");
}

TEST(LandmarkListing, HumanHeaderCountsRows) {
  EXPECT_EQ(
      LandmarkListing({}).render(OutputMode::kHuman),
      "0 landmarks\n    `varn tag <name> [<selector>] -m <message>` records one over a change\n");
  EXPECT_EQ(LandmarkListing({}).render(OutputMode::kJson), "{\"contract\":14,\"landmarks\":[]}\n");
  LandmarkRow one{"v1", {"alice"}, {}, {}, filled_oid(0xab), LandmarkStatus::kResolved};
  EXPECT_EQ(LandmarkListing({one}).render(OutputMode::kHuman),
            "1 landmark\nL v1  abababab  alice\n");
}

TEST(LandmarkListing, RowsInEveryShape) {
  const std::vector<LandmarkRow> rows = {
      {"v1",
       {"alice", "bob"},
       {{"alice", "first cut"}, {"bob", "second"}},
       {},
       filled_oid(0xab),
       LandmarkStatus::kResolved},
      {"v2",
       {"alice"},
       {},
       {{"alice", ""}, {"bob", "superseded"}},
       filled_oid(0xcd),
       LandmarkStatus::kAmbiguous},
      {"bad\nname", {}, {{"eve", "forged\tL\trow"}}, {}, std::nullopt, LandmarkStatus::kUnresolved},
  };
  const LandmarkListing listing(rows);
  // Control characters are drawn as visible symbols, U+240A for the line feed and U+2409 for a
  // tab, so a name or a note can't start a line or a column of its own.
  EXPECT_EQ(listing.render(OutputMode::kHuman),
            "3 landmarks\n"
            "L v1  abababab  alice, bob\n"
            "    \"first cut\"  — alice\n"
            "    \"second\"  — bob\n"
            "A v2  cdcdcdcd  alice\n"
            "    one of several concurrent candidates — attest one of them to settle it\n"
            "    retired by alice  (the attestation stands; `varn buoy v2` still resolves it)\n"
            "    retired by bob: \"superseded\"  (the attestation stands; `varn buoy v2` still "
            "resolves it)\n"
            "? bad\u240aname  —  (nobody)\n"
            "    resolves to nothing here — its attester is not a trusted peer, or the change it "
            "names is not held locally\n"
            "    \"forged\u2409L\u2409row\"  — eve\n");
  // Of several notes the first is printed, and "multi-note" tells a reader that more exist. The
  // third row's name and note both hold control characters and become dashes.
  EXPECT_EQ(listing.render(OutputMode::kPorcelain),
            "L\tv1\t" + codec::hex_encode(filled_oid(0xab).span()) +
                "\talice,bob\tannotated,multi-note\tfirst cut\n"
                "A\tv2\t" +
                codec::hex_encode(filled_oid(0xcd).span()) +
                "\talice\tretired\t-\n"
                "?\t-\t-\t-\tannotated\t-\n");
  const std::string json = listing.render(OutputMode::kJson);
  // Fragments are enough here: they pin that an empty retirement reason stays "" and that an
  // absent change becomes null.
  EXPECT_NE(json.find("{\"name\":\"v2\",\"status\":\"ambiguous\",\"change\":\"cdcd"),
            std::string::npos);
  EXPECT_NE(json.find("\"attesters\":[\"alice\"],\"annotated\":false,\"retired\":true,\"notes\":[],"
                      "\"retirements\":[{\"attester\":\"alice\",\"reason\":\"\"},{\"attester\":"
                      "\"bob\",\"reason\":\"superseded\"}]}"),
            std::string::npos);
  EXPECT_NE(json.find("{\"name\":\"bad\\nname\",\"status\":\"unresolved\",\"change\":null,"
                      "\"attesters\":[],\"annotated\":true"),
            std::string::npos);
}

}  // namespace
}  // namespace varn::cli
