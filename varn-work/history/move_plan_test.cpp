// The move planner over a hand-made line: the moved change R on its old base B with a child D,
// and the destination X beside them. Which refusal comes first, when the move stops on a clash
// and what a clash records, what the plan carries when it goes through, where `--branch` starts
// the line, and that the executor carries both plan kinds out on a real repository.

#include "varn-work/history/move_plan.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-work/history/squash_plan.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/refit/refit_primitives.hpp"
#include "varn-work/testing/refit_kinds_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

// Filling every byte with one value makes the short hex text predictable: 0x20 reads as "20202020"
// in the expected refusals.
codec::Oid move_test_oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

// Entries share one visibility, so two of them differ only when their fill differs.
codec::ManifestEntry move_test_entry(std::uint8_t fill) {
  return codec::ManifestEntry{move_test_oid(fill), codec::Visibility::internal()};
}

const codec::Oid kMoveBase = move_test_oid(0x10);
const codec::Oid kMoveRoot = move_test_oid(0x20);
const codec::Oid kMoveChild = move_test_oid(0x21);
const codec::Oid kMoveDestination = move_test_oid(0x30);
const codec::Oid kMoveWorking = move_test_oid(0xee);

// The destination added d; the root edits a, the child adds e: nothing both sides touched.
MoveInput move_test_input() {
  MoveInput input;
  input.destination_known = true;
  // Against this base the destination's delta is {d} and the line's changes are {a, e}. The sets
  // are disjoint, so the unshaped input plans a clean move.
  input.old_base_manifest = {{"a", move_test_entry(1)}, {"b", move_test_entry(2)}};
  input.destination_manifest = {
      {"a", move_test_entry(1)}, {"b", move_test_entry(2)}, {"d", move_test_entry(4)}};
  input.nodes = {
      MoveNode{{kMoveBase},
               "root",
               kMoveRoot,
               {{"a", move_test_entry(11)}, {"b", move_test_entry(2)}},
               false},
      MoveNode{{kMoveRoot},
               "child",
               kMoveChild,
               {{"a", move_test_entry(11)}, {"b", move_test_entry(2)}, {"e", move_test_entry(5)}},
               false},
  };
  input.root = kMoveRoot;
  input.destination = kMoveDestination;
  // The working version stays unset, so the working-parent check has nothing to refuse until a
  // case sets it.
  input.current_parent = kMoveBase;
  return input;
}

