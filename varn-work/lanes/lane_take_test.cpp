/*
 * Checks which paths the take guard lists, when it calls the recorder, and which lane is
 * suggested. The guard tests build a primary on a two-file tip, change the disk or the working
 * slot, and read the result together with the fake recorder's call count, description and base.
 * The lane test registers lanes step by step and asks for the live one after the changes that
 * matter.
 */
#include "varn-work/lanes/lane_take.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/testing/fake_recorder.hpp"
#include "varn-work/testing/lane_store.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using Paths = std::vector<std::string>;
using testing::LaneOwner;

// A primary standing on a finalized tip that records two files, both on disk as recorded.
struct TakePrimary : testing::SealedRepo {
  codec::Oid tip{};
  testing::FakeRecorder recorder;
  TakePrimary() {
    dir.write("a.txt", "a");
    dir.write("b.txt", "b");
    tip = version({{"a.txt", seal("a")}, {"b.txt", seal("b")}});
    handle.tip = tip;
  }
  // Calls accumulate in the one recorder, so a test that runs the guard twice sees the running
  // total.
  std::expected<Paths, CliError> guard() { return primary_take_guard(handle, recorder.recorder()); }
};

TEST(PrimaryTakeGuard, ATreeThatShowsTheTipHasNothingToTake) {
  TakePrimary primary;
  EXPECT_EQ(primary.guard(), Paths{});
  EXPECT_EQ(primary.recorder.calls, 0);
}

TEST(PrimaryTakeGuard, EditsAreRecordedFirstAndListed) {
  TakePrimary primary;
  primary.dir.write("a.txt", "edited");
  primary.dir.write("c.txt", "new");
  EXPECT_EQ(primary.guard(), (Paths{"a.txt", "c.txt"}));
  EXPECT_EQ(primary.recorder.calls, 1);
  EXPECT_EQ(primary.recorder.description, "(working change)");
  // The recording is based on the finalized tip, not on an earlier working change.
  EXPECT_EQ(primary.recorder.base, primary.tip);
}

TEST(PrimaryTakeGuard, AWorkingChangeBehindTheDiskIsRecordedUnderItsDescription) {
  TakePrimary primary;
  // This change differs from the tip in a.txt alone, so b.txt stays out of the first listing.
  const codec::Oid working =
      primary.version({{"a.txt", primary.seal("edited")}, {"b.txt", primary.seal("b")}},
                      {primary.tip}, {}, "wip subject");
  primary.handle.working_slot = WorkingSlot::working(working);
  primary.dir.write("a.txt", "edited");
  // The disk matches the working change: nothing to record, the change's own paths listed.
  EXPECT_EQ(primary.guard(), Paths{"a.txt"});
  EXPECT_EQ(primary.recorder.calls, 0);

  // Now the disk is ahead of the working change, which forces one recording. a.txt is still listed
  // because the comparison is with the tip, not with the previous working change.
  primary.dir.write("b.txt", "edited as well");
  EXPECT_EQ(primary.guard(), (Paths{"a.txt", "b.txt"}));
  EXPECT_EQ(primary.recorder.calls, 1);
  EXPECT_EQ(primary.recorder.description, "wip subject");
}

TEST(PrimaryTakeGuard, AWorkingChangeThatMatchesTheTipHoldsNoWork) {
  TakePrimary primary;
  const codec::Oid working = primary.version(
      {{"a.txt", primary.seal("a")}, {"b.txt", primary.seal("b")}}, {primary.tip}, {}, "same");
  primary.handle.working_slot = WorkingSlot::working(working);
  // A working change exists here, yet the list is empty: what counts is differing content, not the
  // presence of a change.
  EXPECT_EQ(primary.guard(), Paths{});
}

TEST(LaneForTake, NamesThisSessionsOneLiveLane) {
  testing::SealedRepo repo;
  const auto live_lane = [&] { return lane_for_take(repo.handle); };
  EXPECT_EQ(live_lane(), std::nullopt);
  testing::register_lane(repo.dir, repo.handle, "lane-aaaaaa", LaneOwner::kOther);
  // Owned by this session but landed, so it is passed over just like the lanes of another owner or
  // of none.
  testing::register_lane(repo.dir, repo.handle, "lane-bbbbbb", LaneOwner::kThisSession, true);
  testing::register_lane(repo.dir, repo.handle, "lane-cccccc", LaneOwner::kNone);
  EXPECT_EQ(live_lane(), std::nullopt) << "a landed lane is never the live one";
  testing::register_lane(repo.dir, repo.handle, "lane-dddddd", LaneOwner::kThisSession);
  EXPECT_EQ(live_lane(), "lane-dddddd");
  testing::register_lane(repo.dir, repo.handle, "lane-eeeeee", LaneOwner::kThisSession);
  EXPECT_EQ(live_lane(), std::nullopt) << "two owned live lanes name none";

  // One span is shared by the three calls: the first skips three lanes to reach lane-dddddd, the
  // second takes lane-eeeeee, and the third finds the span used up.
  const std::vector<core::LaneRecord> registry = core::load_lane_registry(repo.handle.layout);
  std::span<const core::LaneRecord> rest(registry);
  EXPECT_EQ(next_owned_live_lane(rest, repo.handle)->id, "lane-dddddd");
  EXPECT_EQ(next_owned_live_lane(rest, repo.handle)->id, "lane-eeeeee");
  EXPECT_EQ(next_owned_live_lane(rest, repo.handle), nullptr);
  EXPECT_TRUE(rest.empty());
}

}  // namespace
}  // namespace varn::work
