// The reorder planner over a hand-made line: grandparent G, parent P, the moved change C and its
// child D. Which refusal comes first, when the swap stops on a clash and what a clash records,
// what the steps carry when it goes through, and that the executor carries both plan kinds out on
// a real repository.

#include "varn-work/history/reorder_plan.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/testing/refit_kinds_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

// Every byte takes the same value, so the eight-digit hex form that refusals carry can be read off
// the fill: 0x52 gives "52525252". The refusal table below relies on this for its expected
// strings.
codec::Oid reorder_test_oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

// Entries made from the same fill compare equal and different fills give different addresses, so a
// changed fill is enough to make a path count as changed between two trees.
codec::ManifestEntry reorder_test_entry(std::uint8_t fill) {
  return codec::ManifestEntry{reorder_test_oid(fill), codec::Visibility::internal()};
}

const codec::Oid kReorderGrand = reorder_test_oid(0x50);
const codec::Oid kReorderParent = reorder_test_oid(0x51);
const codec::Oid kReorderMoved = reorder_test_oid(0x52);
const codec::Oid kReorderChild = reorder_test_oid(0x53);
const codec::Oid kReorderWorking = reorder_test_oid(0xee);

// P adds p; C changes b and adds c; D adds d. Nothing both P and C touch.
ReorderInput reorder_test_input() {
  // Each tree starts as a copy of the one below it, so the delta between neighbours holds just the
  // paths edited here. For example b goes from 2 to 22 in the moved change, while the parent
  // leaves it at 2.
  const codec::ManifestMap grand{{"a", reorder_test_entry(1)}, {"b", reorder_test_entry(2)}};
  codec::ManifestMap parent = grand;
  parent["p"] = reorder_test_entry(7);
  codec::ManifestMap moved = parent;
  moved["b"] = reorder_test_entry(22);
  moved["c"] = reorder_test_entry(8);
  codec::ManifestMap child = moved;
  child["d"] = reorder_test_entry(9);

  // The other children and the working version stay empty, so this input plans a clean swap. Each
  // test then adds what it needs to reach another result.
  ReorderInput input;
  // The initializer order is parents, message, version, manifest, then whether the node is the
  // working change.
  input.moved = MoveNode{{kReorderParent}, "moved", kReorderMoved, moved, false};
  input.moved_new_parents = {kReorderGrand};
  input.descendants = {MoveNode{{kReorderMoved}, "child", kReorderChild, child, false}};
  input.parent = MoveNode{{kReorderGrand}, "parent", kReorderParent, parent, false};
  input.before = kReorderParent;
  input.grandparent_manifest = grand;
  return input;
}

