#include "varn-work/workspace/persist.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "varn-core/engine/persist.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/engine/view_state.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/store/working_change_file.hpp"
#include "varn-work/refit/refit_primitives.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/testing/signed_history.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using codec::ChangeId;
using codec::Oid;
using testing::ScratchDir;

Oid version_id(std::uint8_t n) {
  Oid id{};
  id[0] = n;
  return id;
}
ChangeId change_id(std::uint8_t n) {
  ChangeId id{};
  id[0] = n;
  return id;
}

TEST(PositionRaceDetail, NamesEachMovedPartAndWhetherItMovedToTheTarget) {
  const Oid v = version_id(1);
  const ChangeId mine = change_id(1);
  const ChangeId theirs = change_id(2);
  struct Case {
    const char* what;
    PositionFiles as_read, target, on_disk;
    std::vector<std::string> details;
  };
  const Case cases[] = {
      {"unmoved", {std::nullopt, mine}, {v, std::nullopt}, {std::nullopt, mine}, {}},
      {"pending handle replaced, working untouched",
       {std::nullopt, mine},
       {v, std::nullopt},
       {std::nullopt, theirs},
       {"its pending handle"}},
      {"the same pending handle written, working left in place",
       {v, std::nullopt},
       {std::nullopt, mine},
       {v, mine},
       {"its pending handle, to what this command would write"}},
      {"working removed and another pending handle written",
       {v, std::nullopt},
       {std::nullopt, mine},
       {std::nullopt, theirs},
       {"its working change, to what this command would write", "its pending handle"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(position_race_detail(c.on_disk, c.as_read, c.target), c.details) << c.what;
  }
}

// A repository on disk and two handles on it, as two verbs running at once would hold them.
struct TwoHandles {
  ScratchDir dir;
  Workspace first;
  Workspace second;
  TwoHandles() {
    dir.make_repo();
    first = open(dir.path());
    second = open(dir.path());
  }
  static Workspace open(const fs::path& root) {
    auto opened = open_workspace(root, 1000, true, true);
    EXPECT_TRUE(opened.has_value()) << opened.error();
    return std::move(*opened);
  }
  core::StoreLayout layout() const { return first.layout; }
};

TEST(PersistPosition, TheSlotIsComparedWithWhatTheLastPersistWrote) {
  TwoHandles h;
  h.first.working_slot = WorkingSlot::next(change_id(1));
  ASSERT_TRUE(persist_position(h.first).has_value());
  EXPECT_EQ(core::load_next_change(h.layout()), change_id(1));

  // The second persist of the same handle compares against the first one's write.
  h.first.working_slot = WorkingSlot::next(change_id(2));
  ASSERT_TRUE(persist_position(h.first).has_value());
  EXPECT_EQ(core::load_next_change(h.layout()), change_id(2));

  // Another handle that read the position before either write is refused and writes nothing.
  h.second.working_slot = WorkingSlot::next(change_id(3));
  auto refused = persist_position(h.second);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "error");
  EXPECT_EQ(refused.error().message, position_race_message("its pending handle"));
  EXPECT_EQ(core::load_next_change(h.layout()), change_id(2));
  EXPECT_FALSE(h.second.position_as_read->next_change.has_value());

  // One that is about to write exactly what is there goes ahead.
  Workspace third = TwoHandles::open(h.dir.path());
  Workspace late = TwoHandles::open(h.dir.path());
  third.working_slot = WorkingSlot::next(change_id(4));
  late.working_slot = WorkingSlot::next(change_id(4));
  ASSERT_TRUE(persist_position(third).has_value());
  ASSERT_TRUE(persist_position(late).has_value());
  EXPECT_EQ(late.position_as_read, (PositionFiles{std::nullopt, change_id(4)}));
}

TEST(PersistPosition, AnUnchangedSlotLeavesThePositionFilesAlone) {
  TwoHandles h;
  h.first.working_slot = WorkingSlot::next(change_id(1));
  ASSERT_TRUE(persist_position(h.first).has_value());
  // The other handle changed nothing: it neither compares nor writes the position files.
  ASSERT_TRUE(persist_position(h.second).has_value());
  EXPECT_EQ(core::load_next_change(h.layout()), change_id(1));
}

TEST(PersistPosition, TheRaceRefusalJoinsWhatMovedInOrder) {
  TwoHandles h;
  // A version the graph holds: the open refuses a `working` that names one it does not.
  const Oid working = core::add_version_default(h.first.engine, {{}, "working", {}}).value();
  ASSERT_TRUE(persist_position(h.first).has_value());
  ASSERT_TRUE(core::save_working(h.layout(), working));
  Workspace ours = TwoHandles::open(h.dir.path());
  // Another command dropped the working change and minted a pending handle of its own.
  ASSERT_TRUE(core::save_working(h.layout(), std::nullopt));
  ASSERT_TRUE(core::save_next_change(h.layout(), change_id(2)));

  ours.working_slot = WorkingSlot::next(change_id(1));
  auto refused = persist_position(ours);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, "error");
  EXPECT_EQ(refused.error().message,
            "another varn command moved this position while this one ran (its working change, to "
            "what this command would write; its pending handle), so this command did not write "
            "its own change to the position over that one. What it filed in the shared store is "
            "kept. Read `varn status`, then run it again.");
  EXPECT_EQ(core::load_next_change(h.layout()), change_id(2));
  EXPECT_EQ(ours.position_as_read, (PositionFiles{working, std::nullopt}));
}

