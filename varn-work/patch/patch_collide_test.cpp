/*
 * Feeds short made-up patches to the collision pass and compares what becomes of each row. A
 * compact stanza description is expanded into a planned row and a matching stanza, and the refusal
 * texts are assembled from shared constants. Folding cases hand in a probe of their own, so they
 * can run on a file system that keeps letter case apart. Two further tests look at the spellings
 * note and the path keys alone.
 */
#include "varn-work/patch/patch_collide.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn-work/patch/patch_model.hpp"
#include "varn-work/position/patch_paths.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

// Plays a file system that folds letter case on one that does not.
bool collide_test_folding(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Compares the names only and never looks at the disk, so two spellings match whether or not
  // either file exists.
  return lowercase_path(a) == lowercase_path(b);
}

struct CollideStanza {
  StanzaKind kind;
  std::string path;
  // Set for renames only; `path` is then the new name.
  std::optional<std::string> renamed_from{};
  std::optional<std::string> refused{};  // the planner's own refusal, if any
};

// Each row's outcome after the pass: "clean", or the refusal reason.
std::vector<std::string> collide_test_run(const testing::ScratchDir& dir,
                                          const std::vector<CollideStanza>& given, bool folding) {
  std::vector<PlannedRow> rows;
  std::vector<PatchStanza> stanzas;
  for (const CollideStanza& s : given) {
    // The content is arbitrary, as the pass looks at paths and stanza kinds. The order of the next
    // lines matters: a given refusal replaces whatever was planned, a deletion included.
    RowOutcome outcome = RowWrite{.content = std::string("x\n")};
    if (s.kind == StanzaKind::kDelete) outcome = RowWrite{.content = std::nullopt};
    if (s.refused) outcome = RowRefused{.reason = *s.refused};
    rows.push_back(
        PlannedRow{.path = s.path, .renamed_from = s.renamed_from, .outcome = std::move(outcome)});
    // Pushed in step with its row, since the pass pairs the two by index. Without a rename both
    // paths are the same.
    stanzas.push_back(PatchStanza{.kind = s.kind,
                                  .old_path = s.renamed_from.value_or(s.path),
                                  .new_path = s.path,
                                  .hunks = {}});
  }
  if (folding) {
    refuse_patch_collisions(rows, stanzas, dir.path(), collide_test_folding);
  } else {
    // The default probe decides here, so these cases expect a file system that keeps letter case
    // apart.
    refuse_patch_collisions(rows, stanzas, dir.path());
  }
  std::vector<std::string> out;
  for (const PlannedRow& row : rows) {
    const auto* refused = std::get_if<RowRefused>(&row.outcome);
    // A row that was not refused shows its outcome word, so an untouched deletion reads `delete`.
    out.push_back(refused ? refused->reason : std::string(planned_row_word(row.outcome)));
  }
  return out;
}

const std::string kTwoWrites =
    "more than one stanza of this patch writes or deletes it, so no one result is the patch's — "
    "refused (#1997)";
// Starts mid-sentence; the cases put `it is` or the rename's old path before it.
const std::string kRemovedTwice =
    "removed by more than one stanza of this patch, as a deletion and as a rename's old path, so "
    "the second removal would find it gone — refused (#2006)";
// Names `x` outright, so a case using it must rename away from that path.
const std::string kCopied =
    "the rename's old path x is renamed by more than one stanza of this patch, which would copy "
    "it — refused, as a copy is (#1997)";

