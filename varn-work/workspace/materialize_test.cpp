/*
 * Runs the calls that put a version's files on disk, `materialize_tree`, `move_working_tree` and
 * `materialize_and_save_tip`, against a real repository in a scratch directory. A test seals text,
 * builds versions from the resulting addresses, makes the call, then compares three things: the
 * files in the tree, the record files under `.varn`, and the copies of those records held by the
 * open handle. The records and their copies must agree, so most seeding and checking is done on
 * both sides. Content sealed to "bob" stands for what the handle's identity, "me", cannot open.
 */
#include "varn-work/workspace/materialize.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-core/engine/manifest_queries.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/testing/sealed_repo.hpp"
#include "varn-work/tree/stat_cache.hpp"
#include "varn-work/workspace/disk_record.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using codec::Visibility;
using Paths = std::vector<std::string>;

// A repository of the identity "me" with its handle open, versions built from sealed text, and
// what materializing left on disk.
struct MaterializeRepo : testing::SealedRepo {
  // Leaves out the paths that start with `prefix` and keeps the rest. The prefix is captured by
  // value because the matcher outlives this call. An empty prefix would leave out every path,
  // since every string starts with it.
  void view(std::string prefix) {
    handle.engine.view_matcher = std::make_shared<const core::ViewMatcher>(
        [prefix](std::string_view path) { return !path.starts_with(prefix); });
  }
  fs::path at(std::string_view path) const { return dir.path() / path; }
  // Looks at the name itself, so a symbolic link counts as present even when its target is gone.
  bool exists(std::string_view path) const { return fs::exists(fs::symlink_status(at(path))); }
  // A missing file reads as an empty string, so comparing with non-empty text also proves that the
  // file is there.
  std::string text(std::string_view path) const {
    std::ifstream in(at(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Reads the record from disk on each call. A failed read throws from `value()` rather than
  // passing for an empty record.
  core::PathSet never_materialized() const { return read_never_materialized(handle).value(); }
  fs::path varn(std::string_view name) const { return dir.path() / ".varn" / name; }
};

// Seeds a stale record that a whole-tree write is expected to clear. `MoveWorkingTree` uses it
// too, though its versions have no path "a", so the clearing does not hang on that path being
// written.
const core::StaleDiskMap kStale{{"a", {Oid{}, Oid{}}}};

TEST(MaterializeTree, WritesWhatItMayReadAndRecordsWhatItWithheld) {
  struct Case {
    const char* what;
    bool restricted;
    const char* outside_view;  // a prefix the view leaves out, or empty
    Paths on_disk;
    Paths off_disk;
    core::PathSet never;
  };
  // Being off disk is not enough to be recorded. In the last row both "out/c" and "secret" are
  // absent, but only "secret", which the identity cannot open, belongs in the record; in the first
  // row the version has no "secret" at all.
  const Case cases[] = {
      {"every path readable", false, "", {"a", "dir/b", "out/c"}, {"secret"}, {}},
      {"one path sealed to another identity",
       true,
       "",
       {"a", "dir/b", "out/c"},
       {"secret"},
       {"secret"}},
      {"a path outside the view", true, "out/", {"a", "dir/b"}, {"out/c", "secret"}, {"secret"}},
  };
  // Each row gets a repository of its own, so no file or record left by one row can satisfy the
  // next.
  for (const Case& c : cases) {
    MaterializeRepo repo;
    const Oid open = repo.seal("open");
    // One sealed content serves all three paths, which is why each file on disk is expected to
    // read "open".
    std::vector<std::pair<std::string, Oid>> entries{{"a", open}, {"dir/b", open}, {"out/c", open}};
    if (c.restricted)
      entries.emplace_back("secret", repo.seal("theirs", Visibility::restricted({"bob"})));
    const Oid version = repo.version(entries);
    // The guard matters: an empty prefix would put the whole tree outside the view.
    if (*c.outside_view != '\0') repo.view(c.outside_view);
    // The stale records go once the whole tree is written.
    ASSERT_TRUE(core::save_stale_disk(repo.handle.layout, kStale));
    ASSERT_TRUE(core::save_stale_disk_unverified(repo.handle.layout, kStale));
    // The handle holds its own copy of the stale record, so it is seeded apart from the two files
    // to show that memory is cleared as well.
    repo.handle.engine.stale_disk_paths = kStale;

    auto done = materialize_tree(repo.handle, version, MaterializeMode::transition(std::nullopt));
    ASSERT_TRUE(done.has_value()) << c.what << ": " << done.error().message;
    for (const std::string& path : c.on_disk) EXPECT_EQ(repo.text(path), "open") << c.what;
    for (const std::string& path : c.off_disk) EXPECT_FALSE(repo.exists(path)) << c.what;
    EXPECT_EQ(repo.never_materialized(), c.never) << c.what;
    EXPECT_EQ(repo.handle.engine.never_materialized_paths, c.never) << c.what;
    // An empty record is no file at all.
    EXPECT_EQ(fs::exists(repo.varn("never-materialized")), !c.never.empty()) << c.what;
    EXPECT_FALSE(fs::exists(repo.varn("stale-disk"))) << c.what;
    EXPECT_FALSE(fs::exists(repo.varn("stale-disk-unverified"))) << c.what;
    EXPECT_TRUE(repo.handle.engine.stale_disk_paths.empty()) << c.what;
  }
}

// The same target is written under different starting points. With `std::nullopt` there is no
// earlier version to compare with and leftovers stay; with `before` named, paths that only it
// recorded are removed.
TEST(MaterializeTree, OnlyATransitionFromAVersionRemovesItsLeftovers) {
  MaterializeRepo repo;
  const Oid one = repo.seal("1");
  const Oid two = repo.seal("2");
  const Oid theirs = repo.seal("theirs", Visibility::restricted({"bob"}));
  const Oid before = repo.version({{"old/deep/file", one}, {"kept", one}, {"hidden", one}});
  const Oid after = repo.version({{"kept", two}, {"hidden", theirs}});
  ASSERT_TRUE(materialize_tree(repo.handle, before, MaterializeMode::transition(std::nullopt)));

  ASSERT_TRUE(materialize_tree(repo.handle, after, MaterializeMode::transition(std::nullopt)));
  // The target does not record this path, but no earlier version was named that would make it a
  // leftover.
  EXPECT_TRUE(repo.exists("old/deep/file"));
  EXPECT_EQ(repo.text("kept"), "2");
  // Still on disk from before, so not recorded as never written.
  EXPECT_TRUE(repo.never_materialized().empty());

  ASSERT_TRUE(materialize_tree(repo.handle, after, MaterializeMode::transition(before)));
  // Checks the top directory, not just the file: "old/deep" and "old" held nothing else and go
  // along with it.
  EXPECT_FALSE(repo.exists("old"));
  // Recorded in both, no longer readable here: the file stays as it was, recorded stale against
  // the version that cannot be opened, so no capture reads its bytes as an edit.
  EXPECT_EQ(repo.text("hidden"), "1");
  EXPECT_TRUE(repo.never_materialized().empty());
  // The pair is the digest of the bytes actually on disk, here "1", followed by the address the
  // target records for that path.
  const core::StaleDiskMap stale{{"hidden", {codec::crypto::blake3(codec::as_bytes("1")), theirs}}};
  EXPECT_EQ(read_stale_disk(repo.handle).value(), stale);
  EXPECT_EQ(repo.handle.engine.stale_disk_paths, stale);
  EXPECT_EQ(repo.text("kept"), "2");

  // Written again, the version still cannot be opened there: the stale copy stays on record.
  ASSERT_TRUE(materialize_tree(repo.handle, after, MaterializeMode::transition(after)));
  EXPECT_EQ(repo.text("hidden"), "1");
  EXPECT_EQ(read_stale_disk(repo.handle).value(), stale);

  // A file edited since is the user's: it is neither removed nor recorded stale.
  std::ofstream(repo.at("hidden"), std::ios::trunc) << "mine";
  ASSERT_TRUE(materialize_tree(repo.handle, after, MaterializeMode::transition(after)));
  EXPECT_EQ(repo.text("hidden"), "mine");
  EXPECT_TRUE(read_stale_disk(repo.handle).value().empty());
}

TEST(MaterializeTree, RefusalsLeaveTheDiskAlone) {
  MaterializeRepo repo;
  const Oid open = repo.seal("open");
  const Oid plain = repo.version({{"a", open}});
  // Differs from `plain` only by a path whose parent, "linked", is a symbolic link in the working
  // tree.
  const Oid through_link = repo.version({{"a", open}, {"linked/b", open}});
  // A directory the test can inspect at the far end of the link, so a write that followed it would
  // show up there.
  const testing::ScratchDir outside;
  fs::create_directory_symlink(outside.path(), repo.at("linked"));

  auto no_target = materialize_tree(repo.handle, std::nullopt, MaterializeMode::transition(plain));
  ASSERT_FALSE(no_target.has_value());
  EXPECT_EQ(no_target.error().message,
            "internal error: settle cannot materialize without a target tip");
  EXPECT_EQ(no_target.error().code, "error");

  // Having any facts set is what marks custody as locked; their contents do not matter to this
  // refusal.
  repo.handle.custody_lock = CustodyLockFacts{};
  auto locked = materialize_tree(repo.handle, plain, MaterializeMode::transition(std::nullopt));
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message,
            "materializing a tree would open sealed content, and custody is passphrase-locked — "
            "set VARN_PASSPHRASE or run `varn unlock` (the session lasts until `varn lock`), "
            "then re-run");
  EXPECT_FALSE(repo.exists("a"));
  // Without the reset, the next call would be refused for the lock and never reach the link check.
  repo.handle.custody_lock.reset();

  // A manifest path is never written through a link below the root.
  auto linked =
      materialize_tree(repo.handle, through_link, MaterializeMode::transition(std::nullopt));
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error().message,
            "backend error: refusing to write linked/b: linked is a symbolic link, and nothing is "
            "written through a link");
  EXPECT_FALSE(fs::exists(outside.path() / "b"));
}

TEST(MaterializeTree, WriteFileClearsItsPathFromTheDiskRecord) {
  MaterializeRepo repo;
  // Both paths are placed in all three records, so the test can tell removing one entry from
  // clearing a whole record.
  const core::StaleDiskMap stale{{"dir/f", {Oid{}, Oid{}}}, {"other", {Oid{}, Oid{}}}};
  ASSERT_TRUE(core::save_never_materialized(repo.handle.layout, {"dir/f", "other"}));
  ASSERT_TRUE(core::save_stale_disk(repo.handle.layout, stale));
  ASSERT_TRUE(core::save_stale_disk_unverified(repo.handle.layout, stale));
  // No custody check: the bytes are already in hand.
  repo.handle.custody_lock = CustodyLockFacts{};

  // This mode carries its own path and bytes, so it needs no target version, whereas a transition
  // without one is refused. The directory "dir" does not exist yet and is created by the write.
  ASSERT_TRUE(
      materialize_tree(repo.handle, std::nullopt,
                       MaterializeMode::write_file("dir/f", codec::bytes_of_text("resolved"),
                                                   core::TreeFileAccess::kShared)));
  EXPECT_EQ(repo.text("dir/f"), "resolved");
  const core::StaleDiskMap rest{{"other", {Oid{}, Oid{}}}};
  EXPECT_EQ(repo.never_materialized(), core::PathSet{"other"});
  EXPECT_EQ(repo.handle.engine.never_materialized_paths, core::PathSet{"other"});
  EXPECT_EQ(read_stale_disk(repo.handle).value(), rest);
  EXPECT_EQ(repo.handle.engine.stale_disk_paths, rest);
  EXPECT_EQ(read_stale_disk_unverified(repo.handle).value(), rest);
  // No version was materialized, only a single file, and no such marker appears.
  EXPECT_FALSE(fs::exists(repo.varn("materialized-by")));

  // A path the record does not list leaves the record's files as they were.
  struct stat before {};
  ::stat(repo.varn("never-materialized").c_str(), &before);
  ASSERT_TRUE(materialize_tree(repo.handle, std::nullopt,
                               MaterializeMode::write_file("new", codec::bytes_of_text("x"),
                                                           core::TreeFileAccess::kShared)));
  struct stat after {};
  ::stat(repo.varn("never-materialized").c_str(), &after);
  // The inode is compared because the contents could not tell: a needless rewrite would hold the
  // same text under a new inode.
  EXPECT_EQ(before.st_ino, after.st_ino);

  // From the repository root this path would land beside the scratch directory, which is where the
  // check below looks.
  auto unsafe = materialize_tree(repo.handle, std::nullopt,
                                 MaterializeMode::write_file("../escape", codec::bytes_of_text("x"),
                                                             core::TreeFileAccess::kShared));
  ASSERT_FALSE(unsafe.has_value());
  EXPECT_EQ(unsafe.error().message,
            "unsafe repository path \"../escape\": it has a \".\" or \"..\" component");
  EXPECT_FALSE(fs::exists(repo.dir.path().parent_path() / "escape"));

  // With nothing to do, a missing target is no error.
  EXPECT_TRUE(materialize_tree(repo.handle, std::nullopt, MaterializeMode::nothing()));
}

TEST(MaterializeTree, AFailedDiskRecordSaveIsReported) {
  struct Case {
    const char* what;
    // Decides which way the save fails: a withheld path gives a non-empty record that must be
    // written, while none gives an empty one whose file must be deleted.
    bool withheld;
  };
  for (const Case& c :
       {Case{"a record to write", true}, Case{"an empty record to delete", false}}) {
    MaterializeRepo repo;
    std::vector<std::pair<std::string, Oid>> entries{{"a", repo.seal("open")}};
    if (c.withheld) entries.emplace_back("secret", repo.seal("x", Visibility::restricted({"bob"})));
    const Oid version = repo.version(entries);
    // The record's file cannot be replaced or removed: a directory with something in it.
    repo.dir.write(".varn/never-materialized/blocker", "x");
    auto failed = materialize_tree(repo.handle, version, MaterializeMode::transition(std::nullopt));
    ASSERT_FALSE(failed.has_value()) << c.what;
    // Only the prefix is compared, as the text after it is the system's own reason and can differ
    // between platforms.
    EXPECT_TRUE(failed.error().message.starts_with("write " +
                                                   repo.varn("never-materialized").string() + ": "))
        << c.what << ": " << failed.error().message;
    // What was written stays written.
    EXPECT_EQ(repo.text("a"), "open") << c.what;
  }
}

// Here the caller passes the previous paths as a list instead of naming a version. Paths on that
// list which the target lacks are removed.
TEST(MoveWorkingTree, WritesTheTargetAndReconcilesThePreviousPaths) {
  MaterializeRepo repo;
  const Oid one = repo.seal("1");
  const Oid two = repo.seal("2");
  const Oid theirs = repo.seal("theirs", Visibility::restricted({"bob"}));
  const Oid before = repo.version({{"old/file", one}, {"kept", one}});
  const Oid after = repo.version({{"kept", two}, {"secret", theirs}});
  ASSERT_TRUE(materialize_tree(repo.handle, before, MaterializeMode::transition(std::nullopt)));
  ASSERT_TRUE(core::save_stale_disk(repo.handle.layout, kStale));

  // Taken before the move, while `before` is what the disk shows. It holds "old/file" and "kept".
  const Paths shown = core::readable_manifest_paths(repo.handle.engine, before, "me", 1000);
  ASSERT_TRUE(move_working_tree(repo.handle, after, shown));
  EXPECT_FALSE(repo.exists("old"));
  EXPECT_EQ(repo.text("kept"), "2");
  EXPECT_EQ(repo.never_materialized(), core::PathSet{"secret"});
  EXPECT_FALSE(fs::exists(repo.varn("stale-disk")));

  // No target: the previous paths are reconciled against an empty tree.
  ASSERT_TRUE(move_working_tree(repo.handle, std::nullopt, Paths{"kept"}));
  EXPECT_FALSE(repo.exists("kept"));
  // An empty target withholds nothing, so the entry for "secret" goes too.
  EXPECT_TRUE(repo.never_materialized().empty());
}

// The file "a" has to become a directory and the directory "d" a file, so the old entries must be
// out of the way before the new ones can be written.
TEST(MoveWorkingTree, FilesAndDirectoriesTradePlaces) {
  MaterializeRepo repo;
  const Oid one = repo.seal("1");
  const Oid two = repo.seal("2");
  const Oid before = repo.version({{"a", one}, {"d/f", one}});
  const Oid after = repo.version({{"a/b", two}, {"d", two}});
  // "e/f" is new and has nothing in its way, so its absence after the refusal shows that the check
  // ran ahead of all writing.
  const Oid again = repo.version({{"a", one}, {"d/f", one}, {"e/f", one}});
  ASSERT_TRUE(materialize_tree(repo.handle, before, MaterializeMode::transition(std::nullopt)));

  Paths shown = core::readable_manifest_paths(repo.handle.engine, before, "me", 1000);
  auto moved = move_working_tree(repo.handle, after, shown);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  EXPECT_EQ(repo.text("a/b"), "2");
  EXPECT_EQ(repo.text("d"), "2");

  // Back again over a file no version recorded: refused, naming it, before anything is written.
  repo.dir.write("a/mine", "mine");
  // The tree being replaced is now `after`, so the list must be taken anew: "a/b" and "d".
  // "a/mine" is not on it, which is what makes the move refuse instead of deleting it.
  shown = core::readable_manifest_paths(repo.handle.engine, after, "me", 1000);
  auto refused = move_working_tree(repo.handle, again, shown);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "cannot write a: a/mine stands in its way, and the tree being replaced does not "
            "record it — move it aside, then re-run");
  EXPECT_EQ(repo.text("a/b"), "2");
  EXPECT_EQ(repo.text("d"), "2");
  EXPECT_FALSE(repo.exists("e"));
}

