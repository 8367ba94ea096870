/*
 * Tests the pick helpers against histories recorded in a test bed: the message rule, the verb
 * table, the report, and a replay that stops a second time. The replay test calls apply_pick
 * directly and builds the stop record by hand, in the shape pick_verb would store, so that it can
 * plant extra entries and see whether they survive. It then loads the stored record again and
 * compares it with the first stop.
 */
#include "varn-cli/verbs/history/pick.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-core/merge/in_progress.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/refit/apply_pick.hpp"
#include "varn-work/refit/stopped_ops.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::cli {
namespace {

using codec::Oid;

// Each description is tried in both directions. An empty optional stands for the fallback text,
// which cannot be written in the table because the short id exists only once the version is
// recorded.
TEST(PickMessage, RevertTakesTheFirstLineAndCherryPickKeepsEveryByte) {
  testing::SignedHistory bed;
  struct Case {
    std::string description;
    std::optional<std::string> revert;  // none: "revert: " with the short id
    std::optional<std::string> pick;    // none: "cherry-pick " with the short id
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt},
      {" \t\n ", std::nullopt, std::nullopt},
      {"\nthe body under a blank first line", std::nullopt, "\nthe body under a blank first line"},
      {"fix the parser\n\nwhy it broke\n", "revert: fix the parser",
       "fix the parser\n\nwhy it broke\n"},
      {"  two leading blanks\n\nand a body\n", "revert: two leading blanks",
       "  two leading blanks\n\nand a body\n"},
      {"subject\r\nbody", "revert: subject", "subject\r\nbody"},
  };
  // The counter gives the file different contents for each case, so every recorded version has a
  // tree of its own.
  int n = 0;
  for (const Case& c : cases) {
    const Oid version = bed.record({{"f", std::to_string(n++)}}, c.description);
    const std::string short_id = short_version(version);
    EXPECT_EQ(pick_message(bed.handle, version, true), c.revert.value_or("revert: " + short_id))
        << c.description;
    EXPECT_EQ(pick_message(bed.handle, version, false), c.pick.value_or("cherry-pick " + short_id))
        << c.description;
  }
}

TEST(PickSpecs, OneRowPerVerb) {
  // The assertion guards the dereference on the next line: an unknown verb yields a null pointer,
  // as "squash" shows below.
  ASSERT_NE(pick::find_spec("revert"), nullptr);
  EXPECT_TRUE(pick::find_spec("revert")->invert);
  ASSERT_NE(pick::find_spec("cherry-pick"), nullptr);
  EXPECT_FALSE(pick::find_spec("cherry-pick")->invert);
  EXPECT_EQ(pick::find_spec("squash"), nullptr);
}

// "first" records a; "add b" rewrites a and adds b; "third" rewrites a again: reverting "add b"
// clashes on a.
struct ReplayBed : testing::SignedHistory {
  Oid first, add_b, third;
  ReplayBed() {
    first = record({{"a", "one\n"}}, "first");
    add_b = record({{"a", "two\n"}, {"b", "b\n"}}, "add b");
    // The revert of "add b" wants a to go from "two" back to "one", but the line now holds
    // "three", hence the clash. Nothing after "add b" touches b.
    third = record({{"a", "three\n"}}, "third");
  }
};

