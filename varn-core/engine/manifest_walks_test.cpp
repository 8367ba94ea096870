/*
 * Runs the walks that write a version to disk, replace it with another, compare versions or cut a
 * tree down to a view. The tests seal texts into a Tree's engine, record versions naming them, run
 * a walk, then check its result, the files under the root, or both. Grants, burns and the view
 * matcher must be set before the walk that reads them, and a tree is filled from one version
 * before the move to the next. Times are plain numbers passed in, so no clock is involved.
 */
#include "varn-core/engine/manifest_walks.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using codec::CodecErrorKind;
using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;
using codec::Visibility;
using Paths = std::vector<std::string>;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Keeps the order of the rows, so comparing with a literal list checks the order of the walk too.
Paths paths_of(const std::vector<WrittenRow>& rows) {
  Paths out;
  for (const WrittenRow& row : rows) out.push_back(row.path);
  return out;
}

// An engine over a working tree, with content to build versions from.
struct Tree {
  // These initialise in declaration order, and each needs the one before it. The root is a
  // subdirectory so that a test can put files beside the tree.
  TempDir tmp;
  fs::path root = tmp / "work";
  Engine engine = engine_for_new_store(root, "me");

  Tree() { fs::create_directories(root); }

  Oid seal(std::string_view text, Visibility visibility = Visibility::internal()) {
    return seal_and_store(engine, codec::as_bytes(text), visibility).value();
  }
  // Each entry takes the visibility recorded for its object, so a restricted or embargoed one
  // keeps its own. An address with no recorded visibility, such as a burned or invented one, is
  // entered as internal.
  Oid version(const std::vector<std::pair<std::string, Oid>>& entries) {
    ManifestMap map;
    for (const auto& [path, address] : entries) {
      auto recorded = engine.object_visibility_of(address);
      map.emplace(path, ManifestEntry{address, recorded ? *recorded : Visibility::internal()});
    }
    return add_version_default(engine, {{}, "v", map}).value();
  }
  std::string on_disk(std::string_view path) const { return read_bytes(root / path); }
  bool exists(std::string_view path) const { return fs::exists(root / path); }
};

// Eight entries, each with its own fate. At 99 three paths are reported and three withheld:
// theirs, later and absent. The burned path and the one outside the view are in neither count. At
// 100 expiring joins the withheld, which makes four.
TEST(WriteReadableTree, WritesWhatThisIdentityMayReadAndCountsTheRest) {
  Tree tree;
  const Oid open = tree.seal("open");
  const Oid elsewhere = tree.seal("kept on disk already");
  const Oid expiring = tree.seal("granted until 100");
  const Oid theirs = tree.seal("bob's", Visibility::restricted({"bob"}));
  const Oid later = tree.seal("embargoed", Visibility::embargoed(500));
  const Oid burned = testing::oid(0xB0);
  tree.engine.burn.emplace(burned, Tombstone{});
  manifest_record_grant(tree.engine.grants, expiring, {"me", {}, {}, 1, 100});
  tree.engine.view_matcher = std::make_shared<const ViewMatcher>(
      [](std::string_view path) { return !path.starts_with("outside/"); });
  // outside/open names the same object as dir/open, so its content is readable and only the view
  // keeps it off disk.
  const Oid version = tree.version({{"dir/open", open},
                                    {"kept", elsewhere},
                                    {"expiring", expiring},
                                    {"theirs", theirs},
                                    {"later", later},
                                    {"burned", burned},
                                    {"absent", testing::oid(0xA0)},
                                    {"outside/open", open}});

  struct Case {
    std::uint64_t now;
    Paths written;
    std::uint64_t withheld;
  };
  // The grant expires exactly at 100; the embargo lifts at 500 only once its key is released.
  const Case cases[] = {
      {99, {"dir/open", "expiring", "kept"}, 3},
      {100, {"dir/open", "kept"}, 4},
  };
  // Both cases share one tree. The pass at 99 leaves the file for expiring on disk, so the pass at
  // 100 is judged by its rows, and that path is not among those checked for absence below.
  for (const Case& c : cases) {
    auto written = write_readable_tree(tree.engine, version, "me", c.now, PathSet{"kept"});
    ASSERT_TRUE(written.has_value()) << codec::codec_error_display(written.error());
    EXPECT_EQ(paths_of(written->rows), c.written) << c.now;
    EXPECT_EQ(written->withheld, c.withheld) << c.now;
  }
  EXPECT_EQ(tree.on_disk("dir/open"), "open");
  // Already written: reported, not rewritten.
  EXPECT_FALSE(tree.exists("kept"));
  for (const char* unwritten : {"theirs", "later", "burned", "absent", "outside"}) {
    EXPECT_FALSE(tree.exists(unwritten)) << unwritten;
  }

  auto unknown = write_readable_tree(tree.engine, testing::oid(0x77), "me", 0, {});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), CodecErrorKind::NotFound);

  // Read into memory: no view, and burned content counts as left out.
  const ReadView view = flush_escrow(tree.engine, 500);
  auto read = read_readable_tree(view.engine, version, "me", view.now);
  ASSERT_TRUE(read.has_value());
  Paths read_paths;
  for (const auto& [path, bytes] : read->rows) read_paths.push_back(path);
  EXPECT_EQ(read_paths, (Paths{"dir/open", "kept", "later", "outside/open"}));
  EXPECT_EQ(read->withheld, 4u);  // expiring, theirs, burned, absent
}

