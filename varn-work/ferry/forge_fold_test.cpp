/*
 * Checks how heads from a forge are folded onto landed main, from the per-path merge rule up to
 * whole folds that succeed or refuse. The fold cases each build a fresh bed with a small signed
 * history, hand-make heads on its main, and run the fold with callbacks that write into the bed.
 * The tests then compare the error, the number of versions in the graph, and the list of versions
 * the fold asked to retire. Heads must exist before versions are counted, so that the difference
 * shows only what the fold minted.
 */
#include "varn-work/ferry/forge_fold.hpp"

#include <gtest/gtest.h>

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;

// Becomes the description of a merge the fold mints; the two-head case reads it back from the
// graph.
constexpr std::string_view kForgeMessage = "fold 1 ticket changes from the forge";

// Two entries with the same number share an address, so they can differ only in visibility. The
// address names no stored object, which is enough for the pure map merge that uses it.
ManifestEntry forge_test_entry(std::uint8_t address,
                               Visibility visibility = Visibility::internal()) {
  Oid id{};
  id[0] = address;
  return ManifestEntry{id, std::move(visibility)};
}

// Landed main holds a README and one ticket, on a root that holds the README alone; forge heads
// are versions made on it by hand, as they arrive from a forge.
struct ForgeBed : testing::SignedHistory {
  Oid root, main;
  // What the retiring callback last received. It stays empty when the fold never asked to retire
  // anything and when the callback was told to fail.
  std::vector<Oid> abandoned;
  bool abandon_fails = false;
  // Filled by head() alone, from text to stored address, and kept as long as the bed lives, so it
  // spans heads.
  std::map<std::string, Oid> objects;

  ForgeBed() {
    root = record({{"README", "r"}}, "root");
    main = record({{"tickets/t/meta", "0"}}, "main");
  }

  // Copies the parent's manifest, applies the edits and adds a version with that single parent. A
  // text of nullopt removes the path, and paths not named keep the parent's entry. Editing
  // tickets/n/meta to "1" on main therefore gives a tree with README, tickets/t/meta and the new
  // ticket.
  Oid head(const Oid& parent, const testing::TreeEdit& tree, const std::string& message) {
    ManifestMap manifest = handle.engine.graph_manifest_or_empty(parent);
    for (const auto& [path, text] : tree) {
      if (!text) {
        manifest.erase(path);
        continue;
      }
      // One text is one object, as when two heads carry the same ticket edit.
      auto stored = objects.find(*text);
      if (stored == objects.end()) {
        auto address =
            core::seal_and_store(handle.engine, codec::as_bytes(*text), Visibility::internal());
        EXPECT_TRUE(address.has_value());
        stored = objects.emplace(*text, *address).first;
      }
      manifest.insert_or_assign(path, ManifestEntry{stored->second, Visibility::internal()});
    }
    auto id = core::add_version_default(handle.engine, {{parent}, message, std::move(manifest)});
    EXPECT_TRUE(id.has_value());
    EXPECT_TRUE(persist_position(handle));
    return *id;
  }

  // The first callback captures the bed by pointer, so the bed must outlive the returned struct.
  // The second answers whether a path counts as changed outside the tickets between two manifests.
  ForgeFoldBookkeeping bookkeeping() {
    return ForgeFoldBookkeeping{
        [this](Workspace&, std::span<const Oid> versions) -> std::expected<void, CliError> {
          // Returns before the list is assigned, so a failed retirement leaves no trace in it.
          if (abandon_fails) return std::unexpected(cli_error("abandoned: disk full"));
          abandoned.assign(versions.begin(), versions.end());
          return {};
        },
        [](std::string_view path, const ManifestMap& a, const ManifestMap& b) {
          if (path.starts_with("tickets/")) return false;
          const auto in_a = a.find(path);
          const auto in_b = b.find(path);
          // With the path missing from at least one side, it counts as changed only if exactly one
          // side has it; missing from both is no change.
          if (in_a == a.end() || in_b == b.end()) return (in_a == a.end()) != (in_b == b.end());
          return in_a->second != in_b->second;
        }};
  }
  std::expected<Oid, CliError> fold(const std::vector<Oid>& heads) {
    return fold_forge_heads(handle, main, heads, kForgeMessage, bookkeeping());
  }
  // Taken before and after a fold, the difference is the number of versions it minted.
  std::size_t versions() const { return handle.engine.graph_ids_topo().size(); }
};

