/*
 * Checks the Engine's graph, escrow and content queries through its public calls, with small
 * graphs built by node() and oid(). One test drives the engine and a plain ChangeGraph with the
 * same random steps and compares them; the others use hand-made cases for graph replacement, head
 * removal, unknown ids, snapshots, withheld parts and sealed content. Tests share no engine, so
 * state carries over only from step to step inside one test. In the content test that order
 * matters: object, then key, then expired grant.
 */
#include "varn-core/engine/engine.hpp"

#include <gtest/gtest.h>

#include <random>

#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::Oid;
using testing::node;
using testing::oid;

// EXPECT_DEATH takes these texts as regular expressions, so the literal parentheses are escaped;
// left bare they would form a group and fail to match the printed ones.
const std::string kGraphMessage =
    "this verb declared `RepoNeed` without `graph` in `COMMANDS` \\(crates/varn-cli/src/main\\) "
    "and then read history. A withheld graph is not an empty one: add `graph` to the verb's row "
    "\\(#1536\\).";
const std::string kObjectsMessage =
    "this verb declared `RepoNeed` without `objects` in `COMMANDS` "
    "\\(crates/varn-cli/src/main\\) and then read content. A withheld store is not an empty one: "
    "add `objects` to the verb's row \\(#1536\\).";

// Children found the slow way, for comparison with the engine's index.
std::vector<Oid> scanned_children(const ChangeGraph& graph, const Oid& id) {
  std::vector<Oid> out;
  for (const auto& [child, n] : graph.nodes) {
    // Searching for membership lists a child once even when it names the same parent twice. The
    // result follows the order of graph.nodes, and the test compares whole vectors, so
    // graph_children must agree on order as well as content.
    if (std::find(n.parents.begin(), n.parents.end(), id) != n.parents.end()) out.push_back(child);
  }
  return out;
}

// The engine's indexed insertion and removal must leave exactly the graph that the plain graph
// operations leave, whatever the order nodes arrive in (parents after children, absent parents,
// repeated parents, removals in between).
TEST(EngineIndexes, AgreeWithThePlainGraphOperations) {
  // Fixed seeds and plain remainders of mt19937 output give the same steps on every platform, so a
  // reported seed and step can be replayed.
  for (std::uint32_t seed = 1; seed <= 40; ++seed) {
    std::mt19937 rng(seed);
    Engine engine = engine_for_new_store("/r", "me");
    ChangeGraph plain;
    const int count = 60;
    for (int step = 0; step < 3 * count; ++step) {
      // The 180 steps draw from only 60 ids, so an id can return with different parents while it
      // is already in the graph.
      const auto pick = static_cast<std::uint8_t>(1 + rng() % count);
      if (rng() % 5 == 0 && !plain.heads.empty()) {
        // Copied, not referenced: removing it from the plain graph changes the heads vector, and
        // the engine still needs the id afterwards.
        const Oid head = plain.heads[rng() % plain.heads.size()];
        graph_remove_head(plain, head);
        engine.remove_head(head);
      } else {
        std::vector<Oid> parents;
        // Zero to two parents, each drawn independently, so a parent may be absent, repeated or
        // even the node itself.
        const int n = static_cast<int>(rng() % 3);
        for (int i = 0; i < n; ++i)
          parents.push_back(oid(static_cast<std::uint8_t>(1 + rng() % count)));
        graph_insert_version(plain, node(oid(pick), parents));
        engine.insert_version(node(oid(pick), parents));
      }
      // Stops at the first difference, since every later step would build on graphs that already
      // disagree.
      ASSERT_EQ(engine.change_graph().heads, plain.heads) << "seed " << seed << " step " << step;
      ASSERT_EQ(engine.change_graph().nodes.size(), plain.nodes.size());
      // Asking for the order between changes would expose one that a later insertion or removal
      // left stale, which a single check at the end could miss.
      if (step % 7 == 0) {
        ASSERT_EQ(engine.graph_ids_topo(), graph_ids_topo(plain));
      }
    }
    for (const auto& [id, _] : plain.nodes) {
      const bool scanned = !scanned_children(plain, id).empty();
      EXPECT_EQ(engine.graph_has_child(id), scanned);
      EXPECT_EQ(engine.graph_children(id), scanned_children(plain, id));
    }
    EXPECT_EQ(engine.graph_ids_topo(), graph_ids_topo(plain));
  }
}