// Paths are written in order: a succeeds, b/inner fails because b is a file, and c is not tried.
// What was written before the failure stays, so an error can leave a partly written tree.
TEST(WriteReadableTree, AFileThatCannotBeWrittenEndsTheWalk) {
  Tree tree;
  const Oid text = tree.seal("x");
  const Oid version = tree.version({{"a", text}, {"b/inner", text}, {"c", text}});
  write_bytes(tree.root / "b", "a file where a directory is needed");
  auto written = write_readable_tree(tree.engine, version, "me", 0, {});
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(codec::codec_error_display(written.error()),
            "backend error: write " + (tree.root / "b/inner").string() + ": Not a directory");
  EXPECT_TRUE(tree.exists("a"));
  EXPECT_FALSE(tree.exists("c"));
}

TEST(MaterializeVersion, TakesThePreviousTreesLeftoversOffDisk) {
  Tree tree;
  const Oid one = tree.seal("1");
  const Oid two = tree.seal("2");
  const Oid previous = tree.version({{"same", one}, {"old/deep/file", one}, {"changes", one}});
  const Oid target = tree.version({{"same", one}, {"changes", two}, {"new", two}});

  auto first = plan_materialize_fwd(ReadView{tree.engine, 0}, std::nullopt, previous, "me");
  ASSERT_TRUE(first.has_value());
  write_bytes(tree.root / "untracked", "mine");
  auto moved = plan_materialize_fwd(ReadView{tree.engine, 0}, previous, target, "me");
  ASSERT_TRUE(moved.has_value());
  // The unchanged path is reported too: the rows describe the whole target tree, not the
  // difference.
  EXPECT_EQ(paths_of(moved->rows), (Paths{"changes", "new", "same"}));
  // Removing old/deep/file empties old/deep and then old, and the emptied directories go with it.
  EXPECT_FALSE(tree.exists("old"));
  EXPECT_EQ(tree.on_disk("changes"), "2");
  EXPECT_TRUE(tree.exists("untracked"));

  // Without a previous version nothing is removed.
  write_bytes(tree.root / "older", "from some other version");
  ASSERT_TRUE(manifest_rows_filtered(ReadView{tree.engine, 0}, target, "me").has_value());
  EXPECT_TRUE(tree.exists("older"));
}

// A file of one version where the next needs a directory, and the other way round: the old files
// in the way go before the new tree is written. Something no version put there is refused before
// anything is written.
TEST(MaterializeVersion, FilesAndDirectoriesTradePlaces) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before;  // path, content
    std::vector<std::pair<std::string, std::string>> after;
    Paths untracked;
    std::string error;
  };
  // First case: the file a must go before a directory of that name can hold a/b. Second: d/f and
  // d/g/h go, then the directories they leave empty, and only then can d be a file. Third: d/mine
  // would keep d from becoming empty, so the move is refused.
  const Case cases[] = {
      {"a file becomes a directory", {{"a", "1"}, {"z", "1"}}, {{"a/b", "2"}, {"z", "2"}}, {}, ""},
      {"a directory becomes a file", {{"d/f", "1"}, {"d/g/h", "1"}}, {{"d", "2"}}, {}, ""},
      {"an untracked file in the way",
       {{"d/f", "1"}},
       {{"0-first", "2"}, {"d", "2"}},
       {"d/mine"},
       "backend error: cannot write d: d/mine stands in its way, and the tree being replaced "
       "does not record it — move it aside, then re-run"},
  };
  for (const Case& c : cases) {
    Tree tree;
    std::vector<std::pair<std::string, Oid>> before;
    for (const auto& [path, text] : c.before) before.emplace_back(path, tree.seal(text));
    std::vector<std::pair<std::string, Oid>> after;
    for (const auto& [path, text] : c.after) after.emplace_back(path, tree.seal(text));
    const Oid previous = tree.version(before);
    const Oid target = tree.version(after);
    ASSERT_TRUE(materialize_version(tree.engine, std::nullopt, previous, "me", 0).has_value());
    // Added after the first tree is written, so neither version records it.
    for (const std::string& path : c.untracked) write_bytes(tree.root / path, "mine");

    auto moved = materialize_version(tree.engine, previous, target, "me", 0);
    if (!c.error.empty()) {
      ASSERT_FALSE(moved.has_value()) << c.what;
      EXPECT_EQ(codec::codec_error_display(moved.error()), c.error) << c.what;
      // Nothing written, nothing removed.
      for (const auto& [path, text] : c.before) EXPECT_EQ(tree.on_disk(path), text) << c.what;
      // This path is 0-first, which sorts before d and has nothing in its way. Its absence shows
      // that the whole target is checked before the first write, not path by path.
      EXPECT_FALSE(tree.exists(c.after.front().first)) << c.what;
      continue;
    }
    ASSERT_TRUE(moved.has_value()) << c.what << ": " << codec::codec_error_display(moved.error());
    for (const auto& [path, text] : c.after) EXPECT_EQ(tree.on_disk(path), text) << c.what;
  }
}

