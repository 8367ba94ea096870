/*
 * Exercises the guard that decides whether a change may be named on the primary working tree while
 * lanes are live. Each test takes a fixture whose disk matches its tip, edits files and registers
 * lanes, and only then asks the guard. The answer is an empty success, a note when the override is
 * given, or an error whose whole message is compared. The recorder's call count shows which of
 * these answers recorded the tree first.
 */
#include "varn-work/lanes/naming_guard.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/testing/fake_recorder.hpp"
#include "varn-work/testing/lane_store.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using testing::LaneOwner;

// Last line of each expected refusal. It brings its own indent and no line feed, so the piece put
// before it must end in one.
constexpr std::string_view kNamingClosing =
    "  sure this shared tree is yours right now? `--allow-primary` overrides — the same "
    "assertion review-open and land spend (ADR 0050)";

// The lane count arrives already worded (`1 lane`, `2 lanes`), so the expected plural is spelled
// out by each test.
std::string refusal_head(std::string_view lanes) {
  return "refusing to name a change on the PRIMARY working tree — " + std::string(lanes) +
         " live over this store, and the primary does not author: it catches up, spawns and "
         "reaps lanes, and serves reads (map #983, ADR 0058)\n  your edits are captured and safe "
         "— the tree was recorded (unnamed, unsigned) before this refusal; nothing was signed "
         "and nothing is lost\n";
}

// A primary on a finalized tip recording two files, both on disk as recorded.
struct SharedPrimary : testing::SealedRepo {
  testing::FakeRecorder recorder;
  SharedPrimary() {
    dir.write("a.txt", "a");
    dir.write("docs/b.txt", "b");
    // The tip seals the same bytes that were just written, so a path counts as edited only once a
    // test writes something else to it.
    handle.tip = version({{"a.txt", seal("a")}, {"docs/b.txt", seal("b")}});
  }
  void lane(std::string_view id, LaneOwner owner) {
    testing::register_lane(dir, handle, id, owner);
  }
  std::expected<std::optional<std::string>, CliError> guard(bool allow_primary = false,
                                                            std::string_view label = "describe") {
    // An empty optional lets the naming go ahead silently, a string is a note to show beside it,
    // and an error is the refusal.
    return primary_naming_guard(handle, allow_primary, label, recorder.recorder());
  }
  std::string refusal() {
    auto got = guard();
    EXPECT_FALSE(got) << "no refusal";
    // The failed expectation above does not stop the function, and error() may not be read from a
    // result that holds a value.
    if (got) return {};
    EXPECT_EQ(got.error().code, "error");
    return got.error().message;
  }
};

TEST(PrimaryNamingGuard, NoLanesOrALaneHandleNamesFreely) {
  SharedPrimary primary;
  primary.dir.write("a.txt", "edited");
  EXPECT_EQ(primary.guard(), std::nullopt);
  primary.lane("lane-000001", LaneOwner::kOther);
  // A lane is live by now, so it is the handle's own lane id that keeps this call from being
  // refused.
  primary.handle.lane_id = "lane-000001";
  EXPECT_EQ(primary.guard(), std::nullopt);
  // The tree was edited, yet neither free answer asked for a recording.
  EXPECT_EQ(primary.recorder.calls, 0);
}

TEST(PrimaryNamingGuard, AllowPrimaryGivesTheOverrideNote) {
  SharedPrimary primary;
  primary.lane("lane-000001", LaneOwner::kOther);
  EXPECT_EQ(primary.guard(true, "new -m"),
            "--allow-primary: `new -m` named a change on the PRIMARY working tree — you asserted "
            "this shared tree is yours right now (1 lane live over this store; review-open and "
            "land spend the same flag, ADR 0050)");
  // A second lane turns `1 lane` into `2 lanes` in the note, and the label in backticks follows
  // the argument.
  primary.lane("lane-000002", LaneOwner::kOther);
  EXPECT_EQ(primary.guard(true, "describe"),
            "--allow-primary: `describe` named a change on the PRIMARY working tree — you "
            "asserted this shared tree is yours right now (2 lanes live over this store; "
            "review-open and land spend the same flag, ADR 0050)");
  // The override answers without recording, so two calls still leave the count at 0.
  EXPECT_EQ(primary.recorder.calls, 0);
}

TEST(PrimaryNamingGuard, OnePathWithoutALiveLaneAdvisesANewLane) {
  SharedPrimary primary;
  primary.lane("lane-000001", LaneOwner::kOther);
  // Only this path differs from the tip, so a.txt must stay out of the list. The one lane belongs
  // to someone else, hence the advice to open a new one.
  primary.dir.write("docs/b.txt", "edited");
  EXPECT_EQ(primary.refusal(),
            refusal_head("1 lane") +
                "  1 path holds uncaptured work, listed exactly as `varn lane take` accepts it:\n"
                "    docs/b.txt\n"
                "  move the work into a lane and name it there:\n"
                "    varn lane new --ticket <ticket-id>\n"
                "    varn lane take <ticket-id> docs/b.txt\n" +
                std::string(kNamingClosing));
  // The edits were captured before the refusal.
  EXPECT_EQ(primary.recorder.calls, 1);
  EXPECT_EQ(primary.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
}

TEST(PrimaryNamingGuard, SeveralPathsIntoThisSessionsLiveLane) {
  SharedPrimary primary;
  primary.lane("lane-000001", LaneOwner::kThisSession);
  primary.lane("lane-000002", LaneOwner::kOther);
  primary.dir.write("a.txt", "edited");
  // A file the tip does not know is listed like an edited one. The head counts both lanes, while
  // the advice names only the lane of this session.
  primary.dir.write("new.txt", "new");
  EXPECT_EQ(primary.refusal(),
            refusal_head("2 lanes") +
                "  2 paths hold uncaptured work, listed exactly as `varn lane take` accepts "
                "them:\n"
                "    a.txt\n    new.txt\n"
                "  move the work into your live lane and name it there:\n"
                "    varn lane take lane-000001 a.txt new.txt\n" +
                std::string(kNamingClosing));
}

TEST(PrimaryNamingGuard, ContentAlreadyOnTheTipNeedsNoName) {
  SharedPrimary primary;
  primary.lane("lane-000001", LaneOwner::kThisSession);
  // Nothing was edited, so no take command is offered even though this session has a live lane.
  EXPECT_EQ(primary.refusal(),
            refusal_head("1 lane") +
                "  the captured content already matches landed main or the anchor — nothing here "
                "needs a name (after a `git pull` ran ahead this is landed content, not your "
                "edits, #1010; the next catch-up clears it)\n" +
                std::string(kNamingClosing));
}

TEST(TakePathListing, OneIndentedLinePerPath) {
  // The space in the second path is printed bare, and no line feed follows the last path.
  EXPECT_EQ(take_path_listing(std::vector<std::string>{"a.txt", "d/e f.txt"}),
            "    a.txt\n    d/e f.txt");
  EXPECT_EQ(take_path_listing(std::vector<std::string>{}), "");
}

}  // namespace
}  // namespace varn::work
