#include "varn-core/sync/object_lists.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/version_graph.hpp"

namespace varn::core {
namespace {

using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;

std::vector<Oid> ascending_ids(std::vector<Oid> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Two recorded versions and the working version on top; `absent` is named but never stored and
// `burned` was stored once and burned since.
struct ListsHistory {
  testing::VersionGraph g{false};
  Oid absent = testing::oid(0xa0);
  Oid burned = testing::oid(0xb0);
  Oid v1, v2, working;
  Oid working_only;
  Oid working_absent = testing::oid(0xc0);

  ListsHistory() {
    v1 = g.version({}, "one", g.tree({{"a", "a1"}}));
    ManifestMap two = g.tree({{"a", "a2"}, {"b", "b1"}});
    two.emplace("gone", ManifestEntry{absent, {}});
    two.emplace("hot", ManifestEntry{burned, {}});
    v2 = g.version({v1}, "two", std::move(two));
    Tombstone tombstone;
    tombstone.target = burned;
    g.engine.burn.emplace(burned, tombstone);
    g.engine.author_key = g.me;
    working_only = g.text("draft");
    ManifestMap draft = g.tree({{"a", "a2"}, {"b", "b1"}, {"w", "draft"}});
    draft.emplace("lost", ManifestEntry{working_absent, {}});
    working = g.version({v2}, "", std::move(draft));
  }
};

TEST(ObjectLists, BeyondTheHeadsOfTheOtherSide) {
  ListsHistory h;
  const auto all = objects_beyond_heads(h.g.engine, {});
  EXPECT_EQ(all.held, ascending_ids({h.g.text("a1"), h.g.text("a2"), h.g.text("b1")}));
  EXPECT_EQ(all.not_held, ascending_ids({h.absent, h.burned}));
  // The working version's own object is never offered.
  EXPECT_FALSE(std::ranges::binary_search(all.held, h.working_only));

  const std::vector<Oid> have{h.v1};
  const auto beyond = objects_beyond_heads(h.g.engine, have);
  EXPECT_EQ(beyond.held, ascending_ids({h.g.text("a2"), h.g.text("b1")}));
  EXPECT_EQ(held_objects_beyond_heads(h.g.engine, have), beyond.held);

  const std::vector<Oid> everything{h.v2};
  EXPECT_TRUE(objects_beyond_heads(h.g.engine, everything).held.empty());
  EXPECT_TRUE(objects_beyond_heads(h.g.engine, everything).not_held.empty());
}

TEST(ObjectLists, WhatAStoreLacks) {
  ListsHistory h;
  // Burned content is never asked for again, nor what only the working version names.
  EXPECT_EQ(missing_objects(h.g.engine), std::vector<Oid>{h.absent});

  const Oid offered_absent = testing::oid(0x01);
  const std::vector<Oid> offered{h.g.text("a1"), offered_absent, h.burned};
  EXPECT_EQ(missing_object_set(h.g.engine, offered), ascending_ids({offered_absent, h.absent}));
  EXPECT_EQ(missing_object_set(h.g.engine, {}), std::vector<Oid>{h.absent});
  // Burns are matched from the shorter side: an offer no longer than the burn list, and one
  // unordered and repeated.
  EXPECT_EQ(missing_object_set(h.g.engine, std::vector<Oid>{h.burned}), std::vector<Oid>{h.absent});
  const std::vector<Oid> repeated{h.burned, offered_absent, h.g.text("a1"), offered_absent,
                                  h.burned};
  EXPECT_EQ(missing_object_set(h.g.engine, repeated), ascending_ids({offered_absent, h.absent}));
}

}  // namespace
}  // namespace varn::core