// The way is cleared only for what this identity will write: an untracked file where a path it
// cannot read would go is no obstacle.
TEST(MaterializeVersion, APathNotWrittenNeedsNoClearWay) {
  Tree tree;
  const Oid previous = tree.version({{"kept", tree.seal("1")}});
  // u/theirs would need u to be a directory, but it is restricted to bob and not written for "me",
  // so the file u may stay. The new content of kept shows that the rest of the move still happens.
  const Oid target = tree.version(
      {{"kept", tree.seal("2")}, {"u/theirs", tree.seal("x", Visibility::restricted({"bob"}))}});
  ASSERT_TRUE(materialize_version(tree.engine, std::nullopt, previous, "me", 0).has_value());
  write_bytes(tree.root / "u", "mine");
  auto moved = materialize_version(tree.engine, previous, target, "me", 0);
  ASSERT_TRUE(moved.has_value()) << codec::codec_error_display(moved.error());
  EXPECT_EQ(moved->withheld, 1u);
  EXPECT_EQ(tree.on_disk("kept"), "2");
  EXPECT_EQ(tree.on_disk("u"), "mine");
}

// A path is listed when the second version differs there from both the base and the first. From
// base to b, edited goes from 1 to 2, added is new and deleted is gone, and a has none of these
// changes. With no base and a as the second version, added is not listed, because a lacks it just
// as the empty tree does.
TEST(ManifestDiff, WhatTheSecondVersionChangedThatTheFirstLacks) {
  Tree tree;
  const Oid one = tree.seal("1");
  const Oid two = tree.seal("2");
  const Oid base =
      tree.version({{"kept", one}, {"edited", one}, {"deleted", one}, {"reverted", one}});
  const Oid a = tree.version({{"kept", one}, {"edited", one}, {"deleted", one}, {"reverted", two}});
  const Oid b = tree.version({{"kept", one}, {"edited", two}, {"added", two}, {"reverted", one}});
  const ReadView view{tree.engine, 0};
  EXPECT_EQ(graph_manifest_diff_wrapper(view, base, a, a), Paths{});
  // What b holds as the base does is no change of b's, whatever a holds.
  EXPECT_EQ(graph_manifest_diff_wrapper(view, base, a, b), (Paths{"added", "deleted", "edited"}));
  // Without a base, b is compared with the empty tree as well.
  EXPECT_EQ(graph_manifest_diff_wrapper(view, std::nullopt, b, a),
            (Paths{"deleted", "edited", "reverted"}));
  // An unknown version gives no answer at all, which a caller can tell from the empty list of two
  // versions that agree.
  EXPECT_EQ(graph_manifest_diff_wrapper(view, testing::oid(9), a, b), std::nullopt);
  EXPECT_EQ(graph_manifest_diff_wrapper(view, base, testing::oid(9), b), std::nullopt);
}

TEST(RemoveOutsideView, RemovesWhatTheViewLeavesOutUntilAFailure) {
  Tree tree;
  const Oid text = tree.seal("x");
  const Oid version = tree.version(
      {{"in/a", text}, {"out/a/deep", text}, {"out/b", text}, {"out/c", text}, {"via/f", text}});
  for (const char* path : {"in/a", "out/a/deep", "out/c"}) write_bytes(tree.root / path, "x");
  write_bytes(tree.root / "out/b/inner", "a directory where the file was");
  // A recorded path reached through a link to elsewhere names no file of the tree.
  write_bytes(tree.tmp / "elsewhere/f", "not the tree's");
  fs::create_directory_symlink(tree.tmp / "elsewhere", tree.root / "via");

  // No view: nothing is outside it.
  EXPECT_EQ(remove_outside_view(tree.engine, version).value(), Paths{});
  tree.engine.view_matcher = std::make_shared<const ViewMatcher>(
      [](std::string_view path) { return path.starts_with("in/"); });
  // Paths are taken in order: out/a/deep is removed along with its emptied directory, out/b stops
  // the walk because a directory stands there, and out/c is not reached.
  auto failed = remove_outside_view(tree.engine, version);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(codec::codec_error_display(failed.error()),
            "backend error: remove " + (tree.root / "out/b").string() + ": Is a directory");
  EXPECT_FALSE(tree.exists("out/a"));
  EXPECT_TRUE(tree.exists("out/c"));

  fs::remove_all(tree.root / "out/b");
  // The second run finishes the work. out/a/deep is already gone and via/f lies behind a link, so
  // neither is reported. Removing out/c empties out, which goes too.
  EXPECT_EQ(remove_outside_view(tree.engine, version).value(), Paths{"out/c"});
  EXPECT_FALSE(tree.exists("out"));
  EXPECT_TRUE(tree.exists("in/a"));
  EXPECT_EQ(read_bytes(tree.tmp / "elsewhere/f"), "not the tree's");
}

}  // namespace
}  // namespace varn::core
