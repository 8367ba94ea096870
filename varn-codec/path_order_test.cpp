/*
 * Pins down the sign of compare_paths on small path pairs, and through PathLess the order
 * std::sort gives. Hand-picked cases cover special components, equivalent spellings and high
 * bytes. A generated set of paths then checks that the two comparison routes agree and that
 * swapping the arguments flips the sign.
 */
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
  // ".." is not resolved against "a": the second components are Parent and Normal, and Parent
  // ranks lower.
  EXPECT_LT(compare_paths("a/../b", "a/b"), 0);
}

TEST(PathOrder, EquivalentSpellings) {
  EXPECT_EQ(compare_paths("a/..b", "a/..b"), 0);
  EXPECT_LT(compare_paths("a/../b", "a/..b"), 0);
  // The walk skips the inner ".", leaving just "a", a prefix of "a/.b".
  EXPECT_LT(compare_paths("a/.", "a/.b"), 0);
  EXPECT_EQ(compare_paths("a//b", "a/b"), 0);
  EXPECT_EQ(compare_paths("a/./b", "a/b"), 0);
  EXPECT_EQ(compare_paths("a\\b", "a/b"), 0);
  EXPECT_EQ(compare_paths("a/b/", "a/b"), 0);
  EXPECT_NE(compare_paths("./a", "a"), 0);
  EXPECT_EQ(compare_paths("", ""), 0);
  EXPECT_LT(compare_paths("", "a"), 0);
}

TEST(PathOrder, BytesCompareUnsigned) {
  // 0x61 against 0xC3: as signed chars the second would be negative and sort first.
  EXPECT_LT(compare_paths("a", "\xc3\xa9"), 0);
  EXPECT_LT(compare_paths("ab", "b"), 0);
  EXPECT_GT(compare_paths("b", "ab"), 0);
}

// Plain paths are compared byte by byte; the same paths spelled with a trailing separator take
// the component walk. Both must agree on every pair.
TEST(PathOrder, PlainPathsAgreeWithTheComponentWalk) {
  // '-' and '.' are bytes below '/', and names like "..a" only resemble dot components, so both
  // stay plain.
  const std::vector<std::string> parts = {"a",  "b",  "ab",         "a.b", "a-b",
                                          ".a", "a.", "..a", "a..", "\xc3\xa9", "A"};
  std::vector<std::string> paths;
  for (const std::string& first : parts) {
    paths.push_back(first);
    for (const std::string& second : parts) {
      paths.push_back(first + "/" + second);
      paths.push_back(first + "/" + second + "/" + first);
    }
  }
  const auto sign = [](int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; };
  for (const std::string& x : paths) {
    for (const std::string& y : paths) {
      // Only signs are compared, since the walk may return any nonzero memcmp result.
      ASSERT_EQ(sign(compare_paths(x, y)), sign(compare_paths(x + "/", y + "/"))) << x << " " << y;
      ASSERT_EQ(sign(compare_paths(x, y)), -sign(compare_paths(y, x))) << x << " " << y;
    }
  }
}

}  // namespace
}  // namespace varn::codec
