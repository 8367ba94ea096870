/*
 * Compares the surface report, the conflict note and the in-progress line as whole strings, with
 * sp(n) spelling out the padding so that a wrong column shows.
 */
#include "varn-work/render/surface_report.hpp"

#include <gtest/gtest.h>

#include "varn-work/render/test_fixtures.hpp"

namespace varn::work {
namespace {

using namespace testing;
using codec::Visibility;

TEST(SurfaceReport, NothingLeftOut) {
  SurfaceReport r;
  // The report shows four bytes of the id: 5e first, then the fill af three times.
  r.version = oid(0x5e, 0xaf);
  r.identity = "alice";
  EXPECT_EQ(render_surface_report(r), "surfaced 5eafafaf as alice\n");
}

TEST(SurfaceReport, WithheldBurnedAbsentAndSkipped) {
  SurfaceReport r;
  r.version = oid(0x01);
  r.identity = "alice";
  // Paths are padded to 32 columns, so the 14 characters of secret/key.pem get 18 spaces and then
  // the separating one; the 40-character path is not cut and has just the one space.
  r.withheld = {{"secret/key.pem", Visibility::restricted({"bob"}), false},
                {"a/path/that/is/longer/than/32/characters", Visibility::embargoed(9), false},
                {"site", Visibility::internal(), true}};
  r.known_holders = {{"secret/key.pem", {"bob", "carol"}}};
  r.burned = {"leak.txt"};
  r.absent = {"x", "y", "z"};
  // Equal to the number of absent paths, so the line on sealed paths stays out although three
  // withheld entries are listed; with 5 further down, 5 - 3 gives 2.
  r.skipped = 3;
  const std::string body =
      "  secret/key.pem" + sp(18) + " restricted=bob  (known here: bob, carol)\n" +
      "  a/path/that/is/longer/than/32/characters embargoed@9\n" + "  site" + sp(28) +
      " published\n" + "  leak.txt" + sp(24) + " burned (bytes destroyed — ADR 0038)\n" + "  x" +
      sp(31) + " absent (bytes not here)\n" + "  y" + sp(31) + " absent (bytes not here)\n" +
      "  z" + sp(31) + " absent (bytes not here)\n" +
      "  (3 path(s) absent — the server withheld them, or a pull did not finish: re-run `varn "
      "pull`, or `varn pull --assume-nothing` to re-negotiate from scratch)\n";
  EXPECT_EQ(render_surface_report(r), body + "surfaced 01000000 as alice\n");
  r.skipped = 5;
  EXPECT_EQ(render_surface_report(r),
            body + "  (2 sealed path(s) skipped — request a grant to access them)\n" +
                "surfaced 01000000 as alice\n");
}

TEST(MergeNotes, ConflictCountAndStoppedOperation) {
  // Merged and relayed outcomes do not count as conflicts, so the note stays empty until the two
  // conflict entries arrive.
  std::vector<PathOutcomeEntry> outcomes{{"a", PathOutcome::kMerged}, {"b", PathOutcome::kRelayed}};
  EXPECT_EQ(conflict_resolution_note(outcomes), "");
  outcomes.push_back({"c", PathOutcome::kConflict});
  outcomes.push_back({"d", PathOutcome::kConflict});
  EXPECT_EQ(conflict_resolution_note(outcomes),
            "  2 path(s) need resolution — `varn resolve <path> <file>` (`varn conflicts` lists "
            "them)\n");
  EXPECT_EQ(in_progress_line(std::nullopt), "");
  EXPECT_EQ(in_progress_line(StoppedOperationLine{"squash abc", "hint"}),
            "squash abc in progress — hint\n");
}

}  // namespace
}  // namespace varn::work
