#include "varn-work/ferry/advice.hpp"

#include <gtest/gtest.h>

#include <string>

#include "varn-work/testing/history_graph.hpp"

namespace varn::work {
namespace {

const std::string kFreshLane =
    "to land it through review, redo the work in a fresh lane: `varn lane new` from the primary, "
    "copy across the files this lane changed (first checking that landed main has not changed "
    "them beyond what this lane holds), then `varn describe -m`, `varn-first review`, and land "
    "the new PR (#962).";

TEST(LaneLandRemedy, NamesThePrOfTheTipOnlyWithoutAWorkingChange) {
  testing::HistoryGraph g;
  EXPECT_EQ(lane_land_remedy(g.handle), kFreshLane);  // nothing to resolve
  const codec::Oid tip = g.node(testing::vid(0x01), {.change = testing::cid(0x0c)});
  EXPECT_EQ(lane_land_remedy(g.handle), kFreshLane);  // no pr-map
  g.dir.write(".varn/git-mirror/pr-map",
              codec::hex_encode(testing::cid(0x0c)) + " review/lane-1 41 open\n");
  EXPECT_EQ(lane_land_remedy(g.handle),
            "PR #41 carries this lane's tip, so `varn-first land --pr 41` lands it.");
  const codec::Oid working = g.node(testing::vid(0x02), {.parents = {tip}});
  g.working(working);
  EXPECT_EQ(lane_land_remedy(g.handle), kFreshLane);
}

}  // namespace
}  // namespace varn::work
