/*
 * Pins the exact wording and spacing of path rows, side texts, the disclosure line, the content
 * view and hunk lines. Fixtures build changes and delta rows with defaults, and a test overrides
 * just the fields its case is about. The tally test checks how rows are counted, the sentence test
 * how given counts are worded, and the content view test runs both together over one row for
 * nearly every kind of block. Expected blanks are written as sp(n), so a change of the label width
 * shows up in almost every row.
 */
#include "varn-work/render/path_rows.hpp"

#include <gtest/gtest.h>

#include "varn-work/render/test_fixtures.hpp"

namespace varn::work {
namespace {

using namespace testing;
using codec::Visibility;

// The expected blanks are 22 minus the label's width, plus one separator: "src/a.rs" has 8
// characters, so 15 blanks follow.
TEST(PathRow, VisibilityTextsAndLabels) {
  auto restricted = [](std::vector<std::string> h) { return Visibility::restricted(std::move(h)); };
  // Old and new holders differ, so both policies appear with an arrow; the next case has equal
  // holders and shows the policy once.
  PathChange changed_holders = change("doc.md", DeltaClass::kAdded, restricted({"alice", "bob"}));
  changed_holders.old_visibility = restricted({"alice"});
  PathChange same_holders = change("doc.md", DeltaClass::kModified, restricted({"alice"}));
  same_holders.old_visibility = restricted({"alice"});
  PathChange sealed = change("secret/name.txt", DeltaClass::kModified, restricted({"alice"}));
  // Both flags are set to show that sealed is tested before published.
  sealed.sealed = true;
  sealed.published = true;
  PathChange published = change("site/index.html");
  // The visibility keeps the fixture's default, "internal" in the plain rows, and the flag
  // replaces that word.
  published.published = true;
  PathChange renamed = change("new.txt", DeltaClass::kRenamedModified);
  renamed.old_path = "old.txt";
  // Backslashes in both paths come out as slashes. The label is 25 columns wide, beyond the 22 of
  // the column, so a single blank separates it from the visibility.
  PathChange renamed_same = change("dir\\new.txt", DeltaClass::kRenamed);
  renamed_same.old_path = "dir\\old.txt";
  // The row shows the day only, while the content view gives the full time for the same number.
  PathChange embargoed = change("news.md", DeltaClass::kDeleted, Visibility::embargoed(1700000000));
  // An empty holder list prints the bare tier word without an equals sign.
  PathChange unrestricted = change("open", DeltaClass::kModified, restricted({}));
  // The path carries the escape sequence that clears a terminal, and a line break; the holder name
  // carries a bare escape byte. Each control character becomes one visible symbol, so the path
  // counts as 9 columns and 14 blanks follow.
  PathChange hostile = change("evil\x1b[2J\n", DeltaClass::kAdded, restricted({"ma\x1blory"}));

  const struct {
    PathChange change;
    std::string row;
  } cases[] = {
      {change("src/a.rs"), "  M  src/a.rs" + sp(15) + "internal"},
      {changed_holders, "  +  doc.md" + sp(17) + "restricted=alice → restricted=alice,bob"},
      {same_holders, "  M  doc.md" + sp(17) + "restricted=alice"},
      // A sealed row shows neither its name nor its holders, and never "published".
      {sealed, "  M  ab111111…" + sp(14) + "restricted   (sealed — no key)"},
      {published, "  M  site/index.html" + sp(8) + "published"},
      {renamed, "  R  new.txt ← old.txt" + sp(6) + "internal   (content also changed)"},
      {renamed_same, "  R  dir/new.txt ← dir/old.txt internal"},
      {embargoed, "  -  news.md" + sp(16) + "embargoed until 2023-11-14"},
      {unrestricted, "  M  open" + sp(19) + "restricted"},
      {change("a/very/long/path/name.txt"), "  M  a/very/long/path/name.txt internal"},
      {change("exactly/twenty-two.chr"), "  M  exactly/twenty-two.chr internal"},
      // Received names are caged: no escape sequence or line break reaches the terminal.
      {hostile, "  +  evil␛[2J␊" + sp(14) + "restricted=ma␛lory"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_path_row(c.change), c.row);
}

TEST(PathRow, SideTexts) {
  EXPECT_EQ(short_address(DeltaSide::absent()), "absent");
  // The first argument is the leading byte and the second fills the rest, so the four bytes shown
  // are 0f ee ee ee.
  EXPECT_EQ(short_address(DeltaSide::sealed(oid(0x0f, 0xee))), "0feeeeee…");
  EXPECT_EQ(side_size_text(DeltaSide::readable(bytes("abc"), oid(1))), "3 bytes");
  EXPECT_EQ(side_size_text(DeltaSide::sealed(oid(1))), "sealed");
  EXPECT_EQ(side_size_text(DeltaSide::burned(oid(1))), "burned");
  EXPECT_EQ(side_size_text(DeltaSide::absent()), "absent");
  // Two rows show that each one, the last included, ends in a newline.
  const std::vector<PathChange> rows{change("a"), change("b", DeltaClass::kDeleted)};
  EXPECT_EQ(render_path_rows(rows), "  M  a" + sp(22) + "internal\n  -  b" + sp(22) + "internal\n");
}

// The four numbers are clear, restricted, embargoed and unreadable. The cases cover singular and
// plural, with zero taking the plural, and each bracket form: one count, both with a comma, or
// none.
TEST(DisclosureLine, Sentences) {
  const struct {
    DisclosureTally tally;
    const char* line;
  } cases[] = {
      {{1, 0, 0, 0}, "1 path rendered in the clear\n"},
      {{3, 1, 0, 2}, "3 paths rendered in the clear (1 restricted); 2 not readable here\n"},
      {{2, 1, 1, 0}, "2 paths rendered in the clear (1 restricted, 1 embargoed)\n"},
      {{1, 0, 1, 1}, "1 path rendered in the clear (1 embargoed); 1 not readable here\n"},
      {{0, 0, 0, 0}, "0 paths rendered in the clear\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_disclosure_line(c.tally), c.line);
}

// A row counts as clear only if it shows lines, and then under the highest tier found among its
// visibilities, old ones included. Of the seven rows, a, b, c and g are clear, b and g restricted,
// c embargoed and e unreadable.
TEST(DisclosureTally, CountsByRungAndHighestTier) {
  DeltaRow clear = text_row("a", "x\n", "y\n");
  DeltaRow restricted = text_row("b", "x\n", "y\n");
  // Only the old visibility is restricted here, which is enough to count the row as restricted.
  restricted.change.old_visibility = Visibility::restricted({"alice"});
  DeltaRow embargoed = text_row("c", "x\n", "y\n");
  embargoed.change.visibility = Visibility::restricted({"alice"});
  // The row is restricted on one side and embargoed on the other; it counts once, as embargoed,
  // not under both.
  embargoed.from_visibility = Visibility::embargoed(5);
  // Only the final newline differs, so there is no hunk and no line is shown. The row adds to no
  // count, not even to the embargoed one.
  DeltaRow no_hunk = text_row("d", "x\n", "x");
  no_hunk.change.visibility = Visibility::embargoed(5);
  // Published content is internal with the world among its recipients: it counts as restricted.
  DeltaRow published = text_row("g", "x\n", "y\n");
  published.change.published = true;
  const std::vector<DeltaRow> rows{clear,
                                   restricted,
                                   embargoed,
                                   no_hunk,
                                   rung_row("e", UnreadableRung{}),
                                   rung_row("f", BinaryRung{}),
                                   published};
  EXPECT_EQ(disclosure_tally(rows), (DisclosureTally{4, 2, 1, 1}));
}

// One long string is compared, so the order of the rows and the blank line after each block are
// checked too.
TEST(ContentView, EveryRungSaysWhatItShows) {
  std::vector<DeltaRow> rows;
  rows.push_back(text_row("src/main.c", "a\nb\nc\n", "a\nB\nc\n"));
  rows.push_back(rung_row("same", IdenticalRung{}));
  DeltaRow moved = rung_row("moved", IdenticalRung{});
  // The same rung as the row before, but the rename class selects the sentence about the moved
  // key.
  moved.change.delta_class = DeltaClass::kRenamed;
  moved.change.old_path = "was";
  rows.push_back(moved);
  rows.push_back(rung_row("empty", EmptyRung{true}));
  rows.push_back(rung_row("gone", EmptyRung{false}));
  DeltaRow binary = rung_row("img.png", BinaryRung{});
  // Both sides are replaced so that the sizes can be seen: five readable bytes against an absent
  // side. Rows that keep the fixture's sides read "sealed → burned", as the one for "big" does.
  binary.old_side = DeltaSide::readable(bytes("12345"), oid(1));
  binary.new_side = DeltaSide::absent();
  rows.push_back(binary);
  rows.push_back(rung_row("big", TooLargeRung{3000, 4000}));
  // A lines rung without hunks takes the sentence about a trailing newline or line ending.
  rows.push_back(rung_row("crlf", LinesRung{}));
  rows.push_back(rung_row("sealed", UnreadableRung{UnreadableRung::Reason::kSealed}));
  // The second value is the reveal time, which appears in the text both as a number and as a UTC
  // date.
  rows.push_back(rung_row("emb", UnreadableRung{UnreadableRung::Reason::kEmbargoed, 1700000000}));
  rows.push_back(rung_row("nowhere", UnreadableRung{UnreadableRung::Reason::kMissing}));
  rows.push_back(rung_row("ash", UnreadableRung{UnreadableRung::Reason::kBurned}));
  const std::string want =
      "  M  src/main.c" + sp(13) +
      "internal\n"
      "    @@ -1,3 +1,3 @@\n"
      "     a\n"
      "    -b\n"
      "    +B\n"
      "     c\n"
      "\n"
      "  M  same" +
      sp(19) +
      "internal\n"
      "    content is byte-identical — only the seal moved\n"
      "\n"
      "  R  moved ← was" +
      sp(12) +
      "internal\n"
      "    content is byte-identical — the key moved, not the object\n"
      "\n"
      "  M  empty" +
      sp(18) +
      "internal\n"
      "    empty file added\n"
      "\n"
      "  M  gone" +
      sp(19) +
      "internal\n"
      "    empty file removed\n"
      "\n"
      "  M  img.png" +
      sp(16) +
      "internal\n"
      "    binary files differ (5 bytes → absent)\n"
      "\n"
      "  M  big" +
      sp(20) +
      "internal\n"
      "    files differ — too large to diff line by line (3000 → 4000 lines, sealed → burned)\n"
      "\n"
      "  M  crlf" +
      sp(19) +
      "internal\n"
      "    no line-level difference — a trailing newline or line ending changed\n"
      "\n"
      "  M  sealed" +
      sp(17) +
      "internal\n"
      "    content not readable here — c0010101… → d0020202…\n"
      "\n"
      "  M  emb" +
      sp(20) +
      "internal\n"
      "    content is embargoed until 1700000000 (2023-11-14 22:13:20 UTC) — the key is withheld "
      "from everyone until then, its author included (ADR 0007), so no grant opens it early — "
      "c0010101… → d0020202…\n"
      "\n"
      "  M  nowhere" +
      sp(16) +
      "internal\n"
      "    content is in neither tree — c0010101… → d0020202…\n"
      "\n"
      "  M  ash" +
      sp(20) +
      "internal\n"
      "    content was burned — the bytes are gone by design (ADR 0038) — c0010101… → d0020202…\n"
      "\n"
      "1 path rendered in the clear; 4 not readable here\n";
  // The closing line counts one clear path, src/main.c, since it alone shows lines. The four
  // unreadable rungs make up the other count; identical, empty, binary, too large and hunkless
  // rows are in neither.
  EXPECT_EQ(render_content_view(delta_of(std::move(rows))), want);
}

TEST(HunkLines, CageControlsButKeepTabs) {
  const std::vector<std::string> old_lines{"\t\tindented", "plain"};
  // The second line is a sequence that would set a terminal's title. The third is built with an
  // explicit length, because a plain literal would end at its zero byte.
  const std::vector<std::string> new_lines{"\t\tindented", "\x1b]0;title\x07",
                                           std::string("n\0l", 3)};
  // One kept, one removed and two added lines give the header counts: 1 + 1 = 2 on the old side
  // and 1 + 2 = 3 on the new.
  const Hunk hunk = diff_edit_script(old_lines, new_lines).value().at(0);
  // The indent comes before the header and before every mark. The kept line retains its tabs,
  // while escape, bell and zero bytes turn into visible symbols.
  EXPECT_EQ(write_hunk_lines(hunk, old_lines, new_lines, ">"),
            ">@@ -1,2 +1,3 @@\n"
            "> \t\tindented\n"
            ">-plain\n"
            ">+␛]0;title␇\n"
            ">+n␀l\n");
}

}  // namespace
}  // namespace varn::work
