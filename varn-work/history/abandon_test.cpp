/*
 * Checks the three drop functions and the text of `varn abandon` against real stores on disk. The
 * shared bed builds one small history with a plain fork, a divergent change and a tip. The tests
 * then drop versions from it and compare the error text, abandoned set, heads, tip, working files
 * and operation log. Refusals are table driven: a case's callback first shapes a fresh bed and
 * then names the version to drop. Other tests reopen the store or undo, which shows what was
 * persisted rather than only held in the handle.
 */
#include "varn-work/history/abandon.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "varn-core/engine/adopt.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/position/undo.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using codec::Oid;

// a ─┬─ b                 (a fork head)
//    ├─ v1, v2            (two live rewrites of v, which is superseded and no head)
//    └─ c                 (the tip the working copy shows)
struct AbandonBed : testing::SignedHistory {
  Oid a, b, v, v1, v2, c;

  // Going back to `a` with pin before each branch makes the next record a sibling; without it `v`
  // would be recorded on top of `b` and `b` would be no fork head.
  AbandonBed() {
    a = record({{"base", "base"}}, "a");
    b = record({{"b-only", "b"}}, "b");
    pin(a);
    v = record({{"f", "v"}}, "v");
    v1 = rewrite(v, {a}, {{"f", "one"}}, "v one");
    v2 = rewrite(v, {a}, {{"f", "two"}}, "v two");
    // A rewrite leaves the superseded version among the heads, so `v` is taken out by hand.
    // Otherwise the heads left after dropping `b` would be four, not the three that the tests
    // expect.
    handle.engine.drop_head_entry(v);
    // Stores the edited heads, so that a test which reopens the bed or opens it a second time
    // starts from the same position as the handle.
    EXPECT_TRUE(persist_position(handle));
    pin(a);
    c = record({{"c-only", "c"}}, "c");
    EXPECT_EQ(handle.tip, c);
  }

  // Goes through the selector, as the command does, by passing the full hex id. It therefore suits
  // versions a selector can still name; the refusal tables call the bodies instead.
  std::expected<std::string, CliError> abandon(const Oid& version, bool head, bool force = false) {
    return abandon_change(handle, codec::hex_encode(version), head, force);
  }
  // Reads the stored set and not the handle, so a match proves that the drop reached the disk.
  std::set<Oid> abandoned() const { return core::load_abandoned(handle.layout).value(); }
  // The heads as the handle's engine holds them in memory. A set, because most checks ask which
  // heads are left and not in what order.
  std::set<Oid> heads() const {
    const auto list = handle.engine.graph_heads();
    return {list.begin(), list.end()};
  }
  // A failed ASSERT here leaves only this helper; the calling test goes on and its own checks then
  // report the unrestored state.
  void undo() {
    auto undone = apply_op_restore(handle, OpRestoreMode::kUndo, 0, false);
    ASSERT_TRUE(undone.has_value()) << undone.error().message;
  }
};

constexpr std::string_view kAbandonNotHead =
    "that version is not a live head — `--head` drops a whole fork tip; use `varn abandon` (no "
    "flag) for a divergent co-version";

