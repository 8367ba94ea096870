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
  std::string handle(const std::string& subject) const {
    return change_handle(change.at(subject));
  }
};

TEST(RangeDiff, SameSeriesOnBothSidesIsTheSameVersion) {
  RangeRepo r;
  const auto before = store_file_bytes(r.s.work());
  expect_ok(r.s.run({"range-diff", "HEAD", "HEAD"}),
            "left  HEAD — 1 change\n"
            "right HEAD — 1 change\n"
            "1 paired, 0 on the left only, 0 on the right only\n"
            "\n"
            "  1→1     same version  " + r.handle("second") + "  " + r.hex8("second") + " → " +
                r.hex8("second") + "    second\n");
  EXPECT_EQ(store_file_bytes(r.s.work()), before);
}

TEST(RangeDiff, AChangeOnOneSideOnly) {
  RangeRepo r;
  expect_ok(r.s.run({"range-diff", "ancestors(HEAD)", "HEAD"}),
            "left  ancestors(HEAD) — 2 changes\n"
            "right HEAD — 1 change\n"
            "1 paired, 1 on the left only, 0 on the right only\n"
            "\n"
            "  1→—     left only     —         " + r.hex8("first") + "               first\n"
            "  2→1     same version  " + r.handle("second") + "  " + r.hex8("second") + " → " +
                r.hex8("second") + "    second\n");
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

  const std::string head = "left  (" + old_second + ") — 1 change\n" +
                           "right HEAD — 1 change\n" +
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
            "left  (" + old_second + ") — 1 change\n" +
                "right HEAD — 1 change\n" +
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