// Most cases break two rules at once, so the expected kind shows which check runs first, not
// merely that the input is refused.
TEST(MovePlanner, RefusesInCheckOrder) {
  using Kind = RefitRefusal::Kind;
  struct Case {
    const char* name;
    // A captureless lambda converts to this plain function pointer; each one edits a fresh copy of
    // the base input.
    void (*shape)(MoveInput&);
    Kind kind;
    std::string first;
    std::string second;
  };
  const std::vector<Case> cases = {
      {"an unknown destination, even the root itself",
       [](MoveInput& in) {
         // The destination equals the root as well, so this would be kMoveOntoItself if the
         // unknown check did not come first.
         in.destination_known = false;
         in.destination = kMoveRoot;
       },
       Kind::kMoveOntoUnknown, "20202020", ""},
      {"onto itself, before its own parent",
       [](MoveInput& in) {
         // Making the root its own parent would also satisfy the already-there check, which runs
         // later.
         in.destination = kMoveRoot;
         in.current_parent = kMoveRoot;
       },
       Kind::kMoveOntoItself, "", ""},
      {"onto its own child, even one that is also the current parent",
       [](MoveInput& in) {
         // The child is in the nodes and is also the current parent; the descendant check has to
         // win.
         in.destination = kMoveChild;
         in.current_parent = kMoveChild;
       },
       Kind::kMoveOntoDescendant, "21212121", ""},
      {"onto the current parent, before a merge in the line",
       [](MoveInput& in) {
         // The extra parent makes the child a merge, but the already-there check returns before
         // the merge loop starts.
         in.destination = kMoveBase;
         in.nodes[1].parents.push_back(move_test_oid(0x99));
       },
       Kind::kMoveAlreadyThere, "10101010", ""},
      {"a descendant that is a merge, before the working-parent check",
       [](MoveInput& in) {
         // The root would stand on the working version here, so the working-parent check would
         // refuse too if the merge had not been found first.
         in.nodes[1].parents.push_back(move_test_oid(0x99));
         in.working_version = kMoveDestination;
       },
       Kind::kMoveMerge, "21212121", ""},
      {"the moved change itself a merge",
       [](MoveInput& in) { in.nodes[0].parents.push_back(move_test_oid(0x99)); }, Kind::kMoveMerge,
       "20202020", ""},
      {"onto the unsigned working version, before any clash is looked for",
       [](MoveInput& in) {
         // Sets up a clash on a as well, since the root has 11 there and the destination 12. The
         // refusal shows that no paths are compared once the parent check fails.
         in.working_version = kMoveDestination;
         in.destination_manifest["a"] = move_test_entry(12);
       },
       Kind::kUnsignedDraftParent, "20202020", "30303030"},
      {"a descendant standing on the working version inside the line",
       [](MoveInput& in) {
         // The new node goes between root and child to keep parents before children, which pushes
         // the child to index 2.
         in.nodes.insert(in.nodes.begin() + 1,
                         MoveNode{{kMoveRoot}, "work", kMoveWorking, in.nodes[0].manifest, true});
         // The refusal names this child, 21, and its parent ee. The destination plays no part, so
         // the check must cover parents inside the line too.
         in.nodes[2].parents = {kMoveWorking};
         in.working_version = kMoveWorking;
       },
       Kind::kUnsignedDraftParent, "21212121", "eeeeeeee"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so one shape's edits cannot leak into the next.
    MoveInput input = move_test_input();
    c.shape(input);
    const auto planned = plan_move(std::move(input));
    ASSERT_FALSE(planned.has_value());
    EXPECT_EQ(planned.error().kind, c.kind);
    EXPECT_EQ(planned.error().first, c.first);
    EXPECT_EQ(planned.error().second, c.second);
  }
}

TEST(MovePlanner, ReAnchorsTheLineOnTheDestination) {
  MoveInput input = move_test_input();
  // A root without a parent moves too; a parent recorded twice is not a merge.
  input.current_parent.reset();
  // Two entries but one distinct id, so the merge test counts a single line.
  input.nodes[1].parents = {kMoveRoot, kMoveRoot};
  // Kept for comparing the trees afterwards: the planner must hand them on unchanged and put the
  // destination's changes in the delta.
  const std::vector<MoveNode> nodes = input.nodes;
  const auto planned = plan_move(input);
  ASSERT_TRUE(planned.has_value()) << refit_refusal_text(planned.error());
  const auto* move = std::get_if<MovePlan>(&*planned);
  ASSERT_NE(move, nullptr);
  ASSERT_EQ(move->nodes.size(), 2u);
  EXPECT_EQ(move->nodes[0].version, kMoveRoot);
  EXPECT_EQ(move->nodes[1].version, kMoveChild);
  EXPECT_EQ(move->nodes[1].manifest, nodes[1].manifest);
  EXPECT_EQ(move->source, kMoveRoot);
  EXPECT_EQ(move->onto, kMoveDestination);
  // Only d differs between the old base and the destination; a and b are equal in both and stay
  // out.
  EXPECT_EQ(move->delta, (PathDelta{{"d", move_test_entry(4)}}));
  // The root's parents are replaced by the destination, while the child still names the root's old
  // version, twice as given. Mapping old ids to new ones is left to the executor.
  EXPECT_EQ(
      refit_nodes(*planned),
      (std::vector<RefitNode>{{RefitNode::Kind::kRewrite, kMoveRoot, {kMoveDestination}},
                              {RefitNode::Kind::kRewrite, kMoveChild, {kMoveRoot, kMoveRoot}}}));
}

TEST(MovePlanner, StopsOnEveryPathBothSidesChangedSinceTheOldBase) {
  MoveInput input = move_test_input();
  // a: both sides made the same change. b: the destination removed it, the child changed it.
  // c: the root added it, the child dropped it again, the destination added its own. f: both
  // changed it, but the child put it back as the base had it. A child that only returns to the
  // base changes nothing there, so for c and f the line's change is the root's. g: the root
  // removed what the destination changed.
  input.old_base_manifest["f"] = move_test_entry(6);
  input.old_base_manifest["g"] = move_test_entry(7);
  // Leaving b out is the destination's removal. d changes only on this side, so it must not show
  // up among the conflicts.
  input.destination_manifest = {{"a", move_test_entry(11)},
                                {"c", move_test_entry(33)},
                                {"d", move_test_entry(4)},
                                {"f", move_test_entry(66)},
                                {"g", move_test_entry(77)}};
  // Leaving g out is the root's removal; the child lacks it too, so the line's last word on g is
  // still a removal.
  input.nodes[0].manifest = {{"a", move_test_entry(11)},
                             {"b", move_test_entry(2)},
                             {"c", move_test_entry(3)},
                             {"f", move_test_entry(60)}};
  // c is missing here and in the base, and f is 6 in both, so the child adds no entry for either
  // and the root's 3 and 60 stand. e changes only in the line and does not clash.
  input.nodes[1].manifest = {{"a", move_test_entry(11)},
                             {"b", move_test_entry(22)},
                             {"e", move_test_entry(5)},
                             {"f", move_test_entry(6)}};
  const auto planned = plan_move(std::move(input));
  ASSERT_TRUE(planned.has_value());
  const auto* clash = std::get_if<MoveClashPlan>(&*planned);
  ASSERT_NE(clash, nullptr);
  EXPECT_EQ(clash->onto, kMoveDestination);
  // Stands for the side that has no file at the path: the destination for b, the line for g.
  const codec::Oid none{};
  EXPECT_EQ(clash->conflicts,
            (ClashConflicts{
                {"a", core::ConflictRecord{std::nullopt, move_test_oid(11), move_test_oid(11)}},
                {"b", core::ConflictRecord{std::nullopt, none, move_test_oid(22)}},
                {"c", core::ConflictRecord{std::nullopt, move_test_oid(33), move_test_oid(3)}},
                {"f", core::ConflictRecord{std::nullopt, move_test_oid(66), move_test_oid(60)}},
                {"g", core::ConflictRecord{std::nullopt, move_test_oid(77), none}},
            }));
  // A stopped move has no versions to rewrite, so a clash plan yields no nodes.
  EXPECT_TRUE(refit_nodes(*planned).empty());
}

// tip(40) <- 41 <- 42 <- 43, the first-parent line from the tip; 43 has no parent.
BranchLineInput branch_test_input(std::set<std::uint8_t> ancestors) {
  BranchLineInput input;
  input.line = {{move_test_oid(0x40), {move_test_oid(0x41)}},
                {move_test_oid(0x41), {move_test_oid(0x42)}},
                {move_test_oid(0x42), {move_test_oid(0x43)}},
                {move_test_oid(0x43), {}}};
  // The destination belongs to its own ancestor set, matching what move_onto gathers.
  input.destination = kMoveDestination;
  input.destination_ancestors.insert(kMoveDestination);
  // The fills select which line members count as ancestors; 0x99 can be added for a merge's second
  // parent even though it is not in the line.
  for (const std::uint8_t fill : ancestors) input.destination_ancestors.insert(move_test_oid(fill));
  return input;
}

// The accepted cases differ in where the ancestry begins, and the refused ones in where a merge or
// the tip lies relative to it.
TEST(BranchLineBase, FindsTheOldestVersionOffTheDestinationsAncestry) {
  using Kind = RefitRefusal::Kind;
  struct Case {
    const char* name;
    std::set<std::uint8_t> ancestors;
    void (*shape)(BranchLineInput&);
    std::optional<std::uint8_t> base;  // none: refused
    // This and the two strings below are compared only for refusals; accepted cases leave them
    // empty.
    Kind kind;
    std::string first;
    std::string second;
  };
  // For cases that need the plain four-link line without edits.
  const auto none = [](BranchLineInput&) {};
  const std::vector<Case> cases = {
      {"the tip already an ancestor, even a merge",
       {0x40, 0x41, 0x42, 0x43},
       [](BranchLineInput& in) { in.line[0].parents.push_back(move_test_oid(0x99)); },
       std::nullopt,
       Kind::kMoveBranchEmpty,
       "40404040",
       "30303030"},
      {"the fork below the tip's parent", {0x42, 0x43}, none, 0x41, {}, "", ""},
      {"the fork right below the tip", {0x41, 0x42, 0x43}, none, 0x40, {}, "", ""},
      {"no common ancestor: the line's first version", {}, none, 0x43, {}, "", ""},
      {"a merge as the first version off the ancestry",
       {0x43},
       [](BranchLineInput& in) { in.line[2].parents.push_back(move_test_oid(0x99)); },
       std::nullopt,
       Kind::kMoveMerge,
       "42424242",
       ""},
      {"the tip a merge whose first parent is an ancestor",
       {0x41, 0x42, 0x43},
       [](BranchLineInput& in) { in.line[0].parents.push_back(move_test_oid(0x99)); },
       std::nullopt,
       Kind::kMoveMerge,
       "40404040",
       ""},
      {"a merge inside the ancestry ends the walk",
       {0x42, 0x43, 0x99},
       [](BranchLineInput& in) { in.line[2].parents.push_back(move_test_oid(0x99)); },
       0x41,
       {},
       "",
       ""},
      {"a merge met with no ancestor anywhere",
       {},
       [](BranchLineInput& in) {
         // Gives the last link two parents. It has no successor in the line, so it would be
         // returned as the first version if the merge test did not come before the end-of-line
         // test.
         in.line[3].parents = {move_test_oid(0x98), move_test_oid(0x99)};
       },
       std::nullopt,
       Kind::kMoveMerge,
       "43434343",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BranchLineInput input = branch_test_input(c.ancestors);
    c.shape(input);
    const auto base = branch_line_base(input);
    if (c.base) {
      ASSERT_TRUE(base.has_value()) << refit_refusal_text(base.error());
      EXPECT_EQ(*base, move_test_oid(*c.base));
      // The checks below read the error, which an accepted result does not have.
      continue;
    }
    ASSERT_FALSE(base.has_value());
    EXPECT_EQ(base.error().kind, c.kind);
    EXPECT_EQ(base.error().first, c.first);
    EXPECT_EQ(base.error().second, c.second);
  }
}

// Fills the same fields as move_node straight from the engine, so the planner's input here does
// not depend on the wrapper.
MoveNode move_test_node(const Workspace& handle, const codec::Oid& version) {
  return MoveNode{handle.engine.graph_parents(version),
                  handle.engine.graph_description(version).value_or(""), version,
                  handle.engine.graph_manifest_or_empty(version),
                  handle.working_slot.kind == WorkingSlot::Kind::kWorking &&
                      handle.working_slot.version == version};
}

// What the move wrapper gathers from the graph for a move of `root`, with `line` its moved line.
MoveInput move_test_gather(const Workspace& handle, const std::vector<codec::Oid>& line,
                           const codec::Oid& destination) {
  MoveInput input;
  const std::optional<codec::ManifestMap> destination_manifest =
      handle.engine.graph_manifest(destination);
  // Known means that the graph returned a manifest, the same rule move_onto applies.
  input.destination_known = destination_manifest.has_value();
  if (destination_manifest) input.destination_manifest = *destination_manifest;
  for (const codec::Oid& version : line) input.nodes.push_back(move_test_node(handle, version));
  // The caller must pass a nonempty line with the moved change first and parents before children;
  // nothing here sorts it.
  input.root = line.front();
  const std::vector<codec::Oid> parents = handle.engine.graph_parents(input.root);
  if (!parents.empty()) {
    input.current_parent = parents.front();
    input.old_base_manifest = handle.engine.graph_manifest_or_empty(parents.front());
  }
  input.destination = destination;
  if (handle.working_slot.kind == WorkingSlot::Kind::kWorking) {
    input.working_version = handle.working_slot.version;
  }
  return input;
}

TEST(MovePlanner, ItsPlansCarryOutOnARealRepository) {
  // Each setting runs once cleanly and once with a clash, on a repository built anew each time
  // because execution changes it.
  for (const testing::RefitKindsSetting& setting : testing::kRefitKindsSettings) {
    for (const bool clash : {false, true}) {
      SCOPED_TRACE(
          fmt::format("{}, {}", testing::refit_kinds_setting_name(setting),
                      clash ? "the destination made the moved change's edit too" : "a clean move"));
      testing::RefitKindsRepo repo(setting);
      const codec::Oid base = repo.finalized({}, {{"a", "a0\n"}}, "base");
      testing::RefitFiles onto_files{{"a", "a0\n"}, {"o", "o\n"}};
      // The moved change adds m with the same content, so identical edits on both sides must still
      // stop the move.
      if (clash) onto_files["m"] = "m\n";
      const codec::Oid onto = repo.finalized({base}, onto_files, "onto");
      const codec::Oid moved = repo.finalized({base}, {{"a", "a0\n"}, {"m", "m\n"}}, "moved");
      // The child edits a, which the destination keeps as the base had it, so this edit travels
      // without clashing.
      const codec::Oid child = repo.finalized({moved}, {{"a", "a1\n"}, {"m", "m\n"}}, "child");
      const codec::Oid working =
          repo.working(child, {{"a", "a1\n"}, {"m", "m\n"}, {"w", "w\n"}}, "work");
      repo.stand(child);

      auto planned = plan_move(move_test_gather(repo.ws, {moved, child, working}, onto));
      ASSERT_TRUE(planned.has_value()) << refit_refusal_text(planned.error());
      // Pins the plan kind before execution, since both kinds end in the same outcome type and the
      // later checks could not tell them apart as directly.
      ASSERT_EQ(std::holds_alternative<MoveClashPlan>(*planned), clash);
      auto outcome = refit_execute(repo.ws, std::move(*planned), {});
      ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
      const auto* move = std::get_if<MoveOutcome>(&*outcome);
      ASSERT_NE(move, nullptr);
      EXPECT_EQ(move->onto, onto);
      // The checks below read from a workspace opened after execution instead of the one the
      // executor was given.
      const Workspace after = repo.open();
      if (clash) {
        // The same content on both sides is still recorded for `resolve`, with no base.
        const codec::Oid m = after.engine.graph_path_entry(moved, "m")->address;
        // Equal addresses show that the two sides really hold the same content, so the clash comes
        // from both having changed the path.
        EXPECT_EQ(after.engine.graph_path_entry(onto, "m")->address, m);
        EXPECT_EQ(move->conflicts, std::vector<std::string>{"m"});
        EXPECT_FALSE(move->moved.has_value());
        EXPECT_EQ(after.engine.conflicts,
                  (ClashConflicts{{"m", core::ConflictRecord{std::nullopt, m, m}}}));
        EXPECT_EQ(after.working_slot.version, working) << "nothing was minted";
        continue;
      }
      // One rewrite each for the moved change, its child and the working change.
      ASSERT_EQ(move->reanchored.size(), 3u);
      ASSERT_TRUE(move->moved.has_value());
      EXPECT_EQ(after.engine.graph_parents(*move->moved), std::vector<codec::Oid>{onto});
      // m is the change's own edit and o comes from the destination; a is still a0 because only
      // the child edits it.
      EXPECT_EQ(repo.files_of(after, *move->moved),
                (testing::RefitFiles{{"a", "a0\n"}, {"m", "m\n"}, {"o", "o\n"}}));
      const testing::RefitFiles working_files{
          {"a", "a1\n"}, {"m", "m\n"}, {"o", "o\n"}, {"w", "w\n"}};
      // Index 2 is the working change, as rewrites follow the line's order. Its tree gathers a1
      // from the child, m from the moved change, o from the destination and its own w.
      EXPECT_EQ(repo.files_of(after, move->reanchored[2].new_version), working_files);
      // The slot has to follow the rewrite, or it would still name the version from before the
      // move.
      EXPECT_EQ(after.working_slot.version, move->reanchored[2].new_version);
      // The files on disk must gain o as well, so that they match the rewritten working version.
      EXPECT_EQ(repo.disk(), working_files);
    }
  }
}

}  // namespace
}  // namespace varn::work