TEST(AbandonChange, EveryRefusalWritesNothing) {
  struct Case {
    const char* name;
    // Prepares the store for the case and returns the version to drop, so one callback covers both
    // the setup and the choice of target.
    std::function<Oid(AbandonBed&)> target;
    bool head;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"--head on an ancestor", [](AbandonBed& r) { return r.a; }, true,
       std::string(kAbandonNotHead)},
      {"--head on a divergent version that is no head", [](AbandonBed& r) { return r.v; }, true,
       std::string(kAbandonNotHead)},
      {"--head on a head already abandoned: refused before the heads are read",
       [](AbandonBed& r) {
         // With `b` out of the heads as well as in the abandoned set, a head check that ran first
         // would answer with kAbandonNotHead. The expected message pins the order of the two
         // checks.
         r.handle.engine.drop_head_entry(r.b);
         EXPECT_TRUE(core::save_abandoned(r.handle.layout, {r.b}));
         return r.b;
       },
       true, "that version is already abandoned"},
      {"a version already abandoned",
       [](AbandonBed& r) {
         EXPECT_TRUE(core::save_abandoned(r.handle.layout, {r.v1}));
         return r.v1;
       },
       false, "that version is already abandoned"},
      {"a version without a change id",
       [](AbandonBed& r) {
         // An imported version has a parent and a description but no change id, so there is no
         // group of co-versions in which it could be divergent.
         const Oid foreign =
             core::import_foreign_version(r.handle.engine, {{r.a}, "landed", {}}).value();
         EXPECT_TRUE(persist_position(r.handle));
         return foreign;
       },
       false, "that version has no change id (a legacy/unsigned change is never divergent)"},
      {"a superseded version", [](AbandonBed& r) { return r.v; }, false,
       "no such live version in this repo"},
      {"a change whose other live version is abandoned",
       [](AbandonBed& r) {
         // Three versions share this change: `v` is superseded and `v2` now abandoned, which
         // leaves `v1` as the only live one. Dropping it would leave the change with none.
         EXPECT_TRUE(core::save_abandoned(r.handle.layout, {r.v2}));
         return r.v1;
       },
       false, "that change is not divergent — nothing to abandon (it keeps its single version)"},
      {"a change with one version", [](AbandonBed& r) { return r.c; }, false,
       "that change is not divergent — nothing to abandon (it keeps its single version)"},
      {"an edit no change records, without --force",
       [](AbandonBed& r) {
         // The edit is in the file of the tip `c` while the target is `b`, whose drop would not
         // move the tip. The guard on the working tree is expected to refuse all the same.
         r.dir.write("c-only", "edited");
         return r.b;
       },
       true, "refusing to move the working tree: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AbandonBed repo;
    const Oid target = c.target(repo);
    // Taken after the callback has run, because its own writes to the store would otherwise count
    // as a change made by the refused call.
    const auto before = repo.store_files();
    // The bodies, called directly: a selector names no abandoned or superseded version.
    auto refused = c.head ? abandon_fork_head(repo.handle, target, false)
                          : abandon_version(repo.handle, target, false);
    ASSERT_FALSE(refused.has_value());
    // Compared as a prefix because the refusal to move the working tree goes on with details after
    // the colon.
    EXPECT_TRUE(refused.error().message.starts_with(c.message)) << refused.error().message;
    EXPECT_EQ(refused.error().code, "error");
    EXPECT_EQ(repo.store_files(), before);
  }
}

TEST(AbandonChange, TheOnlyHeadIsRefusedWhateverElseTheGraphHolds) {
  testing::SignedHistory repo;
  const Oid a = repo.record({{"a", "a"}}, "a");
  const Oid b = repo.record({{"b", "b"}}, "b");
  // The graph has two versions but one head. `a` fails the head check, while `b` passes it and is
  // stopped by the rule that a dock keeps at least one live head.
  for (const Oid& version : {a, b}) {
    auto refused = abandon_change(repo.handle, codec::hex_encode(version), true, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message,
              version == b ? "that is the dock's only live head — abandoning it would leave the "
                             "dock with no live line; nothing to fork-drop"
                           : std::string(kAbandonNotHead));
  }
  // A selector that does not parse is reported as such, before there is any version to test
  // against the heads.
  auto bad = abandon_change(repo.handle, "zz!", true, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message.starts_with("'zz!' is not a valid selector"))
      << bad.error().message;
}

// Each check stands before the next: a version failing two of them gets the earlier refusal.
TEST(AbandonVersion, ChecksInOrder) {
  struct Case {
    const char* name;
    std::function<Oid(AbandonBed&)> target;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"abandoned and superseded",
       [](AbandonBed& r) {
         // `v` is superseded too, so if the live check came first the answer would be that no such
         // live version exists.
         EXPECT_TRUE(core::save_abandoned(r.handle.layout, {r.v}));
         return r.v;
       },
       "that version is already abandoned"},
      {"abandoned and without a change id",
       [](AbandonBed& r) {
         const Oid foreign =
             core::import_foreign_version(r.handle.engine, {{r.a}, "landed", {}}).value();
         EXPECT_TRUE(persist_position(r.handle));
         // The same version without the abandoned entry is refused for its missing change id;
         // adding the entry has to change the answer.
         EXPECT_TRUE(core::save_abandoned(r.handle.layout, {foreign}));
         return foreign;
       },
       "that version is already abandoned"},
      {"superseded, its change down to one live version",
       [](AbandonBed& r) {
         // With `v2` abandoned only `v1` is live, so the refusal for a change that is not
         // divergent would fit as well. The live check on the version itself has to win.
         EXPECT_TRUE(core::save_abandoned(r.handle.layout, {r.v2}));
         return r.v;
       },
       "no such live version in this repo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AbandonBed repo;
    const Oid target = c.target(repo);
    auto refused = abandon_version(repo.handle, target, false);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, c.message);
  }
}

