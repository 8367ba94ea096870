/*
 * Exercises the sealing of a lane's hold from the outside, by opening a lane and looking at the
 * result. Each test builds a primary and a hand-made lane over its store, sets up the lane's disk,
 * and opens the lane; that open runs the seal because the lane has no keyring yet. The checks then
 * cover the returned error or handle, the lane's keyring and the files left on its disk. Between
 * them the tests cover an edit that refuses the seal, a plain seal, a bisect candidate, and a lane
 * allowed to keep restricted keys.
 */
#include "varn-work/workspace/lane_hold.hpp"

#include <gtest/gtest.h>

#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using codec::Oid;
using codec::Visibility;
using testing::ScratchDir;

// A primary whose one version holds an Internal file and one restricted to this identity, and a
// lane over its store, made by hand the way `lane new` leaves one: the two pointer files, a
// registry entry, the tip, and both files on its disk.
struct LaneFixture {
  // Must stay the first member: the two paths below are initialised from it, and members are
  // initialised in declaration order.
  ScratchDir dir;
  fs::path primary = dir.path() / "primary";
  fs::path lane = dir.path() / "lane";
  Oid open_address, secret_address, version;

  // The flag goes into the lane's registry entry, and it is the only thing that differs between a
  // lane that loses the restricted key and one that keeps it.
  explicit LaneFixture(bool hold_restricted) {
    dir.make_repo("primary");
    dir.write("primary/.varn/identity", "me");
    auto handle = open_workspace(primary, 1000, true, true);
    EXPECT_TRUE(handle.has_value()) << handle.error();
    open_address =
        core::seal_and_store(handle->engine, codec::as_bytes("open"), Visibility::internal())
            .value();
    secret_address = core::seal_and_store(handle->engine, codec::as_bytes("secret"),
                                          Visibility::restricted({"me"}))
                         .value();
    codec::ManifestMap tree;
    tree.emplace("open.txt", codec::ManifestEntry{open_address, Visibility::internal()});
    tree.emplace("private/secret.txt",
                 codec::ManifestEntry{secret_address, Visibility::restricted({"me"})});
    version = core::add_version_default(handle->engine, {{}, "v", tree}).value();
    // The lane reads the primary's store from disk, so the version has to be persisted before a
    // lane is opened over it.
    EXPECT_TRUE(persist_position(*handle).has_value());

    const fs::path store = primary / ".varn";
    EXPECT_TRUE(core::write_lane_pointers(lane / ".varn", store, "L1"));
    EXPECT_TRUE(
        core::write_lane_entry(handle->layout, "L1", lane, std::nullopt, hold_restricted, 0));
    // Saved under the lane's own layout, so the lane shows this version. No keyring is written
    // beside it, which is what makes the next open seal.
    EXPECT_TRUE(core::save_tip(lane_layout(), version));
    // Both files hold exactly the bytes sealed above, so the lane starts with no uncaptured edits.
    dir.write("lane/open.txt", "open");
    dir.write("lane/private/secret.txt", "secret");
  }
  core::StoreLayout lane_layout() const { return {primary / ".varn", lane / ".varn", {}}; }
  // Every call is a fresh open from disk: the first successful one seals, and later ones find the
  // keyring it wrote.
  std::expected<Workspace, std::string> open_lane() const {
    return open_workspace(lane, 1000, true, true);
  }
};

TEST(LaneHold, UncapturedEditsUnderPathsThatWouldBecomeUnreadableRefuseTheSeal) {
  LaneFixture f(false);
  f.dir.write("lane/private/secret.txt", "edited in the lane");
  auto refused = f.open_lane();
  ASSERT_FALSE(refused.has_value());
  // Only the restricted path is counted and listed; open.txt stays readable to the lane, so it is
  // never compared.
  EXPECT_EQ(refused.error(),
            "this lane is being sealed (ADR 0047: a lane carries only the keys its position is "
            "entitled to), but it has uncaptured edits under 1 path(s) that would become "
            "unreadable:\n  private/secret.txt\nNothing was written. Capture them first (`varn "
            "describe -m \"<subject>\"`), or re-open from the primary, which holds the key.");
  // With no keyring written the lane still counts as unsealed, so a later open tries again.
  EXPECT_FALSE(core::keyring_exists(f.lane_layout()));
  EXPECT_TRUE(fs::exists(f.lane / "private/secret.txt"));
}