TEST(PersistPosition, AMovedGraphViewRefusesThePersist) {
  TwoHandles h;
  const Oid ours = core::add_version_default(h.first.engine, {{}, "ours", {}}).value();
  const Oid theirs = core::add_version_default(h.second.engine, {{}, "theirs", {}}).value();
  ASSERT_TRUE(persist_position(h.second).has_value());

  auto refused = persist_position(h.first);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(
      refused.error().message,
      position_race_message("its heads from none to " + codec::oid_short_hex(theirs).substr(0, 8)));
  EXPECT_EQ(core::load_heads(h.layout()).value(), std::vector<Oid>{theirs});
  // What it filed in the shared store is kept: the graph file holds both versions.
  std::set<Oid> stored;
  const auto nodes = core::load_graph(h.layout());
  ASSERT_TRUE(nodes.has_value());
  for (const auto& node : *nodes) stored.insert(node.version_id);
  EXPECT_EQ(stored, (std::set<Oid>{ours, theirs}));
}

TEST(PersistPosition, APositionFileThatCannotBeRemovedFailsThePersist) {
  ScratchDir dir;
  dir.make_repo();
  // A directory where `working` belongs reads as no working change, and cannot be deleted.
  dir.write(".varn/working/stray", "x");
  auto opened = open_workspace(dir.path(), 1000, true, true);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  opened->working_slot = WorkingSlot::next(change_id(1));
  auto failed = persist_position(*opened);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message.starts_with(
      "write working state: " + display_path(core::working_path(opened->layout)) + ": "))
      << failed.error().message;
  EXPECT_FALSE(core::load_next_change(opened->layout).has_value());
  EXPECT_EQ(opened->slot_as_loaded, PositionFiles{});
}

// The working versions the `working-change` file holds, by id.
std::set<Oid> persist_stored_working(const core::StoreLayout& layout) {
  std::set<Oid> ids;
  const auto bytes = core::load_working_change(layout);
  if (!bytes) return ids;
  auto nodes = core::decode_graph_file(*bytes);
  EXPECT_TRUE(nodes.has_value());
  if (nodes) {
    for (const core::ChangeNode& node : *nodes) ids.insert(node.version_id);
  }
  return ids;
}

TEST(PersistPosition, AReplacedWorkingVersionLeavesTheFileOnlyOnceNothingNamesIt) {
  testing::SignedHistory repo;
  repo.record({{"base", "b"}}, "base");
  const Oid first = repo.working({{"f", "1"}}, "wip");
  ASSERT_EQ(persist_stored_working(repo.handle.layout), std::set<Oid>{first});

  // A new working version in place of the first, as a rewrite of the working change mints it.
  codec::ManifestMap manifest = repo.handle.engine.graph_manifest_or_empty(first);
  manifest.erase("f");
  const std::vector<Oid> parents = repo.handle.engine.graph_parents(first);
  auto second = rewrite_node(repo.handle, MoveNode{parents, "wip", first, {}, true}, parents,
                             std::move(manifest));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  repo.handle.working_slot = WorkingSlot::working(*second);

  // Until the slot is written, the slot file still names the first: the file keeps both.
  auto pending =
      core::persist_graph_view(repo.handle.engine, repo.handle.layout, core::WorkingSettle::kLater);
  ASSERT_TRUE(pending.has_value());
  EXPECT_TRUE(*pending);
  EXPECT_EQ(persist_stored_working(repo.handle.layout), (std::set<Oid>{first, *second}));
  EXPECT_EQ(core::load_working(repo.handle.layout), first);
  ASSERT_TRUE(core::settle_working_change(repo.handle.engine, repo.handle.layout).has_value());
  EXPECT_EQ(persist_stored_working(repo.handle.layout), std::set<Oid>{*second});

  // The whole persist ends with the slot written and the file holding only what it names.
  ASSERT_TRUE(persist_position(repo.handle).has_value());
  EXPECT_EQ(core::load_working(repo.handle.layout), *second);
  EXPECT_EQ(persist_stored_working(repo.handle.layout), std::set<Oid>{*second});
}

// The position's own files, by name, as a refused verb must leave them.
std::map<std::string, std::optional<std::string>> persist_position_files(
    const testing::SignedHistory& repo) {
  std::map<std::string, std::optional<std::string>> files;
  for (const char* name : {"working", "next-change", "heads", "working-change", "tip"}) {
    files[name] = repo.disk(std::string(".varn/") + name);
  }
  return files;
}