// A rewrite keeps the version it supersedes among the heads, and no live line runs through it:
// it neither keeps the dock going nor takes the tip.
TEST(AbandonForkHead, ASupersededHeadIsNoLiveLine) {
  // Built without the bed, which removes its superseded version from the heads. Here `c` has to
  // stay a head beside its rewrite `c1`.
  testing::SignedHistory repo;
  const Oid a = repo.record({{"a", "a"}}, "a");
  const Oid c = repo.record({{"c", "c"}}, "c");
  const Oid c1 = repo.rewrite(c, {a}, {{"c", "c one"}}, "c one");
  const std::vector<Oid> heads = repo.handle.engine.graph_heads();
  // Confirms the setup: with two entries in the list, a plain count of heads would let `c1` go and
  // leave only the superseded `c`.
  ASSERT_EQ(std::set<Oid>(heads.begin(), heads.end()), (std::set<Oid>{c, c1}));

  auto only = abandon_fork_head(repo.handle, c1, false);
  ASSERT_FALSE(only.has_value());
  EXPECT_EQ(only.error().message,
            "that is the dock's only live head — abandoning it would leave the dock with no live "
            "line; nothing to fork-drop");

  // Adds a second live line from `a`, so that `d` may be dropped and the tip has to choose between
  // `c` and `c1`.
  repo.pin(a);
  const Oid d = repo.record({{"d", "d"}}, "d");
  ASSERT_EQ(repo.handle.tip, d);
  auto done = abandon_fork_head(repo.handle, d, false);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(repo.handle.tip, c1);
  EXPECT_EQ(working_version(repo.handle), c1);
  // The file tells the two candidates apart: `c` would have left "c" on disk, `c1` leaves "c one".
  EXPECT_EQ(repo.disk("c"), "c one");
}

TEST(AbandonForkHead, AHeadBesideTheTipLeavesTipAndDiskAlone) {
  AbandonBed repo;
  const std::size_t ops = repo.ops().size();
  auto done = repo.abandon(repo.b, true);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(*done, "abandoned fork head " + short_version(repo.b) +
                       " — the dock keeps its other live line(s)\n  nothing was deleted; `varn "
                       "undo` brings it back (see `varn op log`)\n");
  EXPECT_EQ(repo.abandoned(), std::set<Oid>{repo.b});
  // Both rewrites of `v` remain, since dropping a fork head touches no other head, divergent or
  // not.
  EXPECT_EQ(repo.heads(), (std::set<Oid>{repo.v1, repo.v2, repo.c}));
  EXPECT_EQ(repo.handle.tip, repo.c);
  // The stored tip is checked beside the one in memory, as the two are written at different
  // moments.
  EXPECT_EQ(core::load_tip(repo.handle.layout), repo.c);
  EXPECT_EQ(repo.disk("c-only"), "c");
  EXPECT_FALSE(repo.disk("b-only"));
  // The version stays in the graph, reachable by id.
  EXPECT_TRUE(core::load_lane_graph(repo.handle.layout).value().nodes.contains(repo.b));
  const auto log = repo.ops();
  // One drop adds exactly one operation, which is what lets a single undo take it back.
  ASSERT_EQ(log.size(), ops + 1);
  EXPECT_EQ(log.back().kind, "abandon");
  EXPECT_EQ(log.back().description, "abandon fork head " + short_version(repo.b));
  EXPECT_EQ(log.back().dock, "main");

  // A second run refuses before it looks at the heads.
  auto again = abandon_fork_head(repo.handle, repo.b, false);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message, "that version is already abandoned");
}

