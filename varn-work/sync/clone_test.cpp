#include "varn-work/sync/clone.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varn-core/testing/temp_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;

TEST(CloneDepth, ReadsAnOptionalPlusAndDigitsThatFitThirtyTwoBits) {
  struct Case {
    std::string typed;
    std::optional<std::uint32_t> depth;  // none: refused
  };
  const Case cases[] = {
      {"1", 1},           {"+1", 1},           {"007", 7},
      {"0", 0},           {"+00", 0},          {"4294967295", 4294967295U},
      {"4294967296", {}}, {"99999999999", {}}, {"", {}},
      {"+", {}},          {"-1", {}},          {"1.5", {}},
      {" 1", {}},         {"x", {}},           {"++1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const auto parsed = parse_clone_depth(c.typed);
    if (c.depth) {
      ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
      EXPECT_EQ(*parsed, *c.depth);
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message,
                "--depth takes a whole number of generations, not `" + c.typed + "`");
      EXPECT_EQ(parsed.error().code, "error");
    }
  }
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Cleanup is decided by what stood at the target before the run, and takes back only what the
// run made there.
TEST(CloneCleanup, TakesBackOnlyWhatTheRunMade) {
  struct Case {
    std::string name;
    // What stood under the scratch directory before the run, then what the run made.
    std::function<void(const fs::path&)> before, run;
    std::string dir;
    CloneTargetBefore facts;
    std::string line;
    std::vector<std::string> kept, gone;
  };
  const auto made_store = [](const fs::path& dir) {
    return [dir](const fs::path& root) { write(root / dir / ".varn" / "identity", "bob\n"); };
  };
  const Case cases[] = {
      {"a new directory",
       [](const fs::path&) {},
       [](const fs::path& root) {
         write(root / "new" / ".varn" / "identity", "bob\n");
         write(root / "new" / "a.txt", "surfaced\n");
       },
       "new",
       {false, false, {}},
       "cleanup: removed {dir}, which this run created — the keypair it minted went with it, so "
       "a re-run mints another",
       {},
       {"new"}},
      {"an existing directory",
       [](const fs::path& root) { write(root / "old" / "mine.txt", "mine\n"); },
       made_store("old"),
       "old",
       {true, false, {}},
       "cleanup: removed the .varn this run created under {dir}, which pre-existed — the rest of "
       "it is untouched",
       {"old/mine.txt"},
       {"old/.varn"}},
      // A link inside the store the run made is taken as a link: what it points to stays.
      {"a store holding a link out",
       [](const fs::path& root) { write(root / "outside" / "keep.txt", "keep\n"); },
       [](const fs::path& root) {
         write(root / "new" / ".varn" / "identity", "bob\n");
         fs::create_directory_symlink(root / "outside", root / "new" / ".varn" / "out");
       },
       "new",
       {false, false, {}},
       "cleanup: removed {dir}, which this run created — the keypair it minted went with it, so "
       "a re-run mints another",
       {"outside/keep.txt"},
       {"new"}},
      {"a directory that held a store",
       [](const fs::path& root) { write(root / "held" / ".varn" / "identity", "carol\n"); },
       [](const fs::path& root) { write(root / "held" / "a.txt", "surfaced\n"); },
       "held",
       {true, true, {}},
       "cleanup: nothing removed — {dir} already held a .varn before this run",
       {"held/.varn/identity", "held/a.txt"},
       {}},
      // Directories made on the way to the clone's own go with it; the stand they grew from stays.
      {"parents made on the way",
       [](const fs::path& root) { fs::create_directory(root / "p0"); },
       [](const fs::path& root) { write(root / "p0" / "p1" / "p2" / "x" / ".varn" / "id", "d\n"); },
       "p0/p1/p2/x",
       {false, false, {}},
       "cleanup: removed {root}/p0/p1, which this run created — the keypair it minted went with "
       "it, so a re-run mints another",
       {"p0"},
       {"p0/p1"}},
      {"a run that made nothing",
       [](const fs::path&) {},
       [](const fs::path&) {},
       "p3/x",
       {false, false, {}},
       "cleanup: nothing removed — this run created nothing at {dir}",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    core::testing::TempDir root;
    c.before(root.path());
    const fs::path dir = root / c.dir;
    const CloneTargetBefore facts = read_clone_target(dir);
    EXPECT_EQ(facts.dir_existed, c.facts.dir_existed);
    EXPECT_EQ(facts.store_existed, c.facts.store_existed);
    c.run(root.path());
    std::string line = c.line;
    if (const auto at = line.find("{dir}"); at != std::string::npos)
      line.replace(at, 5, dir.string());
    if (const auto at = line.find("{root}"); at != std::string::npos) {
      line.replace(at, 6, root.path().string());
    }
    EXPECT_EQ(clean_up_clone(dir, facts), line);
    for (const std::string& rel : c.kept) EXPECT_TRUE(fs::exists(root / rel)) << rel;
    for (const std::string& rel : c.gone) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(root / rel))) << rel;
    }
  }
}

// What stands at the target is read without following a link there; a link counts as something
// standing, so cleanup never removes the link's target as a directory this run made.
TEST(CloneTarget, ReadsWhatStandsWithoutFollowingLinks) {
  core::testing::TempDir root;
  write(root / "dir" / "f", "x");
  write(root / "repo" / ".varn" / "identity", "bob\n");
  write(root / "file", "x");
  fs::create_directory_symlink(root / "dir", root / "link");
  fs::create_symlink(root / "nowhere", root / "dangling");
  struct Case {
    std::string rel;
    bool dir_existed, store_existed;
  };
  const Case cases[] = {
      {"absent", false, false},  {"absent/deeper", false, false}, {"dir", true, false},
      {"repo", true, true},      {"file", true, false},           {"link", true, false},
      {"dangling", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    const CloneTargetBefore facts = read_clone_target(root / c.rel);
    EXPECT_EQ(facts.dir_existed, c.dir_existed);
    EXPECT_EQ(facts.store_existed, c.store_existed);
  }
}

// A run whose store was never made (another clone placed its own first, or the directory could
// not be made) takes back only empty directories it made; another run's store stays whole.
TEST(CloneCleanup, WithoutAStoreOfItsOwnOnlyEmptyDirectoriesGo) {
  core::testing::TempDir root;
  const CloneTargetBefore fresh = read_clone_target(root / "a" / "b");
  write(root / "a" / "b" / ".varn" / "identity", "winner\n");
  EXPECT_EQ(clean_up_without_store(root / "a" / "b", fresh),
            "cleanup: nothing removed — this run made no store at " + (root / "a" / "b").string());
  EXPECT_TRUE(fs::exists(root / "a" / "b" / ".varn" / "identity"));

  const CloneTargetBefore empty = read_clone_target(root / "c" / "d");
  fs::create_directories(root / "c" / "d");
  EXPECT_EQ(
      clean_up_without_store(root / "c" / "d", empty),
      "cleanup: removed " + (root / "c").string() + ", which this run created and left empty");
  EXPECT_FALSE(fs::exists(root / "c"));
}

}  // namespace
}  // namespace varn::work
