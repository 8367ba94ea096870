/*
 * Tests `varn clean` from choosing candidates to removing them and wording the result.
 * RecordedRepo supplies a two-version graph and a working tree with recorded, unrecorded and
 * ignored files. The tests call clean_candidates, clean_apply, clean_remove and render_clean
 * directly, so flag parsing is not covered here. Removals are checked on disk and in the operation
 * log, because a run that fails part-way must still log what it removed.
 */
#include "varn-cli/verbs/clean.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "varn-core/engine/version_building.hpp"
#include "varn-core/oplog.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

// Gives all paths the same address. That is enough here, as clean takes only the paths from a
// manifest and never looks at the entries.
codec::ManifestMap tree(std::initializer_list<const char*> paths) {
  codec::ManifestMap map;
  codec::Oid address;
  address[0] = 7;
  for (const char* path : paths) map.emplace(path, codec::ManifestEntry{address, {}});
  return map;
}

// A repository whose graph records `old.txt` in an older version only and `kept.txt` in both,
// with the working tree holding those files and unrecorded ones.
struct RecordedRepo {
  // Declared before the workspace so that it is destroyed after it: members go in reverse order,
  // and the workspace was opened on this directory.
  ScratchDir dir;
  Workspace workspace;
  RecordedRepo() {
    dir.make_repo();
    auto opened = open_workspace(dir.path(), 1000, true, true);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    workspace = std::move(*opened);
    // `old.txt` is left out of the newer version, so a candidate search that looked only at the
    // latest tree would wrongly offer it for removal.
    const codec::Oid older =
        core::add_version_default(workspace.engine, {{}, "older", tree({"old.txt", "kept.txt"})})
            .value();
    (void)core::add_version_default(workspace.engine, {{older}, "newer", tree({"kept.txt"})})
        .value();
    // The files are written straight to disk after the versions are made, so being present in the
    // tree does not make them recorded.
    for (const char* path : {"old.txt", "kept.txt", "notes.txt", "build/out.o", "src/y.tmp"}) {
      dir.write(path, "x");
    }
    // `build/` covers build/out.o, but `*.tmp` does not reach src/y.tmp: the tests below expect
    // that file among the plain unrecorded ones. The ignore file is itself unrecorded and so is a
    // candidate too.
    dir.write(".varnignore", "build/\n*.tmp\n");
  }
  // Returns an empty list after a failure, so the caller's comparison still runs; the expectation
  // inside has already reported the error.
  std::vector<std::string> candidates(CleanMode mode, std::vector<std::string> patterns = {},
                                      std::vector<std::string> pathspec = {}) {
    CleanArgs args;
    args.mode = mode;
    args.patterns = std::move(patterns);
    args.pathspec = parse_pathspec(pathspec);
    auto found = clean_candidates(workspace, args);
    EXPECT_TRUE(found.has_value()) << found.error().message;
    return found ? *found : std::vector<std::string>{};
  }
};

TEST(CleanCandidates, APathAnyVersionRecordsIsNeverACandidate) {
  RecordedRepo repo;
  using V = std::vector<std::string>;
  EXPECT_EQ(repo.candidates(CleanMode::kUnrecorded), (V{".varnignore", "notes.txt", "src/y.tmp"}));
  EXPECT_EQ(repo.candidates(CleanMode::kWithIgnored),
            (V{".varnignore", "build/out.o", "notes.txt", "src/y.tmp"}));
  EXPECT_EQ(repo.candidates(CleanMode::kOnlyIgnored), (V{"build/out.o"}));
  // `-e` excludes in every mode, and a subtree rule keeps the walk out even under -X.
  EXPECT_EQ(repo.candidates(CleanMode::kOnlyIgnored, {"build/"}), V{});
  // The patterns are joined into one ignore text, one per line. The comment line excludes nothing,
  // and the second pattern works without its surrounding spaces, dropping notes.txt.
  EXPECT_EQ(repo.candidates(CleanMode::kWithIgnored, {"#comment", " *.txt "}),
            (V{".varnignore", "build/out.o", "src/y.tmp"}));
  // A directory as pathspec selects what lies below it.
  EXPECT_EQ(repo.candidates(CleanMode::kWithIgnored, {}, {"src"}), (V{"src/y.tmp"}));

  // A pathspec naming only recorded files is refused, not answered with an empty list.
  CleanArgs args;
  // Both files are recorded, so no candidate is left to match. An empty result without a pathspec,
  // as with `build/` above, is returned as an ordinary empty list.
  args.pathspec = parse_pathspec(std::vector<std::string>{"old.txt", "kept.txt"});
  const auto refused = clean_candidates(repo.workspace, args);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "pathspec 'old.txt', 'kept.txt' matched no path — an empty answer here would read "
            "exactly like a clean one, so it is refused rather than printed");
}

