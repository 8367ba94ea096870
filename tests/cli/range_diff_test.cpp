// `varn range-diff` as a user runs it: two series compared after a rework, pair by pair, with the
// content or the counts of what moved, the warning about a moved base, and the refusals. The verb
// only reads: the store is left byte for byte as it was.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// "first" adds a.txt, then "second" adds b.txt; a fresh working change stands on "second".
struct RangeRepo : RecordedLine {
  RangeRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    EXPECT_EQ(s.run({"new", "-m", "first"}).status, 0);
    s.write_file("b.txt", "b\n");
    EXPECT_EQ(s.run({"new", "-m", "second"}).status, 0);
    read_versions();
  }
  std::string handle(const std::string& subject) const { return change_handle(change.at(subject)); }
};

TEST(RangeDiff, SameSeriesOnBothSidesIsTheSameVersion) {
  RangeRepo r;
  const auto before = store_file_bytes(r.s.work());
  const std::string pair_row = "  1→1     same version  " + r.handle("second") + "  " +
                               r.hex8("second") + " → " + r.hex8("second") + "    second\n";
  expect_ok(r.s.run({"range-diff", "HEAD", "HEAD"}),
            "left  HEAD — 1 change\n"
            "right HEAD — 1 change\n"
            "1 paired, 0 on the left only, 0 on the right only\n"
            "\n" +
                pair_row);
  EXPECT_EQ(store_file_bytes(r.s.work()), before);
}

TEST(RangeDiff, AChangeOnOneSideOnly) {
  RangeRepo r;
  const std::string left_only_row =
      "  1→—     left only     —         " + r.hex8("first") + "               first\n";
  const std::string pair_row = "  2→1     same version  " + r.handle("second") + "  " +
                               r.hex8("second") + " → " + r.hex8("second") + "    second\n";
  expect_ok(r.s.run({"range-diff", "ancestors(HEAD)", "HEAD"}),
            "left  ancestors(HEAD) — 2 changes\n"
            "right HEAD — 1 change\n"
            "1 paired, 1 on the left only, 0 on the right only\n"
            "\n" +
                left_only_row + pair_row);
}

// The version `squash` superseded is no longer live, so a bare hex selector would not find it;
// the revset `(<hex8>)` names it.
TEST(RangeDiff, AReRolledChangeShowsWhatMovedInside) {
  RangeRepo r;
  const std::string old_second = r.hex8("second");
  r.s.write_file("b.txt", "b\nmore\n");
  ASSERT_EQ(r.s.run({"squash"}).status, 0);
  r.read_versions();
  const std::string new_second = r.hex8("second");
  ASSERT_NE(new_second, old_second);

  const std::string head = "left  (" + old_second + ") — 1 change\n" + "right HEAD — 1 change\n" +
                           "1 paired, 0 on the left only, 0 on the right only\n" + "\n" +
                           "  1→1     differs       " + r.handle("second") + "  " + old_second +
                           " → " + new_second + "    second\n";
  const auto before = store_file_bytes(r.s.work());
  expect_ok(r.s.run({"range-diff", "(" + old_second + ")", "HEAD"}),
            head +
                "  M  b.txt                  internal\n"
                "    @@ -1,1 +1,2 @@\n"
                "     b\n"
                "    +more\n"
                "\n"
                "1 path rendered in the clear\n"
                "\n");
  expect_ok(r.s.run({"range-diff", "--stat", "(" + old_second + ")", "HEAD"}),
            head +
                "  M  b.txt                  internal   +1 -0\n"
                "1 path changed, 1 insertion, 0 deletions\n"
                "\n");
  EXPECT_EQ(store_file_bytes(r.s.work()), before);
}