TEST(EngineIndexes, ReplacingTheGraphRebuildsThem) {
  Engine engine = engine_for_new_store("/r", "me");
  engine.insert_version(node(oid(1)));
  ChangeGraph other;
  graph_insert_version(other, node(oid(5)));
  graph_insert_version(other, node(oid(6), {oid(5)}));
  // Read before the replacement, so that an order kept from the old graph would show in the next
  // check.
  EXPECT_EQ(engine.graph_ids_topo(), std::vector<Oid>{oid(1)});
  engine.replace_graph(std::move(other));
  EXPECT_EQ(engine.graph_ids_topo(), (std::vector<Oid>{oid(5), oid(6)}));
  EXPECT_TRUE(engine.graph_has_child(oid(5)));
  EXPECT_FALSE(engine.graph_has_child(oid(1)));
  // Insertion must work on the rebuilt indexes too: 7 names 6, so 6 stops being a head and 7 is
  // the only one left.
  engine.insert_version(node(oid(7), {oid(6)}));
  EXPECT_EQ(engine.graph_heads(), std::vector<Oid>{oid(7)});
  EXPECT_EQ(engine.graph_ids_topo().back(), oid(7));
}

TEST(EngineHeads, TryRemoveAndRelayDrop) {
  Engine engine = engine_for_new_store("/r", "me");
  engine.insert_version(node(oid(1)));
  engine.insert_version(node(oid(2), {oid(1)}));
  engine.insert_version(node(oid(3), {oid(1)}));
  // Nodes 2 and 3 both name 1, so 1 is no head and the attempt is refused. The two removals that
  // follow differ: relay_drop_head takes 3 off the heads but keeps its node, while try_remove_head
  // deletes 2 altogether.
  EXPECT_FALSE(engine.try_remove_head(oid(1)));
  EXPECT_TRUE(engine.relay_drop_head(oid(3)));
  EXPECT_NE(engine.graph_node(oid(3)), nullptr);
  EXPECT_EQ(engine.graph_heads(), std::vector<Oid>{oid(2)});
  EXPECT_TRUE(engine.try_remove_head(oid(2)));
  EXPECT_EQ(engine.graph_node(oid(2)), nullptr);
  // 3 still names 1, so 1 does not come back as a head.
  EXPECT_TRUE(engine.graph_heads().empty());
}

TEST(EngineAccessors, UnknownIdsAnswerEmpty) {
  Engine engine = engine_for_new_store("/r", "me");
  engine.insert_version(node(oid(1), {}, "first\nmore", {{"a/b", oid(9)}}));
  EXPECT_EQ(engine.graph_description(oid(1)), "first\nmore");
  EXPECT_EQ(engine.graph_path_entry(oid(1), "a/b")->address, oid(9));
  // Paths match whole: "a" is only the directory part of "a/b" and has no entry of its own.
  EXPECT_FALSE(engine.graph_path_entry(oid(1), "a"));
  EXPECT_TRUE(engine.graph_has_path(oid(1), "a/b"));
  EXPECT_EQ(engine.graph_manifest(oid(1))->size(), 1u);
  // For an unknown version graph_manifest answers nullopt, which keeps it apart from a known
  // version with no entries; graph_manifest_or_empty gives up that difference.
  EXPECT_EQ(engine.graph_manifest(oid(2)), std::nullopt);
  EXPECT_TRUE(engine.graph_manifest_or_empty(oid(2)).empty());
  EXPECT_TRUE(engine.graph_parents(oid(2)).empty());
  EXPECT_TRUE(engine.graph_predecessors(oid(2)).empty());
  EXPECT_TRUE(engine.graph_path_pairs(oid(2)).empty());
  EXPECT_FALSE(engine.graph_has_child(oid(2)));
  EXPECT_EQ(engine.graph_description(oid(2)), std::nullopt);
}

