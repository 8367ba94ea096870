/*
 * Exercises run_adopt end to end against a small signed repository with two lines forking from one
 * root, one of them landed on main. Each test builds a fresh bed, settles onto a version by its
 * hex prefix, then compares the result, the head list, the stored files and the working tree with
 * what they should be. Refusals and no-op settles must leave the store files exactly as they were,
 * while a real settle must add one operation that a single undo reverses. The mirror's main is
 * supplied by a lambda, so no git mirror is read.
 */
#include "varn-cli/verbs/history/adopt_settle.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "varn-core/engine/engine.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/position/undo.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {
namespace {

using codec::Oid;

//        ┌─ t ─ m      (m is landed main; t lies behind it)
//  a ────┤
//        └─ x ─ y      (the dock's own line, where the working copy stands)
struct SettleBed : testing::SignedHistory {
  // Tests read these ids when they run, and some arrange steps reassign one, so a helper that uses
  // m sees the current value and not the one first recorded.
  Oid a, t, m, x, y;

  // The order matters: each record builds on the version the handle stands on, so pin(a) must come
  // between m and x to make the second line fork from a. The bed ends standing on y, with m and y
  // as the two heads.
  SettleBed() {
    a = record({{"base", "base"}}, "a");
    t = record({{"t", "t"}}, "t");
    m = record({{"m", "m"}}, "m");
    pin(a);
    x = record({{"x", "x"}}, "x");
    y = record({{"y", "y"}}, "y");
  }