// Runs in the default mode, where ignored files are left alone.
TEST(CleanApply, ForceRemovesOnlyTheCandidatesAndRecordsABarrier) {
  RecordedRepo repo;
  CleanArgs args;
  args.force = true;
  const auto result = clean_apply(repo.workspace, args);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->removed);
  for (const char* gone : {".varnignore", "notes.txt", "src/y.tmp"}) {
    EXPECT_FALSE(fs::exists(repo.dir.path() / gone)) << gone;
  }
  // They survive for different reasons: the first two are recorded in some version, while
  // build/out.o is ignored and the mode does not ask for ignored files.
  for (const char* kept : {"old.txt", "kept.txt", "build/out.o"}) {
    EXPECT_TRUE(fs::exists(repo.dir.path() / kept)) << kept;
  }
  // Directories stay.
  EXPECT_TRUE(fs::is_directory(repo.dir.path() / "src"));
  const auto log = core::load_op_log(repo.workspace.layout).value();
  // Building the versions in the fixture logs nothing, so the single entry comes from clean. Its
  // count of 3 matches the files checked above.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log.back().kind, "clean");
  EXPECT_EQ(log.back().description, "clean (3 path(s) removed)");
  EXPECT_TRUE(log.back().barrier);
}

TEST(CleanApply, EveryUnrecordedEntryIsACandidateAndNothingIsRemovedThroughALink) {
  ScratchDir outside;
  outside.write("victim", "keep me");
  RecordedRepo repo;
  const fs::path root = repo.dir.path();
  // A link to a file out of the tree is left out (and warned about).
  fs::create_symlink(outside.path() / "victim", root / "a-link");
  // A link to a directory of the tree is an entry of its own, never walked into.
  fs::create_directory_symlink("src", root / "src-alias");
  // Entries that are no file are unrecorded all the same.
  fs::create_symlink("nowhere", root / "dangling");
  // A FIFO must be listed and unlinked without being opened, since opening one for reading can
  // block until a writer appears.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0644), 0);
  fs::create_symlink("old.txt", root / "inner-link");
  // Nothing records a name a repository path cannot carry: listed, and removed, by its bytes.
  repo.dir.write("bad\xff.txt", "x");
  // On a POSIX file system the backslash is an ordinary character: this is one file in the root,
  // and the next line makes a file `e` in a directory named `c:\d`.
  repo.dir.write("a\\b", "x");
  repo.dir.write("c:\\d/e", "x");
  CleanArgs args;
  args.mode = CleanMode::kWithIgnored;
  const auto listed = clean_candidates(repo.workspace, args);
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  // Paths are ordered by component, not as plain strings: "src" sorts before "src-alias", so
  // src/y.tmp comes first although '-' is a lower byte than '/'. a-link is absent, and src/y.tmp
  // is not listed again under src-alias.
  const std::vector<std::string> want = {".varnignore", "a\\b",      "bad\xff.txt", "build/out.o",
                                         "c:\\d/e",     "dangling",  "inner-link",  "notes.txt",
                                         "pipe",        "src/y.tmp", "src-alias"};
  EXPECT_EQ(*listed, want);
  // Shown caged, as every received name is.
  EXPECT_TRUE(render_clean({*listed, false, args.mode})
                  .starts_with("would remove 11 paths no change records:\n  .varnignore\n  "
                               "a\\b\n  bad\xef\xbf\xbd.txt\n  build/out.o\n"));

  args.force = true;
  ASSERT_TRUE(clean_apply(repo.workspace, args).has_value());
  for (const std::string& gone : want) {
    // Uses symlink_status because exists() on the path follows links: a dangling link still in
    // place would otherwise look removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / gone))) << gone;
  }
  // inner-link pointed here and src-alias pointed to src, so these two checks show that removing a
  // link leaves its target in place.
  EXPECT_TRUE(fs::exists(root / "old.txt"));
  EXPECT_TRUE(fs::is_directory(root / "src"));
  EXPECT_EQ(outside.path() / "victim", fs::read_symlink(root / "a-link"));
  EXPECT_TRUE(fs::exists(outside.path() / "victim"));
}

