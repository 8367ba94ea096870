#include "varn-work/tree/tree_hash.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "varn-codec/crypto.hpp"

namespace varn::work {
namespace {

using codec::ManifestEntry;
using codec::Oid;
using codec::Visibility;

Oid address(std::uint8_t n) {
  Oid id{};
  id.bytes.fill(n);
  return id;
}

void append(std::vector<std::uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

TEST(TreeHash, DigestsEveryEntryWithItsVisibilityAndFlag) {
  codec::ManifestMap tree;
  tree.emplace("a", ManifestEntry{address(1), Visibility::internal()});
  tree.emplace("b/c", ManifestEntry{address(2), Visibility::restricted({"ann", "bo"})});
  tree.emplace("d", ManifestEntry{address(3), Visibility::embargoed(0x0102030405060708)});
  const std::vector<std::string> flagged{"b/c"};

  // The bytes the digest is defined over, written out by hand.
  std::vector<std::uint8_t> expected;
  append(expected, "lead");
  expected.push_back(0);
  auto entry = [&](std::string_view path, const Oid& at) {
    append(expected, path);
    expected.push_back(0);
    expected.insert(expected.end(), at.begin(), at.end());
    expected.push_back(0);
  };
  entry("a", address(1));
  expected.insert(expected.end(), {0, 0, 0});
  entry("b/c", address(2));
  expected.push_back(1);
  append(expected, "ann");
  expected.push_back(0);
  append(expected, "bo");
  expected.push_back(0);
  expected.insert(expected.end(), {1, 0});
  entry("d", address(3));
  expected.insert(expected.end(), {2, 8, 7, 6, 5, 4, 3, 2, 1, 0, 0});

  EXPECT_EQ(compute_tree_hash(tree, flagged, codec::as_bytes("lead")),
            codec::crypto::blake3(expected));
  // Flagging no path, or other leading bytes, is another digest.
  EXPECT_NE(compute_tree_hash(tree, {}, codec::as_bytes("lead")), codec::crypto::blake3(expected));
  EXPECT_NE(compute_tree_hash(tree, flagged, codec::as_bytes("other")),
            codec::crypto::blake3(expected));
}

// Fed one entry at a time in path order, the hasher gives the map's digest, a name that is not
// UTF-8 hashed in its lossy form as the map's is.
TEST(TreeHash, TheStreamedDigestIsTheMapsDigest) {
  codec::ManifestMap tree;
  tree.emplace("a", ManifestEntry{address(1), Visibility::internal()});
  tree.emplace("a/b", ManifestEntry{address(2), Visibility::restricted({"ann"})});
  tree.emplace("a.txt", ManifestEntry{address(3), Visibility::embargoed(9)});
  tree.emplace("bad\xff", ManifestEntry{address(4), Visibility::internal()});
  const std::vector<std::string> flagged{"a/b", "bad\xff"};
  TreeHasher hasher(codec::as_bytes("lead"));
  for (const auto& [path, entry] : tree) {
    hasher.add(path, entry.address, entry.visibility,
               std::ranges::find(flagged, path) != flagged.end());
  }
  EXPECT_EQ(hasher.finish(), compute_tree_hash(tree, flagged, codec::as_bytes("lead")));
}

}  // namespace
}  // namespace varn::work
