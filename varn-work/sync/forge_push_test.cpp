/*
 * Pins the decisions a push to a forge makes around its network calls: which heads are declared,
 * which forge heads are retired or hold the push back, how asked objects split by what can be
 * sent, when a deferral stops the upload, and what the refusals say. The head tests run over one
 * small version graph, while the rest pass made-up ids, counts and tips straight to the functions,
 * so no forge is contacted. Nearly all refusal texts are compared in full, so their wording has to
 * change here and in the code together.
 */
#include "varn-work/sync/forge_push.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/version_graph.hpp"

namespace varn::work {
namespace {

using codec::Oid;

// base ← mine; base ← old ← rewrite (a rewrite of old, naming it as predecessor); base ← other.
struct ForgeHeads {
  // Declared first because members initialise in declaration order and the ids below are made by
  // calls on it.
  core::testing::VersionGraph g{true};
  Oid base = g.version({}, "base", g.tree({{"a", "a\n"}}));
  Oid mine = g.version({base}, "mine", g.tree({{"a", "mine\n"}}));
  Oid old = g.version({base}, "old", g.tree({{"b", "old\n"}}));
  // Takes old's change id from the graph, so old must already be in it. The parent is base, not
  // old: history walked from rewrite never meets old, and only the predecessor link can let old
  // count as superseded.
  Oid rewrite = g.version({base}, "rewrite", g.tree({{"b", "new\n"}}),
                          g.engine.graph_node(old)->change_id, {old});
  Oid other = g.version({base}, "other", g.tree({{"c", "c\n"}}));
  // Never added to the graph, so the engine does not hold it.
  Oid unheld = core::testing::oid(0x77);
};

TEST(ForgePushHeads, RetiredAndNotTakenIn) {
  const ForgeHeads f;
  struct Case {
    const char* what;
    std::vector<Oid> forge;
    std::vector<Oid> declared;
    std::set<Oid> abandoned;
    std::vector<Oid> retired;
    std::size_t not_taken_in;
  };
  // In the fourth row `other` is held but neither abandoned nor superseded: it is not retired, yet
  // it is not counted either, since only heads missing here are. In the fifth row base is reached
  // through mine, which leaves one unheld head of the two. The last row shows that the abandoned
  // record settles a head even when the store lacks it.
  const std::vector<Case> cases = {
      {"a forge head a declared head reaches", {f.base}, {f.mine}, {}, {}, 0},
      {"a forge head the position abandoned", {f.other}, {f.mine}, {f.other}, {f.other}, 0},
      {"a forge head a declared head supersedes", {f.old}, {f.rewrite}, {}, {f.old}, 0},
      {"a held forge head neither reached nor let go", {f.other}, {f.mine}, {}, {}, 0},
      {"a forge head not held here", {f.unheld, f.base}, {f.mine}, {}, {}, 1},
      {"an unheld head the abandoned record names",
       {f.unheld},
       {f.mine},
       {f.unheld},
       {f.unheld},
       0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(retired_forge_heads(f.g.engine, c.forge, c.declared, c.abandoned), c.retired)
        << c.what;
    EXPECT_EQ(forge_heads_not_taken_in(f.g.engine, c.forge, c.declared, c.abandoned),
              c.not_taken_in)
        << c.what;
  }
}

TEST(ForgePushHeads, DeclaredHeadsLeaveOutAbandonedAndUnsigned) {
  const Oid a = core::testing::oid(1), b = core::testing::oid(2), c = core::testing::oid(3);
  // b goes as abandoned and c as unsigned, each set removing its own id.
  EXPECT_EQ(declared_heads_of({a, b, c}, {b}, {c}), (std::vector<Oid>{a}));
  EXPECT_EQ(declared_heads_of({a, b}, {}, {}), (std::vector<Oid>{a, b}));
}

TEST(ForgePushHeads, RefusalNamesTheShallowClauseOnlyWhenShallow) {
  EXPECT_EQ(heads_not_taken_in_refusal(2, false),
            "the forge has 2 head(s) you have not taken in — `varn pull` first, then push "
            "again.\nNothing was sent, and the forge's heads did not move.");
  EXPECT_EQ(heads_not_taken_in_refusal(1, true),
            "the forge has 1 head(s) you have not taken in — `varn pull` first, then push "
            "again.\nThis position is shallow, and a forge head behind its cut is one a pull does "
            "not take in: if the push still refuses after `varn pull`, run `varn fetch --deepen "
            "all` to complete this position, then push again.\nNothing was sent, and the forge's "
            "heads did not move.");
}

TEST(ForgePushObjects, WhatTheForgeAsksIsSplitByWhatCanBeSent) {
  const Oid held = core::testing::oid(0x10), burned = core::testing::oid(0x20),
            lost = core::testing::oid(0x30);
  core::BurnLog burn;
  core::Tombstone tombstone;
  tombstone.target = burned;
  burn.emplace(burned, tombstone);
  const std::string url = "http://127.0.0.1:1/k/o/r";
  const std::string head =
      "the forge at http://127.0.0.1:1/k/o/r lacks {} object(s) that changes this push would send "
      "it name, and this position does not hold their bytes, so the forge could file none of "
      "those changes. No object or change was sent, and the forge's heads did not move.";
  // Copies the template on each call, so the `{}` is still there for the next count; a template
  // without it would make replace throw, as find would return npos.
  const auto headed = [&](std::size_t n) {
    std::string text = head;
    text.replace(text.find("{}"), 2, std::to_string(n));
    return text;
  };
  const std::string not_held_tail =
      "\nOne that is another identity's restricted object, never handed to this identity, "
      "reaches the forge by a push from a position that holds it, and a push from here goes "
      "through once the forge holds it. One this store held and has lost, `varn verify` names.";
  const std::string burned_tail =
      "\nThis position destroyed their bytes with `varn burn` and will not send them, so no push "
      "from here can put a change naming one on this forge.";

  // Every asked object held (one asked twice): it goes once, and nothing is refused.
  const ForgeAsk all = split_forge_ask(std::vector<Oid>{held, held}, {true, true}, burn);
  EXPECT_EQ(all.sending, std::vector<Oid>{held});
  EXPECT_FALSE(forge_objects_refusal(url, all).has_value());

  // The flags follow the asked ids by index: lost is not held, held is, burned is not. The burn
  // log decides which of the other two lists an unheld id joins, and the refusal counts both
  // lists: 1 lost + 1 burned = 2.
  const ForgeAsk mixed =
      split_forge_ask(std::vector<Oid>{lost, held, burned}, {false, true, false}, burn);
  EXPECT_EQ(mixed.sending, std::vector<Oid>{held});
  EXPECT_EQ(mixed.burned, std::vector<Oid>{burned});
  EXPECT_EQ(mixed.not_held, std::vector<Oid>{lost});
  EXPECT_EQ(forge_objects_refusal(url, mixed),
            headed(2) + "\nNot held here:\n  " + codec::hex_encode(lost) + not_held_tail +
                "\nBurned here:\n  " + codec::hex_encode(burned) + burned_tail);

  // With nothing in not_held, that section and its advice are left out entirely, and the count is
  // 1.
  const ForgeAsk only_burned = split_forge_ask(std::vector<Oid>{burned}, {false}, burn);
  EXPECT_EQ(forge_objects_refusal(url, only_burned),
            headed(1) + "\nBurned here:\n  " + codec::hex_encode(burned) + burned_tail);
}

TEST(ForgePushDeferral, OnlyMoreThanExpectedStopsThePush) {
  // An answer that gives no count is not taken as a deferral.
  EXPECT_FALSE(deferral_refusal(std::nullopt, 0).has_value());
  EXPECT_FALSE(deferral_refusal(1, 1).has_value());
  EXPECT_FALSE(deferral_refusal(0, 1).has_value());
  // The text gives the excess, not the total: 2 reported less 1 expected is 1.
  EXPECT_EQ(deferral_refusal(2, 1),
            "the forge held back 1 change(s) a /stow batch carried, because it lacks an object "
            "one of them names, so this push stops before sending any more. The forge keeps what "
            "it took, and its heads did not move. `varn verify` checks this store's objects; push "
            "again once it reports none missing.");
  // The prefix is 31 characters long. value_or turns a missing refusal into a plain mismatch
  // instead of reading an empty optional.
  EXPECT_EQ(deferral_refusal(1, 0).value_or("").substr(0, 31), "the forge held back 1 change(s)");
}

// A forge that answers a 409 with a generation that did not move forward is not blamed on a
// push that moved its tip.
TEST(ForgePushIngest, AGenerationThatDidNotMoveForwardIsNamed) {
  codec::ForgeTip current;
  current.heads = {core::testing::oid(1)};
  const std::string tail =
      " — a forge restored from a backup, or one not answering truthfully, does that.\nYour "
      "objects are stored — nothing was lost, and the forge's heads did not move. Run `varn pull` "
      "to read where it stands now, then push again; if it answers so again, its operator has "
      "the answer.";
  // Neither 2 nor 7 is past the base of 7, so both get this text instead of the ordinary one, and
  // they differ only in the wording before the shared tail.
  const struct {
    std::uint64_t base;
    std::uint64_t answered;
    std::string text;
  } cases[] = {
      {7, 2,
       "the forge refused this push as if its tip had moved, but answered generation 2, older "
       "than generation 7 this push was built on" +
           tail},
      {7, 7,
       "the forge refused this push as if its tip had moved, but answered generation 7, the one "
       "this push was built on" +
           tail},
  };
  for (const auto& c : cases) {
    current.generation = c.answered;
    EXPECT_EQ(tip_moved_refusal(c.base, current), c.text);
  }
}

TEST(ForgePushIngest, RefusalsSayWhatTheForgeKept) {
  codec::ForgeTip current;
  current.generation = 4;
  current.heads = {core::testing::oid(1), core::testing::oid(2)};
  // 4 is past 3, so this is the ordinary race, and the 2 comes from the number of heads in the
  // answered tip.
  EXPECT_EQ(tip_moved_refusal(3, current),
            "the forge tip moved while you were pushing (generation 3 → 4).\nYour objects are "
            "stored — nothing was lost. Run `varn pull` to take in the 2 head(s) it now names, "
            "then push again.");
  const std::string kept =
      "Your objects are stored — nothing was lost, and the forge's heads did not move.";
  const std::string not_taken =
      "the forge has 1 head(s) you have not taken in — `varn pull` first, then push again.\n";
  const std::string drop =
      "this push would drop 2 forge head(s) this position holds and has not let go of — a push "
      "retires a head only when this position's abandoned record names it (`varn abandon`) or a "
      "head the push declares supersedes it, and the unsigned working change is never declared, "
      "so if it builds on or edits one, sign it with `varn new` first.\n";
  // Each non-zero count adds its own paragraph, unheld heads before held ones, and the same
  // closing line ends all three.
  EXPECT_EQ(undescended_refusal(1, 0), not_taken + kept);
  EXPECT_EQ(undescended_refusal(0, 2), drop + kept);
  EXPECT_EQ(undescended_refusal(1, 2), not_taken + drop + kept);
}

}  // namespace
}  // namespace varn::work