TEST(ReorderPlanner, RefusesInCheckOrder) {
  using Kind = RefitRefusal::Kind;
  // `shape` is a plain function pointer, so the lambdas in the table can't capture anything; they
  // work through the input they are handed and file-level constants.
  struct Case {
    const char* name;
    void (*shape)(ReorderInput&);
    Kind kind;
    std::string first;
    std::string second;
  };
  // The rows follow the order of the checks in `plan_reorder`. Several plant a second problem that
  // a later check would report, so moving a check changes the refusal and fails the row.
  const std::vector<Case> cases = {
      {"no parent, whatever `--before` names",
       [](ReorderInput& in) {
         // The missing parent has to be caught first, because the adjacency check that follows
         // reads the parent's version.
         in.parent.reset();
         in.before = kReorderGrand;
       },
       Kind::kReorderNoParent, "52525252", ""},
      {"`--before` names the grandparent, before the other-child check",
       [](ReorderInput& in) {
         in.before = kReorderGrand;
         in.other_children = {reorder_test_oid(0x60)};
       },
       Kind::kReorderNotAdjacent, "50505050", "51515151"},
      {"the moved change a merge, before the parent's",
       [](ReorderInput& in) {
         // The parents become 0x51 and 0x99. Two distinct ids make a merge, and the moved change
         // is tested before its parent, so 0x52 is named and not 0x51.
         in.moved.parents.push_back(reorder_test_oid(0x99));
         in.parent->parents.push_back(reorder_test_oid(0x98));
       },
       Kind::kMoveMerge, "52525252", ""},
      {"the parent a merge, before a descendant's",
       [](ReorderInput& in) {
         in.parent->parents.push_back(reorder_test_oid(0x98));
         in.descendants[0].parents.push_back(reorder_test_oid(0x99));
       },
       Kind::kMoveMerge, "51515151", ""},
      {"a descendant a merge, before the parent's other child",
       [](ReorderInput& in) {
         in.descendants[0].parents.push_back(reorder_test_oid(0x99));
         in.other_children = {reorder_test_oid(0x60)};
       },
       Kind::kMoveMerge, "53535353", ""},
      {"the parent has other children: the first is named",
       [](ReorderInput& in) {
         // Both ids are children of the parent, but the refusal has room for one, so it takes the
         // front of the list: 0x60, not 0x61.
         in.other_children = {reorder_test_oid(0x60), reorder_test_oid(0x61)};
       },
       Kind::kReorderOtherChild, "51515151", "60606060"},
      {"a descendant would stand on the working version carried with it",
       [](ReorderInput& in) {
         // The new list is built in full, copying the old child's manifest, before the assignment
         // replaces the vector, so reading `in.descendants[0]` here is still valid.
         in.descendants = {
             MoveNode{{kReorderMoved}, "work", kReorderWorking, in.moved.manifest, true},
             MoveNode{
                 {kReorderWorking}, "child", kReorderChild, in.descendants[0].manifest, false}};
         // After the swap 0xee stands on 0x51, but 0x53 keeps 0xee as its parent because only
         // references to the moved change are rewritten. That leftover link is what the final
         // check refuses, naming the child first and the working version second.
         in.working_version = kReorderWorking;
       },
       Kind::kUnsignedDraftParent, "53535353", "eeeeeeee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh input for each row keeps one row's edits from leaking into the next.
    ReorderInput input = reorder_test_input();
    c.shape(input);
    const auto planned = plan_reorder(input);
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().kind, c.kind);
    EXPECT_EQ(planned.error().first, c.first);
    EXPECT_EQ(planned.error().second, c.second);
  }
}

TEST(ReorderPlanner, SwapsThePairAndCarriesTheDescendantsOntoTheParent) {
  ReorderInput input = reorder_test_input();
  // A descendant recording the moved change twice stands on the parent twice; it is no merge.
  input.descendants.push_back(MoveNode{{kReorderMoved, kReorderMoved},
                                       "twice",
                                       reorder_test_oid(0x54),
                                       input.moved.manifest,
                                       false});
  const auto planned = plan_reorder(input);
  ASSERT_TRUE(planned.has_value()) << refit_refusal_text(planned.error());
  const auto* reorder = std::get_if<ReorderPlan>(&*planned);
  ASSERT_NE(reorder, nullptr);
  EXPECT_EQ(reorder->moved, kReorderMoved);
  EXPECT_EQ(reorder->before, kReorderParent);
  // Two steps for the pair and one for each of the two descendants. The order matters, as the
  // checks below index into it: moved change, old parent, then descendants as given.
  ASSERT_EQ(reorder->steps.size(), 4u);

  const ReorderStep& moved = reorder->steps[0];
  EXPECT_EQ(moved.node.version, kReorderMoved);
  EXPECT_EQ(moved.node.message, "moved");
  EXPECT_EQ(moved.new_parents, std::vector<codec::Oid>{kReorderGrand});
  // The grandparent with only C's own changes.
  EXPECT_EQ(moved.new_manifest, (codec::ManifestMap{{"a", reorder_test_entry(1)},
                                                    {"b", reorder_test_entry(22)},
                                                    {"c", reorder_test_entry(8)}}));
  const ReorderStep& parent = reorder->steps[1];
  EXPECT_EQ(parent.node.version, kReorderParent);
  // Steps refer to versions by their existing ids, since planning mints nothing. The parent
  // therefore names the moved change's current id here, and execution has to map it to the new
  // one.
  EXPECT_EQ(parent.new_parents, std::vector<codec::Oid>{kReorderMoved});
  // Without a clash the top of the pair holds C's old tree, so the descendants keep theirs.
  EXPECT_EQ(parent.new_manifest, input.moved.manifest);
  EXPECT_EQ(reorder->steps[2].node.version, kReorderChild);
  EXPECT_EQ(reorder->steps[2].new_parents, std::vector<codec::Oid>{kReorderParent});
  EXPECT_EQ(reorder->steps[2].new_manifest, input.descendants[0].manifest);
  // Every matching parent id is replaced, not just the first, and duplicates are kept: {0x52,
  // 0x52} becomes {0x51, 0x51}.
  EXPECT_EQ(reorder->steps[3].new_parents,
            (std::vector<codec::Oid>{kReorderParent, kReorderParent}));
  // The flattened nodes keep the order and parents of the steps. The planner runs its
  // working-parent check on this same list.
  EXPECT_EQ(
      refit_nodes(*planned),
      (std::vector<RefitNode>{
          {RefitNode::Kind::kRewrite, kReorderMoved, {kReorderGrand}},
          {RefitNode::Kind::kRewrite, kReorderParent, {kReorderMoved}},
          {RefitNode::Kind::kRewrite, kReorderChild, {kReorderParent}},
          {RefitNode::Kind::kRewrite, reorder_test_oid(0x54), {kReorderParent, kReorderParent}},
      }));
}

