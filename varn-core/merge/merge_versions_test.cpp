/*
 * Checks merging, carrying and the test for rewrites on small in-memory graphs that a VersionGraph
 * builds version by version. The tests compare what a call returned with what it left in the
 * engine, such as parents, file contents, report rows, the conflict record and the list of heads.
 * Where a call must add nothing, the node count or the heads are taken first and compared
 * afterwards. The carry tests share one starting graph, whose target edits the last line of a
 * six-line file, so the line a version edits decides whether the step merges or conflicts.
 */
#include "varn-core/merge/merge_versions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/version_graph.hpp"

namespace varn::core {
namespace {

using codec::Oid;
using testing::VersionGraph;
using Files = std::map<std::string, std::string>;

ReportRow versions_conflict_row(const Oid& first, const Oid& second) {
  return ReportRow{ReportKind::kConflict, first, second};
}
// These rows name no sides, so the same constant fits whichever path it is compared for.
const ReportRow kVersionsConverged{ReportKind::kConverged, {}, {}};
const ReportRow kVersionsMerged{ReportKind::kMerged, {}, {}};

// Predecessors come back in address order, while a carry collects them oldest first, so an
// expected list of more than one is sorted.
std::vector<Oid> versions_sorted(std::vector<Oid> ids) {
  std::ranges::sort(ids);
  return ids;
}

TEST(MergeIntoVersion, WithoutSharedHistoryNothingIsTakenForDeleted) {
  VersionGraph g;
  // Three shapes without a base: a path on one side, texts where one begins with the other, and
  // texts with no line in common. Only the last conflicts.
  const Oid ours =
      g.version({}, "ours", g.tree({{"a", "only ours\n"}, {"both", "1\n2\n"}, {"clash", "p\n"}}));
  const Oid theirs =
      g.version({}, "theirs", g.tree({{"b", "only theirs\n"}, {"both", "1\n"}, {"clash", "q\n"}}));

  auto merged = merge_into_version(g.engine, ours, theirs, "merge them", 10);
  ASSERT_TRUE(merged.has_value()) << codec::codec_error_display(merged.error());

  const ChangeNode* node = g.engine.graph_node(merged->id);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->parents, (std::vector<Oid>{ours, theirs}));
  EXPECT_EQ(node->message, "merge them");
  EXPECT_TRUE(node->change_id.has_value());
  EXPECT_TRUE(node->predecessors.empty());
  EXPECT_EQ(g.engine.graph_heads(), (std::vector<Oid>{merged->id}));
  // A path on one side only stays; the clash keeps our entry.
  EXPECT_EQ(
      g.files(merged->id),
      (Files{{"a", "only ours\n"}, {"b", "only theirs\n"}, {"both", "1\n2\n"}, {"clash", "p\n"}}));
  // There is no row for a: the path is ours alone, and their side had nothing to bring to it.
  EXPECT_EQ(merged->report,
            (MergeReport{{"b", kVersionsConverged},
                         {"both", kVersionsMerged},
                         {"clash", versions_conflict_row(g.text("p\n"), g.text("q\n"))}}));
  EXPECT_EQ(g.engine.conflicts,
            (ConflictMap{{"clash", ConflictRecord{std::nullopt, g.text("p\n"), g.text("q\n")}}}));
}

// Merging with a version of one's own history: that version is the base, so a deletion on
// either side holds, and the merge version still has both parents.
TEST(MergeIntoVersion, AnOwnAncestorIsTheBase) {
  struct Case {
    bool ours_is_descendant;
    MergeReport report;
  };
  // The report is the same in both directions: f takes child's edit and g child's deletion,
  // whichever side child is on.
  const std::vector<Case> cases = {
      {true, {{"f", kVersionsMerged}, {"g", kVersionsConverged}}},
      {false, {{"f", kVersionsMerged}, {"g", kVersionsConverged}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ours_is_descendant);
    VersionGraph g;
    const Oid root = g.version({}, "root", g.tree({{"f", "1\n2\n3\n"}, {"g", "g\n"}}));
    const Oid child = g.version({root}, "child", g.tree({{"f", "1\nX\n3\n"}}));
    const Oid ours = c.ours_is_descendant ? child : root;
    const Oid theirs = c.ours_is_descendant ? root : child;

    auto merged = merge_into_version(g.engine, ours, theirs, "join", 10);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(g.engine.graph_parents(merged->id), (std::vector<Oid>{ours, theirs}));
    EXPECT_EQ(g.files(merged->id), (Files{{"f", "1\nX\n3\n"}}));
    EXPECT_EQ(merged->report, c.report);
    EXPECT_TRUE(g.engine.conflicts.empty());
  }
}

// Diverged sides: one text merges line by line, another conflicts; the conflict is recorded and
// the merge version is added anyway, unless the same conflict was settled before.
TEST(MergeIntoVersion, ConflictsAreRecordedAndTheVersionStillAdded) {
  for (const bool settled_before : {false, true}) {
    SCOPED_TRACE(settled_before);
    VersionGraph g;
    const Oid base = g.version({}, "base", g.tree({{"f", "1\n2\n3\n4\n5\n"}, {"h", "h\n"}}));
    const Oid ours = g.version({base}, "ours", g.tree({{"f", "1\nO\n3\n4\n5\n"}, {"h", "ho\n"}}));
    const Oid theirs =
        g.version({base}, "theirs", g.tree({{"f", "1\n2\n3\n4\nT\n"}, {"h", "ht\n"}}));
    const ConflictRecord at_h{g.text("h\n"), g.text("ho\n"), g.text("ht\n")};
    // The settled entry has the very base, ours and theirs that this merge will meet at h.
    if (settled_before) g.engine.resolved.emplace("h", at_h);

    auto merged = merge_into_version(g.engine, ours, theirs, "merge", 10);
    ASSERT_TRUE(merged.has_value());
    EXPECT_EQ(g.engine.graph_parents(merged->id), (std::vector<Oid>{ours, theirs}));
    // h keeps our text in both runs; only the report and the conflict record tell them apart.
    EXPECT_EQ(g.files(merged->id), (Files{{"f", "1\nO\n3\n4\nT\n"}, {"h", "ho\n"}}));
    if (settled_before) {
      EXPECT_EQ(merged->report, (MergeReport{{"f", kVersionsMerged}, {"h", kVersionsConverged}}));
      EXPECT_TRUE(g.engine.conflicts.empty());
    } else {
      EXPECT_EQ(merged->report,
                (MergeReport{{"f", kVersionsMerged},
                             {"h", versions_conflict_row(g.text("ho\n"), g.text("ht\n"))}}));
      EXPECT_EQ(g.engine.conflicts, (ConflictMap{{"h", at_h}}));
    }
  }
}

// Both sides changed f and theirs cannot be read here: neither the merge nor a carry is recorded,
// and the refusal names the path and who can decide it.
TEST(MergeIntoVersion, APathBothSidesChangedUnreadIsRefusedWithNothingAdded) {
  VersionGraph g;
  const Oid base = g.version({}, "base", g.tree({{"f", "1\n"}, {"g", "g\n"}}));
  const Oid ours = g.version({base}, "ours", g.tree({{"f", "mine\n"}, {"g", "g\n"}}));
  // Their f is restricted to two readers, neither of them this identity. It still counts as
  // changed against the base, but its text cannot be opened for a line merge.
  const codec::Visibility team = codec::Visibility::restricted({"alice", "bob"});
  codec::ManifestMap sealed = g.tree({{"g", "g2\n"}});
  sealed.emplace("f", codec::ManifestEntry{g.fresh("theirs\n", team), team});
  const Oid theirs = g.version({base}, "theirs", sealed);
  const std::vector<Oid> heads = g.engine.graph_heads();

  // A plan with unresolved paths is still returned; the refusal comes when it is recorded.
  const MergePlan plan = plan_merge(g.engine, ours, theirs, 10);
  EXPECT_EQ(plan.result.unresolved, (UnresolvedPaths{{"f", team}}));
  // A path that cannot be decided here is reported as relayed, not as a conflict, and so the
  // conflict record stays empty.
  EXPECT_EQ(plan.result.report.at("f"), (ReportRow{ReportKind::kRelayed, {}, {}}));

  const std::string refusal =
      "cannot merge " + codec::oid_short_hex(theirs) + " into " + codec::oid_short_hex(ours) +
      ": both sides changed f and this identity cannot read what deciding needs — alice, bob can "
      "fold it, or a grant of its key to this identity (`varn pull-grants`, then `varn "
      "converge`)";
  auto merged = merge_into_version(g.engine, ours, theirs, "merge", 10);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(codec::codec_error_display(merged.error()), "backend error: " + refusal);
  EXPECT_EQ(g.engine.graph_heads(), heads);
  EXPECT_TRUE(g.engine.conflicts.empty());

  // Carrying our line onto theirs meets the same path.
  auto carried = carry_changes(g.engine, ours, theirs, 10);
  ASSERT_FALSE(carried.has_value());
  EXPECT_EQ(codec::codec_error_display(carried.error()),
            "backend error: cannot carry " + codec::oid_short_hex(ours) + " onto " +
                codec::oid_short_hex(theirs) +
                ": both sides changed f and this identity cannot read what deciding needs — "
                "alice, bob can fold it, or a grant of its key to this identity (`varn "
                "pull-grants`, then `varn converge`)");
  EXPECT_EQ(g.engine.graph_heads(), heads);
}

// A root and a target that changed the last line of f; lines are carried from the root.
struct CarryGraph {
  // Has to be the first member: members are initialised in the order they are declared, and the
  // versions below are built with it.
  VersionGraph g;
  Oid root = g.version({}, "root", g.tree({{"f", "1\n2\n3\n4\n5\n6\n"}}));
  Oid target = g.version({root}, "target", g.tree({{"f", "1\n2\n3\n4\n5\nT\n"}}));
  // f with the sixth line replaced: conflicts with the target.
  Oid conflicting = g.version({root}, "first", g.tree({{"f", "1\n2\n3\n4\n5\nV\n"}}));

  // False builds a graph whose engine has no author key, the case in which a carry is declined at
  // once.
  explicit CarryGraph(bool identity = true) : g(identity) {}
};

TEST(CarryChanges, EachVersionIsCarriedWithItsDescriptionAndChange) {
  CarryGraph c;
  const Oid v1 = c.g.version({c.root}, "edit top", c.g.tree({{"f", "A\n2\n3\n4\n5\n6\n"}}));
  // f is as in v1, so the second step takes it from the tree carried so far and adds g alone.
  const Oid v2 = c.g.version({v1}, "add g", c.g.tree({{"f", "A\n2\n3\n4\n5\n6\n"}, {"g", "g\n"}}));
  const std::size_t held = c.g.engine.change_graph().nodes.size();

  auto carried = carry_changes(c.g.engine, v2, c.target, 10);
  ASSERT_TRUE(carried.has_value());
  const auto* done = std::get_if<CarryOutcome::Carried>(&carried->value);
  ASSERT_NE(done, nullptr);
  ASSERT_EQ(done->ids.size(), 2u);
  EXPECT_EQ(done->tip, done->ids[1]);
  const Oid first = done->ids[0];
  EXPECT_EQ(c.g.engine.graph_parents(first), (std::vector<Oid>{c.target}));
  EXPECT_EQ(c.g.engine.graph_description(first), "edit top");
  EXPECT_EQ(c.g.engine.graph_change_id(first), c.g.engine.graph_change_id(v1));
  EXPECT_EQ(c.g.engine.graph_predecessors(first), (std::vector<Oid>{v1}));
  EXPECT_EQ(c.g.engine.graph_parents(done->tip), (std::vector<Oid>{first}));
  EXPECT_EQ(c.g.engine.graph_description(done->tip), "add g");
  EXPECT_EQ(c.g.engine.graph_change_id(done->tip), c.g.engine.graph_change_id(v2));
  EXPECT_EQ(c.g.engine.graph_predecessors(done->tip), (std::vector<Oid>{v2}));
  EXPECT_EQ(c.g.files(first), (Files{{"f", "A\n2\n3\n4\n5\nT\n"}}));
  EXPECT_EQ(c.g.files(done->tip), (Files{{"f", "A\n2\n3\n4\n5\nT\n"}, {"g", "g\n"}}));
  // The merged row of the first step outranks the second's converged one.
  EXPECT_EQ(done->report, (MergeReport{{"f", kVersionsMerged}}));

  // The carried head leaves the head list; its node stays.
  const auto heads = c.g.engine.graph_heads();
  EXPECT_EQ(std::ranges::count(heads, v2), 0);
  EXPECT_EQ(std::ranges::count(heads, done->tip), 1);
  EXPECT_NE(c.g.engine.graph_node(v2), nullptr);
  EXPECT_EQ(c.g.engine.change_graph().nodes.size(), held + 2);
}

TEST(CarryChanges, NothingToCarry) {
  enum class Line { kTarget, kAncestor, kAlreadyInTarget };
  for (const Line line : {Line::kTarget, Line::kAncestor, Line::kAlreadyInTarget}) {
    SCOPED_TRACE(static_cast<int>(line));
    CarryGraph c;
    // Target and root are both in the target's history, so the line is empty before any merge.
    Oid head = line == Line::kTarget ? c.target : c.root;
    if (line == Line::kAlreadyInTarget) {
      // The target's own change under another address, then a version that changes nothing.
      codec::ManifestMap same;
      // The same text stored afresh has another address, so only a comparison of contents can find
      // that nothing differs.
      same.emplace("f", codec::ManifestEntry{c.g.fresh("1\n2\n3\n4\n5\nT\n"), {}});
      const Oid v1 = c.g.version({c.root}, "same as target", same);
      // The first version leaves the target's tree as it is and is dropped, and so is the second;
      // no entry is left to add.
      head = c.g.version({v1}, "nothing new", same);
    }
    const std::size_t held = c.g.engine.change_graph().nodes.size();
    const auto heads = c.g.engine.graph_heads();

    auto carried = carry_changes(c.g.engine, head, c.target, 10);
    ASSERT_TRUE(carried.has_value());
    EXPECT_TRUE(std::holds_alternative<CarryOutcome::NothingToCarry>(carried->value));
    EXPECT_EQ(c.g.engine.change_graph().nodes.size(), held);
    EXPECT_EQ(c.g.engine.graph_heads(), heads);
    EXPECT_TRUE(c.g.engine.conflicts.empty());
  }
}

// A later version that changes the conflicted path settles the earlier conflict; it folds into
// the version before it only when its description is one a resolution writes.
TEST(CarryChanges, ALaterVersionSettlesAConflict) {
  struct Case {
    std::string description;
    bool folds;
  };
  // The last description lacks the closing bracket, which is enough for it to count as an ordinary
  // one.
  const std::vector<Case> cases = {
      {"resolve conflict at f", true},
      {"widen parser (conflict resolution: f)", true},
      {"settle f", false},
      {"widen parser (conflict resolution: f", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.description);
    CarryGraph c;
    // Step one keeps V against T and notes a conflict. Step two has V as its base and V in the
    // tree so far, so its own text applies and settles the path.
    const Oid resolution =
        c.g.version({c.conflicting}, k.description, c.g.tree({{"f", "1\n2\n3\n4\n5\nboth\n"}}));

    auto carried = carry_changes(c.g.engine, resolution, c.target, 10);
    ASSERT_TRUE(carried.has_value());
    const auto* done = std::get_if<CarryOutcome::Carried>(&carried->value);
    ASSERT_NE(done, nullptr);
    EXPECT_TRUE(c.g.engine.conflicts.empty());
    EXPECT_EQ(done->report, (MergeReport{{"f", kVersionsMerged}}));
    EXPECT_EQ(c.g.files(done->tip), (Files{{"f", "1\n2\n3\n4\n5\nboth\n"}}));
    if (k.folds) {
      // One version stands for both originals: description and change of the first, text of the
      // second.
      ASSERT_EQ(done->ids.size(), 1u);
      EXPECT_EQ(c.g.engine.graph_description(done->tip), "first");
      EXPECT_EQ(c.g.engine.graph_change_id(done->tip), c.g.engine.graph_change_id(c.conflicting));
      EXPECT_EQ(c.g.engine.graph_predecessors(done->tip),
                versions_sorted({c.conflicting, resolution}));
    } else {
      // Without folding, the version that conflicted is carried on its own as well, and the
      // settling one goes on top of it.
      ASSERT_EQ(done->ids.size(), 2u);
      EXPECT_EQ(c.g.engine.graph_description(done->tip), k.description);
      EXPECT_EQ(c.g.engine.graph_predecessors(done->ids[0]), (std::vector<Oid>{c.conflicting}));
      EXPECT_EQ(c.g.engine.graph_predecessors(done->tip), (std::vector<Oid>{resolution}));
    }
  }
}

// A conflict stays until a later version changes that path itself: a version that only touches
// other paths sees our kept entry on both sides, which is no settlement of the target's change.
TEST(CarryChanges, AConflictNobodySettledStops) {
  for (const bool later_version : {false, true}) {
    SCOPED_TRACE(later_version);
    CarryGraph c;
    Oid head = c.conflicting;
    if (later_version) {
      // f is as in the version before it, so the step changes nothing there and the conflict from
      // the first step stays.
      head = c.g.version({c.conflicting}, "add g",
                         c.g.tree({{"f", "1\n2\n3\n4\n5\nV\n"}, {"g", "g\n"}}));
    }
    const std::size_t held = c.g.engine.change_graph().nodes.size();
    const auto heads = c.g.engine.graph_heads();

    auto carried = carry_changes(c.g.engine, head, c.target, 10);
    ASSERT_TRUE(carried.has_value());
    const auto* stopped = std::get_if<CarryOutcome::Stopped>(&carried->value);
    ASSERT_NE(stopped, nullptr);
    const Oid ours = c.g.text("1\n2\n3\n4\n5\nV\n");
    const Oid theirs = c.g.text("1\n2\n3\n4\n5\nT\n");
    EXPECT_EQ(stopped->report.at("f"), versions_conflict_row(ours, theirs));
    // The base is root's text in both runs: the second version neither renews nor replaces the
    // record.
    EXPECT_EQ(c.g.engine.conflicts,
              (ConflictMap{{"f", ConflictRecord{c.g.text("1\n2\n3\n4\n5\n6\n"), ours, theirs}}}));
    // Even the version that only adds g is left out: a stop concerns the whole line.
    EXPECT_EQ(c.g.engine.change_graph().nodes.size(), held);
    EXPECT_EQ(c.g.engine.graph_heads(), heads);
  }
}

TEST(CarryChanges, NotCarriableChangesNothing) {
  enum class Author { kNoIdentity, kForeign, kUnauthored };
  for (const Author author : {Author::kNoIdentity, Author::kForeign, Author::kUnauthored}) {
    SCOPED_TRACE(static_cast<int>(author));
    CarryGraph c(author != Author::kNoIdentity);
    const auto tree = c.g.tree({{"f", "A\n2\n3\n4\n5\n6\n"}});
    Oid v1;
    if (author == Author::kForeign) {
      v1 = c.g.foreign_version({c.root}, "theirs", tree);
    } else if (author == Author::kUnauthored) {
      // The key is taken away while the version is made, which leaves the version without an
      // author, then put back so that the engine itself still has an identity.
      const auto mine = c.g.engine.author_key;
      c.g.engine.author_key.reset();
      v1 = c.g.version({c.root}, "unauthored", tree);
      c.g.engine.author_key = mine;
    } else {
      v1 = c.g.version({c.root}, "plain", tree);
    }
    // Where the engine has a key, this version is authored by it, so a check of the head alone
    // would miss the version below.
    const Oid head = c.g.version({v1}, "mine on top", c.g.tree({{"g", "g\n"}}));
    const std::size_t held = c.g.engine.change_graph().nodes.size();
    const auto heads = c.g.engine.graph_heads();

    auto carried = carry_changes(c.g.engine, head, c.target, 10);
    ASSERT_TRUE(carried.has_value());
    EXPECT_TRUE(std::holds_alternative<CarryOutcome::NotCarriable>(carried->value));
    EXPECT_EQ(c.g.engine.change_graph().nodes.size(), held);
    EXPECT_EQ(c.g.engine.graph_heads(), heads);
    EXPECT_TRUE(c.g.engine.conflicts.empty());
  }
}

TEST(CarryChanges, AVersionMissingFromTheLineIsAnError) {
  CarryGraph c;
  const Oid missing = testing::oid(0x42, 7);
  // The parent is an address no version in the graph has: the walk takes head, moves on to the
  // parent and stops there with the error.
  const Oid head = c.g.version({missing}, "on a shallow edge", c.g.tree({{"g", "g\n"}}));
  auto carried = carry_changes(c.g.engine, head, c.target, 10);
  ASSERT_FALSE(carried.has_value());
  EXPECT_EQ(carried.error(),
            codec::CodecError::backend("carry: change " + codec::oid_short_hex(missing) +
                                       " is not loaded"));
  EXPECT_EQ(codec::oid_short_hex(missing).size(), 16u);
}

TEST(SupersededInHistory, OnlyARewriteOfTheSameChangeCounts) {
  VersionGraph g;
  const Oid v = g.version({}, "v", g.tree({{"f", "1\n"}}));
  // Has both marks of a rewrite: v's change id and v among the predecessors.
  const Oid rewritten =
      g.version({}, "v again", g.tree({{"f", "2\n"}}), g.engine.graph_change_id(v), {v});
  const Oid above_rewrite = g.version({rewritten}, "later", g.tree({{"f", "3\n"}}));
  // v is in this history itself, but only as a parent, and being an ancestor is not being
  // replaced.
  const Oid builds_on = g.version({v}, "child", g.tree({{"f", "4\n"}}));
  // Same change, but not naming v as its predecessor.
  const Oid sibling = g.version({}, "sibling", g.tree({{"f", "5\n"}}), g.engine.graph_change_id(v));
  // Names v as predecessor under another change.
  const Oid other_change = g.version({}, "other", g.tree({{"f", "6\n"}}), std::nullopt, {v});

  // Versions made without an identity have no change id, so naming the predecessor is not enough
  // to link them.
  VersionGraph unauthored(false);
  const Oid plain = unauthored.version({}, "plain", unauthored.tree({{"f", "1\n"}}));
  const Oid plain_rewrite =
      unauthored.version({}, "plain again", unauthored.tree({{"f", "2\n"}}), std::nullopt, {plain});

  struct Case {
    const Engine* engine;
    Oid a;
    Oid v;
    bool superseded;
  };
  // Asking about v in its own history, or about an address the graph does not hold, gives a plain
  // no and not an error.
  const std::vector<Case> cases = {
      {&g.engine, rewritten, v, true},
      {&g.engine, above_rewrite, v, true},
      {&g.engine, builds_on, v, false},
      {&g.engine, sibling, v, false},
      {&g.engine, other_change, v, false},
      {&g.engine, v, v, false},
      {&g.engine, rewritten, testing::oid(0x77), false},
      {&unauthored.engine, plain_rewrite, plain, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(superseded_in_history(*cases[i].engine, cases[i].a, cases[i].v), cases[i].superseded);
  }
}

}  // namespace
}  // namespace varn::core
