/*
 * Tests the patch planner against small repositories built on disk. Each test records a version,
 * changes the working tree around it, hands the planner a patch, and compares the resulting rows
 * as one-line strings, so that outcome, content and refusal wording are checked together. Patches
 * mostly go through the real parser. The run-failure test builds its stanzas by hand and expects
 * an error in place of rows. Order matters in the setup: recording a version also writes its files
 * to disk, so a test's own changes to the tree have to come afterwards.
 */
#include "varn-work/patch/patch_plan.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-work/patch/patch_model.hpp"
#include "varn-work/patch/patch_reader.hpp"
#include "varn-work/position/patch_paths.hpp"
#include "varn-work/render/short_forms.hpp"
#include "varn-work/testing/sealed_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using codec::Visibility;

// Rows that write or delete the path itself end with this text as it stands; a rename's row puts
// "the rename's old path ...: " before it, so the cases below build both forms from the one
// constant.
const std::string kPlanBinary =
    "its bytes here are not text, and varn has no binary-patch format — the export side refuses "
    "to encode binary content and this side refuses to overwrite it";
const std::string kPlanCrlf =
    "its bytes here use CRLF line endings and a patch's line space is LF-only, so applying would "
    "silently rewrite every line ending in the file — a whole-file change no hunk in this patch "
    "describes (#1513)";

// A repository whose recorded version holds the given files, with the same files on disk unless
// the test changes them.
struct PlanRepo : testing::SealedRepo {
  // Seals each text, writes the same text to disk, and makes the resulting version the working
  // one. Files left on disk by an earlier call stay there unless this call names them again. A
  // test that wants a version without touching the disk or the working slot calls version()
  // directly.
  Oid record(const std::map<std::string, std::string>& files, std::vector<Oid> parents = {}) {
    std::vector<std::pair<std::string, Oid>> entries;
    for (const auto& [path, text] : files) {
      entries.emplace_back(path, seal(text));
      dir.write(path, text);
    }
    const Oid id = version(entries, std::move(parents));
    // The planner judges whether a path is readable by the version the workspace reads by default,
    // so a recorded version has to be put in the slot before a plan can see it.
    handle.working_slot = WorkingSlot::working(id);
    return id;
  }
};

// Wraps a bare diff in the smallest header the tests need and parses it. Without a parent the
// header has no such row at all, which the planner reports as "(none)"; with one, the text goes in
// exactly as given, so a test can name a prefix, a selector or a huge string.
PatchRecord plan_test_patch(std::string_view diff, std::optional<std::string> parent = {}) {
  std::string text = "varn-patch 1 abc\nversion: abc\n";
  if (parent) text += "parent: " + *parent + "\n";
  text += "---\n";
  text += diff;
  auto parsed = parse_patch(text);
  // The streamed message is evaluated only when the check fails, which matters because error() may
  // not be called on an expected that holds a value.
  EXPECT_TRUE(parsed.has_value()) << parsed.error().message << "\n" << text;
  // A failed parse gives an empty record, so the test goes on with no stanzas and its comparison
  // of rows fails too, rather than value() throwing.
  return parsed.value_or(PatchRecord{});
}

// A row as one line: "path[<-old] word[: content or reason]".
std::string plan_test_shape(const PlannedRow& row) {
  std::string out = row.path;
  if (row.renamed_from) out += "<-" + *row.renamed_from;
  out += " " + std::string(planned_row_word(row.outcome));
  if (const auto* write = std::get_if<RowWrite>(&row.outcome)) {
    // Missing content means a deletion, so "c.txt delete" ends at its word. A write of an empty
    // file still has content and would keep the colon, which tells the two apart in a comparison.
    if (write->content) out += ": " + *write->content;
  } else if (const auto* merged = std::get_if<RowMerged>(&row.outcome)) {
    out += ": " + merged->content;
  } else if (const auto* conflict = std::get_if<RowConflict>(&row.outcome)) {
    // The patch's side is printed even when it is empty, as it is when no base could be found.
    // Expected strings then hold two spaces, as in "theirs  | no base".
    out += ": " + conflict->detail + " | theirs " + conflict->theirs;
    out += conflict->base ? " | base " + render_detail::hex8(*conflict->base) : " | no base";
  } else {
    // Reached by whatever the branches above did not match; std::get throws if the row is not a
    // refusal, so an outcome unknown to this helper cannot pass as one.
    out += ": " + std::get<RowRefused>(row.outcome).reason;
  }
  return out;
}

// Plans the patch and gives one string per stanza, in stanza order. A run that fails is reported
// with its message and gives an empty list; the check does not stop the caller, whose own
// comparison against the expected rows then fails as well.
std::vector<std::string> plan_test_rows(PlanRepo& repo, const PatchRecord& patch,
                                        const PatchPlanOptions& options = {}) {
  auto rows = plan_patch_stanzas(repo.handle, patch, options);
  EXPECT_TRUE(rows.has_value()) << rows.error().message;
  std::vector<std::string> shapes;
  if (rows) {
    for (const PlannedRow& row : *rows) shapes.push_back(plan_test_shape(row));
  }
  return shapes;
}