  // Builds the lookup run_adopt would otherwise default to load_git_mirror_state for. The answer
  // is captured by value, so the lookup stays valid after the argument is gone, and nullopt stands
  // for a mirror without a main.
  LandedMainLookup main_is(std::optional<Oid> landed) const {
    return [landed](const Workspace&) { return landed; };
  }
  // Leaving out the landed version means m is main. An explicit nullopt means the same, so this
  // helper can't express a missing main; a test that needs one calls run_adopt directly.
  std::expected<AdoptReport, CliError> settle(const std::string& prefix, bool discard_wip = false,
                                              std::optional<Oid> landed = std::nullopt) {
    return run_adopt(handle, prefix, discard_wip, main_is(landed ? landed : m));
  }
  static std::string hex(const Oid& id) { return codec::hex_encode(id); }
  static std::string hex8(const Oid& id) { return hex(id).substr(0, 8); }
  std::set<Oid> heads() const {
    const auto list = handle.engine.graph_heads();
    return {list.begin(), list.end()};
  }
  // Reads the abandoned set from the files of the store, not from the handle, so it shows what a
  // settle really persisted.
  std::set<Oid> abandoned() const { return core::load_abandoned(handle.layout).value(); }
  // Returns void because ASSERT_TRUE may only be used in a function that returns nothing.
  void undo() {
    auto undone = apply_op_restore(handle, OpRestoreMode::kUndo, 0, false);
    ASSERT_TRUE(undone.has_value()) << undone.error().message;
  }
};

// Table of refusals. Every case runs on its own bed, and the expected message is computed after
// arranging, because it often quotes the first eight hex digits of an id that exists only then.
TEST(RunAdopt, EveryRefusalWritesNothing) {
  // Shared by two cases: a recorded working change and a merely edited tree must be refused with
  // the same words.
  const auto dock_work = [](const SettleBed&) {
    return std::string(
        "the dock has work adopt would discard — finalize it (`varn new`) or walk it back (`varn "
        "undo`) first, or pass `--discard-wip` to drop it and take the target");
  };
  struct Case {
    const char* name;
    // Arranges the bed and answers the prefix to settle onto.
    std::function<std::string(SettleBed&)> arrange;
    // When set, the mirror lookup answers nullopt in place of m.
    bool no_mirror;
    std::function<std::string(const SettleBed&)> message;
  };
  const std::vector<Case> cases = {
      {"the unsigned working change",
       [](SettleBed& r) {
         return r.hex(r.working({{"w", "w"}}, "(working change)"));
       },
       false,
       [](const SettleBed&) {
         return std::string(
             "cannot adopt onto an unsigned working change — adopt settles a dock on landed "
             "work; finalize it (`varn new`) to make it a target");
       }},
      {"nothing ever carried the id (an upper-case prefix matches nothing)",
       [](SettleBed& r) {
         std::string upper = r.hex8(r.t);
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         // G is not a hex digit, so the prefix can match no id even when the first eight digits of
         // t happen to hold no letters and upper-casing changes nothing.
         return upper + "G";
       },
       false,
       [](const SettleBed& r) {
         std::string upper = r.hex8(r.t);
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         return "no version matching '" + upper +
                "G' in this repo's shared graph — nothing here has ever carried that id "
                "(mistyped?), or it was pruned; recover pruned content by re-adopting a baseline "
                "with `varn ferry` (#263)";
       }},
      {"a superseded version",
       [](SettleBed& r) {
         // The rewrite gives t a successor on the same parent, but r.t keeps the old id, so the
         // prefix names the superseded version.
         r.rewrite(r.t, {r.a}, {{"t", "t two"}}, "t two");
         return r.hex(r.t);
       },
       false,
       [](const SettleBed& r) {
         return r.hex8(r.t) +
                " is in the shared graph but is not live — it was abandoned or superseded, so "
                "there is nothing to settle onto; name the version that replaced it";
       }},
      {"two live versions", [](SettleBed&) { return std::string(); }, false,
       [](const SettleBed&) {
         return std::string("ambiguous version prefix '' — matches 5 versions");
       }},
      {"no mirror main, after the prefix resolved", [](SettleBed& r) { return r.hex(r.t); }, true,
       [](const SettleBed&) {
         return std::string(
             "no mirror main to settle onto — bind and `varn ferry` a mirror first; `adopt "
             "<version>` settles a dock onto landed git-main work");
       }},
      {"a fork off main", [](SettleBed& r) { return r.hex(r.x); }, false,
       [](const SettleBed& r) {
         // x is live and resolves, but main is m, whose lineage is m, t and a, so the lineage
         // check is what turns it away.
         return r.hex8(r.x) +
                " is not on the mirror's main lineage — adopt settles only on landed work "
                "reachable from git-main (the ADR 0034 harbor-lineage fence)";
       }},
      {"a recorded working change without --discard-wip",
       [](SettleBed& r) {
         // The target t is valid here and in the next case; the unsaved work alone causes the
         // refusal.
         r.working({{"w", "w"}}, "(working change)");
         return r.hex(r.t);
       },
       false, dock_work},
      {"an edited tree without --discard-wip",
       [](SettleBed& r) {
         r.edit({{"y", "edited"}});
         return r.hex(r.t);
       },
       false, dock_work},
      {"custody passphrase-locked",
       [](SettleBed& r) {
         // Engaging the optional with default facts is enough to mark custody as locked. The
         // target is valid and the tree is unedited, so nothing else can refuse first.
         r.handle.custody_lock = CustodyLockFacts{};
         return r.hex(r.t);
       },
       false,
       [](const SettleBed&) {
         return std::string(
             "materializing a tree would open sealed content, and custody is passphrase-locked — "
             "set VARN_PASSPHRASE or run `varn unlock` (the session lasts until `varn lock`), "
             "then re-run");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettleBed repo;
    const std::string prefix = c.arrange(repo);
    // Taken after arrange, since arranging may itself write to the store; only what run_adopt
    // writes can then make a difference.
    const auto before = repo.store_files();
    const std::vector<Oid> heads = repo.handle.engine.graph_heads();
    auto settled = c.no_mirror ? run_adopt(repo.handle, prefix, false, repo.main_is(std::nullopt))
                               : repo.settle(prefix);
    ASSERT_FALSE(settled.has_value());
    EXPECT_EQ(settled.error().message, c.message(repo));
    EXPECT_EQ(settled.error().code, "error");
    EXPECT_EQ(repo.store_files(), before);
    // Compared as a list, so even a reordering of the in-memory heads would fail.
    EXPECT_EQ(repo.handle.engine.graph_heads(), heads);
  }
}

TEST(RunAdopt, ATargetOnNoLiveLineIsRefused) {
  // Main stays a live version the handle holds, but the head list no longer runs through it.
  SettleBed repo;
  // Removes only the head entry. The parent t does not become a head in its place, as the next
  // assertion confirms, so m is still known and on main but no head reaches it.
  repo.handle.engine.drop_head_entry(repo.m);
  ASSERT_EQ(repo.heads(), std::set<Oid>{repo.y});
  const auto before = repo.store_files();
  auto settled = repo.settle(repo.hex(repo.m));
  ASSERT_FALSE(settled.has_value());
  EXPECT_EQ(settled.error().message,
            repo.hex8(repo.m) + " is not on any live line of this dock — nothing to settle onto");
  EXPECT_EQ(repo.store_files(), before);
}

// Runs the same settle twice, onto the tip of main and onto a version behind it, and follows each
// with an undo. With m as target two heads go; with t as target m goes as well, which makes three.
TEST(RunAdopt, SettlesOntoTheTargetAbandoningTheLineOffIt) {
  struct Case {
    const char* name;
    bool target_is_main;
  };
  for (const Case c : {Case{"the target is landed main", true},
                       Case{"the target lies behind landed main", false}}) {
    SCOPED_TRACE(c.name);
    SettleBed repo;
    const Oid target = c.target_is_main ? repo.m : repo.t;
    // Counted after the bed is built, so the difference is the settle alone.
    const std::size_t ops = repo.ops().size();
    auto settled = repo.settle(repo.hex(target));
    ASSERT_TRUE(settled.has_value()) << settled.error().message;
    // Dropping y makes x a head, and x goes next; a target behind main leaves main off its line.
    const std::vector<Oid> dropped = c.target_is_main ? std::vector<Oid>{repo.y, repo.x}
                                                      : std::vector<Oid>{repo.m, repo.y, repo.x};
    EXPECT_EQ(settled->abandoned_heads, dropped);
    EXPECT_EQ(settled->target, target);
    EXPECT_FALSE(settled->dropped_working_change);
    EXPECT_FALSE(settled->already_on);
    // The root a is missing from both lists: it is an ancestor of either target, so the settle
    // stops there when x is gone.
    EXPECT_EQ(repo.abandoned(), std::set<Oid>(dropped.begin(), dropped.end()));
    EXPECT_EQ(repo.handle.tip, target);
    // The tip must move in the handle and in the store, or a reopened repository would still stand
    // on y.
    EXPECT_EQ(core::load_tip(repo.handle.layout), target);
    EXPECT_EQ(repo.disk("t"), "t");
    // The tree of m also contains the file from t, but t's tree has no file m. That file therefore
    // exists only when main itself is the target.
    EXPECT_EQ(repo.disk("m").has_value(), c.target_is_main);
    EXPECT_FALSE(repo.disk("x"));
    EXPECT_FALSE(repo.disk("y"));
    // Exactly one entry covers all abandoned heads and the move of the tip, which is why one undo
    // is enough below.
    ASSERT_EQ(repo.ops().size(), ops + 1);
    EXPECT_EQ(repo.ops().back().kind, "adopt");
    EXPECT_EQ(repo.ops().back().description,
              "adopt " + repo.hex8(target) + " (settle dock, discard divergent line)");
    EXPECT_EQ(adopt_report_text(*settled),
              "adopted " + repo.hex8(target) +
                  " — the dock now sits on it, no merge\n  discarded the divergent line (" +
                  std::to_string(dropped.size()) +
                  " head(s) abandoned)\n  nothing was deleted; `varn undo` brings the line back "
                  "(see `varn op log`)\n");

    // Undo must restore the tip, the abandoned set, the heads and the files together; file m
    // vanishes again because y's line does not include it.
    repo.undo();
    EXPECT_EQ(repo.handle.tip, repo.y);
    EXPECT_TRUE(repo.abandoned().empty());
    EXPECT_TRUE(repo.heads().contains(repo.y));
    EXPECT_EQ(repo.disk("y"), "y");
    EXPECT_FALSE(repo.disk("m"));
  }
}

TEST(RunAdopt, AlreadyOnWritesNothing) {
  struct Case {
    const char* name;
    std::function<void(SettleBed&)> arrange;
  };
  const std::vector<Case> cases = {
      {"the only head",
       [](SettleBed& r) {
         // The first settle abandons y and x, leaving m as the only line. Reopening makes the
         // second settle work from what was stored.
         ASSERT_TRUE(r.settle(r.hex(r.m)).has_value());
         r.reopen();
       }},
      // A rewrite leaves the version it supersedes among the heads: it is no line of the dock.
      {"beside a superseded head",
       [](SettleBed& r) {
         ASSERT_TRUE(r.settle(r.hex(r.m)).has_value());
         r.reopen();
         const Oid again = r.rewrite(r.m, {r.t}, {{"m", "m two"}}, "m two");
         r.pin(again);
         // Moves the bed's idea of main to the replacement, so both the prefix and the landed
         // version below name it.
         r.m = again;
         // Guards the setup: without the superseded version still among the heads, this case would
         // repeat the first one.
         ASSERT_GE(r.heads().size(), 2u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettleBed repo;
    c.arrange(repo);
    const auto before = repo.store_files();
    auto settled = repo.settle(repo.hex(repo.m), false, repo.m);
    ASSERT_TRUE(settled.has_value()) << settled.error().message;
    EXPECT_TRUE(settled->already_on);
    EXPECT_TRUE(settled->abandoned_heads.empty());
    EXPECT_EQ(settled->target, repo.m);
    EXPECT_EQ(repo.store_files(), before);
    EXPECT_EQ(adopt_report_text(*settled),
              "already on " + repo.hex8(repo.m) + " — nothing to settle\n");
  }
}

TEST(RunAdopt, DiscardWipDropsTheWorkingChange) {
  SettleBed repo;
  const Oid wip = repo.working({{"w", "w"}}, "(working change)");
  auto settled = repo.settle(repo.hex(repo.m), true);
  ASSERT_TRUE(settled.has_value()) << settled.error().message;
  EXPECT_TRUE(settled->dropped_working_change);
  EXPECT_NE(repo.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
  // The working change leaves the head list but is not recorded as abandoned. The report therefore
  // counts 2 heads, y and x, and mentions the dropped changes on a line of its own.
  EXPECT_FALSE(repo.heads().contains(wip));
  EXPECT_FALSE(repo.abandoned().contains(wip));
  EXPECT_FALSE(repo.disk("w"));
  EXPECT_EQ(repo.disk("m"), "m");
  EXPECT_EQ(adopt_report_text(*settled),
            "adopted " + repo.hex8(repo.m) +
                " — the dock now sits on it, no merge\n  discarded the divergent line (2 head(s) "
                "abandoned)\n  dropped the dock's working-tree changes (`--discard-wip`)\n  "
                "nothing was deleted; `varn undo` brings the line back (see `varn op log`)\n");

  // Dropped work is recoverable too: undo brings back both the file and the slot's working state.
  repo.undo();
  EXPECT_EQ(repo.disk("w"), "w");
  EXPECT_EQ(repo.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
}

// Calls the filter directly with hand-made lists, so t and a can be passed although they are not
// heads in this graph.
TEST(HeadsOffTargetLine, KeepsTheHeadsNeitherTheTargetNorBehindIt) {
  SettleBed repo;
  const core::ChangeGraph& graph = repo.handle.engine.change_graph();
  EXPECT_EQ(heads_off_target_line(graph, {repo.y, repo.m, repo.t, repo.a}, repo.m),
            std::vector<Oid>{repo.y});
  // Being a descendant does not count as being on the line: m sits above t and is kept, and the
  // input order is preserved.
  EXPECT_EQ(heads_off_target_line(graph, {repo.m, repo.y}, repo.t),
            (std::vector<Oid>{repo.m, repo.y}));
  EXPECT_TRUE(heads_off_target_line(graph, {}, repo.t).empty());
}

}  // namespace
}  // namespace varn::cli