TEST(AbandonForkHead, TheTipMovesToTheFirstLiveHeadAndUndoBringsItBack) {
  AbandonBed repo;
  // Read before the drop, while `c` is still listed, because the expected tip is worked out from
  // this order.
  const std::vector<Oid> heads = repo.handle.engine.graph_heads();
  auto done = repo.abandon(repo.c, true);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  // The first head of the list left after the drop.
  std::vector<Oid> rest;
  // What is left is `b`, `v1` and `v2` in graph order. All three are live, so the first one is
  // where the tip must go; the test takes it from the list instead of assuming which it is.
  std::ranges::copy_if(heads, std::back_inserter(rest), [&](const Oid& h) { return h != repo.c; });
  EXPECT_EQ(repo.handle.tip, rest.front());
  EXPECT_EQ(core::load_tip(repo.handle.layout), rest.front());
  EXPECT_EQ(working_version(repo.handle), rest.front());
  EXPECT_FALSE(repo.disk("c-only"));
  EXPECT_EQ(repo.abandoned(), std::set<Oid>{repo.c});

  repo.undo();
  EXPECT_EQ(repo.abandoned(), std::set<Oid>{});
  EXPECT_TRUE(repo.heads().contains(repo.c));
  EXPECT_EQ(repo.handle.tip, repo.c);
  EXPECT_EQ(repo.disk("c-only"), "c");
  // Whichever head the tip had moved to, its files must be gone again: "b-only" belongs to `b`,
  // "f" to the two rewrites.
  EXPECT_FALSE(repo.disk("b-only"));
  EXPECT_FALSE(repo.disk("f"));
}

TEST(AbandonForkHead, ForceOverwritesTheEditsTheGuardWouldHaveKept) {
  AbandonBed repo;
  // Makes `b` the version shown on disk, so that dropping it has to move the working tree over the
  // edited file.
  repo.pin(repo.b);
  repo.dir.write("b-only", "edited, never captured");
  ASSERT_FALSE(repo.abandon(repo.b, true).has_value());
  EXPECT_EQ(repo.disk("b-only"), "edited, never captured");
  // The refusal above changed nothing, so the same request can be repeated on the same bed with
  // force as the only difference. The edit is lost with the move.
  auto forced = repo.abandon(repo.b, true, true);
  ASSERT_TRUE(forced.has_value()) << forced.error().message;
  EXPECT_NE(repo.handle.tip, repo.b);
  EXPECT_FALSE(repo.disk("b-only"));
}

TEST(DropDivergentVersion, TheTipMovesToTheChangesOtherLiveVersion) {
  AbandonBed repo;
  repo.pin(repo.v1);
  EXPECT_EQ(repo.disk("f"), "one");
  auto done = repo.abandon(repo.v1, false);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(*done, "abandoned version " + short_version(repo.v1) +
                       " — its change id keeps the remaining live version(s)\n  nothing was "
                       "deleted; `varn undo` brings it back (see `varn op log`)\n");
  // `b` and `c` are live heads too, but a divergent drop stays within the change: the tip goes
  // from `v1` to `v2`, and "f" changes from "one" to "two".
  EXPECT_EQ(repo.handle.tip, repo.v2);
  EXPECT_EQ(repo.disk("f"), "two");
  EXPECT_FALSE(repo.heads().contains(repo.v1));
  EXPECT_EQ(repo.ops().back().description, "abandon version " + short_version(repo.v1));

  // One live version is left: nothing more to drop.
  auto single = repo.abandon(repo.v2, false);
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().message,
            "that change is not divergent — nothing to abandon (it keeps its single version)");

  // The refused drop of `v2` recorded no operation, so the latest one is still the drop of `v1`
  // and this undo reverses it.
  repo.undo();
  EXPECT_EQ(repo.handle.tip, repo.v1);
  EXPECT_TRUE(repo.heads().contains(repo.v1));
  EXPECT_EQ(repo.disk("f"), "one");
  EXPECT_EQ(repo.abandoned(), std::set<Oid>{});
}

TEST(DropDivergentVersion, AVersionWithDescendantsStaysInPlace) {
  AbandonBed repo;
  repo.pin(repo.v1);
  const Oid child = repo.record({{"g", "g"}}, "on v1");
  // Taken once the child exists, so the comparison shows the effect of the drop alone. As `v1` now
  // has a descendant, the drop only adds it to the abandoned set, and "f" stays on disk as part of
  // the child's tree.
  const auto heads = repo.heads();
  auto done = repo.abandon(repo.v1, false);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(repo.heads(), heads);
  EXPECT_EQ(repo.handle.tip, child);
  EXPECT_EQ(repo.abandoned(), std::set<Oid>{repo.v1});
  EXPECT_EQ(repo.disk("f"), "one");
  EXPECT_EQ(repo.disk("g"), "g");
}