// The file's inode: a write replaces the file whole, so a new inode says it was written again.
ino_t moved_file_inode(const fs::path& file) {
  // The `struct` keyword is required, because a function of the same name hides the type.
  struct stat st {};
  EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
  return st.st_ino;
}

// Every file starts out matching `before` and, but for one, vouched for by the stat cache. Each
// row then disturbs one thing at most, and a single move must rewrite exactly the files whose
// bytes, mode or cache entry no longer prove that they show the target.
TEST(MoveWorkingTree, WritesOnlyWhatDoesNotShowTheTargetAlready) {
  struct Case {
    const char* path;
    bool changes;       // the target records other bytes
    bool owner_only;    // sealed to "me" alone
    const char* after;  // what is done to the file once the stat cache vouched for it
    bool written;
  };
  const Case cases[] = {
      {"same", false, false, "", false},
      {"dir/same", false, false, "", false},
      {"mine", false, true, "", false},
      {"changed", true, false, "", true},
      {"edited", false, false, "edit", true},
      {"loosened", false, true, "chmod 644", true},
      {"narrowed", false, false, "chmod 600", true},
      {"uncached", false, false, "forget", true},
  };
  MaterializeRepo repo;
  std::vector<std::pair<std::string, Oid>> before_entries;
  std::vector<std::pair<std::string, Oid>> after_entries;
  for (const Case& c : cases) {
    const Visibility tier = c.owner_only ? Visibility::restricted({"me"}) : Visibility::internal();
    // The path is part of the text, so no two rows share content and a mix-up between files would
    // show.
    const Oid held = repo.seal(std::string("old ") + c.path, tier);
    before_entries.emplace_back(c.path, held);
    after_entries.emplace_back(c.path,
                               c.changes ? repo.seal(std::string("new ") + c.path, tier) : held);
  }
  const Oid before = repo.version(before_entries);
  const Oid after = repo.version(after_entries);
  ASSERT_TRUE(materialize_tree(repo.handle, before, MaterializeMode::transition(std::nullopt)));

  // The files aged past the cache's cutoff, and a cache that vouches for each as a walk records.
  const core::ReadView view{repo.handle.engine, 1000};
  StatCache cache = load_stat_cache_entries(repo.handle.layout);
  for (const auto& [path, address] : before_entries) {
    ASSERT_TRUE(core::open_content_digest(view, address).has_value()) << path;
    // The time is set before the loop below reads it, so the cache records the aged time. Changing
    // it afterwards would make every entry miss.
    fs::last_write_time(repo.at(path), fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  for (const auto& [path, address] : before_entries) {
    // The file keeps the right bytes and mode but gets no entry, so nothing vouches for it and it
    // has to be written again.
    if (path == "uncached") continue;
    struct stat st {};
    ASSERT_EQ(::lstat(repo.at(path).c_str(), &st), 0);
    record_stat_hashed(cache, path,
                       FileMetadata{file_nanos(st.st_mtim), static_cast<std::uint64_t>(st.st_size)},
                       codec::crypto::blake3(codec::as_bytes(repo.text(path))));
  }
  // `move_working_tree` takes no cache as an argument, so the entries have to reach it through the
  // layout.
  stat_cache(cache, repo.handle.layout);
  // "forget" has no branch here, since its work was done by leaving the entry out above.
  for (const Case& c : cases) {
    const std::string step = c.after;
    // Changes the size as well as the time: 14 bytes in place of the 10 of "old edited".
    if (step == "edit") repo.dir.write(c.path, "the user's own");
    // A mode change leaves size and modification time alone, so the cache entry still matches.
    // Only a check of the mode itself can cause the rewrite.
    if (step == "chmod 644") fs::permissions(repo.at(c.path), fs::perms(0644));
    if (step == "chmod 600") fs::permissions(repo.at(c.path), fs::perms(0600));
  }
  std::vector<ino_t> inodes;
  // Read after the disturbances, so that a new inode can come only from the move.
  for (const Case& c : cases) inodes.push_back(moved_file_inode(repo.at(c.path)));

  const Paths shown = core::readable_manifest_paths(repo.handle.engine, before, "me", 1000);
  auto moved = move_working_tree(repo.handle, after, shown);
  ASSERT_TRUE(moved.has_value()) << moved.error().message;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Rewritten or not, each file must end with the target's text. That includes "edited", whose
    // own content is replaced by "old edited".
    EXPECT_EQ(repo.text(c.path), std::string(c.changes ? "new " : "old ") + c.path) << c.path;
    EXPECT_EQ(moved_file_inode(repo.at(c.path)) != inodes[i], c.written) << c.path;
    struct stat st {};
    ASSERT_EQ(::lstat(repo.at(c.path).c_str(), &st), 0);
    // The mask covers the group and other bits: 0600 leaves 0, while 0644 leaves 0044. Both
    // "loosened" and "narrowed" must be back to the mode their sealing calls for.
    EXPECT_EQ((st.st_mode & 0077) == 0, c.owner_only) << c.path;
  }
}

TEST(MaterializeAndSaveTip, TheTipFollowsOnlyWhereTheHandleKeepsOne) {
  struct Case {
    const char* what;
    bool had_tip;
  };
  for (const Case& c : {Case{"with a tip", true}, Case{"without", false}}) {
    MaterializeRepo repo;
    const Oid version = repo.version({{"a", repo.seal("open")}});
    // Any value will do, as it is the presence of a tip that makes the handle keep one. It differs
    // from `version`, so the update is visible.
    if (c.had_tip) repo.handle.tip = Oid{};
    // A cached hash describes the tree as it was, so it must be gone once files may have changed.
    repo.dir.write(".varn/tree-hash", "cached");
    ASSERT_TRUE(
        materialize_and_save_tip(repo.handle, version, MaterializeMode::transition(std::nullopt)))
        << c.what;
    EXPECT_EQ(repo.text("a"), "open") << c.what;
    EXPECT_FALSE(fs::exists(repo.varn("tree-hash"))) << c.what;
    // A handle without a tip must not gain one, neither in its file nor in memory.
    const auto expected = c.had_tip ? std::optional<Oid>(version) : std::nullopt;
    EXPECT_EQ(core::load_tip(repo.handle.layout), expected) << c.what;
    EXPECT_EQ(repo.handle.tip, expected) << c.what;
  }

  // Nothing at all, not even a target: the bookkeeping still runs.
  MaterializeRepo repo;
  repo.dir.write(".varn/tree-hash", "cached");
  ASSERT_TRUE(materialize_and_save_tip(repo.handle, std::nullopt, MaterializeMode::nothing()));
  EXPECT_FALSE(fs::exists(repo.varn("tree-hash")));
  // The refusal from `materialize_tree` comes through with its text unchanged.
  auto no_tip = materialize_and_save_tip(repo.handle, std::nullopt,
                                         MaterializeMode::transition(std::nullopt));
  ASSERT_FALSE(no_tip.has_value());
  EXPECT_EQ(no_tip.error().message,
            "internal error: settle cannot materialize without a target tip");
}

}  // namespace
}  // namespace varn::work
