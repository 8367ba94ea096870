// A graph held lazily over the graph file's index answers every question as the same graph held
// whole answers it, before and after a version is added.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/partition.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/graph_index.hpp"
#include "varn-core/store/position_view.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core::indexed_engine {
namespace {

namespace fs = std::filesystem;
using codec::ChangeId;
using codec::Oid;
using testing::node;
using testing::oid;
using testing::TempDir;

// Fills every byte with `n`, so nodes given the same number share a change id.
ChangeId change(std::uint8_t n) {
  ChangeId id{};
  id.bytes.fill(n);
  return id;
}

// A version of change number `of`. Two nodes with the same `of` are versions of one change, and
// `predecessors` tells which earlier versions this one replaces.
ChangeNode versioned(Oid id, std::vector<Oid> parents, std::uint8_t of,
                     std::vector<Oid> predecessors = {}) {
  ChangeNode n = node(id, std::move(parents), "v", {{"f", oid(200)}});
  n.change_id = change(of);
  n.predecessors = std::move(predecessors);
  return n;
}

// An author key without a signature makes the version one that still waits for signing.
ChangeNode unsigned_node(Oid id, std::vector<Oid> parents, std::string message = "mine") {
  ChangeNode n = node(id, std::move(parents), std::move(message));
  n.author_key = codec::PublicKey{};
  return n;
}

// Records the pair "a" to "b" next to a manifest holding "b", so that the query for versions
// recording moves has something to find.
ChangeNode moving(Oid id, std::vector<Oid> parents) {
  ChangeNode n = node(id, std::move(parents), "moves", {{"b", oid(201)}});
  n.path_pairs.push_back({"a", "b"});
  return n;
}

// One graph to be held in both ways. Absent `heads` stands for a position without a head list,
// which is a different input from an empty list.
struct Case {
  std::string name;
  std::vector<ChangeNode> stored;   // the graph file, in file order
  std::vector<ChangeNode> working;  // the position's own versions
  std::optional<std::vector<Oid>> heads;
  bool drop_index = false;  // the index file is gone: the reader builds one in memory
};

std::vector<Case> cases() {
  std::vector<Case> out;
  out.push_back({"a line", {node(oid(1)), node(oid(2), {oid(1)}), node(oid(3), {oid(2)})}, {},
                 std::vector<Oid>{oid(3)}});
  // Versions 2, 3 and 5 are children of 1, and 4 merges 3 and 2, so the tips are 4 and 5. The
  // parents of 4 are deliberately not in id order, so a reader that sorted them would differ.
  const std::vector<ChangeNode> forked = {node(oid(1)), node(oid(2), {oid(1)}),
                                          node(oid(3), {oid(1)}), node(oid(4), {oid(3), oid(2)}),
                                          node(oid(5), {oid(1)})};
  out.push_back({"a merge and a side line", forked, {}, std::vector<Oid>{oid(5), oid(4)}});
  // Version 2 is already an ancestor of 4, 4 is listed twice, and 77 is in neither list of nodes.
  // Both engines must reduce this to the same heads.
  out.push_back({"heads naming an ancestor, one twice and an unknown id", forked, {},
                 std::vector<Oid>{oid(2), oid(4), oid(4), oid(77), oid(5)}});
  // From head 3 only 3 and 1 are reached, though the file also has 2, 4 and 5. This case also
  // drops the index file.
  out.push_back({"what the heads do not reach is not held", forked, {},
                 std::vector<Oid>{oid(3)}, true});
  // The working version 2 has the message "mine" and the stored one has "stored", so a lookup that
  // used the wrong source would show in the description.
  out.push_back({"own versions on top, one replacing a stored id",
                 {node(oid(1)), node(oid(2), {oid(1)}, "stored")},
                 {unsigned_node(oid(2), {oid(1)}), unsigned_node(oid(3), {oid(2)})},
                 std::vector<Oid>{oid(3)}});
  out.push_back({"a parent the file does not hold",
                 {node(oid(1), {oid(99)}), node(oid(2), {oid(1)})}, {}, std::vector<Oid>{oid(2)}});
  out.push_back({"a stored version waiting for its signature",
                 {node(oid(1)), unsigned_node(oid(2), {oid(1)})}, {}, std::vector<Oid>{oid(2)}});
  // Versions 2 and 3 share a change and 3 names 2 as its predecessor, while 4 and 5 share a change
  // with no such link. Version 6 names version 1, which belongs to another change.
  out.push_back({"a rewritten change and a divergent one",
                 {versioned(oid(1), {}, 1), versioned(oid(2), {oid(1)}, 2),
                  versioned(oid(3), {oid(1)}, 2, {oid(2)}), versioned(oid(4), {oid(1)}, 4),
                  versioned(oid(5), {oid(1)}, 4), versioned(oid(6), {oid(1)}, 6, {oid(1)})},
                 {},
                 std::vector<Oid>{oid(2), oid(3), oid(4), oid(5), oid(6)}});
  out.push_back({"versions that record moves",
                 {node(oid(1)), moving(oid(2), {oid(1)}), node(oid(3), {oid(2)}),
                  moving(oid(4), {oid(3)})},
                 {},
                 std::vector<Oid>{oid(4)}});
  out.push_back({"no head list", forked, {unsigned_node(oid(6), {oid(4)})}, std::nullopt});
  return out;
}

// The encoder takes pointers into `nodes`, which must stay unchanged until it returns. The order
// of the vector is the order in the file.
Bytes graph_file(const std::vector<ChangeNode>& nodes) {
  std::vector<const ChangeNode*> refs;
  for (const ChangeNode& n : nodes) refs.push_back(&n);
  return encode_graph_file(refs);
}

std::vector<Oid> ids_of(const std::vector<const ChangeNode*>& nodes) {
  std::vector<Oid> ids;
  for (const ChangeNode* n : nodes) ids.push_back(n->version_id);
  return ids;
}

using VersionRow = std::tuple<Oid, std::optional<ChangeId>, std::vector<Oid>>;

// Collects rows into a set, so the two engines may visit versions in different orders and still
// compare equal.
std::set<VersionRow> versions_of(const Engine& engine) {
  std::set<VersionRow> rows;
  engine.graph_for_each_version(
      [&](const Oid& id, const std::optional<ChangeId>& of, std::span<const Oid> predecessors) {
        // The predecessors are copied because a span is just a view, while the row outlives the
        // callback.
        rows.emplace(id, of, std::vector<Oid>(predecessors.begin(), predecessors.end()));
      });
  return rows;
}

// Every id the case names, and one it does not.
std::set<Oid> every_id(const Case& c) {
  std::set<Oid> ids{oid(123)};
  for (const auto* list : {&c.stored, &c.working}) {
    for (const ChangeNode& n : *list) {
      ids.insert(n.version_id);
      // Parents are added even when no node has that id, so an absent one such as 99 is asked
      // about too.
      ids.insert(n.parents.begin(), n.parents.end());
    }
  }
  return ids;
}

// Puts the same questions to both engines. `change_graph()` is called on `whole` alone: on `lazy`
// it would build the whole graph, and the later comparisons would no longer test the indexed form.
void expect_same(const Engine& whole, const Engine& lazy, const std::set<Oid>& ids,
                 const std::string& name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(lazy.graph_heads(), whole.graph_heads());
  EXPECT_EQ(lazy.graph_ids_topo(), whole.graph_ids_topo());
  EXPECT_EQ(lazy.graph_authored_unsigned(), whole.graph_authored_unsigned());
  EXPECT_EQ(lazy.graph_absent_parents(), graph_absent_parents(whole.change_graph()));
  EXPECT_EQ(lazy.graph_versions_recording_moves(), whole.graph_versions_recording_moves());
  EXPECT_EQ(versions_of(lazy), versions_of(whole));
  EXPECT_EQ(lazy.graph_ids_with_prefix("0"), whole.graph_ids_with_prefix("0"));
  EXPECT_EQ(lazy.graph_ids_with_prefix("01"), whole.graph_ids_with_prefix("01"));
  // The character "x" is not a hex digit, so this covers a malformed prefix as well as the short
  // and longer ones above.
  EXPECT_EQ(lazy.graph_ids_with_prefix("0x"), whole.graph_ids_with_prefix("0x"));
  for (const Oid& id : ids) {
    SCOPED_TRACE(static_cast<int>(id[0]));
    EXPECT_EQ(lazy.graph_holds(id), whole.graph_holds(id));
    EXPECT_EQ(lazy.graph_parents(id), whole.graph_parents(id));
    EXPECT_EQ(lazy.graph_children(id), whole.graph_children(id));
    EXPECT_EQ(lazy.graph_has_child(id), whole.graph_has_child(id));
    EXPECT_EQ(lazy.graph_change_id(id), whole.graph_change_id(id));
    EXPECT_EQ(lazy.graph_description(id), whole.graph_description(id));
    EXPECT_EQ(lazy.graph_manifest(id), whole.graph_manifest(id));
    for (const Oid& other : ids) {
      // The arguments swap places: `id` reaches `other` exactly when `other` is an ancestor of
      // `id`.
      EXPECT_EQ(lazy.graph_reaches(id, other), graph_is_ancestor(whole.change_graph(), other, id));
    }
  }
  // The two sides also use different functions: liveness is asked of the lazy engine and the
  // partition context of the whole one, and both must name the same superseded and divergent
  // versions.
  const Liveness live = version_liveness(lazy, {});
  const PartitionContext context = head_partition_context(whole, {}, {});
  EXPECT_EQ(live.superseded, context.superseded);
  EXPECT_EQ(live.divergent, context.divergent);
}

TEST(IndexedEngine, AnswersAsTheWholeGraphDoes) {
  for (const Case& c : cases()) {
    TempDir tmp;
    const StoreLayout layout = StoreLayout::primary(tmp.path());
    // The graph file has to be written before the refresh, which builds the index for it.
    ASSERT_TRUE(write_atomic(tmp / "graph", graph_file(c.stored)));
    refresh_graph_index(layout);
    if (c.drop_index) fs::remove(graph_index_path(layout));
    auto indexed = load_graph_indexed(layout);
    ASSERT_TRUE(indexed) << c.name;

    Engine whole(tmp.path(), "me");
    // Both engines get the same working versions and heads. They differ in the stored part: here
    // it is the decoded nodes, below it is the indexed file.
    whole.replace_graph(assemble_node_store(ViewParts{c.working, c.heads}, c.stored));
    Engine lazy(tmp.path(), "me");
    lazy.replace_graph_indexed(*indexed, ViewParts{c.working, c.heads});
    // Only what the file lacks is offered to an append, in the whole graph's order.
    std::vector<Oid> unstored;
    for (const Oid& id : whole.graph_ids_topo()) {
      const bool in_file = std::ranges::any_of(c.stored, [&](const ChangeNode& n) {
        return n.version_id == id && !is_authored_unsigned(n);
      });
      const bool replaced = std::ranges::any_of(
          c.working, [&](const ChangeNode& n) { return n.version_id == id; });
      // With own versions on top, 1 is in the file and unreplaced, 2 is in the file but replaced,
      // and 3 is missing from it, so 2 and 3 are expected.
      if (!in_file || replaced) unstored.push_back(id);
    }
    const bool stored_unsigned = std::ranges::any_of(c.stored, is_authored_unsigned);
    // A stored version awaiting its signature, or a missing head list, changes the expectation:
    // then the lazy engine offers every version it holds, not just the unstored ones.
    EXPECT_EQ(ids_of(lazy.graph_unstored_topo_order()),
              stored_unsigned || !c.heads ? whole.graph_ids_topo() : unstored)
        << c.name;

    std::set<Oid> ids = every_id(c);
    expect_same(whole, lazy, ids, c.name);

    // A version added on the first head, then a signature set on a stored version.
    const std::vector<Oid> heads = whole.graph_heads();
    ASSERT_FALSE(heads.empty()) << c.name;
    // Both engines receive the same edits in the same order, so a later difference comes from how
    // the graph is held.
    for (Engine* engine : {&whole, &lazy}) {
      engine->insert_version(unsigned_node(oid(150), {heads.front()}, "added"));
      engine->insert_version(node(c.stored.front().version_id, {}, "ignored: the id is held"));
      // The call reports whether the id is held, so the expected value is taken from the whole
      // graph rather than written as true.
      EXPECT_EQ(engine->set_signature(c.stored.front().version_id, codec::Signature{}),
                whole.graph_holds(c.stored.front().version_id));
    }
    // The new id joins the questions, so its parents, children and reachability are compared as
    // well.
    ids.insert(oid(150));
    expect_same(whole, lazy, ids, c.name + ", after adding");
    // The added version is not in the file and sits on top of a head, so it has to be offered,
    // after the versions it builds on.
    EXPECT_EQ(ids_of(lazy.graph_unstored_topo_order()).back(), oid(150)) << c.name;

    // Asked for the whole graph, the lazy one builds it, and it is the same.
    EXPECT_EQ(lazy.change_graph().heads, whole.change_graph().heads) << c.name;
    EXPECT_EQ(ids_of(lazy.graph_topo_order()), ids_of(whole.graph_topo_order())) << c.name;
    // By now `change_graph()` has made the lazy engine build the whole graph. Removing the head on
    // both sides checks that edits and queries still agree in that state.
    lazy.remove_head(oid(150));
    whole.remove_head(oid(150));
    ids.erase(oid(150));
    expect_same(whole, lazy, ids, c.name + ", held whole");
  }
}

}  // namespace
}  // namespace varn::core::indexed_engine
