/*
 * Checks when a version's whole history counts as held, on a three-version line where each version
 * names its own sealed object. The tests then add a version with a missing object, burn one
 * object, or cut off a parent, and ask again at different points of the line.
 */
#include "varn-core/engine/history_held.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/testing/fixtures.hpp"

namespace varn::core {
namespace {

using codec::Oid;

// A line of three versions, each naming one sealed object of its own.
struct HeldLine {
  // Members initialize in declaration order and the later ones call `object` and `add`, which use
  // `engine`. It must stay first, and each version must follow its parent.
  Engine engine = engine_for_new_store("/nonexistent-root", "me");
  Oid root_object = object("root");
  Oid middle_object = object("middle");
  Oid root = add({}, "r", root_object);
  Oid middle = add({root}, "m", middle_object);
  Oid tip = add({middle}, "t", object("tip"));

  Oid object(std::string_view text) {
    return seal_and_store(engine, codec::as_bytes(text), codec::Visibility::internal()).value();
  }
  Oid add(std::vector<Oid> parents, std::string_view path, const Oid& address) {
    codec::ManifestMap tree;
    tree.emplace(std::string(path), codec::ManifestEntry{address, codec::Visibility::internal()});
    return add_version_default(engine, {std::move(parents), std::string(path), tree}).value();
  }
};

TEST(HistoryFullyHeld, HeldWhenEveryObjectOfTheLineIsIndexed) {
  HeldLine line;
  EXPECT_TRUE(history_fully_held(line.engine, line.tip));
  EXPECT_TRUE(history_fully_held(line.engine, line.root));
}

TEST(HistoryFullyHeld, AnAncestorsMissingObjectCountsForEveryDescendant) {
  HeldLine line;
  // A version whose object never arrived (a body-deferred pull), with a child on top.
  const Oid gap = line.add({line.tip}, "gap", testing::filled::oid(0x5a));
  const Oid above = line.add({gap}, "above", line.object("above"));
  EXPECT_FALSE(history_fully_held(line.engine, gap));
  // The object of `above` itself is stored, so the answer can turn false just through its ancestor
  // `gap`.
  EXPECT_FALSE(history_fully_held(line.engine, above));
  // The tip lies below the gap, and what descendants lack does not count.
  EXPECT_TRUE(history_fully_held(line.engine, line.tip));
}

TEST(HistoryFullyHeld, ABurnedObjectIsNotHeld) {
  HeldLine line;
  line.engine.burn[line.middle_object] = Tombstone{};
  EXPECT_FALSE(history_fully_held(line.engine, line.tip));
  // The burned object belongs to `middle`, a descendant of `root`, so the root's history does not
  // name it.
  EXPECT_TRUE(history_fully_held(line.engine, line.root));
}

TEST(HistoryFullyHeld, ParentsBeyondAShallowFrontierNameNothing) {
  HeldLine line;
  const Oid cut = line.add({testing::filled::oid(0x77)}, "cut", line.object("cut"));
  EXPECT_TRUE(history_fully_held(line.engine, cut));
}

}  // namespace
}  // namespace varn::core