TEST(ReplayPick, StoppingAgainKeepsTheFirstOperationAndMergesTheStopSides) {
  ReplayBed bed;
  // Read before the pick runs, as pick_verb does, so it names the state an abort should return to.
  const std::uint32_t first_op = last_op_number(bed.handle);
  auto stopped = apply_pick(bed.handle, bed.add_b, true, "revert: add b", nullptr);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message;
  ASSERT_TRUE(stopped->stopped);
  ASSERT_TRUE(stopped->stop_sides.contains("a"));
  // Kept as a copy to compare with the sides the second stop records.
  const core::ConflictRecord at_first_stop = stopped->stop_sides.at("a");

  // The text HEAD~1 is only a label in this test. The version to replay is passed on its own, so
  // nothing has to resolve the selector again.
  core::InProgressOp op =
      core::in_progress_with_target("revert", "HEAD~1", first_op, bed.add_b, stopped->stop_sides);
  // A path an earlier replay already asked about stays in the record.
  const core::ConflictRecord earlier{std::nullopt, core::testing::filled::oid(1),
                                     core::testing::filled::oid(2)};
  // No version in this bed has a path z, so the replay cannot produce this entry itself. It can be
  // in the final record only if the new sides were merged into the old map instead of replacing
  // it.
  op.conflicts_at_stop.insert_or_assign("z", earlier);
  const core::ConflictRecord noted{std::nullopt, core::testing::filled::oid(3),
                                   core::testing::filled::oid(4)};
  // The resolution shows that the rest of the record is carried over too, not just the conflict
  // map.
  op.resolutions.insert_or_assign("z", noted);
  ASSERT_TRUE(record_in_progress_op(bed.handle, op));
  // The conflict is cleared without a resolution and a is edited instead, so the replay meets a
  // changed path and asks about it again.
  bed.handle.engine.conflicts.clear();
  ASSERT_TRUE(persist_position(bed.handle));
  bed.edit({{"a", "four\n"}});
  // Puts another operation after first_op. Had the replay taken the latest number for its record,
  // the return_to_op check below would fail.
  record_workspace_op(bed.handle, "edit", "between", false);

  auto replayed = replay_pick(bed.handle, op, bed.add_b);
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message;
  const std::string text = (*replayed)->render(OutputMode::kHuman);
  EXPECT_TRUE(
      text.starts_with("continued revert HEAD~1 — replayed, taking the resolutions given "
                       "at its stop as their paths' answers\nrevert " +
                       short_version(bed.add_b) +
                       " (HEAD~1) conflicts with the current line — recorded, nothing "
                       "applied:\n"))
      << text;

  auto record = load_stop_record(bed.handle);
  // There are two layers to check: the load has to succeed, and it has to find a record.
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->has_value());
  const core::InProgressOp& again = **record;
  EXPECT_EQ(again.verb, "revert");
  EXPECT_EQ(again.detail, "HEAD~1");
  EXPECT_EQ(again.return_to_op, first_op);
  EXPECT_EQ(again.target, bed.add_b);
  EXPECT_EQ(again.resolutions, op.resolutions);
  // One entry is the path a that was asked about again, the other is the planted z.
  ASSERT_EQ(again.conflicts_at_stop.size(), 2u);
  EXPECT_EQ(again.conflicts_at_stop.at("z"), earlier);
  // a's sides are the ones met now: its ours side is the edit the replay captured first.
  const core::ConflictRecord& a_now = again.conflicts_at_stop.at("a");
  // Base and theirs follow from the version being reverted, which is the same in both attempts.
  // Only ours depends on the current line.
  EXPECT_EQ(a_now.base, at_first_stop.base);
  EXPECT_EQ(a_now.theirs, at_first_stop.theirs);
  EXPECT_NE(a_now.ours, at_first_stop.ours);
  // The edit was captured as the working version, and the address of a in that version's manifest
  // has to be the recorded ours side.
  ASSERT_EQ(bed.handle.working_slot.kind, WorkingSlot::Kind::kWorking);
  EXPECT_EQ(
      a_now.ours,
      bed.handle.engine.graph_manifest_or_empty(bed.handle.working_slot.version).at("a").address);
  // The second stop leaves the edited file on disk alone.
  EXPECT_EQ(bed.disk("a"), "four\n");
  // The attempt is logged as a continue even though it stopped again.
  EXPECT_EQ(bed.ops().back().kind, "continue");
  EXPECT_EQ(bed.ops().back().description, "continue revert HEAD~1");
}

// The verb is checked before the version is looked up or anything is applied, so the made-up
// operation number and the empty conflict map play no part.
TEST(ReplayPick, RefusesAVerbThatReplaysNothing) {
  ReplayBed bed;
  const core::InProgressOp op =
      core::in_progress_with_target("squash", "", 1, bed.add_b, core::ConflictMap{});
  auto refused = replay_pick(bed.handle, op, bed.add_b);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "cannot continue `squash`: its record names a version to replay, and `squash` is not "
            "a verb that replays one — `varn squash --abort` backs the operation out");
}

}  // namespace
}  // namespace varn::cli

namespace varn::cli {
namespace {

// A change whose only path is sealed to someone else: the pick skips it with a warning, and
// with nothing else to apply it says so.
TEST(PickReport, ASkippedSealedPathWarnsAndAppliesNothing) {
  testing::SignedHistory bed;
  const codec::Oid first = bed.record({{"a", "a\n"}}, "first");
  // Starting from the tree of the first version leaves "secret" as the only path that differs, so
  // once it is skipped the pick has nothing else to apply.
  codec::ManifestMap tree = bed.handle.engine.graph_manifest_or_empty(first);
  const codec::Visibility bob_only = codec::Visibility::restricted({"bob"});
  // The contents are sealed for bob alone, so the bed's own identity has no key to them.
  auto sealed = core::seal_and_store(bed.handle.engine, codec::as_bytes("bob's\n"), bob_only);
  ASSERT_TRUE(sealed.has_value());
  tree.insert_or_assign("secret", codec::ManifestEntry{*sealed, bob_only});
  std::optional<codec::ChangeId> change;
  auto secret = core::add_version(bed.handle.engine, {{first}, "bob's file", tree}, change, {}, {});
  ASSERT_TRUE(secret.has_value());

  auto picked = apply_pick(bed.handle, *secret, false, "bob's file", nullptr);
  ASSERT_TRUE(picked.has_value()) << picked.error().message;
  // A skip is neither a stop nor an application: both flags stay false, and the file is not
  // written to disk.
  EXPECT_EQ(picked->skipped, std::vector<std::string>{"secret"});
  EXPECT_FALSE(picked->applied);
  EXPECT_FALSE(picked->stopped);
  EXPECT_FALSE(bed.disk("secret").has_value());
  // The selector "@-" is echoed in the last line and never resolved by the report.
  EXPECT_EQ(pick_report("cherry-pick", "@-", *secret, "bob's file", *picked),
            "warning: skipped secret — sealed to you, cannot cherry-pick (no key)\n"
            "cherry-pick " +
                short_version(*secret) + " (@-): nothing to apply\n");
}

}  // namespace
}  // namespace varn::cli