TEST(ReorderPlanner, StopsOnEveryPathBothChangesTouch) {
  ReorderInput input = reorder_test_input();
  // x: P added it, C only changed its visibility, so both sides hold the same address. p: P
  // added it, C removed it. b: P changed it, C changed it again. c stays C's alone.
  input.parent->manifest["x"] = reorder_test_entry(5);
  // The moved tree is a separate copy and still holds 22 for b. The parent's delta is then 2 to 20
  // and the moved change's is 20 to 22, so b appears in both.
  input.parent->manifest["b"] = reorder_test_entry(20);
  input.moved.manifest["x"] =
      codec::ManifestEntry{reorder_test_oid(5), codec::Visibility::embargoed(5)};
  // The parent's tree still has p, so the moved change's delta records a removal, an entry with no
  // value.
  input.moved.manifest.erase("p");
  // A clash is found before the working-parent check.
  input.working_version = kReorderGrand;
  const auto planned = plan_reorder(input);
  ASSERT_TRUE(planned.has_value()) << refit_refusal_text(planned.error());
  const auto* clash = std::get_if<ReorderClashPlan>(&*planned);
  ASSERT_NE(clash, nullptr);
  EXPECT_EQ(clash->moved, kReorderMoved);
  EXPECT_EQ(clash->before, kReorderParent);
  // A removed path has no address to report, so the planner records a default `Oid` for that side.
  const codec::Oid none{};
  // In each record the parent's address comes before the moved change's. For b that is 20, then
  // 22. The path c is absent because only the moved change's delta has it.
  EXPECT_EQ(
      clash->conflicts,
      (ClashConflicts{
          {"b", core::ConflictRecord{std::nullopt, reorder_test_oid(20), reorder_test_oid(22)}},
          {"p", core::ConflictRecord{std::nullopt, reorder_test_oid(7), none}},
          {"x", core::ConflictRecord{std::nullopt, reorder_test_oid(5), reorder_test_oid(5)}},
      }));
  // A clash plan rewrites no version, so it flattens to no nodes.
  EXPECT_TRUE(refit_nodes(*planned).empty());
}

// A node counts as the working change only if the slot is of the working kind and also holds this
// version. A version without a description gets an empty message.
MoveNode reorder_test_node(const Workspace& handle, const codec::Oid& version) {
  return MoveNode{handle.engine.graph_parents(version),
                  handle.engine.graph_description(version).value_or(""), version,
                  handle.engine.graph_manifest_or_empty(version),
                  handle.working_slot.kind == WorkingSlot::Kind::kWorking &&
                      handle.working_slot.version == version};
}

// What the reorder wrapper gathers for `moved` before its parent, with `descendants` its line.
ReorderInput reorder_test_gather(const Workspace& handle, const codec::Oid& moved,
                                 const std::vector<codec::Oid>& descendants) {
  // `other_children` is left empty, so this helper suits only a history where `moved` is its
  // parent's sole child. `descendants` must be listed ancestors first.
  ReorderInput input;
  input.moved = reorder_test_node(handle, moved);
  for (const codec::Oid& version : descendants) {
    input.descendants.push_back(reorder_test_node(handle, version));
  }
  // `moved` must have at least one parent, because `front()` on an empty vector is undefined.
  const codec::Oid parent = input.moved.parents.front();
  input.parent = reorder_test_node(handle, parent);
  input.before = parent;
  input.moved_new_parents = input.parent->parents;
  // When the parent is itself a root, the grandparent tree stays empty and everything in the
  // parent's tree counts as added by it.
  if (!input.moved_new_parents.empty()) {
    input.grandparent_manifest =
        handle.engine.graph_manifest_or_empty(input.moved_new_parents.front());
  }
  if (handle.working_slot.kind == WorkingSlot::Kind::kWorking) {
    input.working_version = handle.working_slot.version;
  }
  return input;
}