// Fits the recorded c.txt "a\nb\n" exactly at its first line: "a" is context, "b" becomes "B", and
// the result is "a\nB\n". Tests that need a hunk which applies without the parent reuse it.
const std::string kModifyC =
    "diff --git a/c.txt b/c.txt\n--- a/c.txt\n+++ b/c.txt\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n";

TEST(PatchPlan, EachStanzaKindAgainstTheWorkingTree) {
  struct Case {
    std::string_view name;
    std::map<std::string, std::string> disk;  // beside the recorded c.txt "a\nb\n"
    std::string diff;
    std::string row;
  };
  // Content with a zero byte is built with an explicit length, since a plain C string would stop
  // at the zero: ("x\0", 2) keeps both bytes. Neighbouring cases differ in one respect to show
  // which check decides. A rename of a CRLF file passes without hunks, because its bytes are moved
  // unread as lines, and is refused once a hunk has to match. An absent file counts as having no
  // lines, hence "<past the end>" for an addition that expects "x".
  const std::vector<Case> cases = {
      {"modify at its lines, parent unknown", {}, kModifyC, "c.txt clean: a\nB\n"},
      {"modify of an absent file",
       {},
       "diff --git a/n.txt b/n.txt\n--- a/n.txt\n+++ b/n.txt\n@@ -1 +1 @@\n-x\n+y\n",
       "n.txt refused: the stanza modifies it and it is absent here, so there is no file for its "
       "hunks to be a change to — refused rather than writing a new file with nothing checked "
       "(#2005)"},
      {"modify over CRLF", {{"c.txt", "a\r\nb\r\n"}}, kModifyC, "c.txt refused: " + kPlanCrlf},
      {"modify over binary",
       {{"c.txt", std::string("a\nb\0\n", 5)}},
       kModifyC,
       "c.txt refused: " + kPlanBinary},
      {"add a new file",
       {},
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n"
       "@@ -0,0 +1,2 @@\n+x\n+y\n",
       "n.txt clean: x\ny\n"},
      {"add over binary",
       {{"n.txt", std::string("x\0", 2)}},
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n"
       "@@ -0,0 +1 @@\n+x\n",
       "n.txt refused: " + kPlanBinary},
      {"add whose hunks need an old side",
       {},
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n"
       "@@ -1 +1 @@\n-x\n+y\n",
       "n.txt refused: the stanza adds it, and its hunks do not describe a new file (line 1 is "
       "\"<past the end>\" here, and the patch expects \"x\") — refused (#1997)"},
      {"modify without hunks",
       {},
       "diff --git a/c.txt b/c.txt\n",
       "c.txt refused: the stanza modifies it but carries no hunks, so it names no content to "
       "check and no change to make — format-patch never writes that stanza, and apply-patch "
       "refuses it rather than write the path from nothing or report a change it did not make "
       "(#1997)"},
      {"add over the same bytes",
       {{"n.txt", "x\n"}},
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n"
       "@@ -0,0 +1 @@\n+x\n",
       "n.txt clean: x\n"},
      {"add over other bytes",
       {{"n.txt", "other\n"}},
       "diff --git a/n.txt b/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/n.txt\n"
       "@@ -0,0 +1 @@\n+x\n",
       "n.txt refused: the stanza adds it, and it already exists here with content other than the "
       "stanza adds — refused rather than writing over it (#1997)"},
      {"delete matching content",
       {},
       "diff --git a/c.txt b/c.txt\ndeleted file mode 100644\n--- a/c.txt\n+++ /dev/null\n"
       "@@ -1,2 +0,0 @@\n-a\n-b\n",
       "c.txt delete"},
      {"delete of other content",
       {},
       "diff --git a/c.txt b/c.txt\ndeleted file mode 100644\n--- a/c.txt\n+++ /dev/null\n"
       "@@ -1,2 +0,0 @@\n-a\n-z\n",
       "c.txt refused: its content here differs from the content the stanza deletes (line 2 is "
       "\"b\" here, and the patch expects \"z\") — this is not the file the patch was made "
       "against, and a deletion that does not match is refused rather than destroying content "
       "the patch never showed (#1992)"},
      {"delete leaving lines",
       {},
       "diff --git a/c.txt b/c.txt\ndeleted file mode 100644\n--- a/c.txt\n+++ /dev/null\n"
       "@@ -1 +0,0 @@\n-a\n",
       "c.txt refused: the stanza's hunks leave 1 line(s) of it, starting with \"b\", and a "
       "deletion leaves none"},
      {"delete without hunks, empty file",
       {{"e.txt", ""}},
       "diff --git a/e.txt b/e.txt\ndeleted file mode 100644\n",
       "e.txt delete"},
      {"delete without hunks, one byte",
       {{"e.txt", "x"}},
       "diff --git a/e.txt b/e.txt\ndeleted file mode 100644\n",
       "e.txt refused: the stanza deletes it with no hunks, which is how a patch deletes an empty "
       "file, and it is not empty here (1 byte(s)) — refused rather than removing content the "
       "patch never showed (#1992)"},
      {"delete of an absent file",
       {},
       "diff --git a/gone b/gone\ndeleted file mode 100644\n",
       "gone refused: the stanza deletes it and it is absent here, so there is nothing to delete "
       "— refused rather than reporting a deletion that did not happen (#1997)"},
      {"delete of binary",
       {{"e.bin", std::string("\0", 1)}},
       "diff --git a/e.bin b/e.bin\ndeleted file mode 100644\n",
       "e.bin refused: " + kPlanBinary},
      {"rename without hunks keeps CRLF bytes",
       {{"w.txt", "a\r\nb\r\n"}},
       "diff --git a/w.txt b/v.txt\nrename from w.txt\nrename to v.txt\n",
       "v.txt<-w.txt clean: a\r\nb\r\n"},
      {"rename with hunks over CRLF",
       {{"w.txt", "a\r\nb\r\n"}},
       "diff --git a/w.txt b/v.txt\nrename from w.txt\nrename to v.txt\n--- a/w.txt\n"
       "+++ b/v.txt\n@@ -1 +1 @@\n-a\n+A\n",
       "v.txt<-w.txt refused: the rename's old path w.txt: " + kPlanCrlf},
      {"rename with hunks",
       {},
       "diff --git a/c.txt b/d.txt\nrename from c.txt\nrename to d.txt\n--- a/c.txt\n"
       "+++ b/d.txt\n@@ -2 +2 @@\n-b\n+B\n",
       "d.txt<-c.txt clean: a\nB\n"},
      {"rename whose hunks do not fit",
       {},
       "diff --git a/c.txt b/d.txt\nrename from c.txt\nrename to d.txt\n--- a/c.txt\n"
       "+++ b/d.txt\n@@ -2 +2 @@\n-q\n+B\n",
       "d.txt<-c.txt refused: the rename's old path c.txt: its content here is not the content "
       "the rename's hunks were made against (line 2 is \"b\" here, and the patch expects \"q\") "
       "— refused rather than moving a file the patch does not describe (#1995)"},
      {"rename of an absent file",
       {},
       "diff --git a/gone b/d.txt\nrename from gone\nrename to d.txt\n",
       "d.txt<-gone refused: the rename's old path gone: is absent here, so there is nothing to "
       "move — refused rather than writing a file the patch never showed (#1995)"},
      {"rename of binary",
       {{"w.bin", std::string("a\0", 2)}},
       "diff --git a/w.bin b/v.bin\nrename from w.bin\nrename to v.bin\n",
       "v.bin<-w.bin refused: the rename's old path w.bin: " + kPlanBinary},
      {"rename onto other content",
       {{"d.txt", "mine\n"}},
       "diff --git a/c.txt b/d.txt\nrename from c.txt\nrename to d.txt\n",
       "d.txt<-c.txt refused: it already exists here with content other than the rename would "
       "write — refused rather than writing over it (#1995)"},
      {"rename onto the same content",
       {{"d.txt", "a\nb\n"}},
       "diff --git a/c.txt b/d.txt\nrename from c.txt\nrename to d.txt\n",
       "d.txt<-c.txt clean: a\nb\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanRepo repo;
    repo.record({{"c.txt", "a\nb\n"}});
    // Has to follow record(), which writes c.txt itself: the other way round, the recorded
    // "a\nb\n" would replace the CRLF or binary bytes a case puts there.
    for (const auto& [path, text] : c.disk) repo.dir.write(path, text);
    // The parent "feedface" is not held by the repository. None of these rows mentions it, which
    // shows that the planner turns to the parent only for a modification that misses its lines,
    // not for a failed add, delete or rename.
    EXPECT_EQ(plan_test_rows(repo, plan_test_patch(c.diff, "feedface")),
              std::vector<std::string>{c.row});
  }
}

TEST(PatchPlan, AFileThroughALinkIsRefusedWhateverTheStanza) {
  PlanRepo repo;
  repo.record({{"c.txt", "a\nb\n"}});
  // The file behind the link holds lines the modifying hunk would match, so the refusal can only
  // come from the link and not from the content.
  repo.dir.write("real/x", "a\nb\n");
  std::filesystem::create_directory_symlink(repo.dir.path() / "real", repo.dir.path() / "link");
  // The reason names the component that is the link, "link", not the whole path "link/x". It is
  // the same for a modification, a rename out of the directory and an addition, and the rename's
  // row does not put the old path before it.
  const std::string link =
      " refused: link is a symbolic link here, and apply-patch does not read, write or remove a "
      "path through a link — refused (#2014)";
  EXPECT_EQ(
      plan_test_rows(
          repo,
          plan_test_patch(
              "diff --git a/link/x b/link/x\n--- a/link/x\n+++ b/link/x\n@@ -1 +1 @@\n-a\n+A\n"
              "diff --git a/link/x b/moved\nrename from link/x\nrename to moved\n"
              "diff --git a/link/n b/link/n\nnew file mode 100644\n--- /dev/null\n"
              "+++ b/link/n\n@@ -0,0 +1 @@\n+n\n")),
      (std::vector<std::string>{"link/x" + link, "moved<-link/x" + link, "link/n" + link}));
  // Followed through the link, the added link/n would have landed at real/n; planning must leave
  // nothing there.
  EXPECT_FALSE(std::filesystem::exists(repo.dir.path() / "real" / "n"));
}

// A file created, or renamed to, under a name of the tree writer's staging shape would never be
// recorded (captures pass that shape over) and gc may take it for a killed write's leftover: the
// row is refused before anything is read. A name that only looks alike is an ordinary name, and a
// file of the shape that is already there may still be changed, or renamed to a name of its own.
TEST(PatchPlan, ANameOfTheStagingShapeIsNeitherCreatedNorRenamedTo) {
  // Takes the last component only: the row for d/.n.1.22.varn-tmp starts with the full path, while
  // its reason quotes .n.1.22.varn-tmp.
  const auto refusal = [](std::string_view name) {
    return fmt::format(
        " refused: its file name {} has the shape varn gives a working-tree file while writing "
        "it (.<name>.<pid>.<n>.varn-tmp): no capture records a file of that shape, and `varn gc` "
        "may remove it as the leftover of an interrupted write — refused rather than writing a "
        "file no change would hold",
        name);
  };
  const auto add = [](std::string_view path) {
    return fmt::format(
        "diff --git a/{0} b/{0}\nnew file mode 100644\n--- /dev/null\n+++ b/{0}\n"
        "@@ -0,0 +1 @@\n+n\n",
        path);
  };
  struct Case {
    std::string diff;
    std::string row;
  };
  const std::string shaped = ".r.txt.4242.0.varn-tmp";
  // The three near misses each break one part of the shape: no leading dot, the ending .tmp in
  // place of .varn-tmp, and "x" where the pid must be a number. The last two cases start from a
  // file that already has the shape, once changing it in place and once renaming it away, and both
  // are allowed because no new file of that shape appears.
  const std::vector<Case> cases = {
      {add(".notes.txt.99999.0.varn-tmp"),
       ".notes.txt.99999.0.varn-tmp" + refusal(".notes.txt.99999.0.varn-tmp")},
      {add("d/.n.1.22.varn-tmp"), "d/.n.1.22.varn-tmp" + refusal(".n.1.22.varn-tmp")},
      {"diff --git a/c.txt b/.c.txt.7.0.varn-tmp\nrename from c.txt\n"
       "rename to .c.txt.7.0.varn-tmp\n",
       ".c.txt.7.0.varn-tmp<-c.txt" + refusal(".c.txt.7.0.varn-tmp")},
      {add("n.txt.1.2.varn-tmp"), "n.txt.1.2.varn-tmp clean: n\n"},
      {add(".n.txt.1.2.tmp"), ".n.txt.1.2.tmp clean: n\n"},
      {add(".n.txt.x.2.varn-tmp"), ".n.txt.x.2.varn-tmp clean: n\n"},
      {"diff --git a/" + shaped + " b/" + shaped + "\n--- a/" + shaped + "\n+++ b/" + shaped +
           "\n@@ -1 +1 @@\n-r\n+R\n",
       shaped + " clean: R\n"},
      {"diff --git a/" + shaped + " b/r.txt\nrename from " + shaped + "\nrename to r.txt\n",
       "r.txt<-" + shaped + " clean: r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    PlanRepo repo;
    repo.record({{"c.txt", "a\nb\n"}});
    // Written to disk but not recorded, so the cases that change or rename it also show that the
    // planner works from the tree for a path the version does not hold.
    repo.dir.write(shaped, "r\n");
    EXPECT_EQ(plan_test_rows(repo, plan_test_patch(c.diff)), std::vector<std::string>{c.row});
  }
}

TEST(PatchPlan, AModificationOffItsLinesFallsBackToTheParent) {
  PlanRepo repo;
  // This version is the base of the three-way merges below. The second file lets the recorded
  // trees hold more than the path being patched.
  const Oid parent = repo.record({{"c.txt", "a\nb\nc\n"}, {"other", "o\n"}});
  // The working change sits on the parent: a selector names recorded versions, not it.
  repo.record({{"c.txt", "a\nb\nc\n"}, {"other", "o\n"}}, {parent});
  // Built with version() rather than record(), so neither the disk nor the working slot changes.
  // The patch can name this parent, and the repository holds it, but its c.txt is sealed to bob
  // alone and cannot be opened as a base.
  const Oid sealed_parent =
      repo.version({{"c.txt", repo.seal("a\nb\nc\n", Visibility::restricted({"bob"}))}});
  const std::string hex = codec::hex_encode(parent);
  const std::string diff =
      "diff --git a/c.txt b/c.txt\n--- a/c.txt\n+++ b/c.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n";
  // Each disk content in the table starts with "top", so the hunk misses at its first line. This
  // text opens the detail of each conflict, followed by what went wrong with the parent, if
  // anything did.
  const std::string miss = "line 1 is \"top\" here, and the patch expects \"a\"";
  struct Case {
    std::string_view name;
    std::string disk;
    std::optional<std::string> parent;
    std::string row;
  };
  // In the first case the base is a, b, c; the patch turns it into a, B, c, and the tree has top,
  // a, b, c. The two changes touch different lines, so the merge gives top, a, B, c. In the second
  // the tree has X where the patch writes B, so both sides changed one line and the row is a
  // conflict that carries the base's address. Without a usable base there is nothing to apply the
  // hunks to, so the patch's side stays empty.
  const std::vector<Case> cases = {
      {"a line above shifts the hunk; merged", "top\na\nb\nc\n", hex,
       "c.txt merged: top\na\nB\nc\n"},
      {"the same line changed here: conflict", "top\na\nX\nc\n", hex,
       "c.txt conflict: " + miss + " | theirs a\nB\nc\n | base " +
           render_detail::hex8(
               repo.handle.engine.graph_manifest(parent).value().at("c.txt").address)},
      {"no parent row", "top\na\nb\nc\n", std::nullopt,
       "c.txt conflict: " + miss +
           ", and this repo does not hold the change the patch names as its parent (none), so "
           "there is no base for a three-way | theirs  | no base"},
      {"a parent this repo does not hold", "top\na\nb\nc\n", "0123abcd",
       "c.txt conflict: " + miss +
           ", and this repo does not hold the change the patch names as its parent (0123abcd), "
           "so there is no base for a three-way | theirs  | no base"},
      {"a parent sealed beyond this identity", "top\na\nb\nc\n", codec::hex_encode(sealed_parent),
       "c.txt conflict: " + miss +
           ", and the patch's base version of this path cannot be opened here | theirs  | no "
           "base"},
  };
  // One repository serves the whole table, since planning writes nothing; only c.txt has to be put
  // back to the case's content before each plan.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    repo.dir.write("c.txt", c.disk);
    EXPECT_EQ(plan_test_rows(repo, plan_test_patch(diff, c.parent)),
              std::vector<std::string>{c.row});
  }
  // The parent holds no such file: the hunk's context cannot be found there either.
  repo.dir.write("n.txt", "top\na\nb\nc\n");
  // Here the parent is held and readable but has no n.txt, so the hunk meets no lines there and
  // reports "<past the end>". The detail gives both misses, the one in the tree and the one in the
  // parent.
  EXPECT_EQ(plan_test_rows(repo, plan_test_patch("diff --git a/n.txt b/n.txt\n--- a/n.txt\n"
                                                 "+++ b/n.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n",
                                                 hex)),
            std::vector<std::string>{
                "n.txt conflict: " + miss +
                ", and it does not apply to the change it names as its parent either (line 1 is "
                "\"<past the end>\" here, and the patch expects \"a\") — the patch and its header "
                "disagree | theirs  | no base"});
}

TEST(PatchPlan, OnlyAWholeVersionIdNamesTheBase) {
  PlanRepo repo;
  const Oid parent = repo.record({{"c.txt", "a\nb\nc\n"}});
  repo.record({{"c.txt", "a\nb\nc\n"}}, {parent});
  const std::string hex = codec::hex_encode(parent);
  std::string upper = hex;
  // The cast to unsigned char is what std::toupper requires: a negative char passed to it is
  // undefined behaviour.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The extra first line makes the hunk miss. If it matched in place, the parent would not be
  // consulted and each form of the name would give the same clean row.
  repo.dir.write("c.txt", "top\na\nb\nc\n");
  const std::string diff =
      "diff --git a/c.txt b/c.txt\n--- a/c.txt\n+++ b/c.txt\n@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n";
  // Builds the row for a parent the repository is taken not to hold. The argument is the text as
  // echoed, which for a very long name is shorter than what the patch said.
  const auto unknown = [](std::string_view shown) {
    return "c.txt conflict: line 1 is \"top\" here, and the patch expects \"a\", and this repo "
           "does not hold the change the patch names as its parent (" +
           std::string(shown) + "), so there is no base for a three-way | theirs  | no base";
  };
  // A stranger's header may not pick this repository's own versions as the base by naming them
  // the way a user would: every form but the whole id is a parent this repository lacks.
  const std::string long_row(std::size_t{1} << 20, 'f');
  const struct {
    const char* name;
    std::string parent;
    std::string row;
  } cases[] = {
      {"the whole id", hex, "c.txt merged: top\na\nB\nc\n"},
      {"a prefix of it", hex.substr(0, 12), unknown(hex.substr(0, 12))},
      {"the working change", "@", unknown("@")},
      {"the dock's tip", "HEAD", unknown("HEAD")},
      {"an ancestor of the tip", "HEAD~1", unknown("HEAD~1")},
      {"the whole id in capitals", upper, unknown(upper)},
      // The row is echoed in the detail, so a huge one is cut there.
      {"a megabyte row", long_row, unknown(std::string(kPatchEchoLimit, 'f') + "…")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_test_rows(repo, plan_test_patch(diff, c.parent)),
              std::vector<std::string>{c.row});
  }
}

// Marks an address as burned in the engine's own table only. The sealed bytes are not removed
// here, so a refusal in the test comes from the mark and not from a failed read.
void plan_test_burn(PlanRepo& repo, const Oid& address) {
  core::Tombstone mark;
  mark.target = address;
  repo.handle.engine.burn.emplace(address, mark);
}

TEST(PatchPlan, APathThisIdentityCannotReadIsRefused) {
  PlanRepo repo;
  const Oid theirs = repo.seal("a\nb\n", Visibility::restricted({"bob"}));
  const Oid burnt = repo.seal("a\nb\n");
  // version() does not write to disk, so the two files are put there by hand further down. Both
  // are readable on disk and the hunk for burnt.txt would match its bytes: the refusals rest on
  // what the recorded version says about each path.
  const Oid version = repo.version({{"burnt.txt", burnt}, {"theirs.txt", theirs}});
  repo.handle.working_slot = WorkingSlot::working(version);
  plan_test_burn(repo, burnt);
  repo.dir.write("burnt.txt", "a\nb\n");
  repo.dir.write("theirs.txt", "a\nb\n");
  const std::string modify =
      "diff --git a/burnt.txt b/burnt.txt\n--- a/burnt.txt\n+++ b/burnt.txt\n@@ -1 +1 @@\n-a\n+A\n"
      "diff --git a/theirs.txt b/moved\nrename from theirs.txt\nrename to moved\n";
  // The second row belongs to the new path "moved", but the reason blames theirs.txt, as the old
  // path is the one that cannot be read.
  EXPECT_EQ(
      plan_test_rows(repo, plan_test_patch(modify)),
      (std::vector<std::string>{
          "burnt.txt refused: its content was burned (ADR 0038) — the bytes at " +
              render_detail::hex8(burnt) +
              " are gone by design, so there is nothing for the patch to apply onto",
          "moved<-theirs.txt refused: the rename's old path theirs.txt: this identity holds no "
          "live key for it (content " +
              render_detail::hex8(theirs) +
              ") — a patch may not write onto a path it cannot read, because the three-way would "
              "have no `ours` side and a blind overwrite would destroy content nobody here can "
              "see"}));
}

TEST(PatchPlan, ACaseOnlyRenameIsNotBlockedByItsOwnFile) {
  PlanRepo repo;
  repo.record({{"A.txt", "a\n"}});
  // ext4 keeps both spellings apart; the probe plays a file system where they are one file.
  repo.dir.write("a.txt", "other\n");
  const PatchRecord patch =
      plan_test_patch("diff --git a/A.txt b/a.txt\nrename from A.txt\nrename to a.txt\n");
  // With the default probe the two spellings are two files, so a.txt with "other\n" stands in the
  // rename's way.
  EXPECT_EQ(plan_test_rows(repo, patch),
            std::vector<std::string>{
                "a.txt<-A.txt refused: it already exists here with content other than the "
                "rename would write — refused rather than writing over it (#1995)"});
  // The probe calls paths equal when they match in lower case. The new spelling then counts as the
  // old file itself, its "other\n" is not held against the rename, and the content written is
  // A.txt's "a\n".
  const PatchPlanOptions folding{
      .content_limit = kPatchPlanLimit,
      .same_file = [](const std::filesystem::path& a, const std::filesystem::path& b) {
        return lowercase_path(a) == lowercase_path(b);
      }};
  EXPECT_EQ(plan_test_rows(repo, patch, folding),
            std::vector<std::string>{"a.txt<-A.txt clean: a\n"});
}

TEST(PatchPlan, CollisionsAreRefusedBeforeAnyRead) {
  PlanRepo repo;
  repo.record({{"c.txt", "a\nb\n"}});
  const std::string twice =
      "refused: more than one stanza of this patch writes or deletes it, so no one result is the "
      "patch's — refused (#1997)";
  // Both stanzas are refused, not just the second: neither is preferred, although each would apply
  // cleanly alone and they agree on the result.
  EXPECT_EQ(plan_test_rows(repo, plan_test_patch(kModifyC + kModifyC)),
            std::vector<std::string>(2, "c.txt " + twice));
  // A directory cannot be read as a file, and reading it fails the run: colliding stanzas never
  // get that far, however many name it.
  repo.dir.mkdir("adir");
  const std::string modify_dir =
      "diff --git a/adir b/adir\n--- a/adir\n+++ b/adir\n@@ -1 +1 @@\n-a\n+A\n";
  // A single stanza for adir would fail the whole run with "Is a directory". Getting three rows
  // back is therefore the proof that the collision was settled before the read.
  EXPECT_EQ(plan_test_rows(repo, plan_test_patch(modify_dir + modify_dir + modify_dir)),
            std::vector<std::string>(3, "adir " + twice));
  // A refusal that needs no read is kept beside the collision.
  repo.dir.write("real/x", "a\n");
  std::filesystem::create_directory_symlink(repo.dir.path() / "real", repo.dir.path() / "link");
  const std::string modify_link =
      "diff --git a/link/x b/link/x\n--- a/link/x\n+++ b/link/x\n@@ -1 +1 @@\n-a\n+A\n";
  EXPECT_EQ(plan_test_rows(repo, plan_test_patch(modify_link + modify_link)),
            std::vector<std::string>(
                2,
                "link/x refused: link is a symbolic link here, and apply-patch does not read, "
                "write or remove a path through a link — refused (#2014); and more than one "
                "stanza of this patch writes or deletes it, so no one result is the patch's — "
                "refused (#1997)"));
}

TEST(PatchPlan, ThePlanKeepsTheBytesItReadOncePerPath) {
  PlanRepo repo;
  repo.record({{"c.txt", "a\nb\n"}, {"d.txt", "d\n"}});
  // c.txt is both modified and the source of a rename; e.txt is not there yet.
  auto plan = plan_patch(
      repo.handle,
      plan_test_patch(kModifyC +
                      "diff --git a/c.txt b/e.txt\nrename from c.txt\nrename to e.txt\n"
                      "diff --git a/d.txt b/d.txt\ndeleted file mode 100644\n--- a/d.txt\n"
                      "+++ /dev/null\n@@ -1 +0,0 @@\n-d\n"));
  // Stops the test here on failure, because the following checks dereference the plan.
  ASSERT_TRUE(plan.has_value()) << plan.error().message;
  EXPECT_EQ(plan->rows.size(), 3u);
  // c.txt appears once although two stanzas use it, and holds its bytes from before the patch, not
  // the modified text. e.txt is present with no bytes: the planner looked and found no file, which
  // is different from a path it did not look at, which would have no entry.
  EXPECT_EQ(plan->before, (std::map<std::string, std::optional<std::string>>{
                              {"c.txt", "a\nb\n"}, {"d.txt", "d\n"}, {"e.txt", std::nullopt}}));
  // The rows are those plan_patch_stanzas gives.
  auto rows = plan_patch_stanzas(repo.handle, plan_test_patch(kModifyC));
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(plan_test_shape(rows->at(0)), "c.txt clean: a\nB\n");
}

TEST(PatchPlan, RunFailures) {
  PlanRepo repo;
  repo.record({{"c.txt", "a\nb\n"}});
  repo.dir.mkdir("adir");
  // An ASSERT, since without the pipe in place its case would meet an absent file and give a
  // refused row instead of a run failure.
  ASSERT_EQ(::mkfifo((repo.dir.path() / "pipe").c_str(), 0600), 0);
  PatchStanza nameless;
  PatchStanza rename_from_nothing{
      .kind = StanzaKind::kRename, .old_path = std::nullopt, .new_path = "c.txt", .hunks = {}};
  // The hunks are borrowed from a parsed patch because a modification without hunks is refused as
  // a row; with them, the case is about the path alone. The later stanzas copy the same hunks for
  // the same reason.
  PatchStanza outside{.kind = StanzaKind::kModify,
                      .old_path = "../evil",
                      .new_path = "../evil",
                      .hunks = plan_test_patch(kModifyC).stanzas.at(0).hunks};
  PatchStanza into_store{
      .kind = StanzaKind::kAdd, .old_path = std::nullopt, .new_path = ".varn/gates", .hunks = {}};
  PatchStanza directory{
      .kind = StanzaKind::kModify, .old_path = "adir", .new_path = "adir", .hunks = outside.hunks};
  PatchStanza pipe = directory;
  pipe.old_path = pipe.new_path = "pipe";
  // Too long to open: the read error echoes the patch's path cut, not all of it.
  std::string too_long;
  // Twenty components of 250 characters plus a slash, then "f", make 5021 bytes. Each component is
  // within the usual 255-byte name limit on Linux, so it is the total, above the 4096 bytes of
  // PATH_MAX, that cannot be opened.
  for (int i = 0; i < 20; ++i) too_long += std::string(250, 'x') + "/";
  too_long += "f";
  PatchStanza long_name = directory;
  long_name.old_path = long_name.new_path = too_long;
  PatchStanza under_a_file = directory;
  under_a_file.old_path = under_a_file.new_path = "c.txt/\x1b[2J";
  // A sparse file just over the bound: the patch chooses what is read, so the size is checked
  // before a byte is.
  { std::ofstream big(repo.dir.path() / "big.txt"); }
  std::filesystem::resize_file(repo.dir.path() / "big.txt", kPatchTreeFileLimit + 1);
  PatchStanza big = directory;
  big.old_path = big.new_path = "big.txt";
  struct Case {
    std::string_view name;
    std::vector<PatchStanza> stanzas;
    std::string error;
  };
  // In the third case the directory stanza comes first and would fail on its read, yet the error
  // is about "../evil": the paths of all stanzas are checked before the tree is read. Two of the
  // messages also show how a path from the patch is echoed, cut at kPatchEchoLimit and with the
  // escape character replaced by its picture.
  const std::vector<Case> cases = {
      {"a stanza naming no path",
       {nameless},
       "malformed varn patch: a stanza names neither an old nor a new path"},
      {"a rename naming no old path",
       {rename_from_nothing},
       "malformed varn patch: the rename to c.txt names no path it renames from"},
      {"a path outside the repository, after a good stanza",
       {directory, outside},
       "the patch names a path outside the repo (../evil) — refused"},
      {"a path inside the store", {into_store}, check_patch_path(".varn/gates").error().message},
      {"a directory where the file should be",
       {directory},
       "read " + (repo.dir.path() / "adir").string() + ": Is a directory"},
      // A FIFO would block the run forever if it were opened for a plain read.
      {"a FIFO where the file should be",
       {pipe},
       "read " + (repo.dir.path() / "pipe").string() + ": not a regular file"},
      {"a name too long to open",
       {long_name},
       "read " + (repo.dir.path() / too_long.substr(0, kPatchEchoLimit)).string() +
           "…: File name too long"},
      // The name is the patch's, so its control characters come back as their pictures.
      {"a name under a file",
       {under_a_file},
       "read " + (repo.dir.path() / "c.txt").string() + "/\xe2\x90\x9b[2J: Not a directory"},
      {"a working-tree file over the read bound",
       {big},
       "read " + (repo.dir.path() / "big.txt").string() +
           ": the file is larger than the 64 MiB apply-patch reads of a working-tree file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchRecord patch;
    // The stanzas go straight into the record without the parser, so the planner's own checks are
    // what answers.
    patch.stanzas = c.stanzas;
    auto planned = plan_patch_stanzas(repo.handle, patch);
    // Guards the calls to error() below; a failure here ends the test, so later cases of the table
    // do not run.
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().message, c.error);
    EXPECT_EQ(planned.error().code, "error");
  }
}

TEST(PatchPlan, PlannedContentIsBounded) {
  EXPECT_EQ(kPatchPlanLimit, std::uint64_t{1} << 30);
  EXPECT_EQ(patch_plan_limit_text(kPatchPlanLimit), "1 GiB");
  EXPECT_EQ(patch_plan_limit_text(std::uint64_t{64} << 20), "64 MiB");
  EXPECT_EQ(patch_plan_limit_text(10), "10 bytes");

  PlanRepo repo;
  repo.record({{"c.txt", "a\nb\n"}, {"d.txt", "a\nb\n"}, {"e.txt", "a\nb\n"}});
  // Four bytes planned and four read a stanza, over three files: what is read is held too.
  std::string diff;
  // The loop variable is a std::string, made from each literal, so that the + chains below
  // concatenate strings instead of adding pointers.
  for (const std::string name : {"c.txt", "d.txt", "e.txt"}) {
    diff += "diff --git a/" + name + " b/" + name + "\n--- a/" + name + "\n+++ b/" + name +
            "\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n";
  }
  const PatchRecord patch = plan_test_patch(diff);
  // Each file costs 4 bytes read and 4 planned, 8 in all, so three files come to exactly 24. A
  // plan that just reaches its limit is accepted.
  EXPECT_EQ(plan_test_rows(repo, patch, {.content_limit = 24}).size(), 3u);
  // One byte less: the total is 16 after d.txt, and e.txt would bring it to 24, over 23, so that
  // path is named. The whole run fails, and the rows already planned are not returned.
  auto planned = plan_patch_stanzas(repo.handle, patch, {.content_limit = 23});
  ASSERT_FALSE(planned.has_value());
  EXPECT_EQ(planned.error().message,
            "the patch plans more than 23 bytes of file content (reached at e.txt), and "
            "apply-patch holds the whole plan in memory — refused");
}

}  // namespace
}  // namespace varn::work