TEST(AbandonFaults, APersistLostToAnotherProcessChangesNothing) {
  AbandonBed repo;
  // A second command moves the position after this one read it.
  auto other = open_workspace_at(repo.dir.path());
  ASSERT_TRUE(other.has_value());
  // Any change of the stored position will do; removing `v2` from the heads makes the position
  // read by the bed's handle out of date.
  ASSERT_TRUE(other->engine.try_remove_head(repo.v2));
  ASSERT_TRUE(persist_position(*other));
  // Includes the other command's write, so equality afterwards means that the losing command wrote
  // nothing of its own.
  const auto before = repo.store_files();

  auto lost = repo.abandon(repo.c, true);
  ASSERT_FALSE(lost.has_value());
  EXPECT_TRUE(lost.error().message.starts_with(
      "another varn command moved this position while this one ran ("))
      << lost.error().message;
  EXPECT_EQ(repo.store_files(), before);
  EXPECT_EQ(repo.disk("c-only"), "c");
  // Drops what the handle had changed in memory before its persist was refused, and reads the
  // position back from the store.
  repo.reopen();
  EXPECT_EQ(repo.handle.tip, repo.c);
  EXPECT_TRUE(repo.heads().contains(repo.c));
}

TEST(AbandonFaults, AFailureAfterThePersistStillRecordsTheOperation) {
  struct Case {
    const char* name;
    fs::path (*blocked)(const core::StoreLayout&);
    std::string message;
    // Whether the working tree is expected to have moved despite the error: yes when only the
    // abandoned set failed, no when the tip could not be written.
    bool disk_moved;
  };
  const std::vector<Case> cases = {
      {"the abandoned set", core::abandoned_path, "write abandoned: ", true},
      {"the tip", core::tip_path, "write working state: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AbandonBed repo;
    // A directory in the entry's place fails the atomic rename over it.
    const fs::path blocked = c.blocked(repo.handle.layout);
    // An existing file has to go first, since a directory cannot be created through it; removing
    // an absent path is no error.
    fs::remove(blocked);
    fs::create_directories(blocked / "in-the-way");
    const std::size_t ops = repo.ops().size();
    // Calls the drop with a hand-made request. `c` and `b` belong to different changes, which
    // abandon_version would refuse, but the pair makes the drop move the tip from `c` to `b` and
    // so reach both writes.
    auto failed = drop_divergent_version(repo.handle, false, {{repo.c, repo.b}, repo.c, {}});
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(failed.error().message.starts_with(c.message)) << failed.error().message;
    const auto log = repo.ops();
    ASSERT_EQ(log.size(), ops + 1);
    EXPECT_EQ(log.back().description, "abandon version " + short_version(repo.c));
    // The file "c-only" exists only in the tree of `c`, so it is gone exactly when the tree moved.
    EXPECT_EQ(repo.disk("c-only").has_value(), !c.disk_moved);
    repo.reopen();
    // The heads were persisted before the failing write, so the drop of `c` survives in the store.
    // That is why the operation must be logged even on failure.
    EXPECT_FALSE(repo.heads().contains(repo.c));
  }
}

TEST(AbandonForkHead, TheWorkingChangeLetsGoOfItsSlotAndUndoBringsItBack) {
  AbandonBed repo;
  // Records an open working change on top of `c`; "@" then selects it, and the tip itself stays on
  // `c` throughout.
  const Oid w = repo.working({{"w", "w"}}, "wip");
  auto done = abandon_change(repo.handle, "@", true, false);
  ASSERT_TRUE(done.has_value()) << done.error().message;
  EXPECT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kNone);
  EXPECT_EQ(repo.handle.tip, repo.c);
  EXPECT_FALSE(repo.disk("w"));
  EXPECT_EQ(repo.abandoned(), std::set<Oid>{w});
  // The position opens on its tip, not on a working version it lost.
  repo.reopen();
  EXPECT_EQ(working_version(repo.handle), repo.c);

  // Runs on the reopened handle, so the slot is restored from what the store recorded and not from
  // memory.
  repo.undo();
  ASSERT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
  EXPECT_EQ(repo.handle.working_slot.version, w);
  EXPECT_EQ(repo.disk("w"), "w");
}

}  // namespace
}  // namespace varn::work
