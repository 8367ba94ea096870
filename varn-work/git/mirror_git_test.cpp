/*
 * Exercises the git helpers against commits, trees and blobs written into a MirrorGitRepo.
 * Expected ids come from the objects each test creates, and libgit2 is called directly where a
 * test needs something unusual: a commit whose tree is absent, or entry names that are not UTF-8.
 * The two tree-walk callbacks run over the same trees, so their differing treatment of such names
 * shows side by side.
 */
#include <git2.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "varn-work/git/commit_parents.hpp"
#include "varn-work/git/mirror_git.hpp"
#include "varn-work/git/tree_walk.hpp"
#include "varn-work/testing/mirror_git_repo.hpp"

namespace varn::work {
namespace {

using testing::MirrorGitRepo;

TEST(IndependentGitParents, DropsRepeatsAndAncestors) {
  MirrorGitRepo git;
  // All commits share this tree, since only the parent links matter: a, b and c form a chain, and
  // d is a root unrelated to them.
  const git_oid tree = git.tree({{"f", {"x", GIT_FILEMODE_BLOB}}});
  const git_oid a = git.commit(tree, 10, {});
  const git_oid b = git.commit(tree, 11, {a});
  const git_oid c = git.commit(tree, 12, {b});
  const git_oid d = git.commit(tree, 13, {});
  struct Case {
    const char* name;
    std::vector<git_oid> parents;
    std::vector<git_oid> kept;
  };
  const std::vector<Case> cases = {
      {"first an ancestor of the second", {a, b}, {b}},
      {"second an ancestor of the first", {b, a}, {b}},
      {"equal parents keep the first", {a, a}, {a}},
      {"independent parents stay in order", {d, b}, {d, b}},
      {"a chain reduces to its tip", {a, c, b}, {c}},
      {"none", {}, {}},
  };
  for (const Case& c : cases) {
    std::vector<core::GitCommit> handles;
    for (const git_oid& id : c.parents) handles.push_back(git.commit_handle(id));
    // Read before the move hands the vector's contents over, for comparison with the surviving
    // handle in the equal-parents case.
    const git_commit* first = handles.empty() ? nullptr : handles.front().get();
    const auto kept = independent_git_parents(git.repo.get(), std::move(handles));
    // Must stop the test on a mismatch, because the loop below indexes c.kept by the size of
    // `kept`.
    ASSERT_EQ(kept.size(), c.kept.size()) << c.name;
    for (std::size_t i = 0; i < kept.size(); ++i)
      EXPECT_TRUE(git_oid_equal(git_commit_id(kept[i].get()), &c.kept[i])) << c.name;
    if (std::string(c.name) == "equal parents keep the first") {
      EXPECT_EQ(kept[0].get(), first);
    }
  }
}

TEST(CommitTreeLoads, AnswersWhetherTheTreeIsThere) {
  MirrorGitRepo git;
  const git_oid tree = git.tree({{"f", {"x", GIT_FILEMODE_BLOB}}});
  EXPECT_TRUE(commit_tree_loads(git.commit_handle(git.commit(tree, 10, {}))));

  // A commit naming a tree the object database lacks, written as a raw object.
  const std::string raw =
      "tree " + std::string(40, '1') + "\nauthor t <t@e> 1 +0000\ncommitter t <t@e> 1 +0000\n\nm\n";
  git_odb* odb = nullptr;
  ASSERT_EQ(git_repository_odb(&odb, git.repo.get()), 0);
  git_oid broken{};
  // The object database stores these bytes without looking up the tree they name, which is what
  // lets the broken commit exist. The commit itself is well formed, so the false answer below
  // comes from loading its tree.
  ASSERT_EQ(git_odb_write(&broken, odb, raw.data(), raw.size(), GIT_OBJECT_COMMIT), 0);
  git_odb_free(odb);
  EXPECT_FALSE(commit_tree_loads(git.commit_handle(broken)));
}

// The root holds a directory, a plain blob, a submodule entry and a blob with a non-UTF-8 name.
// Both collectors must descend into the directory and pass over the submodule; only the map may
// contain the oddly named blob.
TEST(TreeWalkCollectors, BlobsWithPathsAndModes) {
  MirrorGitRepo git;
  const git_oid sub = git.commit(git.tree({{"g", {"y", GIT_FILEMODE_BLOB}}}), 5, {});
  git_treebuilder* builder = nullptr;
  ASSERT_EQ(git_treebuilder_new(&builder, git.repo.get(), nullptr), 0);
  // The slash in `c/d` makes a nested directory, so once this tree is inserted as `a` the walk has
  // to build a two-level root, `a/c/`, for the blob `d`.
  const git_oid inner = git.tree(
      {{"c/d", {"deep", GIT_FILEMODE_BLOB}}, {"x", {"run", GIT_FILEMODE_BLOB_EXECUTABLE}}});
  const git_oid top = git.blob("top");
  const git_oid odd = git.blob("odd");
  const git_oid odd_dir = git.tree({{"h", {"in odd", GIT_FILEMODE_BLOB}}});
  ASSERT_EQ(git_treebuilder_insert(nullptr, builder, "a", &inner, GIT_FILEMODE_TREE), 0);
  ASSERT_EQ(git_treebuilder_insert(nullptr, builder, "top", &top, GIT_FILEMODE_BLOB), 0);
  ASSERT_EQ(git_treebuilder_insert(nullptr, builder, "module", &sub, GIT_FILEMODE_COMMIT), 0);
  // The byte 0xff never occurs in valid UTF-8, while git accepts it in an entry name.
  ASSERT_EQ(git_treebuilder_insert(nullptr, builder, "n\xff", &odd, GIT_FILEMODE_BLOB), 0);
  git_oid root{};
  ASSERT_EQ(git_treebuilder_write(&root, builder), 0);
  git_treebuilder_free(builder);

  const core::GitTree tree = git.tree_handle(root);
  GitBlobList list;
  ASSERT_EQ(git_tree_walk(tree.get(), GIT_TREEWALK_PRE, list_tree_blobs, &list), 0);
  std::vector<std::string> listed;
  for (const GitBlobRecord& record : list) listed.push_back(record.path);
  // The list keeps walk order, so it is sorted to make the comparison independent of that order.
  // The map needs no sorting, as it iterates by key.
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a/c/d", "a/x", "top"}));

  GitBlobMap map;
  ASSERT_EQ(git_tree_walk(tree.get(), GIT_TREEWALK_PRE, collect_tree_blobs, &map), 0);
  std::vector<std::string> collected;
  for (const auto& [path, blob] : map) collected.push_back(path);
  EXPECT_EQ(collected, (std::vector<std::string>{"a/c/d", "a/x", "n\xff", "top"}));
  EXPECT_EQ(map.at("a/x").mode, static_cast<std::uint32_t>(GIT_FILEMODE_BLOB_EXECUTABLE));
  EXPECT_EQ(map.at("top").mode, static_cast<std::uint32_t>(GIT_FILEMODE_BLOB));
  EXPECT_TRUE(git_oid_equal(&map.at("top").id, &top));

  // A directory whose name is not UTF-8: the list's walk stops, the map keeps its files.
  ASSERT_EQ(git_treebuilder_new(&builder, git.repo.get(), nullptr), 0);
  ASSERT_EQ(git_treebuilder_insert(nullptr, builder, "d\xfe", &odd_dir, GIT_FILEMODE_TREE), 0);
  git_oid odd_root{};
  ASSERT_EQ(git_treebuilder_write(&odd_root, builder), 0);
  git_treebuilder_free(builder);
  const core::GitTree odd_tree = git.tree_handle(odd_root);
  GitBlobList stopped;
  // The directory entry itself arrives with an empty root and passes. Its child `h` then arrives
  // with the root `d\xfe/`, which fails the UTF-8 check, and the negative return ends the walk
  // with an error.
  EXPECT_NE(git_tree_walk(odd_tree.get(), GIT_TREEWALK_PRE, list_tree_blobs, &stopped), 0);
  GitBlobMap kept;
  ASSERT_EQ(git_tree_walk(odd_tree.get(), GIT_TREEWALK_PRE, collect_tree_blobs, &kept), 0);
  EXPECT_TRUE(kept.contains("d\xfe/h"));
}

TEST(MirrorGitErrors, TextAndCode) {
  MirrorGitRepo git;
  const core::GitLibrary& lib = core::git_library_or_exit();
  const auto bad = git_oid_from_text(lib, "not hex");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().empty());
  const CliError error = mirror_error_from_text("write x: denied");
  EXPECT_EQ(error.code, "git_mirror");
  git_oid missing{};
  // Parsing checks only the form of an id, so forty hex digits succeed although the repository has
  // no such object; the lookup below is what fails.
  ASSERT_TRUE(git_oid_from_text(lib, std::string(40, 'a')).has_value());
  ASSERT_EQ(git_oid_fromstr(&missing, std::string(40, 'a').c_str()), 0);
  EXPECT_FALSE(lookup_git_commit(lib, git.repo.get(), missing).has_value());
  // Sixteen characters are cut to twelve, and a text shorter than twelve comes back whole.
  EXPECT_EQ(short_sha("0123456789abcdef"), "0123456789ab");
  EXPECT_EQ(short_sha("abc"), "abc");
}

}  // namespace
}  // namespace varn::work
