/*
 * Compares the stat view, single row details and the choice of view with exact expected texts.
 * Rows come from shared fixtures and are then adjusted by hand to reach each kind of rung, so one
 * large case can show alignment, sealed rows and the partial totals together. Spacing is spelled
 * as runs of spaces, which makes a change in column widths show up as a failure.
 */
#include "varn-work/render/diff_stat.hpp"

#include <gtest/gtest.h>

#include "varn-work/render/path_rows.hpp"
#include "varn-work/render/test_fixtures.hpp"
#include "varn-work/render/unified_diff.hpp"

namespace varn::work {
namespace {

using namespace testing;

TEST(StatView, NoRowsIsTheTotalsLineAlone) {
  EXPECT_EQ(render_stat_view(Delta{}), "0 paths changed, 0 insertions, 0 deletions\n");
}

TEST(StatView, SingularNouns) {
  EXPECT_EQ(render_stat_view(delta_of({text_row("a", "", "x\n", DeltaClass::kAdded)})),
            "  +  a" + sp(22) + "internal   +1 -0\n1 path changed, 1 insertion, 0 deletions\n");
}

TEST(StatView, AlignsDetailsAndCountsWhatItCouldNot) {
  std::vector<DeltaRow> rows;
  rows.push_back(text_row("x", "a\n", "b\n"));
  // The rung carries no sizes; the 3 and 4 bytes in the expected text come from the two sides set
  // here.
  DeltaRow binary = rung_row("bin", BinaryRung{});
  binary.old_side = DeltaSide::readable(bytes("abc"), oid(1));
  binary.new_side = DeltaSide::readable(bytes("abcd"), oid(2));
  rows.push_back(binary);
  rows.push_back(rung_row("big", TooLargeRung{10, 20}));
  // Expected as a bare label, yet it is one of the four rows not counted by line, with the binary,
  // the too large and the embargoed one.
  DeltaRow sealed = rung_row("hidden", UnreadableRung{UnreadableRung::Reason::kSealed});
  sealed.change.sealed = true;
  rows.push_back(sealed);
  DeltaRow renamed = rung_row("renamed-file-name-that-is-long.txt", IdenticalRung{});
  renamed.change.delta_class = DeltaClass::kRenamed;
  renamed.change.old_path = "a";
  rows.push_back(renamed);
  // Sealed like the row above, but an embargo is always explained, so this one keeps its detail.
  // Its label is 56 characters, wider than the column of 52, and therefore gets only the three
  // separating spaces.
  DeltaRow sealed_embargo =
      rung_row("later", UnreadableRung{UnreadableRung::Reason::kEmbargoed, 99});
  sealed_embargo.change.sealed = true;
  rows.push_back(sealed_embargo);
  rows.push_back(rung_row("crlf", LinesRung{}));
  rows.push_back(rung_row("void", EmptyRung{false}));
  // The widest label that counts is the rename's, 52 characters.
  const std::string sealed_label = "  M  ab111111…" + sp(14) + "internal   (sealed — no key)";
  // A short row reaches the column as 6 + 22 + 8 + 16 = 52 characters for x, the same as the
  // rename's label. Only x has counted lines, hence 1 insertion and 1 deletion over 8 paths.
  EXPECT_EQ(
      render_stat_view(delta_of(std::move(rows))),
      "  M  x" + sp(22) + "internal" + sp(16) + "   +1 -1\n" + "  M  bin" + sp(20) + "internal" +
          sp(16) + "   binary (3 bytes → 4 bytes)\n" + "  M  big" + sp(20) + "internal" + sp(16) +
          "   too large to count (10 → 20 lines)\n" + sealed_label + "\n" +
          "  R  renamed-file-name-that-is-long.txt ← a internal   content is byte-identical — "
          "the key moved, not the object\n" +
          sealed_label + "   embargoed until 99 — no grant opens it early (ADR 0007)\n" +
          "  M  crlf" + sp(19) + "internal" + sp(16) +
          "   no line change — a trailing newline or line ending changed\n" + "  M  void" + sp(19) +
          "internal" + sp(16) + "   empty file removed\n" +
          "8 paths changed, 1 insertion, 1 deletion; 4 not line-counted, so the totals are "
          "partial\n");
}

TEST(StatDetail, UnchangedContentAddsNothing) {
  // One totals object runs through all the calls, so the final check sees their sum: the three
  // unreadable rows count, the identical one does not.
  StatTotals totals;
  EXPECT_EQ(stat_detail(rung_row("i", IdenticalRung{}), totals),
            "content is byte-identical — only the seal moved");
  EXPECT_EQ(stat_detail(rung_row("m", UnreadableRung{}), totals), "in neither tree");
  EXPECT_EQ(stat_detail(rung_row("b", UnreadableRung{UnreadableRung::Reason::kBurned}), totals),
            "burned — bytes gone (ADR 0038)");
  // The reason says sealed but the change is not marked so, and the label therefore cannot tell
  // it; the detail has to.
  EXPECT_EQ(stat_detail(rung_row("s", UnreadableRung{UnreadableRung::Reason::kSealed}), totals),
            "sealed");
  EXPECT_EQ(totals.not_counted, 3u);
  EXPECT_EQ(totals.insertions + totals.deletions, 0u);
}

TEST(DiffOutput, ViewSelection) {
  const Delta d = delta_of({text_row("f", "a\n", "b\n")});
  EXPECT_EQ(render_diff_output(d, DiffView::kPathRows), "  M  f" + sp(22) + "internal\n");
  EXPECT_EQ(render_diff_output(d, DiffView::kContent), render_content_view(d));
  EXPECT_EQ(render_diff_output(d, DiffView::kStat), render_stat_view(d));
  EXPECT_EQ(render_diff_output(d, DiffView::kUnifiedDiff), write_unified_diff(d));
}

}  // namespace
}  // namespace varn::work