TEST(PatchCollide, OneResultPerFile) {
  const auto M = StanzaKind::kModify;
  const auto A = StanzaKind::kAdd;
  const auto D = StanzaKind::kDelete;
  const auto R = StanzaKind::kRename;
  // The capitalised name comes first because spellings are listed in byte order.
  const std::string docs_note =
      "; the patch spells it Docs/A.md and docs/a.md, and those names are one file on this "
      "filesystem (#2007)";
  struct Case {
    std::string_view name;
    bool folding;
    std::vector<CollideStanza> stanzas;
    // One expected text per stanza, in the same order.
    std::vector<std::string> rows;
  };
  // Counts decide each case. Renaming `x` onto a modified `y` gives `y` two writes, so both rows
  // are refused. The case-only rename folds both names into one key, but that key has just one
  // write and one removal, so the row passes.
  const std::vector<Case> cases = {
      {"two modifications of one file",
       false,
       {{M, "a.txt"}, {M, "a.txt"}},
       {kTwoWrites, kTwoWrites}},
      {"distinct files",
       false,
       {{M, "a.txt"}, {A, "b.txt"}, {D, "c.txt"}},
       {"clean", "clean", "delete"}},
      {"two spellings, case kept apart",
       false,
       {{M, "Docs/A.md"}, {M, "docs/a.md"}},
       {"clean", "clean"}},
      {"two spellings of an existing file, case folded",
       true,
       {{M, "Docs/A.md"}, {M, "docs/a.md"}},
       {kTwoWrites + docs_note, kTwoWrites + docs_note}},
      {"two spellings of a new file, case folded",
       true,
       {{A, "New.txt"}, {A, "new.txt"}},
       {kTwoWrites + "; the patch spells it New.txt and new.txt, and those names are one file on "
                     "this filesystem (#2007)",
        kTwoWrites + "; the patch spells it New.txt and new.txt, and those names are one file on "
                     "this filesystem (#2007)"}},
      {"a deletion and a rename away",
       false,
       {{D, "x"}, {R, "y", "x"}},
       {"it is " + kRemovedTwice, "the rename's old path x is " + kRemovedTwice}},
      {"two renames away", false, {{R, "y", "x"}, {R, "z", "x"}}, {kCopied, kCopied}},
      {"a rename onto a file another stanza writes",
       false,
       {{M, "y"}, {R, "y", "x"}},
       {kTwoWrites, kTwoWrites}},
      {"a modification and a rename away", false, {{M, "x"}, {R, "y", "x"}}, {"clean", "clean"}},
      {"a case-only rename, case folded", true, {{R, "a.txt", "A.txt"}}, {"clean"}},
      {"a planner refusal keeps its reason",
       false,
       {{M, "a.txt", std::nullopt, "link is a symbolic link here"}, {M, "a.txt"}},
       {"link is a symbolic link here; and " + kTwoWrites, kTwoWrites}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, with the same two files in each. The other paths in the table do
    // not exist, so found and missing files are both covered.
    testing::ScratchDir dir;
    dir.make_repo();
    dir.write("Docs/A.md", "a\n");
    dir.write("A.txt", "a\n");
    EXPECT_EQ(collide_test_run(dir, c.stanzas, c.folding), c.rows);
  }
}

TEST(PatchCollide, SpellingsNoteListsEachNameOnceInByteOrder) {
  // The repeated `b` is dropped, and two names remain to be listed.
  EXPECT_EQ(spelling_suffix({"b", "B", "b"}),
            "; the patch spells it B and b, and those names are one file on this filesystem "
            "(#2007)");
  // One name used twice is still one spelling, so there is nothing to explain.
  EXPECT_EQ(spelling_suffix({"a.txt", "a.txt"}), "");
  EXPECT_EQ(spelling_suffix({}), "");
}

TEST(PatchCollide, KeysMeetThroughALinkAboveTheRoot) {
  // A root reached through a link: an existing file's key is canonical, and a missing file's key
  // must be built on the same root or the two would never meet.
  testing::ScratchDir dir;
  dir.make_repo("real");
  dir.write("real/Here.txt", "h\n");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "via");
  const std::vector<PlannedRow> rows = {
      PlannedRow{.path = "Here.txt", .renamed_from = std::nullopt, .outcome = RowWrite{}},
      PlannedRow{.path = "here.txt", .renamed_from = std::nullopt, .outcome = RowWrite{}},
  };
  // The root is given through the link, and folding is switched on directly instead of being
  // probed.
  const auto keys = collision_keys(dir.path() / "via", rows, true);
  // ASSERT, because the checks below index both entries.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_TRUE(keys[0].path.found);
  EXPECT_FALSE(keys[1].path.found);
  // One file was found and the other was not, yet both keys are the lower-cased path under `real`.
  // Had the missing one been built on `via`, they would differ.
  EXPECT_EQ(keys[0].path.key, keys[1].path.key);
}

}  // namespace
}  // namespace varn::work