TEST(EngineSnapshot, NoHeadsIsNoneAndUnsignedNodesAreListed) {
  Engine engine = engine_for_new_store("/r", "me");
  EXPECT_EQ(engine.graph_view_snapshot().heads, std::nullopt);
  ChangeNode working = node(oid(4));
  working.author_key = codec::PublicKey{};
  engine.insert_version(working);
  // Inserted after 4, yet expected before it in the snapshot's heads, so the order there is not
  // that of arrival.
  engine.insert_version(node(oid(2)));
  const ViewSnapshot snapshot = engine.graph_view_snapshot();
  EXPECT_EQ(snapshot.unsigned_ids, std::vector<Oid>{oid(4)});
  EXPECT_EQ(snapshot.heads, (std::vector<Oid>{oid(2), oid(4)}));
}

TEST(EngineGuards, AWithheldPartStopsTheProgramWithItsMessage) {
  Engine fresh = engine_for_new_store("/r", "me");
  EXPECT_TRUE(fresh.graph_heads().empty());
  EXPECT_FALSE(fresh.object_known(oid(1)));

  Engine engine = engine_for_new_store("/r", "me");
  engine.set_graph_withheld(true);
  engine.objects().set_withheld(true);
  // Writing is not reading: insertion does not check the guard.
  engine.insert_version(node(oid(1)));
  // The statement runs in a child process, so the abort leaves this engine usable for the checks
  // that follow.
  EXPECT_DEATH(engine.graph_heads(), kGraphMessage);
  EXPECT_DEATH(engine.graph_parents(oid(1)), kGraphMessage);
  EXPECT_DEATH(engine.graph_ids_topo(), kGraphMessage);
  EXPECT_DEATH(engine.graph_view_snapshot(), kGraphMessage);
  EXPECT_DEATH(engine.object_known(oid(1)), kObjectsMessage);
  EXPECT_DEATH((void)read_content(ReadView{engine, 0}, oid(1), "me"), kObjectsMessage);
}

TEST(EngineContent, ReadsWithTheKeyAndHonoursExpiredGrants) {
  Engine engine = engine_for_new_store("/r", "me");
  auto sealed =
      codec::seal_object(codec::as_bytes(std::string_view("hello")), codec::Visibility::internal());
  ASSERT_TRUE(sealed.has_value());
  const Oid address = sealed->address;
  engine.objects().insert_object(address,
                                 std::make_shared<const codec::SealedObject>(sealed->object));
  // The object is stored but its key is in neither keyring nor escrow, so the read fails as
  // Unauthorized and not as a missing object.
  const ReadView before = flush_escrow(engine, 100);
  EXPECT_EQ(read_content(before, address, "me").error().kind(),
            codec::CodecErrorKind::Unauthorized);
  EXPECT_FALSE(readable_now(before, address, "me"));

  // The pair holds the key and its release time. Flushing at exactly 100 already releases it, so
  // the bound is inclusive.
  engine.escrow[address] = {sealed->key, 100};
  const ReadView view = flush_escrow(engine, 100);
  EXPECT_EQ(read_content(view, address, "me").value(), codec::Bytes({'h', 'e', 'l', 'l', 'o'}));
  EXPECT_TRUE(readable_now(view, address, "me"));
  EXPECT_TRUE(engine.object_readable_by_me(address));

  GrantAuditRow row;
  row.grantee = "me";
  // Expiry equals the view's time, 100, and already counts as expired. The view made earlier sees
  // the new row, because it reads the engine's grants as they are now.
  row.expires_at = 100;
  manifest_record_grant(engine.grants, address, row);
  EXPECT_FALSE(readable_now(view, address, "me"));

  engine.insert_version(node(oid(1), {}, "", {{"f", address}}));
  VerifyMemo memo = verify_memo(view, oid(1), "me");
  const std::string_view hello = "hello";
  // The expired row is still in place, and the comparison is expected to succeed all the same.
  EXPECT_TRUE(content_equals(view, &memo, "f", address, "me", codec::as_bytes(hello)));
  EXPECT_TRUE(memo.verified.contains("f"));
  // A null memo is accepted, and an address that was never stored compares as unequal.
  EXPECT_FALSE(content_equals(view, nullptr, "f", oid(7), "me", codec::as_bytes(hello)));
}

}  // namespace
}  // namespace varn::core
