#include "varn-codec/path_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace varn::codec {
namespace {

TEST(PathOrder, ComponentOrderNotByteOrder) {
  std::vector<std::string> sorted = {"a", "a/b", "a-b", "a.b"};
  std::vector<std::string> shuffled = {"a.b", "a-b", "a/b", "a"};
  std::sort(shuffled.begin(), shuffled.end(), PathLess{});
  EXPECT_EQ(shuffled, sorted);
}

TEST(PathOrder, SpecialComponents) {
  // Root, then a leading ".", then "..", then ordinary components.
  EXPECT_LT(compare_paths("/x", "./x"), 0);
  EXPECT_LT(compare_paths("./x", "../x"), 0);
  EXPECT_LT(compare_paths("../x", "a"), 0);
  EXPECT_LT(compare_paths("a/../b", "a/b"), 0);
}

TEST(PathOrder, EquivalentSpellings) {
  EXPECT_EQ(compare_paths("a//b", "a/b"), 0);
  EXPECT_EQ(compare_paths("a/./b", "a/b"), 0);
  EXPECT_EQ(compare_paths("a\\b", "a/b"), 0);
  EXPECT_EQ(compare_paths("a/b/", "a/b"), 0);
  EXPECT_NE(compare_paths("./a", "a"), 0);
  EXPECT_EQ(compare_paths("", ""), 0);
  EXPECT_LT(compare_paths("", "a"), 0);
}

TEST(PathOrder, BytesCompareUnsigned) {
  EXPECT_LT(compare_paths("a", "\xc3\xa9"), 0);
  EXPECT_LT(compare_paths("ab", "b"), 0);
  EXPECT_GT(compare_paths("b", "ab"), 0);
}

}  // namespace
}  // namespace varn::codec
