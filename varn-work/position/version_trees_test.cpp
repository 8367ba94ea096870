/*
 * Exercises the version readers against small sealed repositories built in each test. Identity
 * limits are provoked with objects restricted to bob, and unknown versions and keys with filled
 * byte patterns. The cases cover which paths are returned, how they are ordered and which error
 * text appears.
 */
#include "varn-work/position/version_trees.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-core/store/grant_cursors.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using codec::Visibility;
using Paths = std::vector<std::string>;

TEST(ReadTreeAtVersion, ReadsWhatThisIdentityMayAndCountsTheRest) {
  testing::SealedRepo repo;
  // Must run before the first version is recorded, since any head would end the fallback without
  // an error.
  EXPECT_EQ(read_tree_at_version(repo.handle, std::nullopt).error().message,
            "nothing to read yet (no changes recorded)");
  const Oid theirs = repo.version({{"bob.txt", repo.seal("b", Visibility::restricted({"bob"}))}});
  auto only_theirs = read_tree_at_version(repo.handle, theirs);
  ASSERT_TRUE(only_theirs);
  EXPECT_TRUE(only_theirs->rows.empty());
  EXPECT_EQ(only_theirs->unreadable, 1u);

  const Oid mine = repo.version({{"a.txt", repo.seal("a")}});
  // Without a version: the first head.
  auto first_head = read_tree_at_version(repo.handle, std::nullopt);
  ASSERT_TRUE(first_head);
  // Either version may be the first head. Each holds one path, readable or not, so the sum is 1 in
  // both cases.
  EXPECT_EQ(first_head->rows.size() + first_head->unreadable, 1u);
  auto read = read_tree_at_version(repo.handle, mine);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->rows.size(), 1u);
  EXPECT_EQ(read->rows[0].first, "a.txt");
  EXPECT_EQ(std::string(read->rows[0].second.begin(), read->rows[0].second.end()), "a");
}

// The root has no parent, so all its paths count as changed.
TEST(PipelineRunInputs, ChangedPathsAgainstTheFirstParent) {
  testing::SealedRepo repo;
  const Oid same = repo.seal("same");
  const Oid root =
      repo.version({{"keep", same}, {"gone", repo.seal("x")}, {"edit", same}}, {}, {}, "root");
  auto all = pipeline_run_inputs(repo.handle, root);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->changed, (Paths{"edit", "gone", "keep"}));
  EXPECT_EQ(all->description, "root");

  // Against the root, keep has the same bytes and drops out, edit differs, gone is missing and the
  // backslash path is new. It comes back as "dir/new", sorted first.
  const Oid child = repo.version(
      {{"keep", same}, {"edit", repo.seal("edited")}, {"dir\\new", repo.seal("n")}}, {root});
  auto changed = pipeline_run_inputs(repo.handle, child);
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->changed, (Paths{"dir/new", "edit", "gone"}));
}

TEST(PathTiersAtVersion, TiersOfTheNamedPathsTheVersionRecords) {
  testing::SealedRepo repo;
  const Oid version = repo.version(
      {{"open", repo.seal("o")}, {"bob", repo.seal("b", Visibility::restricted({"bob"}))}});
  // "missing" is skipped without a record, so three names give two rows, still in the order asked.
  auto rows = path_tiers_at_version(repo.handle, version, Paths{"bob", "missing", "open"});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].path, "bob");
  EXPECT_EQ((*rows)[0].tier->first, Visibility::restricted({"bob"}));
  EXPECT_FALSE((*rows)[0].tier->second);
  EXPECT_EQ((*rows)[1].path, "open");

  Oid unknown;
  // The message shows the first four bytes as hex, hence abababab.
  unknown.bytes.fill(0xab);
  EXPECT_EQ(path_tiers_at_version(repo.handle, unknown, Paths{"open"}).error().message,
            "cannot read the tiers of change abababab: this position does not hold it");
}

// The cursor is saved under a capitalised host with a trailing slash, then found through a
// lowercase URL with a leading space.
TEST(GrantCursorForRemote, OneCursorPerRelayWhateverItsSpelling) {
  testing::SealedRepo repo;
  codec::PublicKey key;
  key.bytes.fill(7);
  EXPECT_FALSE(grant_cursor_for_remote(repo.handle, "https://relay.example", key));
  ASSERT_TRUE(core::save_grant_cursors(repo.handle.layout, "https://Relay.Example/", key,
                                       codec::as_bytes("cursor-1")));
  EXPECT_EQ(grant_cursor_for_remote(repo.handle, " https://relay.example", key), "cursor-1");
  // The same remote under another key has no cursor, so the key is part of the lookup.
  key.bytes.fill(8);
  EXPECT_FALSE(grant_cursor_for_remote(repo.handle, "https://relay.example", key));
}

}  // namespace
}  // namespace varn::work
