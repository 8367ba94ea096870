#include "varn-core/merge/pick_merge.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/merge/in_progress.hpp"
#include "varn-core/merge/tree_merge.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/version_graph.hpp"

namespace varn::core {
namespace {

using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;
using testing::VersionGraph;

// Path to new text, or none for a deletion.
using PickChanges = std::map<std::string, std::optional<std::string>>;

PickChanges pick_changes_text(const PickResult& result) {
  PickChanges out;
  for (const auto& [path, bytes] : result.changes) {
    out.emplace(path, bytes ? std::optional<std::string>(std::string(codec::as_text(*bytes)))
                            : std::nullopt);
  }
  return out;
}

const ReportRow kPickConverged{ReportKind::kConverged, {}, {}};
const ReportRow kPickMerged{ReportKind::kMerged, {}, {}};
ReportRow pick_conflict_row(const Oid& ours, const Oid& theirs) {
  return ReportRow{ReportKind::kConflict, ours, theirs};
}

TEST(IntegrateVersions, AVisibilityChangeAloneIsAChangedPath) {
  VersionGraph g;
  const Oid x = g.text("x\n");
  ManifestMap before;
  before.emplace("f", ManifestEntry{x, Visibility::internal()});
  before.emplace("quiet", ManifestEntry{g.text("q\n"), {}});
  ManifestMap after = before;
  after.at("f").visibility = Visibility::restricted({"me"});
  const Oid parent = g.version({}, "parent", before);
  const Oid picked = g.version({parent}, "narrow f", after);
  const Oid target = g.version({parent}, "target", before);

  const PickResult result = integrate_versions(g.engine, target, picked, false, nullptr, 10);
  EXPECT_FALSE(result.conflicted);
  EXPECT_TRUE(result.unreadable.empty());
  // Same address on both sides converges; the untouched path is not visited at all.
  EXPECT_EQ(result.report, (MergeReport{{"f", kPickConverged}}));
  EXPECT_EQ(pick_changes_text(result), (PickChanges{{"f", "x\n"}}));
}

// A root has no parent: every path of it is changed and there is no base.
TEST(IntegrateVersions, PickingARoot) {
  struct Case {
    std::string target_a;
    bool conflicted;
    PickChanges changes;
  };
  const std::vector<Case> cases = {
      // The target's text holds every line of the picked one: ours stands.
      {"1\n2\n3\n", false, {{"a", "1\n2\n3\n"}, {"n", "new\n"}}},
      {"x\n", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target_a);
    VersionGraph g;
    const Oid picked = g.version({}, "root", g.tree({{"a", "1\n2\n"}, {"n", "new\n"}}));
    const Oid target = g.version({}, "target", g.tree({{"a", c.target_a}}));

    const PickResult result = integrate_versions(g.engine, target, picked, false, nullptr, 10);
    EXPECT_EQ(result.conflicted, c.conflicted);
    EXPECT_EQ(pick_changes_text(result), c.changes);
    if (c.conflicted) {
      const ConflictRecord at_a{std::nullopt, g.text(c.target_a), g.text("1\n2\n")};
      EXPECT_EQ(result.report, (MergeReport{{"a", pick_conflict_row(at_a.ours, at_a.theirs)},
                                            {"n", kPickConverged}}));
      EXPECT_EQ(result.conflicts, (ConflictMap{{"a", at_a}}));
      EXPECT_EQ(g.engine.conflicts, result.conflicts);
    } else {
      EXPECT_EQ(result.report, (MergeReport{{"a", kPickMerged}, {"n", kPickConverged}}));
      EXPECT_TRUE(result.conflicts.empty());
      EXPECT_TRUE(g.engine.conflicts.empty());
    }
  }
}

TEST(IntegrateVersions, RevertingAnAdditionDeletesThePath) {
  VersionGraph g;
  const Oid parent = g.version({}, "parent", g.tree({{"keep", "k\n"}}));
  const Oid picked = g.version({parent}, "add", g.tree({{"keep", "k\n"}, {"added", "a\n"}}));
  const Oid target =
      g.version({picked}, "more", g.tree({{"keep", "k\n"}, {"added", "a\n"}, {"more", "m\n"}}));

  const PickResult result = integrate_versions(g.engine, target, picked, true, nullptr, 10);
  EXPECT_FALSE(result.conflicted);
  EXPECT_EQ(result.report, (MergeReport{{"added", kPickConverged}}));
  EXPECT_EQ(pick_changes_text(result), (PickChanges{{"added", std::nullopt}}));
}

// Content this identity cannot open is listed, not merged, and the rest still applies. An
// embargo that has lifted by now is opened: its escrowed key is released first.
TEST(IntegrateVersions, UnreadableContentIsListedAndTheRestApplies) {
  struct Case {
    std::uint64_t now;
    std::vector<std::string> unreadable;
    PickChanges changes;
  };
  const std::vector<Case> cases = {
      {99, {"later", "secret"}, {{"open", "2\n"}}},
      {100, {"secret"}, {{"later", "revealed\n"}, {"open", "2\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now);
    VersionGraph g;
    const Oid parent = g.version({}, "parent", g.tree({{"open", "1\n"}}));
    ManifestMap tree = g.tree({{"open", "2\n"}});
    const Visibility for_bob = Visibility::restricted({"bob"});
    tree.emplace("secret", ManifestEntry{g.fresh("s\n", for_bob), for_bob});
    tree.emplace("later", ManifestEntry{g.fresh("revealed\n", Visibility::embargoed(100)),
                                        Visibility::embargoed(100)});
    const Oid picked = g.version({parent}, "sealed away", tree);

    const PickResult result = integrate_versions(g.engine, parent, picked, false, nullptr, c.now);
    EXPECT_FALSE(result.conflicted);
    EXPECT_EQ(result.unreadable, c.unreadable);
    EXPECT_FALSE(result.report.contains("secret"));
    EXPECT_EQ(result.report.at("open"), kPickMerged);
    EXPECT_EQ(pick_changes_text(result), c.changes);
  }
}

// f conflicts when picked onto the target; g would apply cleanly.
struct StoppedPick {
  VersionGraph g;
  Oid parent = g.version({}, "parent", g.tree({{"f", "1\n2\n3\n"}, {"g", "g\n"}}));
  Oid picked = g.version({parent}, "pick me", g.tree({{"f", "1\nP\n3\n"}, {"g", "g2\n"}}));
  Oid target = g.version({parent}, "target", g.tree({{"f", "1\nT\n3\n"}, {"g", "g\n"}}));
  Oid resolved = g.text("1\nPT\n3\n");
  ConflictRecord at_f{g.text("1\n2\n3\n"), g.text("1\nT\n3\n"), g.text("1\nP\n3\n")};
};

// The target changed a path the pick also changes, and this identity cannot read the target's
// side: deciding it is not possible here, so the path is listed and the pick leaves it out
// rather than writing the target's entry back as if the pick had nothing to say.
TEST(IntegrateVersions, APathTheTargetChangedUnreadIsListedNotDecided) {
  VersionGraph g;
  const Oid parent = g.version({}, "parent", g.tree({{"f", "1\n"}, {"open", "1\n"}}));
  const Oid picked = g.version({parent}, "pick", g.tree({{"f", "2\n"}, {"open", "2\n"}}));
  const Visibility for_bob = Visibility::restricted({"bob"});
  ManifestMap sealed = g.tree({{"open", "1\n"}});
  sealed.emplace("f", ManifestEntry{g.fresh("bob's\n", for_bob), for_bob});
  const Oid target = g.version({parent}, "target", sealed);

  const PickResult result = integrate_versions(g.engine, target, picked, false, nullptr, 10);
  EXPECT_FALSE(result.conflicted);
  EXPECT_EQ(result.unreadable, (std::vector<std::string>{"f"}));
  EXPECT_EQ(result.report.at("f"), (ReportRow{ReportKind::kRelayed, {}, {}}));
  EXPECT_EQ(pick_changes_text(result), (PickChanges{{"open", "2\n"}}));
}

TEST(IntegrateVersions, AnyConflictAppliesNothing) {
  StoppedPick s;
  const PickResult result = integrate_versions(s.g.engine, s.target, s.picked, false, nullptr, 10);
  EXPECT_TRUE(result.conflicted);
  EXPECT_TRUE(result.changes.empty());
  EXPECT_EQ(result.conflicts, (ConflictMap{{"f", s.at_f}}));
  EXPECT_EQ(result.report, (MergeReport{{"f", pick_conflict_row(s.at_f.ours, s.at_f.theirs)},
                                        {"g", kPickMerged}}));
  EXPECT_EQ(s.g.engine.conflicts, result.conflicts);
}

// Continuing a stopped pick: the stop's path is never merged again. It is settled while the
// target holds the resolution (same address, or the same bytes and published state); otherwise
// its conflict comes back with what the target holds now in the ours slot.
TEST(IntegrateVersions, ContinuingOverTheStoppedPaths) {
  enum class Now { kResolution, kSameBytes, kSameBytesPublished, kChanged, kDeleted, kUnresolved };
  for (const Now now : {Now::kResolution, Now::kSameBytes, Now::kSameBytesPublished, Now::kChanged,
                        Now::kDeleted, Now::kUnresolved}) {
    SCOPED_TRACE(static_cast<int>(now));
    StoppedPick s;
    InProgressOp stop;
    stop.verb = "cherry-pick";
    stop.detail = "@";
    stop.target = s.picked;
    stop.conflicts_at_stop.emplace("f", s.at_f);
    if (now != Now::kUnresolved) {
      stop.resolutions.emplace("f", ConflictRecord{s.at_f.base, s.resolved, s.at_f.theirs});
    }

    ManifestMap tree = s.g.tree({{"g", "g\n"}});
    std::optional<Oid> held;
    switch (now) {
      case Now::kResolution:
        held = s.resolved;
        break;
      case Now::kSameBytes:
        held = s.g.fresh("1\nPT\n3\n");
        break;
      case Now::kSameBytesPublished:
        held = s.g.fresh("1\nPT\n3\n", Visibility::internal(), true);
        break;
      case Now::kChanged:
        held = s.g.text("1\nW\n3\n");
        break;
      case Now::kDeleted:
        break;
      case Now::kUnresolved:
        held = s.at_f.ours;
        break;
    }
    if (held) tree.emplace("f", ManifestEntry{*held, {}});
    const Oid target = s.g.version({s.target}, "after the stop", tree);

    const PickResult result = integrate_versions(s.g.engine, target, s.picked, false, &stop, 10);
    const bool settled = now == Now::kResolution || now == Now::kSameBytes;
    if (settled) {
      EXPECT_FALSE(result.conflicted);
      EXPECT_EQ(result.report, (MergeReport{{"f", kPickConverged}, {"g", kPickMerged}}));
      EXPECT_EQ(pick_changes_text(result), (PickChanges{{"f", "1\nPT\n3\n"}, {"g", "g2\n"}}));
      EXPECT_TRUE(s.g.engine.conflicts.empty());
    } else {
      const Oid ours = held.value_or(*s.at_f.base);
      const ConflictRecord again{s.at_f.base, ours, s.at_f.theirs};
      EXPECT_TRUE(result.conflicted);
      EXPECT_TRUE(result.changes.empty());
      EXPECT_EQ(result.conflicts, (ConflictMap{{"f", again}}));
      EXPECT_EQ(result.report,
                (MergeReport{{"f", pick_conflict_row(ours, s.at_f.theirs)}, {"g", kPickMerged}}));
      EXPECT_EQ(s.g.engine.conflicts, result.conflicts);
    }
  }
}

// A stored record without a base, over a target that lacks the path: the ours slot is all zero.
TEST(IntegrateVersions, ARaisedConflictWithoutBaseOrOursHasZeroOurs) {
  VersionGraph g;
  const Oid picked = g.version({}, "root", g.tree({{"f", "p\n"}}));
  const Oid target = g.version({}, "target", g.tree({{"other", "o\n"}}));
  InProgressOp stop;
  stop.verb = "cherry-pick";
  stop.target = picked;
  stop.conflicts_at_stop.emplace("f", ConflictRecord{std::nullopt, g.text("x\n"), g.text("p\n")});

  const PickResult result = integrate_versions(g.engine, target, picked, false, &stop, 10);
  EXPECT_TRUE(result.conflicted);
  EXPECT_EQ(result.conflicts,
            (ConflictMap{{"f", ConflictRecord{std::nullopt, Oid{}, g.text("p\n")}}}));
  EXPECT_EQ(result.report, (MergeReport{{"f", pick_conflict_row(Oid{}, g.text("p\n"))}}));
}

TEST(IntegrateVersions, AnUnknownPickChangesNothing) {
  VersionGraph g;
  const Oid target = g.version({}, "target", g.tree({{"f", "1\n"}}));
  const PickResult result =
      integrate_versions(g.engine, target, testing::oid(0x55), false, nullptr, 10);
  EXPECT_FALSE(result.conflicted);
  EXPECT_TRUE(result.report.empty());
  EXPECT_TRUE(result.changes.empty());
  EXPECT_TRUE(result.unreadable.empty());
}

}  // namespace
}  // namespace varn::core
