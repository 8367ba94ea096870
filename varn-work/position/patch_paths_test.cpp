#include "varn-work/position/patch_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/testing/signed_history.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;

// A file system that folds letter case, played on one that does not: two spellings are one file
// when they meet in lower case and either names something on disk.
bool patch_paths_folding(const fs::path& a, const fs::path& b) {
  if (lowercase_path(a) != lowercase_path(b)) return false;
  std::error_code ec;
  return fs::exists(a, ec) || fs::exists(b, ec);
}

// d/e/f.txt is real; links stand at a first, a middle and a last component, one dangles and one
// leads out of the tree.
struct PatchPathsLinkTree {
  testing::ScratchDir dir;
  testing::ScratchDir outside;
  PatchPathsLinkTree() {
    dir.write("d/e/f.txt", "f");
    fs::create_directory_symlink("d", dir.path() / "ln");
    fs::create_directory_symlink("e", dir.path() / "d" / "mid");
    fs::create_symlink("f.txt", dir.path() / "d" / "e" / "last");
    fs::create_symlink("nowhere", dir.path() / "dangling");
    fs::create_directory_symlink(outside.path(), dir.path() / "out");
  }
};

TEST(FirstLinkComponent, NamesThePrefixEndingAtTheFirstLink) {
  const PatchPathsLinkTree tree;
  const struct {
    const char* path;
    std::optional<std::string> link;
  } cases[] = {
      {"d/e/f.txt", std::nullopt},
      {"d/e/new.txt", std::nullopt},  // the last component does not exist yet
      {"ln/e/f.txt", "ln"},           // the first component
      {"d/mid/f.txt", "d/mid"},       // a middle one, although the file it leads to is real
      {"d/e/last", "d/e/last"},       // the last one: a link is never the file itself
      {"dangling", "dangling"},       // the link's own metadata decides, not its target's
      {"dangling/x.txt", "dangling"},
      {"out/x.txt", "out"},
      // A component that does not exist ends the walk: nothing beyond it is on disk.
      {"nope/ln/x.txt", std::nullopt},
      {"d/e/f.txt/x", std::nullopt},  // a file where a directory would be
  };
  for (const auto& c : cases) {
    EXPECT_EQ(first_link_component(tree.dir.path(), c.path), c.link) << c.path;
  }
}

TEST(CheckRenamePaths, OneFileOnlyWhenEqualOrTheFileSystemSaysSo) {
  const PatchPathsLinkTree tree;
  tree.dir.write("a.txt", "a");
  tree.dir.write("b.txt", "b");
  tree.dir.write("d/a.txt", "a");
  const SameFileProbe on_disk = canonical_under_root;
  const SameFileProbe folding = patch_paths_folding;
  const struct {
    const char* a;
    const char* b;
    bool here;    // this test's file system, which keeps case apart
    bool folded;  // one that folds it
  } cases[] = {
      {"a.txt", "a.txt", true, true},
      {"d//a.txt", "d/a.txt", true, true},  // equal component by component, never asked
      {"nope.txt", "nope.txt", true, true},
      {"a.txt", "b.txt", false, false},
      {"a.txt", "A.txt", false, true},         // a change of letter case alone
      {"new.txt", "NEW.txt", false, false},    // neither exists
      {"ln/a.txt", "ln/A.txt", false, false},  // through a link: never one file
      {"d/a.txt", "ln/a.txt", false, false},   // one file behind the link, still refused
      {"d/a.txt", "D/A.TXT", false, true},
      {"../a.txt", "a.txt", false, false},  // not a repository path
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_rename_paths(tree.dir.path(), c.a, c.b, on_disk), c.here) << c.a << " " << c.b;
    EXPECT_EQ(check_rename_paths(tree.dir.path(), c.a, c.b, folding), c.folded)
        << c.a << " " << c.b;
  }
}

TEST(CheckRenamePaths, TwoNamesOfOneFileAreOneFile) {
  // The file system's identity decides, not the spelling: a hard link is the same file.
  const testing::ScratchDir dir;
  dir.write("a.txt", "a");
  fs::create_hard_link(dir.path() / "a.txt", dir.path() / "h.txt");
  EXPECT_TRUE(check_rename_paths(dir.path(), "a.txt", "h.txt"));
  EXPECT_TRUE(canonical_under_root(dir.path() / "a.txt", dir.path() / "h.txt"));
  EXPECT_FALSE(canonical_under_root(dir.path() / "a.txt", dir.path() / "missing.txt"));
}

TEST(ProbeCaseFolding, FlipsTheLastNameAndAsksWhetherBothAreOneFile) {
  const testing::ScratchDir dir;
  dir.mkdir(".varn");
  dir.mkdir("DATA");
  dir.mkdir("123");
  dir.mkdir("Mixed");
  dir.mkdir("ärger");
  // This test's file system keeps case apart.
  EXPECT_FALSE(probe_case_folding(dir.path() / ".varn"));

  const struct {
    const char* name;
    std::optional<std::string> asked;  // the other spelling the probe was asked about
    bool folds;
  } cases[] = {
      {".varn", ".VARN", true},     {"DATA", "data", true},  // nothing lower case: turned to lower
      {"Mixed", "MIXED", true},                              // some lower case: turned to upper
      {"ärger", "ÄRGER", true},                              // letters beyond ASCII have case too
      {"123", std::nullopt, false},  // no case to flip: never asked, never folding
  };
  for (const auto& c : cases) {
    std::optional<std::string> asked;
    const SameFileProbe probe = [&](const fs::path& a, const fs::path& b) {
      EXPECT_EQ(a, dir.path() / c.name);
      asked = b.filename().string();
      return patch_paths_folding(a, b);
    };
    EXPECT_EQ(probe_case_folding(dir.path() / c.name, probe), c.folds) << c.name;
    EXPECT_EQ(asked, c.asked) << c.name;
  }
  // A folding answer about a name that is not there is no folding.
  EXPECT_FALSE(probe_case_folding(dir.path() / "absent", patch_paths_folding));
}

TEST(PatchLandedTiers, TheTiersTheRecordedVersionGaveTheNamedPaths) {
  testing::SignedHistory repo;
  const codec::Oid version = repo.record(
      {{".varnattributes", "docs/** published\n"}, {"c.txt", "hello"}, {"docs/a.md", "a"}},
      "landed");
  const std::vector<std::string> paths = {"docs/a.md", "gone.txt", "c.txt"};
  auto rows = patch_landed_tiers(repo.handle, version, paths);
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->size(), 2u);  // a path the version does not hold has no row
  EXPECT_EQ((*rows)[0].path, "docs/a.md");
  ASSERT_TRUE((*rows)[0].tier);
  EXPECT_TRUE((*rows)[0].tier->second);
  EXPECT_EQ((*rows)[1].path, "c.txt");
  ASSERT_TRUE((*rows)[1].tier);
  EXPECT_EQ((*rows)[1].tier->first, codec::Visibility::internal());
  EXPECT_FALSE((*rows)[1].tier->second);

  codec::Oid unknown;
  unknown.bytes.fill(0x5a);
  EXPECT_EQ(patch_landed_tiers(repo.handle, unknown, paths).error().message,
            "cannot read the tiers of change 5a5a5a5a: this position does not hold it");
}

}  // namespace
}  // namespace varn::work