// Calls clean_remove directly, since the walk would not offer these paths. The cases share one
// repository and run in order.
TEST(CleanApply, AFailedRemovalStopsTheRunAndTheLogKeepsWhatWent) {
  RecordedRepo repo;
  const fs::path root = repo.dir.path();
  // The link leads to a real directory that holds y.tmp, so a removal that followed it would
  // succeed and be noticed at the end.
  fs::create_directory_symlink("src", root / "src-alias");
  struct Case {
    std::vector<std::string> paths;
    // Compared as a prefix, which lets the last case leave the reason after the colon open.
    std::string error;
    std::string description;
  };
  // In the first case notes.txt goes, `build` fails and src/y.tmp is never reached, hence a count
  // of 1. The other two fail on their first path and still log a run with a count of 0.
  const Case cases[] = {
      // A directory is never removed.
      {{"notes.txt", "build", "src/y.tmp"},
       "remove " + (root / "build").string() + ": Is a directory",
       "clean (1 path(s) removed)"},
      // Nor anything below a link.
      {{"src-alias/y.tmp"},
       "remove " + (root / "src-alias/y.tmp").string() +
           ": a parent directory is a symbolic link or not a directory, and nothing is removed "
           "through one",
       "clean (0 path(s) removed)"},
      // Nor a path no repository path can be.
      {{"../outside"},
       "remove " + (root / "../outside").string() + ": ",
       "clean (0 path(s) removed)"},
  };
  for (const Case& c : cases) {
    const auto failed = clean_remove(repo.workspace, c.paths);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().message.starts_with(c.error)) << failed.error().message;
    // Reads the newest entry, because each run in this loop appends one of its own.
    EXPECT_EQ(core::load_op_log(repo.workspace.layout).value().back().description, c.description);
  }
  EXPECT_FALSE(fs::exists(root / "notes.txt"));
  EXPECT_TRUE(fs::exists(root / "src/y.tmp"));
  EXPECT_TRUE(fs::is_directory(root / "build"));
}

// Compares complete texts, including the singular "1 path" against "2 paths" and the closing line,
// which differs between a listing and a removal.
TEST(CleanRender, EveryShape) {
  struct Case {
    CleanResult result;
    std::string want;
  };
  const std::string keep_line =
      "nothing was removed — re-run with --force to remove them, and note that `varn undo` "
      "cannot bring back a file no change recorded\n";
  // The second row has the removed flag set but no candidates: the empty case is decided first, so
  // the text depends on the mode alone.
  const Case cases[] = {
      {{{}, false, CleanMode::kUnrecorded},
       "nothing to clean — every file outside `.varnignore` is recorded by a change (`-x` "
       "considers the ignored files too, `-X` only them)\n"},
      {{{}, true, CleanMode::kWithIgnored},
       "nothing to clean — every file in the working tree, ignored or not, is recorded by a "
       "change\n"},
      {{{}, false, CleanMode::kOnlyIgnored},
       "nothing to clean — `.varnignore` ignores no file that is not already recorded by a "
       "change\n"},
      {{{"notes.txt"}, false, CleanMode::kUnrecorded},
       "would remove 1 path no change records:\n  notes.txt\n" + keep_line},
      {{{"a", "b/c"}, true, CleanMode::kUnrecorded},
       "removed 2 paths:\n  a\n  b/c\nno change recorded any of it, so `varn undo` cannot bring "
       "it back\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_clean(c.result), c.want);
}

}  // namespace
}  // namespace varn::cli::verbs
