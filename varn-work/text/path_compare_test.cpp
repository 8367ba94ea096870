/*
 * Checks the comparison of path contents through its public functions, mostly with tables of
 * cases. ladder_rung flattens a rung into a short string, so that a table can state the kind and
 * its detail in one expected value and a failure prints readably. The first test walks the kinds
 * of outcome, the second varies the visibilities and the time that decide an unreadable reason,
 * and the third feeds finished rows to disclosure_tally. Each case passes its own time or a fixed
 * 100, so no result depends on a clock.
 */
#include "varn-work/text/path_compare.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "varn-work/render/test_fixtures.hpp"

namespace varn::work {
namespace {

using codec::Visibility;
using testing::bytes;

// The rung as "<name>[ detail]": "lines 2" counts hunks, "too-large 3x4" the two line counts,
// "unreadable embargoed@77" the rung and its reveal time.
std::string ladder_rung(const ContentRung& rung) {
  if (const auto* u = std::get_if<UnreadableRung>(&rung)) {
    // Each listed reason returns from inside the switch, so the code below it deals with the other
    // rungs.
    switch (u->reason) {
      case UnreadableRung::Reason::kBurned:
        return "unreadable burned";
      case UnreadableRung::Reason::kEmbargoed:
        return "unreadable embargoed@" + std::to_string(u->reveal_at);
      case UnreadableRung::Reason::kSealed:
        return "unreadable sealed";
      case UnreadableRung::Reason::kMissing:
        return "unreadable missing";
    }
  }
  if (std::holds_alternative<IdenticalRung>(rung)) return "identical";
  if (const auto* e = std::get_if<EmptyRung>(&rung)) return e->added ? "added" : "removed";
  if (std::holds_alternative<BinaryRung>(rung)) return "binary";
  if (const auto* t = std::get_if<TooLargeRung>(&rung)) {
    return "too-large " + std::to_string(t->old_lines) + "x" + std::to_string(t->new_lines);
  }
  // Only the lines rung should be left here; std::get throws on any other alternative, so an
  // unhandled kind fails the test instead of passing under a wrong name.
  return "lines " + std::to_string(std::get<LinesRung>(rung).hunks.size());
}

// Both sides of a case share address 1 unless told otherwise. The equal-bytes case passes 1 and 2
// to show that a new address alone does not make a difference.
DeltaSide ladder_side(std::string_view text, std::uint8_t address = 1) {
  return DeltaSide::readable(bytes(text), testing::oid(address));
}

// Builds a text of a chosen line count: "a\n" repeated 2000 times splits into 2000 lines.
std::string ladder_lines(std::string_view line, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += line;
  return out;
}

// Most cases leave visibility at the fixture's default and vary only the two sides, so the rung
// follows from their kind and bytes.
TEST(PathCompare, ContentLadderStopsOnTheFirstRungThatApplies) {
  const DeltaSide absent = DeltaSide::absent();
  const DeltaSide sealed = DeltaSide::sealed(testing::oid(7));
  const DeltaSide burned = DeltaSide::burned(testing::oid(8));
  struct Case {
    std::string_view name;
    DeltaSide old_side;
    DeltaSide new_side;
    std::string rung;
  };
  // Texts holding a zero byte are given with an explicit length, because a view made from a plain
  // literal would stop at that byte. The two large cases sit on either side of the bound: 2000 x
  // 4000 is 8,000,000 and is still compared, while 2000 x 4001 is 8,002,000 and is refused. The
  // line-endings case differs in bytes, so it is not identical, yet it gives zero hunks.
  for (const Case& c : std::vector<Case>{
           {"equal bytes under a new address", ladder_side("a\n", 1), ladder_side("a\n", 2),
            "identical"},
           {"empty file added", absent, ladder_side(""), "added"},
           {"empty file removed", ladder_side(""), absent, "removed"},
           {"text added", absent, ladder_side("a\nb\n"), "lines 1"},
           {"text removed", ladder_side("a\n"), absent, "lines 1"},
           {"empty file filled", ladder_side(""), ladder_side("a\n"), "lines 1"},
           {"zero byte on the new side", ladder_side("a\n"),
            ladder_side(std::string_view("a\0", 2)), "binary"},
           {"invalid UTF-8 on the old side", ladder_side("\xff\n"), ladder_side("a\n"), "binary"},
           {"binary added", absent, ladder_side(std::string_view("\0", 1)), "binary"},
           {"only line endings differ", ladder_side("a\r\nb\r\n"), ladder_side("a\nb\n"),
            "lines 0"},
           {"2000 x 4000 lines", ladder_side(ladder_lines("a\n", 2000)),
            ladder_side(ladder_lines("b\n", 4000)), "lines 1"},
           {"2000 x 4001 lines", ladder_side(ladder_lines("a\n", 2000)),
            ladder_side(ladder_lines("b\n", 4001)), "too-large 2000x4001"},
           {"old sealed", sealed, ladder_side("a\n"), "unreadable sealed"},
           {"new burned", ladder_side("a\n"), burned, "unreadable burned"},
           {"burned beats sealed", burned, sealed, "unreadable burned"},
           {"sealed then absent", sealed, absent, "unreadable sealed"},
       }) {
    // With no from visibility and a fixture change, the sealed cases come out as plain sealed, not
    // embargoed.
    const ContentComparison compared =
        compare_contents(testing::change("p"), c.old_side, c.new_side, std::nullopt, 100);
    EXPECT_EQ(ladder_rung(compared.rung), c.rung) << c.name;
  }
  // The lines rung carries the lines it indexes; an added text starts its hunk at old line 0.
  const DeltaRow row =
      file_diff_entry(testing::change("p"), absent, ladder_side("x\ny\n"), std::nullopt, 100);
  EXPECT_EQ(row.new_lines, (std::vector<std::string>{"x", "y"}));
  EXPECT_TRUE(row.old_lines.empty());
  EXPECT_EQ(std::get<LinesRung>(row.rung).hunks.at(0).old_start, 0u);
  // The row must still own the new side's bytes after the comparison has read them and the inputs
  // have been moved.
  EXPECT_EQ(row.new_side.bytes, bytes("x\ny\n"));
}

// Each case sets three visibilities: `row` is the change's current one, `previous` its old one,
// and `from` what the old end records. The reveal times differ between them, so the number in the
// result tells which one was consulted.
TEST(PathCompare, UnreadableRungNamesWhatGovernsEachSide) {
  const DeltaSide sealed = DeltaSide::sealed(testing::oid(7));
  const DeltaSide burned = DeltaSide::burned(testing::oid(8));
  const DeltaSide readable = ladder_side("a\n");
  const Visibility internal = Visibility::internal();
  struct Case {
    std::string_view name;
    DeltaSide old_side;
    DeltaSide new_side;
    Visibility row;
    std::optional<Visibility> previous;
    std::optional<Visibility> from;
    std::uint64_t now;
    std::string rung;
  };
  // The first two cases fix the boundary: at time 100 a reveal time of 101 is embargoed, and 100
  // is already past and reads as sealed. In the tie case the old side answers with 200 and the new
  // side with 300, and 200 is expected. The last case has an embargo on the old side still
  // running, yet the burned new side outranks it.
  for (const Case& c : std::vector<Case>{
           {"embargo one second ahead",
            sealed,
            sealed,
            Visibility::embargoed(101),
            {},
            {},
            100,
            "unreadable embargoed@101"},
           {"at the reveal time itself",
            sealed,
            sealed,
            Visibility::embargoed(100),
            {},
            {},
            100,
            "unreadable sealed"},
           {"restricted",
            sealed,
            readable,
            Visibility::restricted({"bob"}),
            {},
            {},
            100,
            "unreadable sealed"},
           // The old side is governed by the from end's visibility, else the row's previous one.
           {"old side under the from end's embargo", sealed, readable, internal, internal,
            Visibility::embargoed(500), 100, "unreadable embargoed@500"},
           {"old side under the previous embargo",
            sealed,
            readable,
            internal,
            Visibility::embargoed(400),
            {},
            100,
            "unreadable embargoed@400"},
           {"new side under the row's embargo",
            readable,
            sealed,
            Visibility::embargoed(300),
            internal,
            {},
            100,
            "unreadable embargoed@300"},
           // On a tie the old side's rung and reveal time stand.
           {"tie",
            sealed,
            sealed,
            Visibility::embargoed(300),
            Visibility::embargoed(200),
            {},
            100,
            "unreadable embargoed@200"},
           {"embargoed beats sealed",
            sealed,
            sealed,
            Visibility::embargoed(300),
            internal,
            {},
            100,
            "unreadable embargoed@300"},
           {"burned beats embargoed",
            sealed,
            burned,
            internal,
            Visibility::embargoed(300),
            {},
            100,
            "unreadable burned"},
       }) {
    PathChange change = testing::change("p");
    // Both fields are overwritten for each case, so nothing from the fixture's visibility takes
    // part in the result.
    change.visibility = c.row;
    change.old_visibility = c.previous;
    EXPECT_EQ(ladder_rung(compare_contents(change, c.old_side, c.new_side, c.from, c.now).rung),
              c.rung)
        << c.name;
  }
  // Neither side unreadable: sealed, for a caller that asks anyway.
  const UnreadableRung neither =
      unreadable_rung(readable, DeltaSide::absent(), testing::change("p"), std::nullopt, 100);
  EXPECT_EQ(ladder_rung(neither), "unreadable sealed");
}

TEST(PathCompare, DisclosureTallyCountsWhatWasShownInTheClear) {
  // Builds a row through file_diff_entry itself, so the tally sees rungs made by the real
  // comparison. The time is fixed at 100, and `from` is empty unless a case sets it.
  const auto entry = [](std::string path, Visibility visibility, DeltaSide old_side,
                        DeltaSide new_side, std::optional<Visibility> from = std::nullopt) {
    PathChange change = testing::change(std::move(path));
    change.visibility = std::move(visibility);
    return file_diff_entry(std::move(change), std::move(old_side), std::move(new_side),
                           std::move(from), 100);
  };
  std::vector<DeltaRow> rows;
  rows.push_back(
      entry("r", Visibility::restricted({"bob"}), ladder_side("a\n"), ladder_side("b\n")));
  // The embargo ended at 50, before the time of 100, but the row still counts.
  rows.push_back(entry("e", Visibility::embargoed(50), ladder_side("a\n"), ladder_side("b\n")));
  rows.push_back(entry("i", Visibility::internal(), ladder_side("a\n"), ladder_side("b\n")));
  // A sealed old side makes the whole row unreadable, so it adds nothing even though the new side
  // is readable.
  rows.push_back(
      entry("s", Visibility::internal(), DeltaSide::sealed(testing::oid(9)), ladder_side("b\n")));
  // Shown in the clear, counted by the strictest of its visibilities: the from end's here.
  rows.push_back(entry("w", Visibility::internal(), ladder_side("a\n"), ladder_side("b\n"),
                       Visibility::restricted({"@world"})));
  // Nothing shown: not counted at all.
  rows.push_back(entry("same", Visibility::embargoed(50), ladder_side("a\n"), ladder_side("a\n")));
  // The byte 0xff is not valid UTF-8, so this row is binary and has no lines to show.
  rows.push_back(
      entry("bin", Visibility::restricted({"bob"}), ladder_side("\xff"), ladder_side("b")));
  // The bytes differ only in line endings: the row reaches the lines rung with zero hunks and so
  // shows nothing.
  rows.push_back(
      entry("crlf", Visibility::restricted({"bob"}), ladder_side("a\r\n"), ladder_side("a\n")));
  // The four counted rows are r, e, i and w. Two of them, r and w, count as restricted, w through
  // its from end, and e and i account for one each.
  EXPECT_EQ(disclosure_tally(rows), (DisclosureTally{4, 2, 1, 1}));
}

}  // namespace
}  // namespace varn::work
