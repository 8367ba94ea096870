/*
 * Compares patch text byte for byte, along with the counts that go with it. Rows come from
 * text_row, which diffs two real texts, and from rung_row, which takes a rung built by hand. They
 * are tested singly through classify_patch_row, or wrapped by delta_of, which fills in the tally
 * that the closing disclosure line reports. Most expectations are whole strings, so a change of
 * wording, order or spacing shows up here.
 */
#include "varn-work/render/unified_diff.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "varn-work/render/test_fixtures.hpp"
#include "varn-work/text/patch_path.hpp"

namespace varn::work {
namespace {

using namespace testing;
using Kind = PatchRowDisposition::Kind;

TEST(PatchRow, Classification) {
  DeltaRow binary = rung_row("b", BinaryRung{});
  // The binary reason quotes both sizes, so the sealed and burned sides that rung_row sets are
  // replaced: five bytes and an absent side give "(5 bytes → absent)".
  binary.old_side = DeltaSide::readable(bytes("12345"), oid(1));
  binary.new_side = DeltaSide::absent();
  DeltaRow renamed_identical = rung_row("r", IdenticalRung{});
  renamed_identical.change.delta_class = DeltaClass::kRenamed;
  // The rung holds a real hunk, so this row passes the earlier tests and is omitted by its sealed
  // flag alone; the same texts without the flag form the last case and are rendered.
  DeltaRow sealed_lines = text_row("s", "a\n", "b\n");
  sealed_lines.change.sealed = true;
  using R = UnreadableRung::Reason;
  // The embargo row uses 86399, the last second of 1970-01-01, to check that the reason gives the
  // number and its UTC text side by side.
  const struct {
    DeltaRow row;
    Kind kind;
    std::string kind_word;
    std::string reason;
  } cases[] = {
      {rung_row("m", UnreadableRung{R::kMissing}), Kind::kOmitted, "missing",
       "content is in neither tree"},
      {rung_row("m", UnreadableRung{R::kBurned}), Kind::kOmitted, "burned",
       "content was burned — the bytes are gone by design (ADR 0038)"},
      {rung_row("m", UnreadableRung{R::kEmbargoed, 86399}), Kind::kOmitted, "embargoed",
       "content is embargoed until 86399 (1970-01-01 23:59:59 UTC) — the key is withheld from "
       "everyone until then, its author included (ADR 0007), so no grant opens it early"},
      {rung_row("m", UnreadableRung{R::kSealed}), Kind::kOmitted, "sealed",
       "content not readable here — this identity holds no live key for it"},
      {rung_row("i", IdenticalRung{}), Kind::kUnchanged, "",
       "content is byte-identical — only the seal moved"},
      {renamed_identical, Kind::kRender, "", ""},
      {rung_row("e", EmptyRung{}), Kind::kRender, "", ""},
      {binary, Kind::kOmitted, "binary",
       "binary content is never encoded into a patch — varn has no binary-patch format (5 bytes "
       "→ absent)"},
      {rung_row("t", TooLargeRung{2001, 4000}), Kind::kOmitted, "too-large",
       "too large to diff line by line, so there are no hunks to carry (2001 → 4000 lines)"},
      {text_row("n", "a\n", "a"), Kind::kOmitted, "no-line-delta",
       "no line-level difference — a trailing newline or line ending changed, and a patch "
       "carries a path's ending on a line one of its hunks shows, so this row has no line to "
       "carry it; a bundle carries the bytes"},
      {sealed_lines, Kind::kOmitted, "sealed",
       "the key is not held here, and the path's own name is withheld with it"},
      {text_row("l", "a\n", "b\n"), Kind::kRender, "", ""},
  };
  for (const auto& c : cases) {
    const PatchRowDisposition d = classify_patch_row(c.row);
    EXPECT_EQ(d.kind, c.kind) << c.row.change.path;
    EXPECT_EQ(d.kind_word, c.kind_word) << c.row.change.path;
    EXPECT_EQ(d.reason, c.reason) << c.row.change.path;
  }
}

TEST(UnifiedDiff, WholePatch) {
  std::vector<DeltaRow> rows;
  // The new side alone lacks its final newline. "three" therefore counts as changed, and the hunk
  // holds "-three" and "+three", with the marker after the latter.
  rows.push_back(text_row("src/a.txt", "one\ntwo\nthree\n", "one\n2\nthree"));
  // With an empty new side the hunk header reads "+0,0", and /dev/null takes the place of the new
  // path.
  rows.push_back(text_row("old.txt", "bye\n", "", DeltaClass::kDeleted));
  // An identical rename yields three header lines and no hunk. It is also absent from the closing
  // count: the three paths in the clear are src/a.txt, old.txt and added.txt.
  DeltaRow renamed = rung_row("after.txt", IdenticalRung{});
  renamed.change.delta_class = DeltaClass::kRenamed;
  renamed.change.old_path = "before.txt";
  rows.push_back(renamed);
  // Sits between rendered rows, yet its line moves ahead of the diff while the rendered rows keep
  // their order. Names are padded to a common column: 7 characters plus 16 spaces here, 8 plus 15
  // for same.txt.
  DeltaRow binary = rung_row("pic.png", BinaryRung{});
  binary.old_side = DeltaSide::readable(bytes("12345"), oid(1));
  binary.new_side = DeltaSide::readable(bytes("1234567"), oid(2));
  rows.push_back(binary);
  rows.push_back(rung_row("same.txt", IdenticalRung{}));
  rows.push_back(text_row("added.txt", "", "new\n", DeltaClass::kAdded));
  EXPECT_EQ(
      write_unified_diff(delta_of(std::move(rows))),
      "omitted from the diff below — named here so that a path left out is never read as "
      "a path that did not change:\n"
      "  M  pic.png" +
          sp(16) +
          "internal   — binary content is never encoded into a patch — "
          "varn has no binary-patch format (5 bytes → 7 bytes)\n"
          "\n"
          "not diffed below because the content did not change — named here so that a re-seal "
          "is never counted as something the reader could not see:\n"
          "  M  same.txt" +
          sp(15) +
          "internal   — content is byte-identical — only the seal "
          "moved\n"
          "\n"
          "diff --git a/src/a.txt b/src/a.txt\n"
          "--- a/src/a.txt\n"
          "+++ b/src/a.txt\n"
          "@@ -1,3 +1,3 @@\n"
          " one\n"
          "-two\n"
          "-three\n"
          "+2\n"
          "+three\n"
          "\\ No newline at end of file\n"
          "diff --git a/old.txt b/old.txt\n"
          "deleted file mode 100644\n"
          "--- a/old.txt\n"
          "+++ /dev/null\n"
          "@@ -1,1 +0,0 @@\n"
          "-bye\n"
          "diff --git a/before.txt b/after.txt\n"
          "rename from before.txt\n"
          "rename to after.txt\n"
          "diff --git a/added.txt b/added.txt\n"
          "new file mode 100644\n"
          "--- /dev/null\n"
          "+++ b/added.txt\n"
          "@@ -0,0 +1,1 @@\n"
          "+new\n"
          "--\n"
          "3 paths rendered in the clear\n"
          "1 path omitted from the diff and named above, with the reason for each\n"
          "1 path named above whose content did not change, so there is nothing to apply\n");
}

TEST(UnifiedDiff, EdgeShapes) {
  // A delta without rows still writes the closing line and a count of zero, with neither section
  // heading.
  EXPECT_EQ(write_unified_diff(Delta{}), "--\n0 paths rendered in the clear\n");

  // An empty file has no lines to show, so the mode line alone records that it was added.
  DeltaRow empty_added = rung_row("e", EmptyRung{true});
  empty_added.change.delta_class = DeltaClass::kAdded;
  EXPECT_EQ(write_unified_diff(delta_of({empty_added})),
            "diff --git a/e b/e\nnew file mode 100644\n--\n0 paths rendered in the clear\n");

  // Both sides lack their final newline and differ only there: the marker lands on both.
  EXPECT_EQ(write_unified_diff(delta_of({text_row("f", "a\nb", "a\nc")})),
            "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end "
            "of file\n+c\n\\ No newline at end of file\n--\n1 path rendered in the clear\n");

  // Both sides lack their final newline and end on the same line: it stays context.
  EXPECT_EQ(write_unified_diff(delta_of({text_row("g", "x\nb", "y\nb")})),
            "diff --git a/g b/g\n--- a/g\n+++ b/g\n@@ -1,2 +1,2 @@\n-x\n+y\n b\n\\ No newline "
            "at end of file\n--\n1 path rendered in the clear\n");

  // Two rows check the plural "paths"; the line feed that opens the search text makes sure the
  // count begins a line.
  std::vector<DeltaRow> omitted{rung_row("x", BinaryRung{}), rung_row("y", BinaryRung{})};
  const std::string two = write_unified_diff(delta_of(std::move(omitted)));
  EXPECT_NE(two.find("\n2 paths omitted from the diff and named above"), std::string::npos);
}

// A file name holding a line break must not be able to add header lines of its own.
TEST(UnifiedDiff, HostileNamesAreQuotedLikeGit) {
  // Written raw, the line break in this new name would start a line reading "+++ b/evil"; quoted,
  // it becomes a backslash and an n inside one header line.
  DeltaRow row = text_row("x\n+++ b/evil", "a\n", "b\n", DeltaClass::kRenamedModified);
  // Holds a quote, which comes out escaped, and a trailing backslash, which comes out as a slash
  // because paths are written in slash form.
  row.change.old_path = "old\"name\\";
  const std::string patch = write_unified_diff(delta_of({row}));
  EXPECT_EQ(patch.substr(0, patch.find("@@")),
            "diff --git \"a/old\\\"name/\" \"b/x\\n+++ b/evil\"\n"
            "rename from \"old\\\"name/\"\n"
            "rename to \"x\\n+++ b/evil\"\n"
            "--- \"a/old\\\"name/\"\n"
            "+++ \"b/x\\n+++ b/evil\"\n");
  std::istringstream lines(patch);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(line, "+++ b/evil");
  // Reading the quoted name back restores the real line break, so quoting loses nothing of this
  // name.
  EXPECT_EQ(unquote_patch_path("\"b/x\\n+++ b/evil\""), "b/x\n+++ b/evil");
}

TEST(PatchFidelity, CountsKindsInFixedOrderAndNotesCrlf) {
  std::vector<DeltaRow> rows;
  // A too-large row comes first here, yet missing leads the result, as the order follows the word
  // list and not the rows. The identical row counts as unchanged, which leaves three omitted.
  rows.push_back(rung_row("t", TooLargeRung{1, 2}));
  rows.push_back(rung_row("m", UnreadableRung{UnreadableRung::Reason::kMissing}));
  rows.push_back(rung_row("t2", TooLargeRung{1, 2}));
  rows.push_back(rung_row("i", IdenticalRung{}));
  rows.push_back(text_row("crlf", "a\r\nb\r\n", "a\r\nc\r\n"));
  const PatchFidelity f = patch_fidelity_summary(delta_of(std::move(rows)));
  EXPECT_EQ(f.omitted_by_kind,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"missing", 1}, {"too-large", 2}}));
  EXPECT_EQ(f.lossy, std::vector<std::string>{"crlf-normalized"});
  EXPECT_EQ(f.omitted, 3u);
  EXPECT_EQ(f.unchanged, 1u);

  // A CRLF file that is only named, not rendered, loses nothing.
  const PatchFidelity g = patch_fidelity_summary(delta_of({text_row("n", "a\r\n", "a\n")}));
  // The row's stored hunks are empty, so it counts as no-line-delta and its CRLF is not looked at.
  EXPECT_TRUE(g.lossy.empty());
  EXPECT_EQ(g.omitted_by_kind,
            (std::vector<std::pair<std::string, std::uint64_t>>{{"no-line-delta", 1}}));
}

TEST(NamedSection, EmptyListGivesNothing) {
  // No lines means no heading either; with lines, a blank line closes the section.
  EXPECT_EQ(named_section("head:\n", {}), "");
  EXPECT_EQ(named_section("head:\n", {"a", "b"}), "head:\na\nb\n\n");
}

}  // namespace
}  // namespace varn::work