TEST(ReorderPlanner, ItsPlansCarryOutOnARealRepository) {
  for (const testing::RefitKindsSetting& setting : testing::kRefitKindsSettings) {
    for (const bool clash : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{}, {}", testing::refit_kinds_setting_name(setting),
                      clash ? "the parent adds the file the change edits" : "a clean swap"));
      testing::RefitKindsRepo repo(setting);
      const codec::Oid grand = repo.finalized({}, {{"g", "g\n"}}, "grand");
      testing::RefitFiles parent_files{{"g", "g\n"}, {"p", "p\n"}};
      // With this file the parent adds s and the moved change edits it, so both touch s. Without
      // it, s is added by the moved change alone and the pair can swap.
      if (clash) parent_files["s"] = "s\n";
      const codec::Oid parent = repo.finalized({grand}, parent_files, "parent");
      testing::RefitFiles moved_files = parent_files;
      moved_files["c"] = "c\n";
      moved_files["s"] = "s2\n";
      const codec::Oid moved = repo.finalized({parent}, moved_files, "moved");
      testing::RefitFiles working_files = moved_files;
      working_files["w"] = "w\n";
      const codec::Oid working = repo.working(moved, working_files, "work");
      repo.stand(moved);

      auto planned = plan_reorder(reorder_test_gather(repo.ws, moved, {working}));
      ASSERT_TRUE(planned.has_value()) << refit_refusal_text(planned.error());
      // The plan's kind is checked before execution because the next call moves the plan away.
      ASSERT_EQ(std::holds_alternative<ReorderClashPlan>(*planned), clash);
      auto outcome = refit_execute(repo.ws, std::move(*planned), {});
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      // Both plan kinds come back as a `ReorderOutcome`. A clash is told apart by its conflict
      // list and by having no new versions.
      const auto* reorder = std::get_if<ReorderOutcome>(&*outcome);
      ASSERT_NE(reorder, nullptr);
      const Workspace after = repo.open();
      if (clash) {
        EXPECT_EQ(reorder->conflicts, std::vector<std::string>{"s"});
        EXPECT_FALSE(reorder->moved.has_value());
        EXPECT_FALSE(reorder->before.has_value());
        EXPECT_EQ(after.engine.conflicts,
                  (ClashConflicts{
                      {"s", core::ConflictRecord{
                                std::nullopt, after.engine.graph_path_entry(parent, "s")->address,
                                after.engine.graph_path_entry(moved, "s")->address}}}));
        EXPECT_EQ(after.working_slot.version, working) << "nothing was minted";
        // The two new versions are empty after a clash, so the checks below, which dereference
        // them, must not run.
        continue;
      }
      ASSERT_TRUE(reorder->moved.has_value());
      ASSERT_TRUE(reorder->before.has_value());
      EXPECT_EQ(after.engine.graph_parents(*reorder->moved), std::vector<codec::Oid>{grand});
      EXPECT_EQ(after.engine.graph_parents(*reorder->before),
                std::vector<codec::Oid>{*reorder->moved});
      // The parent's p is gone from the moved change's tree, since it now sits below the change
      // that adds it.
      EXPECT_EQ(repo.files_of(after, *reorder->moved),
                (testing::RefitFiles{{"c", "c\n"}, {"g", "g\n"}, {"s", "s2\n"}}));
      EXPECT_EQ(repo.files_of(after, *reorder->before), moved_files);
      // The three entries are the moved change, the old parent and the working change, in step
      // order, so index 2 is the working change's new version.
      ASSERT_EQ(reorder->reanchored.size(), 3u);
      const codec::Oid new_working = reorder->reanchored[2].new_version;
      EXPECT_EQ(after.engine.graph_parents(new_working), std::vector<codec::Oid>{*reorder->before});
      EXPECT_EQ(after.working_slot.version, new_working);
      // The top of the swapped pair has the same files as before, so the working files on disk,
      // including w, come through unchanged.
      EXPECT_EQ(repo.disk(), working_files);
    }
  }
}

}  // namespace
}  // namespace varn::work
