/*
 * Exercises the records kept under `.varn` about paths whose disk state lags or lacks a version:
 * never-materialized, stale-disk and stale-disk-unverified. Each test builds its own scratch
 * repository, changes the records through the record functions or by writing their files directly,
 * then checks the files, the engine's copy, or both. Reopening matters in several tests, because
 * the open is where a record is decoded, refused or settled. A stale entry pairs the digest of the
 * old disk bytes with the address or version that the path lags.
 */
#include "varn-work/workspace/disk_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "varn-codec/crypto.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using testing::ScratchDir;

// Stale entries are matched by this hash: an entry made with digest("bytes") fits a file holding
// exactly those five bytes and stops fitting once the file is edited.
Oid digest(std::string_view text) {
  return codec::crypto::blake3(codec::as_bytes(text));
}

// Different values of n give different addresses, since only the first byte varies. No test here
// stores content under one, so an entry naming it stays unreadable to the engine.
Oid unknown_address(std::uint8_t n) {
  Oid id{};
  id[0] = n;
  return id;
}

// The scratch directory outlives every handle opened on it within a test, so a later open reads
// the files that an earlier handle or a direct write left behind.
struct RecordRepo {
  ScratchDir dir;
  RecordRepo() { dir.make_repo(); }
  // Returns the raw result, for tests that examine a refusal; opened() is for those where the open
  // has to succeed.
  std::expected<Workspace, std::string> open() const {
    return open_workspace(dir.path(), 1000, true, true);
  }
  Workspace opened() const {
    auto handle = open();
    EXPECT_TRUE(handle.has_value()) << handle.error();
    return std::move(*handle);
  }
  fs::path varn(std::string_view name) const { return dir.path() / ".varn" / name; }
};

// Replacing a file by renaming another over it changes the inode even when the bytes are equal, so
// this detects a rewrite that comparing contents would miss.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

TEST(DiskRecord, ACorruptRecordRefusesTheOpenWithHowToGetPastIt) {
  // The three texts are compared word for word with what the open returns; `{}` stands for the
  // record's full path and is filled in for each case below.
  const std::string tail_1227 =
      "\n  it records which paths arrived here without being written to disk (#1227), so a "
      "capture does not read their absence as a deletion. It is local to this machine, never "
      "travels, and nothing else about this repo is wrong.\n  ⚠ this refuses at the open, so no "
      "verb runs until the file goes:\n    rm {}\n  then `varn surface` writes those paths, which "
      "is what the record was waiting for. Between the two, a capture may record an "
      "un-materialized path as a deletion.";
  const std::string tail_1256 =
      "\n  it records which paths an ingest modified without rewriting the disk (#1256), so a "
      "capture does not read your untouched pre-pull copies as edits that revert the pulled "
      "versions. It is local to this machine, never travels, and nothing else about this repo is "
      "wrong.\n  ⚠ this refuses at the open, so no verb runs until the file goes:\n    rm {}\n  "
      "then `varn surface` writes the pulled versions, which is what the record was waiting "
      "for. Between the two, a capture may record your stale copies as edits.";
  const std::string tail_1963 =
      "\n  it records which paths an ingest modified without rewriting the disk while it could "
      "not open the versions they lag (#1963) — a locked pull (#1172) writes it and the first "
      "unlocked open settles it, so a capture does not read your untouched pre-pull copies as "
      "edits that revert the pulled versions. It is local to this machine, never travels, and "
      "nothing else about this repo is wrong.\n  ⚠ this refuses at the open, so no verb runs "
      "until the file goes:\n    rm {}\n  then `varn rehome` writes the pulled versions, which "
      "is what the record was waiting for. Between the two, a capture may record your stale "
      "copies as edits.";
  struct Case {
    const char* file;
    // A reference to one of the strings above, which outlive the loop. The loop body copies it
    // before filling in the path.
    const std::string& tail;
  };
  for (const Case& c : {Case{"never-materialized", tail_1227}, Case{"stale-disk", tail_1256},
                        Case{"stale-disk-unverified", tail_1963}}) {
    RecordRepo repo;
    // The length is given because the second byte is NUL: built from the bare literal, the string
    // would end after one byte.
    repo.dir.write(fs::path(".varn") / c.file, std::string("\x0f\x00", 2));
    const fs::path file = repo.varn(c.file);
    std::string tail = c.tail;
    tail.replace(tail.find("{}"), 2, file.string());
    auto refused = repo.open();
    ASSERT_FALSE(refused.has_value()) << c.file;
    // The file, the decoder's own words, then the fixed explanation.
    EXPECT_TRUE(refused.error().starts_with(file.string() + ": ")) << refused.error();
    EXPECT_TRUE(refused.error().ends_with(tail)) << refused.error();
    // Prefix and suffix alone would account for the path, the two characters ": " and the tail. A
    // strictly longer message proves that the decoder's own words stand between them.
    EXPECT_GT(refused.error().size(), file.string().size() + 2 + tail.size());

    // Once the file goes, the open works again.
    fs::remove(file);
    EXPECT_TRUE(repo.open().has_value()) << c.file;
  }
}

