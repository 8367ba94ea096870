/*
 * Checks that a rename is marked as edited by comparing contents, using objects sealed into a
 * scratch repository.
 */
#include "varn-work/workspace/row_builders.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using Tag = SideSpec::Tag;

TEST(MarkRenameChanges, AMoveIsEditedUnlessBothEntriesHoldTheSameContent) {
  testing::SealedRepo repo;
  TreeSide old_side;
  old_side.entries = {{"a", {repo.seal("same"), {}}}, {"b", {repo.seal("one"), {}}}};
  TreeSide new_side;
  // Another address for the same plaintext is no edit.
  new_side.entries = {{"a2", {repo.seal("same"), {}}}, {"b2", {repo.seal("two"), {}}}};

  // The first two pairs exist on both sides, with equal and different contents. For c2 both sides
  // lack their entry; for nowhere the source is present and only the target is missing.
  const codec::LiveRenames renames{{"a2", "a"}, {"b2", "b"}, {"c2", "c"}, {"nowhere", "a"}};
  const MoveMap moves =
      mark_rename_changes(renames, repo.handle, Tag::kVersion, Tag::kVersion, old_side, new_side);
  // Flattened to tuples so one comparison covers target, source and flag. It goes by position, so
  // the map must yield targets in the order listed.
  std::vector<std::tuple<std::string, std::string, bool>> got;
  for (const auto& [target, move] : moves) got.emplace_back(target, move.source, move.edited);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, bool>>{
                     {"a2", "a", false},
                     {"b2", "b", true},
                     // A source the old side lacks, a target the new side lacks: changed.
                     {"c2", "c", true},
                     {"nowhere", "a", true}}));
  // No renames give no moves, although the two sides hold different paths.
  EXPECT_TRUE(mark_rename_changes({}, repo.handle, Tag::kVersion, Tag::kVersion, old_side, new_side)
                  .empty());
}

}  // namespace
}  // namespace varn::work