// Ours stands unless it equals the base, and only then is theirs taken, deletions included. With
// base 1, ours 1 and theirs 3 the result is 3; with ours 2 it is 2.
TEST(MergeFoldTrees, KeepsOursUnlessOnlyTheirsChanged) {
  const ManifestEntry base = forge_test_entry(1);
  const ManifestEntry ours = forge_test_entry(2);
  const ManifestEntry theirs = forge_test_entry(3);
  // Same address as the base and a different visibility, so the merge has to notice a change of
  // seal alone.
  const ManifestEntry sealed = forge_test_entry(1, Visibility::restricted({"bob"}));
  struct Row {
    const char* name;
    // An empty optional means the path is absent from that tree.
    std::optional<ManifestEntry> base, ours, theirs, merged;
  };
  const std::vector<Row> rows = {
      {"untouched", base, base, base, base},
      {"ours changed", base, ours, base, ours},
      {"theirs changed", base, base, theirs, theirs},
      {"both changed: ours", base, ours, theirs, ours},
      {"theirs resealed only", base, base, sealed, sealed},
      {"ours deleted", base, std::nullopt, base, std::nullopt},
      {"theirs deleted", base, base, std::nullopt, std::nullopt},
      {"ours deleted, theirs changed: ours", base, std::nullopt, theirs, std::nullopt},
      {"added by theirs", std::nullopt, std::nullopt, theirs, theirs},
      {"added by both: ours", std::nullopt, ours, theirs, ours},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ManifestMap b, o, t;
    if (row.base) b.emplace("p", *row.base);
    if (row.ours) o.emplace("p", *row.ours);
    if (row.theirs) t.emplace("p", *row.theirs);
    ManifestMap expected;
    if (row.merged) expected.emplace("p", *row.merged);
    EXPECT_EQ(merge_fold_trees(b, o, t), expected);
  }
}