TEST(DiskRecord, RecordingMergesAndAnEmptyListTouchesNothing) {
  RecordRepo repo;
  // Opened before the record is damaged, because an open decodes the records and would refuse.
  Workspace handle = repo.opened();
  // Nothing to record reads nothing, so a damaged record does not fail an ingest.
  repo.dir.write(".varn/stale-disk", "damaged");
  EXPECT_TRUE(record_stale_disk_paths(handle, {}).has_value());
  EXPECT_TRUE(record_unverified_stale_disk(handle, {}).has_value());
  // With one entry to merge, the same call has to read the existing record first, and so fails on
  // the damaged bytes.
  auto failed = record_stale_disk_paths(handle, std::vector{StaleDiskEntry{"a", {}, {}}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, "error");
  // Clears the damaged file so that the merges below start from no record.
  fs::remove(repo.varn("stale-disk"));

  const Oid first = unknown_address(1);
  const Oid second = unknown_address(2);
  ASSERT_TRUE(record_stale_disk_paths(handle, std::vector{StaleDiskEntry{"a", digest("x"), first}})
                  .has_value());
  ASSERT_TRUE(
      record_stale_disk_paths(handle, std::vector{StaleDiskEntry{"a", digest("y"), second},
                                                  StaleDiskEntry{"b/c", digest("z"), first}})
          .has_value());
  // Merging goes by path: the second call replaces both the digest and the address of "a" and adds
  // "b/c", so nothing of the first entry for "a" remains.
  const core::StaleDiskMap expected{{"a", {digest("y"), second}}, {"b/c", {digest("z"), first}}};
  EXPECT_EQ(read_stale_disk(handle).value(), expected);
  EXPECT_EQ(handle.engine.stale_disk_paths, expected);

  // Puts an entry in the unverified record as well, so the reset below has both stale files to
  // remove.
  ASSERT_TRUE(
      record_unverified_stale_disk(handle, std::vector{StaleDiskEntry{"u", digest("x"), first}})
          .has_value());
  EXPECT_EQ(read_stale_disk_unverified(handle).value().size(), 1u);

  // A whole tree written: the stale records go, file and engine alike.
  ASSERT_TRUE(reset_disk_record(handle, core::PathSet{"withheld"}).has_value());
  EXPECT_FALSE(fs::exists(repo.varn("stale-disk")));
  EXPECT_FALSE(fs::exists(repo.varn("stale-disk-unverified")));
  EXPECT_TRUE(handle.engine.stale_disk_paths.empty());
  EXPECT_EQ(read_never_materialized(handle).value(), core::PathSet{"withheld"});
  // A fresh open loads the set from disk, which shows that the reset saved it and did not merely
  // change the handle.
  EXPECT_EQ(repo.opened().engine.never_materialized_paths, core::PathSet{"withheld"});
}

TEST(DiskRecord, TheOpenSettlesWhatItCanNowRead) {
  RecordRepo repo;
  Oid same, pulled;
  {
    // Stores two contents whose addresses later opens can read. Persisting matters because each of
    // those opens builds its own engine from the position on disk.
    Workspace handle = repo.opened();
    same =
        core::seal_and_store(handle.engine, codec::as_bytes("same"), codec::Visibility::internal())
            .value();
    pulled = core::seal_and_store(handle.engine, codec::as_bytes("pulled"),
                                  codec::Visibility::internal())
                 .value();
    ASSERT_TRUE(persist_position(handle).has_value());
  }
  const core::StoreLayout layout = core::StoreLayout::primary(repo.dir.path() / ".varn");

  // Nothing it can open: the record is left as it was, not even rewritten.
  const core::StaleDiskMap unreadable{{"gone", {digest("old"), unknown_address(7)}}};
  ASSERT_TRUE(core::save_stale_disk_unverified(layout, unreadable));
  const ino_t before = inode_of(repo.varn("stale-disk-unverified"));
  EXPECT_TRUE(repo.opened().engine.stale_disk_paths.empty());
  EXPECT_EQ(inode_of(repo.varn("stale-disk-unverified")), before);
  EXPECT_EQ(core::load_stale_disk_unverified(layout).value(), unreadable);

  // The disk already showing the version drops its entry; a stale copy becomes a stale-disk one.
  core::StaleDiskMap mixed = unreadable;
  // The recorded digest equals the digest of the content stored under this address, so there is
  // nothing left to lag.
  mixed.emplace("same", std::pair{digest("same"), same});
  // Here the digest is of "pre-pull" while the address holds "pulled", so the recorded copy is
  // known to be stale.
  mixed.emplace("old", std::pair{digest("pre-pull"), pulled});
  ASSERT_TRUE(core::save_stale_disk_unverified(layout, mixed));
  // One open sorts the three entries: "gone" stays in the unverified record, "same" disappears and
  // "old" moves to stale-disk. The test writes none of these files to the tree, so the outcome
  // rests on the recorded digests and the stored contents.
  const Workspace settled = repo.opened();
  const core::StaleDiskMap stale{{"old", {digest("pre-pull"), pulled}}};
  EXPECT_EQ(settled.engine.stale_disk_paths, stale);
  EXPECT_EQ(core::load_stale_disk(layout).value(), stale);
  EXPECT_EQ(core::load_stale_disk_unverified(layout).value(), unreadable);
}

TEST(DiskRecord, NeverMaterializedPathsAndStaleCopies) {
  RecordRepo repo;
  Workspace handle = repo.opened();
  codec::ManifestMap tree;
  // Only the paths matter here; all four entries share one address that holds no content.
  for (const char* path : {"written", "on-disk", "missing", "dir/missing"}) {
    tree.emplace(path, codec::ManifestEntry{unknown_address(3), {}});
  }
  const Oid version = core::add_version_default(handle.engine, {{}, "v", tree}).value();
  repo.dir.write("on-disk", "bytes");
  const std::vector<std::string> written{"written"};

  // Nothing withheld: nothing is recorded, whatever the disk lacks.
  EXPECT_TRUE(never_materialized_paths(handle, version, written, false).empty());
  // Of the four paths, "written" is in the written list and "on-disk" exists, which leaves the two
  // missing ones.
  EXPECT_EQ(never_materialized_paths(handle, version, written, true),
            (core::PathSet{"dir/missing", "missing"}));
  // A version the graph lacks has no tree to compare, so the result is empty and not an error.
  EXPECT_TRUE(never_materialized_paths(handle, unknown_address(9), written, true).empty());

  handle.engine.stale_disk_paths.emplace("on-disk", std::pair{digest("bytes"), version});
  // Resolving this path would leave the root, so it is not a stale copy even though it has an
  // entry with the same digest.
  handle.engine.stale_disk_paths.emplace("../on-disk", std::pair{digest("bytes"), version});
  EXPECT_TRUE(is_stale_copy(handle, "on-disk"));
  EXPECT_FALSE(is_stale_copy(handle, "../on-disk"));
  EXPECT_FALSE(is_stale_copy(handle, "written"));
  repo.dir.write("on-disk", "edited");
  // The entry is still there, but the file's digest no longer matches it: the bytes are now an
  // edit, which must not pass for an untouched old copy.
  EXPECT_FALSE(is_stale_copy(handle, "on-disk"));

  fs::create_symlink("nowhere", repo.dir.path() / "dangling");
  // Despite its name, the target lies inside the scratch root and its file `f` exists, so
  // "linked/f" would be found if links were followed.
  fs::create_symlink(repo.dir.path() / "dir-outside", repo.dir.path() / "linked");
  repo.dir.write("dir-outside/f", "x");
  struct Case {
    const char* path;
    bool missing;
  };
  // A dangling link counts as present because the link itself is on disk. A path that climbs out
  // of the root or passes through a linked directory counts as missing, whatever lies at its end.
  for (const Case& c : {Case{"on-disk", false}, Case{"dangling", false}, Case{"missing", true},
                        Case{"../on-disk", true}, Case{"linked/f", true}}) {
    EXPECT_EQ(core::path_missing_on_disk(repo.dir.path(), c.path), c.missing) << c.path;
  }
}

}  // namespace
}  // namespace varn::work
