#include "varn-work/compare/tree_guards.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-work/testing/fake_recorder.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

using Paths = std::vector<std::string>;
using FileTexts = std::vector<std::pair<std::string, std::string>>;

// A repository whose one version records the files, each also on disk with its recorded text.
struct GuardedTree : testing::SealedRepo {
  codec::Oid base{};
  explicit GuardedTree(const FileTexts& files) {
    std::vector<std::pair<std::string, codec::Oid>> entries;
    for (const auto& [path, text] : files) {
      entries.emplace_back(path, seal(text));
      dir.write(path, text);
    }
    base = version(entries);
  }
};

FileTexts numbered_files(int n) {
  FileTexts files;
  for (int i = 0; i < n; ++i) files.emplace_back(fmt::format("f{:02}.txt", i), "recorded");
  return files;
}

TEST(UncapturedEditPaths, ListsWhatAMoveWouldDestroyButNotNewFiles) {
  GuardedTree tree(FileTexts{{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}, {"d/e.txt", "e"}});
  EXPECT_EQ(uncaptured_edit_paths(tree.handle), Paths{});
  tree.dir.write("a.txt", "edited");
  std::filesystem::remove(tree.dir.path() / "d/e.txt");
  tree.dir.write("new.txt", "only on disk");
  EXPECT_EQ(uncaptured_edit_paths(tree.handle), (Paths{"a.txt", "d/e.txt"}));
  EXPECT_TRUE(working_tree_move_guard(tree.handle, MoveGuardMode::kCheck)
                  .error()
                  .message.starts_with("refusing to move the working tree: 2 paths hold edits"));
}

TEST(WorkingTreeMoveGuard, ANewFileAloneLetsTheMoveGoAhead) {
  GuardedTree tree(FileTexts{{"a.txt", "a"}});
  tree.dir.write("new.txt", "only on disk");
  EXPECT_TRUE(working_tree_move_guard(tree.handle, MoveGuardMode::kCheck));
}

TEST(WorkingTreeMoveGuard, OnePathIsToldInTheSingular) {
  GuardedTree tree(FileTexts{{"a.txt", "a"}, {"b.txt", "b"}});
  tree.dir.write("b.txt", "edited");
  auto refused = working_tree_move_guard(tree.handle, MoveGuardMode::kCheck);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "error");
  EXPECT_EQ(refused.error().message,
            "refusing to move the working tree: 1 path holds edits no change records, and "
            "re-materializing would destroy them\n  b.txt\ncapture them first (`varn describe -m "
            "\"<subject>\"`) and the move becomes reversible — `varn op restore` walks back to "
            "them. To discard them deliberately, re-run with --force.");
  EXPECT_EQ(move_refusal_text(Paths{"b.txt"}), refused.error().message);
}

TEST(WorkingTreeMoveGuard, TwelvePathsListTenAndCountTheRest) {
  GuardedTree tree(numbered_files(12));
  for (int i = 0; i < 12; ++i) tree.dir.write(fmt::format("f{:02}.txt", i), "edited");
  std::string listing;
  for (int i = 0; i < 10; ++i) listing += fmt::format("  f{:02}.txt\n", i);
  listing += "  … and 2 more\n";

  auto refused = working_tree_move_guard(tree.handle, MoveGuardMode::kCheck);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "refusing to move the working tree: 12 paths hold edits no change records, and "
            "re-materializing would destroy them\n" +
                listing +
                "capture them first (`varn describe -m \"<subject>\"`) and the move becomes "
                "reversible — `varn op restore` walks back to them. To discard them "
                "deliberately, re-run with --force.");

  auto bisect = working_tree_move_guard(tree.handle, MoveGuardMode::kCheckBisect);
  ASSERT_FALSE(bisect);
  EXPECT_EQ(bisect.error().message,
            "refusing to move the working tree: 12 paths hold edits no change records, and "
            "checking out the next change in the search would destroy them\n" +
                listing +
                "move them outside the repo and re-run — mid-bisect the working tree mirrors an "
                "older change, so `varn describe -m` would record the checkout itself as your "
                "work and would not clear this refusal. `varn bisect reset` takes the same "
                "refusal, for the same reason: it re-materializes the tree the search began on, "
                "over these paths.");

  // Told to discard, or adopting: no check at all.
  EXPECT_TRUE(working_tree_move_guard(tree.handle, MoveGuardMode::kSkip));
  EXPECT_TRUE(working_tree_move_guard(tree.handle, MoveGuardMode::kAdopt));
  EXPECT_TRUE(working_tree_move_guard(tree.handle, static_cast<MoveGuardMode>(9)));
}

TEST(SnapshotBeforeMove, ARecordedWorkingChangeIsLeftAlone) {
  GuardedTree tree(FileTexts{{"a.txt", "a"}});
  tree.dir.write("a.txt", "edited");
  const codec::Oid working = tree.version({{"a.txt", tree.seal("w")}}, {tree.base});
  tree.handle.working_slot = WorkingSlot::working(working);
  testing::FakeRecorder recorder;
  auto snapshot = snapshot_before_move(tree.handle, recorder.recorder());
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->kind, MoveSnapshot::Kind::kInProgress);
  EXPECT_EQ(snapshot->version, working);
  EXPECT_EQ(recorder.calls, 0);
}

