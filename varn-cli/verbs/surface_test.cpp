/*
 * Exercises the write of a recorded version onto disk against a throwaway sealed repository,
 * checking both the files and the bookkeeping beside them. Each surface test records a version
 * through the fixture, arranges the disk or the engine state by hand, then calls surface_tree and
 * reads the result back. The bookkeeping lives in two places, files in the store layout and maps
 * on the open engine, so a test that seeds one by hand seeds the other too. The last test needs no
 * surface at all: it feeds grants to the audit trail and asks who is known to hold a path.
 */
#include "varn-cli/verbs/surface.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/testing/sealed_repo.hpp"
#include "varn-work/workspace/disk_record.hpp"

namespace varn::cli {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using codec::Visibility;

struct SurfaceRepo : testing::SealedRepo {
  fs::path at(std::string_view path) const { return dir.path() / path; }
  // symlink_status does not follow links, so a dangling symlink still counts as present.
  bool exists(std::string_view path) const { return fs::exists(fs::symlink_status(at(path))); }
  std::string text(std::string_view path) const {
    std::ifstream in(at(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

// A stale-disk entry for a path whose disk copy holds `disk`.
std::pair<const std::string, std::pair<Oid, Oid>> surface_stale(std::string path,
                                                                std::string_view disk) {
  // The entry pairs the path with the hash of the bytes expected on disk. The second id stays
  // default in every entry, so whole maps can be compared for equality.
  return {std::move(path), {codec::crypto::blake3(codec::as_bytes(disk)), Oid{}}};
}

core::GrantAuditRow surface_grant_to(std::string grantee) {
  core::GrantAuditRow row;
  row.grantee = std::move(grantee);
  return row;
}

// Four recorded stale copies meet four outcomes: rewritten, held back, removed and kept as an
// edit. Only the held-back one may remain in the record afterwards.
TEST(SurfaceTree, ReconcilesTheStaleDiskRecordPathByPath) {
  SurfaceRepo repo;
  // Restricting "held" to bob makes it a path the target has but this identity cannot read, hence
  // one row and a withheld count of 1 below.
  const Oid target = repo.version({{"written", repo.seal("new")},
                                   {"held", repo.seal("theirs", Visibility::restricted({"bob"}))}});
  // Old copies a pull left on disk: one the target rewrites, one it holds but this identity
  // cannot read, one it no longer holds (untouched), and one it no longer holds but was edited.
  repo.dir.write("written", "old");
  repo.dir.write("held", "old");
  repo.dir.write("gone/deep/old", "old");
  // These bytes do not hash to the recorded "old", which is how an edited copy is told from an
  // untouched one.
  repo.dir.write("edited", "old, then edited");
  const core::StaleDiskMap record{surface_stale("written", "old"), surface_stale("held", "old"),
                                  surface_stale("gone/deep/old", "old"),
                                  surface_stale("edited", "old")};
  ASSERT_TRUE(core::save_stale_disk(repo.handle.layout, record));
  // The engine holds its own copy of the map, so it is set to match the saved file; both are
  // checked after the surface.
  repo.handle.engine.stale_disk_paths = record;
  // One path overlaps the main record and is taken off disk, so its entry must go; "other" is
  // touched by nothing here and must survive.
  const core::StaleDiskMap unverified{surface_stale("gone/deep/old", "old"),
                                      surface_stale("other", "x")};
  ASSERT_TRUE(core::save_stale_disk_unverified(repo.handle.layout, unverified));

  auto result = surface_tree(repo.handle, nullptr);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(result->target, target);
  ASSERT_EQ(result->rows.size(), 1u);
  EXPECT_EQ(result->rows[0].path, "written");
  EXPECT_EQ(result->withheld, 1u);

  EXPECT_EQ(repo.text("written"), "new");
  EXPECT_EQ(repo.text("held"), "old");
  // The untouched copy of a path the target dropped goes, with the directories it leaves empty.
  EXPECT_FALSE(repo.exists("gone"));
  // An edited copy is the user's: it stays, and so is no longer a stale copy.
  EXPECT_EQ(repo.text("edited"), "old, then edited");

  // "held" still has its old bytes on disk because nothing could replace them, so it is the one
  // copy that is still stale.
  const core::StaleDiskMap kept{surface_stale("held", "old")};
  EXPECT_EQ(read_stale_disk(repo.handle).value(), kept);
  EXPECT_EQ(repo.handle.engine.stale_disk_paths, kept);
  const core::StaleDiskMap still_unverified{surface_stale("other", "x")};
  EXPECT_EQ(read_stale_disk_unverified(repo.handle).value(), still_unverified);
  EXPECT_TRUE(fs::exists(core::materialized_by_path(repo.handle.layout)));
}

// The "secret" path is withheld from this identity, which gives the surface something to note in
// the never-materialized record. That write fails, yet "a" must already be on disk.
TEST(SurfaceTree, FailuresToStoreTheDiskRecordAreReported) {
  SurfaceRepo repo;
  repo.version(
      {{"a", repo.seal("open")}, {"secret", repo.seal("x", Visibility::restricted({"bob"}))}});
  // The record's file cannot be replaced: a directory with something in it.
  repo.dir.write(".varn/never-materialized/blocker", "x");
  auto failed = surface_tree(repo.handle, nullptr);
  ASSERT_FALSE(failed.has_value());
  // Only the start of the message is compared, since the reason after the colon comes from the
  // failing write.
  EXPECT_TRUE(failed.error().message.starts_with(
      "write " + core::never_materialized_path(repo.handle.layout).string() + ": "))
      << failed.error().message;
  // What was written stays written.
  EXPECT_EQ(repo.text("a"), "open");
}

// The same repository is used first empty, then with a version and a lock, so each refusal is seen
// for its own cause.
TEST(SurfaceTree, RefusesWhileLockedOrWithNothingRecorded) {
  SurfaceRepo repo;
  auto nothing = surface_tree(repo.handle, nullptr);
  ASSERT_FALSE(nothing.has_value());
  EXPECT_EQ(nothing.error().message, "nothing to surface yet (no changes recorded)");
  // Two layers are checked: the outer value says no error occurred, the empty inner one says there
  // was nothing to write.
  auto none = surface_if_any(repo.handle, OverwriteCheck{});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  repo.version({{"a", repo.seal("open")}});
  repo.handle.custody_lock = CustodyLockFacts{};
  auto locked = surface_tree(repo.handle, nullptr);
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message,
            "surfacing the tree would open sealed content, and custody is passphrase-locked — "
            "set VARN_PASSPHRASE or run `varn unlock` (the session lasts until `varn lock`), "
            "then re-run");
  // The refusal has to come before the first write, so even the unsealed-looking path "a" must be
  // missing.
  EXPECT_FALSE(repo.exists("a"));
}

// Rewriting a file with the same content leaves its text equal, so the modification time is what
// shows whether it was written.
TEST(SurfaceTree, LeavesFilesTheCheckConfirmedUnchangedAlone) {
  SurfaceRepo repo;
  repo.version({{"same", repo.seal("same")}, {"other", repo.seal("other")}});
  ASSERT_TRUE(surface_tree(repo.handle, nullptr).has_value());
  const auto long_ago = fs::file_time_type(std::chrono::hours(24 * 365 * 30));
  fs::last_write_time(repo.at("same"), long_ago);
  // A removed path is not a modified one, so the check lists no paths, yet the surface must put
  // the file back.
  fs::remove(repo.at("other"));

  auto check = surface_edit_check(repo.handle);
  ASSERT_TRUE(check.has_value()) << check.error().message;
  EXPECT_TRUE(check->paths.empty());
  auto result = surface_tree(repo.handle, &*check);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The file left alone still gets its row, so both paths are counted.
  EXPECT_EQ(result->rows.size(), 2u);
  EXPECT_EQ(fs::last_write_time(repo.at("same")), long_ago);
  EXPECT_EQ(repo.text("other"), "other");

  // Without a check, every file is written again.
  ASSERT_TRUE(surface_tree(repo.handle, nullptr).has_value());
  EXPECT_NE(fs::last_write_time(repo.at("same")), long_ago);
}

// Grants are recorded under the content id, not the path. Carol is granted twice and before bob,
// so the expected list proves both sorting and removal of duplicates.
TEST(KnownHolders, NamesTheGranteesOfRestrictedPathsWithNoHolderList) {
  SurfaceRepo repo;
  const Oid open = repo.seal("open");
  const Oid sealed = repo.seal("mine", Visibility::restricted({}));
  const Oid target = repo.version({{"open", open}, {"mine", sealed}});
  for (const char* grantee : {"carol", "bob", "carol"}) {
    core::manifest_record_grant(repo.handle.engine.grants, sealed, surface_grant_to(grantee));
  }
  // This grant must not show up: "open" is internal, and only restricted paths are reported.
  core::manifest_record_grant(repo.handle.engine.grants, open, surface_grant_to("x"));
  const std::vector<SurfacedRow> rows{{"mine", Visibility::restricted({})},
                                      {"open", Visibility::internal()}};
  EXPECT_EQ(known_holders(repo.handle, target, rows), (KnownHolders{{"mine", {"bob", "carol"}}}));
}

}  // namespace
}  // namespace varn::cli
