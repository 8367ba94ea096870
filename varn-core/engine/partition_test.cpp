/*
 * Checks how head_partition_context sorts versions into live, superseded and divergent. A table of
 * small histories is turned into engines by engine_of, with single bytes standing for version and
 * change ids. Each case passes its abandoned set to the classification, then compares liveness,
 * divergent changes and the per-change lists of live versions with what the table expects. A
 * version is expected to be superseded only by a successor carrying the same change id.
 */
#include "varn-core/engine/partition.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::ChangeId;
using codec::Oid;
using testing::oid;

ChangeId change(std::uint8_t n) {
  ChangeId id{};
  id[0] = n;
  return id;
}

struct Version {
  std::uint8_t id;
  std::vector<std::uint8_t> parents;
  std::optional<std::uint8_t> change;
  std::vector<std::uint8_t> predecessors;
};

// Inserts versions in the order given; each case lists a version after its parents and
// predecessors.
Engine engine_of(const std::vector<Version>& versions) {
  Engine engine = engine_for_new_store("/nonexistent", "me");
  for (const Version& v : versions) {
    std::vector<Oid> parents;
    for (std::uint8_t p : v.parents) parents.push_back(oid(p));
    codec::ChangeNode node = testing::node(oid(v.id), parents, "v");
    if (v.change) node.change_id = change(*v.change);
    for (std::uint8_t p : v.predecessors) node.predecessors.push_back(oid(p));
    engine.insert_version(std::move(node));
  }
  return engine;
}

TEST(HeadPartitionContext, SupersededLiveAndDivergent) {
  struct Case {
    const char* name;
    std::vector<Version> versions;
    // Abandoning a successor does not revive what it replaced: in the last case only 2 is
    // abandoned, yet 1 is not live either.
    std::set<std::uint8_t> abandoned;
    std::set<std::uint8_t> live;
    std::set<std::uint8_t> divergent_changes;
    // Change -> its live versions, in the order the classification lists them.
    std::map<std::uint8_t, std::vector<std::uint8_t>> live_lists;
  };
  const std::vector<Case> cases = {
      {"rewritten twice: only the last is live",
       {{1, {}, 7, {}}, {2, {}, 7, {1}}, {3, {}, 7, {2}}},
       {},
       {3},
       {},
       {{7, {3}}}},
      {"rewritten on two sides: divergent",
       {{1, {}, 7, {}}, {2, {}, 7, {1}}, {3, {}, 7, {1}}},
       {},
       {2, 3},
       {7},
       {{7, {2, 3}}}},
      {"one side abandoned: no longer divergent",
       {{1, {}, 7, {}}, {2, {}, 7, {1}}, {3, {}, 7, {1}}},
       {3},
       {2},
       {},
       {{7, {2}}}},
      {"no change id: live, in no change",
       {{1, {}, std::nullopt, {}}, {2, {1}, std::nullopt, {1}}},
       {},
       {1, 2},
       {},
       {}},
      {"a predecessor of another change is not superseded",
       {{1, {}, 7, {}}, {2, {}, 8, {1}}},
       {},
       {1, 2},
       {},
       {{7, {1}}, {8, {2}}}},
      // The child has the smaller id: the list follows ancestry, not id order.
      {"two live versions listed ancestors first",
       {{9, {}, 7, {}}, {3, {9}, 7, {}}},
       {},
       {3, 9},
       {7},
       {{7, {9, 3}}}},
      {"every version abandoned: the change has no list",
       {{1, {}, 7, {}}, {2, {}, 7, {1}}},
       {2},
       {},
       {},
       {}},
  };
  for (const Case& c : cases) {
    const Engine engine = engine_of(c.versions);
    std::set<Oid> abandoned;
    for (std::uint8_t a : c.abandoned) abandoned.insert(oid(a));
    const PartitionContext context = head_partition_context(engine, abandoned, {});
    for (const Version& v : c.versions) {
      // Checked in both directions, so a version missing from `live` must be reported as not live.
      // The unary plus prints the id as a number instead of a character.
      EXPECT_EQ(context.is_live(oid(v.id)), c.live.contains(v.id)) << c.name << " / " << +v.id;
      // Abandoned and superseded versions must be known too.
      EXPECT_TRUE(context.known.contains(oid(v.id))) << c.name;
    }
    std::set<ChangeId> divergent;
    for (std::uint8_t d : c.divergent_changes) divergent.insert(change(d));
    EXPECT_EQ(context.divergent, divergent) << c.name;
    // Compared whole: a change without live versions must have no entry, and the order within each
    // list counts, so {9, 3} differs from {3, 9}.
    std::map<ChangeId, std::vector<Oid>> lists;
    for (const auto& [change_byte, ids] : c.live_lists) {
      for (std::uint8_t id : ids) lists[change(change_byte)].push_back(oid(id));
    }
    EXPECT_EQ(context.live_versions, lists) << c.name;
  }
}

}  // namespace
}  // namespace varn::core
