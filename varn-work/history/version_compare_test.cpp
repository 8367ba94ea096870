/*
 * Checks the tree comparison and the projectable filter against versions inserted straight into an
 * in-memory graph. The comparison tests build trees from small content numbers, so that a path's
 * content and its visibility can be varied apart from each other. The filter test builds nodes
 * with or without an author key and a signature, and compares the whole result list, order
 * included.
 */
#include "varn-work/history/version_compare.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/change_node.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-work/testing/history_graph.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using testing::vid;

// A content address whose first byte is given.
Oid compare_address(std::uint8_t first) {
  // Different numbers give different addresses, which is all the comparison looks at; no stored
  // object stands behind them.
  Oid address;
  address[0] = 0xc0;
  address[1] = first;
  return address;
}

struct CompareEntry {
  std::string path;
  std::uint8_t content;
  codec::Visibility visibility = codec::Visibility::internal();
};

// Inserts a version whose entries carry the visibility the test names, which the graph builder's
// own nodes cannot (they take it from a stored object).
void compare_version(testing::HistoryGraph& graph, const Oid& id,
                     const std::vector<CompareEntry>& entries) {
  codec::ChangeNode node;
  node.version_id = id;
  codec::ManifestMap tree;
  for (const CompareEntry& entry : entries) {
    // A path given twice would keep its first entry, since emplace does not overwrite, so each
    // list names a path once.
    tree.emplace(entry.path,
                 codec::ManifestEntry{compare_address(entry.content), entry.visibility});
  }
  node.manifest = codec::Manifest(std::move(tree));
  graph.handle.engine.insert_version(std::move(node));
}

using Paths = std::vector<std::string>;

TEST(ContentPathChanges, ChangedAndRemovedInPathOrderComparingContentOnly) {
  testing::HistoryGraph graph;
  const Oid a = vid(0xa1);
  const Oid b = vid(0xb1);
  const Oid unknown = vid(0xee);
  // Against b below, "keep" is unchanged, "edit" goes from content 2 to 6, "veil" keeps content 3
  // under another visibility, and the two "gone" paths have no counterpart.
  compare_version(graph, a, {{"keep", 1}, {"edit", 2}, {"veil", 3}, {"gone", 4}, {"dir/gone", 5}});
  // Inserted out of path order; "a", "a/b", "a-b" and "a.b" sort component by component, which
  // byte order would not.
  compare_version(graph, b,
                  {{"keep", 1},
                   {"edit", 6},
                   {"veil", 3, codec::Visibility::restricted({"bob"})},
                   {"a.b", 7},
                   {"a-b", 8},
                   {"a/b", 9},
                   {"a", 10}});
  // These are the full path lists of each tree in manifest order, used where the other side reads
  // as empty.
  const Paths all_of_b{"a", "a/b", "a-b", "a.b", "edit", "keep", "veil"};
  const Paths all_of_a{"dir/gone", "edit", "gone", "keep", "veil"};

  struct Case {
    const char* what;
    std::optional<Oid> earlier;
    Oid later;
    Paths changed;
    Paths removed;
  };
  // Forward and backward run over the same pair: "edit" is in the changed list both ways, while
  // paths held by one side only move from changed to removed when the direction turns.
  const Case cases[] = {
      {"no earlier version: every path of the later one", std::nullopt, b, all_of_b, {}},
      {"an earlier version the graph does not hold reads as empty", unknown, b, all_of_b, {}},
      {"the same version: nothing", b, b, {}, {}},
      {"forward: a visibility change alone is not listed",
       a,
       b,
       {"a", "a/b", "a-b", "a.b", "edit"},
       {"dir/gone", "gone"}},
      {"backward", b, a, {"dir/gone", "edit", "gone"}, {"a", "a/b", "a-b", "a.b"}},
      {"a later version the graph does not hold reads as empty", a, unknown, {}, all_of_a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ContentPathChanges changes = content_path_changes(graph.handle, c.earlier, c.later);
    EXPECT_EQ(changes.changed, c.changed);
    EXPECT_EQ(changes.removed, c.removed);
  }
}

// The ids differ but the entries agree, so the empty result must come from comparing the trees and
// not the version ids.
TEST(ContentPathChanges, TwoVersionsWithTheSameTreeDifferInNothing) {
  testing::HistoryGraph graph;
  const std::vector<CompareEntry> tree{{"x", 1}, {"y/z", 2}};
  compare_version(graph, vid(0xa1), tree);
  compare_version(graph, vid(0xa2), tree);
  const ContentPathChanges changes = content_path_changes(graph.handle, vid(0xa1), vid(0xa2));
  EXPECT_TRUE(changes.changed.empty());
  EXPECT_TRUE(changes.removed.empty());
}

TEST(KeepProjectableVersions, DropsCoveredAndAuthoredUnsignedVersionsKeepingTheOrder) {
  testing::HistoryGraph graph;
  codec::PublicKey author;
  author[0] = 0x42;
  codec::Signature signature;
  signature[0] = 0x5e;
  // Key and signature are set independently, and the id is handed back so that each version can be
  // inserted and named in one statement.
  const auto projectable_node = [&](const Oid& id, bool authored, bool is_signed) {
    codec::ChangeNode node;
    node.version_id = id;
    if (authored) node.author_key = author;
    if (is_signed) node.signature = signature;
    graph.handle.engine.insert_version(std::move(node));
    return id;
  };
  const Oid anonymous = projectable_node(vid(0x01), false, false);
  const Oid signed_one = projectable_node(vid(0x02), true, true);
  const Oid draft = projectable_node(vid(0x03), true, false);
  const Oid covered_anonymous = projectable_node(vid(0x04), false, false);
  const Oid covered_signed = projectable_node(vid(0x05), true, true);
  const Oid later_signed = projectable_node(vid(0x06), true, true);
  // Both covered versions would pass the signature rule, so their absence from the first result
  // can only come from this set.
  const std::set<Oid> covered{covered_anonymous, covered_signed};

  // Given out of id order, so that a result in id order would show.
  const std::vector<Oid> listed{later_signed, covered_signed, draft,
                                anonymous,    signed_one,     covered_anonymous};
  // Of the six listed, two go as covered and the draft goes for its missing signature, which
  // leaves three in the listed order.
  EXPECT_EQ(keep_projectable_versions(listed, covered, graph.handle),
            (std::vector<Oid>{later_signed, anonymous, signed_one}));
  // Nothing covered: only the draft goes.
  EXPECT_EQ(
      keep_projectable_versions(listed, {}, graph.handle),
      (std::vector<Oid>{later_signed, covered_signed, anonymous, signed_one, covered_anonymous}));
  EXPECT_TRUE(keep_projectable_versions({}, covered, graph.handle).empty());
}

}  // namespace
}  // namespace varn::work