#if defined(VARN_CRASH_POINTS)
// `describe` writes the view, then the slot. An open that reads the view before it and the slot
// after it holds a slot naming a working version its view lacks, as a killed run leaves one. It
// must not let go of that working change, and the verb it serves must not either.
TEST(PersistPosition, AnOpenThatReadTheSlotAfterAnotherWriterLeavesThatWritersWorkingChange) {
  testing::SignedHistory repo;
  repo.record({{"a.txt", "a\n"}}, "A");
  ASSERT_TRUE(core::load_next_change(repo.handle.layout).has_value());

  std::optional<Oid> described;
  std::map<std::string, std::optional<std::string>> after_describe;
  set_open_slot_read_hook_for_testing([&] {
    if (described) return;
    described = repo.working({{"d.txt", "d\n"}}, "D");
    after_describe = persist_position_files(repo);
  });
  auto late = open_workspace(repo.dir.path(), 1000, true, true);
  set_open_slot_read_hook_for_testing({});
  ASSERT_TRUE(late.has_value()) << late.error();
  ASSERT_TRUE(described.has_value());
  EXPECT_EQ(core::load_working(repo.handle.layout), *described);
  EXPECT_FALSE(core::load_next_change(repo.handle.layout).has_value());
  EXPECT_EQ(persist_position_files(repo), after_describe);

  // What `new -m N` goes on to do with that handle: its recording is refused, and neither it nor
  // a persist that changes nothing more writes the position.
  repo.edit({{"n.txt", "n\n"}});
  auto recorded = snapshot_working_change(*late, "N", {});
  ASSERT_FALSE(recorded.has_value());
  EXPECT_TRUE(recorded.error().message.starts_with(core::kPositionRacePrefix))
      << recorded.error().message;
  (void)persist_position(*late);
  EXPECT_EQ(persist_position_files(repo), after_describe);
}
#endif

// A step that moves the position writes the tip and drops the cached tree hash with it: `new`
// starting a fresh change, and a step that moves what the working copy shows (`edit`, a fold, a
// resolve). When another command moved the view meanwhile the persist is refused, and the tip and
// tree hash stay as that command left them.
TEST(PersistPosition, ARefusedStepLeavesTheTipAndTreeHashAlone) {
  const struct {
    const char* step;
    std::function<std::expected<void, CliError>(Workspace&, const Oid&)> run;
  } cases[] = {
      {"a fresh change started",
       [](Workspace& ours, const Oid&) {
         return start_new_working_change(ours, MaterializeMode::nothing());
       }},
      {"the working copy moved, dropping the working change",
       [](Workspace& ours, const Oid& working) {
         ours.engine.remove_head(working);
         ours.working_slot = WorkingSlot::none();
         return materialize_and_save_tip(ours, working, MaterializeMode::nothing());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    testing::SignedHistory repo;
    const Oid base = repo.record({{"a.txt", "a\n"}}, "base");
    repo.pin(base);
    const Oid working = repo.working({{"b.txt", "b\n"}}, "ours");
    Workspace ours = TwoHandles::open(repo.dir.path());
    (void)repo.working({{"b.txt", "b, theirs\n"}}, "theirs");
    std::map<std::string, std::optional<std::string>> before = persist_position_files(repo);
    before["tree-hash"] = repo.disk(".varn/tree-hash");
    ASSERT_TRUE(before["tree-hash"].has_value());

    auto refused = c.run(ours, working);
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().message.starts_with(core::kPositionRacePrefix))
        << refused.error().message;
    std::map<std::string, std::optional<std::string>> after = persist_position_files(repo);
    after["tree-hash"] = repo.disk(".varn/tree-hash");
    EXPECT_EQ(after, before);
    EXPECT_EQ(core::load_tip(repo.handle.layout), base);
  }
}

TEST(PersistPosition, AStoreSideWarningReachesTheUser) {
  ScratchDir dir;
  dir.make_repo();
  auto opened = open_workspace(dir.path(), 1000, true, true);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  opened->engine.held_purge_requests.push_back(codec::Bytes{1, 2, 3});
  ::testing::internal::CaptureStderr();
  auto persisted = persist_position(*opened);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(persisted.has_value()) << persisted.error().message;
  EXPECT_EQ(err, "warning: a held burn request does not decode and was not filed for review\n");
}

TEST(PersistPosition, AForgeViewHandleNeverPersists) {
  ScratchDir dir;
  dir.make_repo();
  auto opened = open_workspace(dir.path(), 1000, true, true);
  ASSERT_TRUE(opened.has_value()) << opened.error();
  opened->forge_view = true;
  opened->working_slot = WorkingSlot::next(change_id(1));
  auto refused = persist_position(*opened);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "this handle holds a forge's changes in view for a ticket read (ADR 0098 §6), and a "
            "read never writes them to a position, so it does not persist");
  EXPECT_FALSE(core::load_next_change(opened->layout).has_value());
}

}  // namespace
}  // namespace varn::work
