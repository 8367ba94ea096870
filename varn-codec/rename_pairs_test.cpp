#include "varn-codec/rename_pairs.hpp"

#include <gtest/gtest.h>

namespace varn::codec {
namespace {

using Pairs = std::vector<RenamePair>;

TEST(RenamePairs, Normalize) {
  struct Case {
    Pairs in;
    Pairs out;
  };
  const Case cases[] = {
      {{{"b", "c"}, {"a", "c"}}, {{"a", "c"}}},
      {{{"a", "c"}, {"a", "b"}}, {{"a", "b"}}},
      {{{"a", "a"}}, {}},
      {{{"a", "b"}, {"a", "b"}, {"c", "d"}}, {{"a", "b"}, {"c", "d"}}},
      {{{"a.b", "x"}, {"a/b", "y"}}, {{"a/b", "y"}, {"a.b", "x"}}},
      // a->c is dropped for its claimed source, z->b for its claimed target.
      {{{"a", "b"}, {"a", "c"}, {"z", "b"}}, {{"a", "b"}}},
      {{{"dir/x", "y"}, {"dir//x", "z"}}, {{"dir/x", "y"}}},
      {{{"dir//x", "dir/x"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_rename_pairs(c.in), c.out);
}

TEST(RenamePairs, Compose) {
  EXPECT_EQ(compose_rename_pairs({{"x", "a"}}, {{"a", "b"}, {"c", "d"}}),
            (Pairs{{"c", "d"}, {"x", "b"}}));
  EXPECT_EQ(compose_rename_pairs({{"x", "a"}}, {{"a", "x"}}), Pairs{});
  EXPECT_EQ(compose_rename_pairs({{"x", "dir/a"}}, {{"dir//a", "b"}}), (Pairs{{"x", "b"}}));
  EXPECT_EQ(compose_rename_pairs({}, {{"b", "c"}, {"a", "b"}}), (Pairs{{"a", "b"}, {"b", "c"}}));
}

TEST(RenamePairs, FoldingKeepsOrderAndEveryPair) {
  // Only the first pair a continuation meets is re-targeted; nothing is sorted or dropped.
  EXPECT_EQ(path_map_with_overrides({{"z", "a"}, {"y", "a"}}, {{"a", "b"}, {"q", "q"}, {"z", "c"}}),
            (Pairs{{"z", "b"}, {"y", "a"}, {"q", "q"}, {"z", "c"}}));
}

TEST(RenamePairs, LiveRenames) {
  PathSet old_tree{"a", "b", "keep"};
  PathSet new_tree{"a2", "b", "b2", "keep"};
  auto live = live_renames({{"a", "a2"}, {"b", "b2"}, {"gone", "keep"}, {"keep", "missing"}},
                           old_tree, new_tree);
  // b still exists (a copy, not a move); gone never existed; missing is not in the new tree.
  EXPECT_EQ(live, (LiveRenames{{"a2", "a"}}));
  auto slashes = live_renames({{"dir//x", "y"}}, PathSet{"dir/x"}, PathSet{"y"});
  EXPECT_EQ(slashes.size(), 1u);
}

}  // namespace
}  // namespace varn::codec