// Folding an edit into "first" rebuilds "second" on the new "first": comparing the two versions
// of "second" also shows the edit that came in underneath, and the report says so.
TEST(RangeDiff, AChangeMovedOntoANewBaseIsFlagged) {
  RangeRepo r;
  const std::string old_first = r.hex8("first");
  const std::string old_second = r.hex8("second");
  r.s.write_file("a.txt", "a\nA2\n");
  ASSERT_EQ(r.s.run({"squash", "--into", "HEAD~1"}).status, 0);
  r.read_versions();
  const std::string new_first = r.hex8("first");

  expect_ok(r.s.run({"range-diff", "(" + old_second + ")", "HEAD"}),
            "left  (" + old_second + ") — 1 change\n" + "right HEAD — 1 change\n" +
                "1 paired, 0 on the left only, 0 on the right only\n" + "\n" +
                "  1→1     differs       " + r.handle("second") + "  " + old_second + " → " +
                r.hex8("second") + "    second\n" +
                "      ⚠ the two versions sit on different bases (" + old_first + " vs " +
                new_first +
                "), so what follows is the base move as well as the rework — `varn diff` between "
                "those two bases is the base move on its own\n"
                "  M  a.txt                  internal\n"
                "    @@ -1,1 +1,2 @@\n"
                "     a\n"
                "    +A2\n"
                "\n"
                "1 path rendered in the clear\n"
                "\n");

  // The re-rolled "first" stands where the old one stood: no warning.
  const std::string same_base = r.s.run({"range-diff", "(" + old_first + ")", "HEAD~1"}).out;
  EXPECT_NE(same_base.find("  1→1     differs"), std::string::npos) << same_base;
  EXPECT_EQ(same_base.find("⚠"), std::string::npos) << same_base;
}

// An embargoed path cannot be opened before its reveal time, its author included: a pair in
// which only that path moved has nothing to show and is named in the closing note; a pair in
// which a readable path moved too is rendered, the embargoed path labelled by the renderer.
TEST(RangeDiff, APairWithNothingReadableIsSkippedAndNamed) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file(".varnattributes", "later.txt embargoed=1900000000\n");
  s.write_file("later.txt", "v1\n");
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  const LoggedVersion first = logged_versions(s).at("first");
  s.write_file("later.txt", "v2\n");
  ASSERT_EQ(s.run({"squash"}).status, 0);
  const LoggedVersion sealed_only = logged_versions(s).at("first");
  const std::string handle = change_handle(first.change);
  const std::string old_hex8 = first.version.substr(0, 8);

  expect_ok(s.run({"range-diff", "(" + old_hex8 + ")", "HEAD"}),
            "left  (" + old_hex8 + ") — 1 change\n" + "right HEAD — 1 change\n" +
                "1 paired, 0 on the left only, 0 on the right only\n" + "\n" +
                "  1→1     not readable  " + handle + "  " + old_hex8 + " → " +
                sealed_only.version.substr(0, 8) + "    first\n" +
                "\n1 pair skipped — every path that moved in it is sealed, embargoed or burned "
                "for this identity, so there is nothing to compare: " +
                handle + "\n");

  s.write_file("a.txt", "x\n");
  s.write_file("later.txt", "v3\n");
  ASSERT_EQ(s.run({"squash"}).status, 0);
  const Result mixed = s.run({"range-diff", "(" + sealed_only.version.substr(0, 8) + ")", "HEAD"});
  ASSERT_EQ(mixed.status, 0) << mixed.err;
  EXPECT_NE(mixed.out.find("  1→1     differs       " + handle), std::string::npos) << mixed.out;
  EXPECT_NE(mixed.out.find("  +  a.txt                  internal\n    @@ -0,0 +1,1 @@\n    +x\n"),
            std::string::npos)
      << mixed.out;
  EXPECT_NE(mixed.out.find("content is embargoed until 1900000000"), std::string::npos)
      << mixed.out;
  EXPECT_TRUE(mixed.out.ends_with("1 path rendered in the clear; 1 not readable here\n\n"))
      << mixed.out;
}

TEST(RangeDiff, Refusals) {
  RangeRepo r;
  const std::string usage = refusal("usage: varn range-diff <left-revset> <right-revset> [--stat]");
  const auto empty = [](const std::string& revset) {
    return refusal("revset '" + revset +
                   "' named no change — an empty answer here would leave you comparing a series "
                   "against nothing, so it is refused rather than printed");
  };
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"range-diff"}, usage},
      {{"range-diff", "HEAD"}, usage},
      {{"range-diff", "--stat", "HEAD"}, usage},
      {{"range-diff", "description(nomatch)", "HEAD"}, empty("description(nomatch)")},
      {{"range-diff", "HEAD", "description(nomatch)"}, empty("description(nomatch)")},
      // The left side is refused first.
      {{"range-diff", "description(x)", "description(y)"}, empty("description(x)")},
  };
  for (const auto& c : cases) expect_refused(r.s.run(c.args), c.err);
}

}  // namespace
}  // namespace varn::test