TEST(SnapshotBeforeMove, ACleanTreeRecordsNothing) {
  GuardedTree tree(FileTexts{{"a.txt", "a"}, {"b/c.txt", "c"}});
  testing::FakeRecorder recorder;
  auto snapshot = snapshot_before_move(tree.handle, recorder.recorder());
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->kind, MoveSnapshot::Kind::kSkipped);
  EXPECT_EQ(recorder.calls, 0);
  EXPECT_EQ(tree.handle.working_slot.kind, WorkingSlot::Kind::kNone);
}

TEST(SnapshotBeforeMove, EditsAreRecordedOverTheTip) {
  GuardedTree tree(FileTexts{{"a.txt", "a"}, {"b.txt", "b"}});
  tree.handle.tip = tree.base;
  tree.dir.write("a.txt", "edited");
  testing::FakeRecorder recorder;
  auto snapshot = snapshot_before_move(tree.handle, recorder.recorder());
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->kind, MoveSnapshot::Kind::kRecorded);
  EXPECT_EQ(recorder.calls, 1);
  EXPECT_EQ(recorder.base, tree.base);
  EXPECT_EQ(recorder.description, "(working change)");
  EXPECT_EQ(recorder.paths, (Paths{"a.txt", "b.txt"}));
  ASSERT_EQ(snapshot->capture.entries.size(), 2u);
  EXPECT_EQ(snapshot->capture.entries[0].content_digest,
            codec::crypto::blake3(codec::as_bytes("edited")));
  EXPECT_EQ(snapshot->version, tree.handle.working_slot.version);
}

TEST(SnapshotBeforeMove, AShallowStoreBesideATreeWithoutTheBasesFilesRecordsNothing) {
  testing::SealedRepo repo;
  // The base's parent names an object that never arrived.
  codec::ManifestMap lost;
  codec::Oid missing;
  missing.bytes.fill(0x5a);
  lost.emplace("old.txt", codec::ManifestEntry{missing, codec::Visibility::internal()});
  const codec::Oid parent = core::add_version_default(repo.handle.engine, {{}, "p", lost}).value();
  const codec::Oid base =
      repo.version({{"a.txt", repo.seal("a")}, {"b.txt", repo.seal("b")}}, {parent});
  repo.handle.tip = base;
  repo.dir.write("b.txt", "edited");
  testing::FakeRecorder recorder;
  auto snapshot = snapshot_before_move(repo.handle, recorder.recorder());
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->kind, MoveSnapshot::Kind::kSkipped);
  EXPECT_EQ(recorder.calls, 0);

  // With every readable file of the base on disk, the edit is recorded.
  repo.dir.write("a.txt", "a");
  snapshot = snapshot_before_move(repo.handle, recorder.recorder());
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  EXPECT_EQ(snapshot->kind, MoveSnapshot::Kind::kRecorded);
}

TEST(CheckMoveWorkingTree, ARecordedWorkingChangeIsTheAnswerWhateverTheDiskHolds) {
  GuardedTree tree(FileTexts{{"a.txt", "a"}});
  const codec::Oid working = tree.version({{"a.txt", tree.seal("w")}}, {tree.base});
  tree.handle.working_slot = WorkingSlot::working(working);
  tree.dir.write("a.txt", "edited");
  auto checked = check_move_working_tree(tree.handle);
  ASSERT_TRUE(checked) << checked.error().message;
  EXPECT_EQ(*checked, working);
}

TEST(CheckMoveWorkingTree, TheTreeIsCapturedInMemoryAgainstTheBase) {
  GuardedTree tree(FileTexts{{"a.txt", "a"}, {"b/c.txt", "c"}});
  const std::vector<codec::Oid> heads = tree.handle.engine.graph_heads();
  auto clean = check_move_working_tree(tree.handle);
  ASSERT_TRUE(clean) << clean.error().message;
  EXPECT_EQ(*clean, std::nullopt) << "the disk shows the base";

  tree.dir.write("a.txt", "edited");
  auto edited = check_move_working_tree(tree.handle);
  ASSERT_TRUE(edited) << edited.error().message;
  ASSERT_TRUE(edited->has_value());
  EXPECT_NE(**edited, tree.base);
  EXPECT_EQ(tree.handle.engine.graph_node(**edited), nullptr) << "nothing is recorded";
  EXPECT_EQ(tree.handle.engine.graph_heads(), heads);
  EXPECT_EQ(tree.handle.working_slot.kind, WorkingSlot::Kind::kNone);
  EXPECT_FALSE(std::filesystem::exists(core::stat_cache_path(tree.handle.layout)));

  // The tip, when kept, is the base the capture is compared with.
  const codec::Oid edited_base =
      tree.version({{"a.txt", tree.seal("edited")}, {"b/c.txt", tree.seal("c")}});
  tree.handle.tip = edited_base;
  auto on_tip = check_move_working_tree(tree.handle);
  ASSERT_TRUE(on_tip) << on_tip.error().message;
  EXPECT_EQ(*on_tip, std::nullopt);
}

TEST(CheckMoveWorkingTree, ACaptureThatFailsIsTheError) {
  GuardedTree tree(FileTexts{{"a.txt", "a"}});
  tree.dir.mkdir(".varnattributes");
  auto checked = check_move_working_tree(tree.handle);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, "error");
}

}  // namespace
}  // namespace varn::work