TEST(LaneHold, TheFirstOpenKeepsOnlyWhatTheLaneIsEntitledTo) {
  LaneFixture f(false);
  auto sealed = f.open_lane();
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_TRUE(core::keyring_exists(f.lane_layout()));
  EXPECT_TRUE(sealed->engine.keyring.contains(f.open_address));
  EXPECT_FALSE(sealed->engine.keyring.contains(f.secret_address));
  EXPECT_FALSE(fs::exists(f.lane / "private/secret.txt"));
  EXPECT_TRUE(fs::exists(f.lane / "open.txt"));

  // Sealed once: the next open reads the lane's own keyring and takes nothing off the disk.
  f.dir.write("lane/private/secret.txt", "written back by hand");
  // The text written back differs from the recorded "secret", so a second seal would refuse this
  // open instead of letting it succeed.
  auto again = f.open_lane();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(again->engine.keyring.contains(f.secret_address));
  EXPECT_TRUE(fs::exists(f.lane / "private/secret.txt"));

  // The primary keeps its key.
  auto primary = open_workspace(f.primary, 1000, true, true);
  ASSERT_TRUE(primary.has_value()) << primary.error();
  EXPECT_TRUE(primary->engine.keyring.contains(f.secret_address));
}

// While a bisect session in the lane has a change checked out, that change is what the disk is
// compared with: its bytes are no uncaptured edits.
TEST(LaneHold, TheSealComparesTheBisectCandidateFirst) {
  LaneFixture f(false);
  Oid candidate;
  {
    auto handle = open_workspace(f.primary, 1000, true, true);
    ASSERT_TRUE(handle.has_value()) << handle.error();
    const Oid bisected = core::seal_and_store(handle->engine, codec::as_bytes("bisected"),
                                              Visibility::restricted({"me"}))
                             .value();
    codec::ManifestMap tree;
    tree.emplace("open.txt", codec::ManifestEntry{f.open_address, Visibility::internal()});
    tree.emplace("private/secret.txt",
                 codec::ManifestEntry{bisected, Visibility::restricted({"me"})});
    candidate = core::add_version_default(handle->engine, {{f.version}, "candidate", tree}).value();
    ASSERT_TRUE(persist_position(*handle).has_value());
  }
  // The lane's tip still names the first version, where this file reads "secret". Compared with
  // the tip, "bisected" would count as an edit and refuse the open.
  f.dir.write("lane/private/secret.txt", "bisected");
  // A session with nothing marked and the candidate checked out.
  std::string session("\x01\0\0\0\0\0\0\0\0\0\x01", 11);
  // The prefix above is built with an explicit length because it contains zero bytes, at which a
  // plain C string would end.
  session.append(candidate.begin(), candidate.end());
  session.push_back(0);
  f.dir.write("lane/.varn/bisect", session);

  auto sealed = f.open_lane();
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  EXPECT_FALSE(fs::exists(f.lane / "private/secret.txt"));
}

TEST(LaneHold, ALaneMadeToHoldRestrictedKeysKeepsThem) {
  LaneFixture f(true);
  auto sealed = f.open_lane();
  ASSERT_TRUE(sealed.has_value()) << sealed.error();
  // The seal ran here too, since it is what writes the keyring; it just had nothing to take away.
  EXPECT_TRUE(core::keyring_exists(f.lane_layout()));
  EXPECT_TRUE(sealed->engine.keyring.contains(f.secret_address));
  EXPECT_TRUE(fs::exists(f.lane / "private/secret.txt"));
  EXPECT_TRUE(manifest_paths_for_lane(*sealed, f.version).empty());
}

}  // namespace
}  // namespace varn::work