// Both sides fork from main, where tickets/t/meta is "0". A path collides when both changed it and
// ended in different states. Ending alike, with one object or with the path gone, is agreement.
// Paths outside the tickets are listed too, in path order, so "b" comes before "tickets/t/meta".
TEST(FoldCollisionPaths, OnlyPathsBothSidesWroteDifferently) {
  struct Row {
    const char* name;
    testing::TreeEdit ours, theirs;
    std::vector<std::string> collisions;
  };
  const std::vector<Row> rows = {
      {"one side only", {{"tickets/t/meta", "1"}}, {{"tickets/u/meta", "2"}}, {}},
      {"the same edit on both", {{"tickets/t/meta", "1"}}, {{"tickets/t/meta", "1"}}, {}},
      {"both deleted", {{"tickets/t/meta", std::nullopt}}, {{"tickets/t/meta", std::nullopt}}, {}},
      {"different edits",
       {{"tickets/t/meta", "1"}, {"b", "x"}},
       {{"tickets/t/meta", "2"}, {"b", "y"}},
       {"b", "tickets/t/meta"}},
      {"deleted against edited",
       {{"tickets/t/meta", std::nullopt}},
       {{"tickets/t/meta", "2"}},
       {"tickets/t/meta"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ForgeBed repo;
    const Oid ours = repo.head(repo.main, row.ours, "ours");
    const Oid theirs = repo.head(repo.main, row.theirs, "theirs");
    auto collisions = fold_collision_paths(repo.handle, ours, theirs);
    ASSERT_TRUE(collisions.has_value()) << collisions.error().message;
    EXPECT_EQ(*collisions, row.collisions);
  }
}

TEST(FoldForgeHeads, MovesOrMergesTheFoldPointOverEachHead) {
  {
    SCOPED_TRACE("a head adding a ticket on landed main moves the fold point, minting nothing");
    ForgeBed repo;
    const Oid head = repo.head(repo.main, {{"tickets/n/meta", "1"}}, "new ticket");
    const std::size_t versions = repo.versions();
    auto folded = repo.fold({head});
    ASSERT_TRUE(folded.has_value()) << folded.error().message;
    EXPECT_EQ(*folded, head);
    EXPECT_EQ(repo.versions(), versions);
  }
  {
    SCOPED_TRACE("landed main and its ancestors are skipped");
    ForgeBed repo;
    auto folded = repo.fold({repo.main, repo.root});
    ASSERT_TRUE(folded.has_value()) << folded.error().message;
    EXPECT_EQ(*folded, repo.main);
  }
  {
    SCOPED_TRACE("two diverged ticket heads: one signed merge");
    ForgeBed repo;
    const Oid first = repo.head(repo.main, {{"tickets/a/meta", "a"}}, "a");
    const Oid second = repo.head(repo.main, {{"tickets/b/meta", "b"}}, "b");
    const std::size_t versions = repo.versions();
    std::vector<Oid> minted;
    // The first head descends from main, so the fold point just moves to it. The second forked
    // from main and has to be merged with that point, which is why the parents are the two heads
    // in this order and main is not among them.
    auto folded = fold_forge_heads(repo.handle, repo.main, std::vector<Oid>{first, second},
                                   kForgeMessage, repo.bookkeeping(), &minted);
    ASSERT_TRUE(folded.has_value()) << folded.error().message;
    EXPECT_EQ(repo.versions(), versions + 1);
    EXPECT_EQ(minted, std::vector<Oid>{*folded});
    EXPECT_EQ(repo.handle.engine.graph_parents(*folded), (std::vector<Oid>{first, second}));
    EXPECT_EQ(repo.handle.engine.graph_description(*folded), std::string(kForgeMessage));
    const core::ChangeNode* node = repo.handle.engine.graph_node(*folded);
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->signature.has_value());
    const auto manifest = repo.handle.engine.graph_manifest(*folded);
    ASSERT_TRUE(manifest);
    EXPECT_TRUE(manifest->contains("tickets/a/meta"));
    EXPECT_TRUE(manifest->contains("tickets/b/meta"));
    EXPECT_TRUE(repo.abandoned.empty());
    // Persisted: a fresh handle holds the merge.
    repo.reopen();
    EXPECT_NE(repo.handle.engine.graph_node(*folded), nullptr);
  }
}

// A fold that stops part way must hand the merges it already made to the retiring callback, and
// must still report the refusal that stopped it.
TEST(FoldForgeHeads, RefusalsRetireTheFoldsOwnMerges) {
  struct Case {
    const char* name;
    // The heads, made on the bed's landed main.
    std::vector<testing::TreeEdit> heads;
    bool abandon_fails;
    std::string code;
    // The message, given the bed and its heads.
    std::function<std::string(const ForgeBed&, const std::vector<Oid>&)> message;
    // False both when the fold stopped before minting a merge and when the callback fails, since
    // the bed's list is empty either way.
    bool retires_merge;
  };
  // Names the third head, so it fits only a case with three. The first two merge cleanly into a
  // point holding "1" for the ticket, and the third then brings "3".
  const auto collision = [](const ForgeBed&, const std::vector<Oid>& heads) {
    return "landed main and the forge's change " + codec::oid_short_hex(heads[2]) +
           " both wrote tickets/t/meta since they forked, and a fold does not pick a side (ADR "
           "0098 §9)";
  };
  const auto outside = [](const ForgeBed& r, const std::vector<Oid>&) {
    return "folding the forge's heads onto " + codec::oid_short_hex(r.main) +
           " would change README outside `tickets/`, where a fold of ticket changes moves "
           "nothing (ADR 0098 §4)";
  };
  const std::vector<Case> cases = {
      {"two heads wrote one ticket differently",
       {{{"tickets/t/meta", "1"}}, {{"tickets/x/meta", "x"}}, {{"tickets/t/meta", "3"}}},
       false,
       "fold_collision",
       collision,
       true},
      {"a merged head touches README",
       {{{"tickets/a/meta", "a"}}, {{"README", "changed"}}},
       false,
       "fold_outside_tickets",
       outside,
       true},
      {"a head on landed main touches README",
       {{{"README", "changed"}}},
       false,
       "fold_outside_tickets",
       outside,
       false},
      {"retiring the merges fails too",
       {{{"tickets/a/meta", "a"}}, {{"README", "changed"}}},
       true,
       "fold_outside_tickets",
       [outside](const ForgeBed& r, const std::vector<Oid>& heads) {
         // The first refusal keeps its code and its text, and the failure to retire is appended to
         // it.
         return outside(r, heads) +
                "\n  and retiring the fold's own merges failed too: abandoned: "
                "disk full";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ForgeBed repo;
    repo.abandon_fails = c.abandon_fails;
    std::vector<Oid> heads;
    for (std::size_t i = 0; i < c.heads.size(); ++i) {
      // Every head forks from main and not from the one before it, so a second head always needs a
      // merge.
      heads.push_back(repo.head(repo.main, c.heads[i], "head " + std::to_string(i)));
    }
    const std::size_t versions = repo.versions();
    auto folded = repo.fold(heads);
    ASSERT_FALSE(folded.has_value());
    EXPECT_EQ(folded.error().code, c.code);
    EXPECT_EQ(folded.error().message, c.message(repo, heads));
    if (c.retires_merge) {
      // The one merge the fold minted before it stopped, and nothing else.
      ASSERT_EQ(repo.versions(), versions + 1);
      // The retired merge still counts in the graph above, because this callback only notes which
      // versions it was given.
      ASSERT_EQ(repo.abandoned.size(), 1U);
      EXPECT_EQ(repo.handle.engine.graph_parents(repo.abandoned.front()),
                (std::vector<Oid>{heads[0], heads[1]}));
    } else {
      EXPECT_TRUE(repo.abandoned.empty());
    }
  }
}

}  // namespace
}  // namespace varn::work
