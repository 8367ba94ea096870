/*
 * Pins the advice texts by comparing them with full expected strings or telling fragments. The
 * cases that need a workspace build a small history graph, write a PR map or an operation log
 * beside it, and then change that one graph step by step, so their expectations depend on the
 * order of the statements. The path and checkout cases call the functions with plain values. Long
 * expected texts are written out by hand instead of being taken from the code under test, except
 * for the removals block, which has a test of its own and is then reused.
 */
#include "varn-work/ferry/advice.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-core/store/op_log_file.hpp"
#include "varn-work/testing/history_graph.hpp"

namespace varn::work {
namespace {

// Shared by the lane and sealed-work tests. It is a separate copy of the production wording, so an
// edit to either one alone fails here.
const std::string kFreshLane =
    "to land it through review, redo the work in a fresh lane: `varn lane new` from the primary, "
    "copy across the files this lane changed (first checking that landed main has not changed "
    "them beyond what this lane holds), then `varn describe -m`, `varn-first review`, and land "
    "the new PR (#962).";

// Walks one graph through four states: empty, a tip without a PR map, a tip the map knows, and a
// working change on top of that tip. Only the third may name the PR.
TEST(LaneLandRemedy, NamesThePrOfTheTipOnlyWithoutAWorkingChange) {
  testing::HistoryGraph g;
  EXPECT_EQ(lane_land_remedy(g.handle), kFreshLane);  // nothing to resolve
  const codec::Oid tip = g.node(testing::vid(0x01), {.change = testing::cid(0x0c)});
  EXPECT_EQ(lane_land_remedy(g.handle), kFreshLane);  // no pr-map
  // A row holds the change id in hex, the review branch, the PR number and its state. The lookup
  // starts from a version, so the tip has to carry the same change id, 0x0c, as the row.
  g.dir.write(".varn/git-mirror/pr-map",
              codec::hex_encode(testing::cid(0x0c)) + " review/lane-1 41 open\n");
  EXPECT_EQ(lane_land_remedy(g.handle),
            "PR #41 carries this lane's tip, so `varn-first land --pr 41` lands it.");
  // The working change has the PR's tip as its parent and the map is left in place, so the return
  // to the fresh-lane text comes from the working change alone.
  const codec::Oid working = g.node(testing::vid(0x02), {.parents = {tip}});
  g.working(working);
  EXPECT_EQ(lane_land_remedy(g.handle), kFreshLane);
}

const std::string kSealedPrimary =
    "the sealed work is now a signed line no PR carries.\n  to land it through review from the "
    "primary, which only an operator who owns this tree outright does (`--allow-primary`, ADR "
    "0050):\n  make a follow-up working change (any edit, then `varn describe --allow-primary -m "
    "\"<subject>\"`),\n  run `varn-first review --allow-primary` (and a plain `varn ferry` first "
    "if it asks)\n  — its branch carries the sealed work — then `varn-first land --pr <n> "
    "--allow-primary`.";

// Starts without a lane id for the primary's text, then sets one on the same handle. From there
// the result is the sealed line followed by whatever lane_land_remedy says, first without and then
// with a PR for the tip.
TEST(SealedWorkAdvice, PrimaryTextOrTheLaneRemedy) {
  testing::HistoryGraph g;
  EXPECT_EQ(sealed_work_advice(g.handle), kSealedPrimary);
  // Pins the length of the expected text itself, so the same edit made in both copies is still
  // noticed when it changes the length. The count is in bytes, in which each long dash takes
  // three.
  EXPECT_EQ(kSealedPrimary.size(), 463U);
  g.handle.lane_id = "lane-1";
  EXPECT_EQ(sealed_work_advice(g.handle),
            "the sealed work is now a signed line no PR carries.\n  " + kFreshLane);
  const codec::Oid tip = g.node(testing::vid(0x01), {.change = testing::cid(0x0c)});
  g.handle.tip = tip;
  g.dir.write(".varn/git-mirror/pr-map",
              codec::hex_encode(testing::cid(0x0c)) + " review/lane-1 41 open\n");
  EXPECT_EQ(sealed_work_advice(g.handle),
            "the sealed work is now a signed line no PR carries.\n  PR #41 carries this lane's "
            "tip, so `varn-first land --pr 41` lands it.");
}

// Writes an operation log with one record per row, in row order. Each row gives the operation's
// kind and the heads its view shows.
void write_ops(const testing::HistoryGraph& g,
               const std::vector<std::pair<std::string, std::vector<codec::Oid>>>& rows) {
  std::vector<core::OpRecord> records;
  for (const auto& [kind, heads] : rows) {
    core::OpRecord record;
    // Taken before the push, so numbering starts at 1 and a row's place in the list is the number
    // the advice prints.
    record.number = static_cast<std::uint32_t>(records.size() + 1);
    record.kind = kind;
    codec::Bytes bytes;
    // The heads are laid end to end as raw bytes with no separator, so two heads make one run of
    // twice an id's length.
    for (const codec::Oid& head : heads) bytes.insert(bytes.end(), head.begin(), head.end());
    record.view[0] = std::move(bytes);
    records.push_back(std::move(record));
  }
  // ASSERT_TRUE returns from the function it stands in, which must be void. A failed write is
  // recorded, yet the calling test carries on with its own checks.
  ASSERT_TRUE(core::write_op_log(g.handle.layout, records).has_value());
}

// Covers the reopen text with and without an operation to go back to, the PR number and its
// placeholder, and the lane alternative. The log and the map are written halfway through, so the
// checks above them see neither.
TEST(FinalizedReviewAdvice, ReopenAndAlternativeForms) {
  testing::HistoryGraph g;
  // This version and the next share one change id, as a change does before and after it is
  // finalized; the advice names both of them lwkkkkkk.
  const codec::Oid described = g.node(testing::vid(0x01), {.change = testing::cid(0x1c)});
  const codec::Oid v = g.node(testing::vid(0x02), {.change = testing::cid(0x1c)});
  const codec::Oid bare = g.node(testing::vid(0xab, 0x01), {});
  constexpr std::string_view kHead =
      "is already finalized — review projects *unsigned* WIP (ADR 0039), and a signed change is "
      "not that.\n  ";
  // No operation recorded it, no PR: the plain reopen and "<n>".
  EXPECT_EQ(finalized_review_advice(g.handle, v),
            fmt::format("change lwkkkkkk {}reopen it: `varn edit lwkkkkkk`, then re-run "
                        "`varn-first review`.\n  or skip review and land it as it stands: "
                        "`varn-first land --pr <n>`.",
                        kHead));
  // A version without a change id goes by its first 8 hex digits.
  EXPECT_TRUE(finalized_review_advice(g.handle, bare).starts_with("change ab000000 is already"));

  // Operation 3 is the first to show v. The view offered is the one just before it, operation 2,
  // and not operation 1, though both show the described version.
  write_ops(g, {{"describe", {described}}, {"snapshot", {described}}, {"new", {v}}});
  // The row names the change id and no version, which is enough for PR 9 to be found for v.
  g.dir.write(".varn/git-mirror/pr-map",
              codec::hex_encode(testing::cid(0x1c)) + " review/main 9 open\n");
  EXPECT_EQ(finalized_review_advice(g.handle, v),
            fmt::format("change lwkkkkkk {}reopen it: `varn op restore 2` (the "
                        "described-but-unsigned view — rewrites the working tree; `varn op "
                        "restore 3` returns it exactly) or `varn edit lwkkkkkk`, then re-run "
                        "`varn-first review`.\n  or skip review and land it as it stands: "
                        "`varn-first land --pr 9`.",
                        kHead));
  // In a lane the alternative is the lane's remedy: here the PR that carries its tip.
  g.handle.lane_id = "lane-1";
  // Checks the ending alone, since setting the lane id changes just the alternative; the reopen
  // part was compared in full above.
  EXPECT_TRUE(finalized_review_advice(g.handle, v)
                  .ends_with("\n  or, without reopening it: PR #9 carries this lane's tip, so "
                             "`varn-first land --pr 9` lands it."));
}

// Counts from 1, so the last name equals the size and the expected lists can be read off directly.
std::vector<std::string> numbered_paths(std::size_t n) {
  std::vector<std::string> paths;
  for (std::size_t i = 1; i <= n; ++i) paths.push_back(fmt::format("p{}", i));
  return paths;
}

// The cases sit on both sides of the limit: 8 paths fit with no count, and 9 is the first size
// that cuts the list. Zero has its own sentence.
TEST(ShortPathList, EightShownThenACount) {
  const std::vector<std::pair<std::size_t, std::string>> cases{
      {0, "(no path this identity can open)"},
      {1, "p1"},
      {8, "p1, p2, p3, p4, p5, p6, p7, p8"},
      {9, "p1, p2, p3, p4, p5, p6, p7, p8, … and 1 more"},
      {12, "p1, p2, p3, p4, p5, p6, p7, p8, … and 4 more"},
  };
  // The streamed size tells which row failed.
  for (const auto& [n, want] : cases) EXPECT_EQ(short_path_list(numbered_paths(n)), want) << n;
}

// The first check passes a trailer along with no removals: the trailer must vanish too, or callers
// would print a closing line for a block that is not there.
TEST(CatchUpRemovalsNote, EmptyWithoutRemovals) {
  EXPECT_EQ(catch_up_removals_note({}, "main", "tail\n"), "");
  const std::vector<std::string> removed{"old.txt", "docs/x"};
  EXPECT_EQ(catch_up_removals_note(removed, "origin/main", "tail\n"),
            "    ⚠ 2 of those the catch-up REMOVED — they are gone from the tree, so `git "
            "hash-object`\n      errors on them and `rm` has nothing to take: old.txt, docs/x\n  "
            "    git ls-tree origin/main -- <path>\n      #  no output = landed main dropped it "
            "too, so the removal IS the land's\n      #  a row     = landed main still carries "
            "it, so this removal was NOT the\n      #              land's — the ref is stale "
            "(fetch and ask again) or the\n      #              path was live work this catch-up "
            "wrote over; either way\n      #              read it before you act on it\ntail\n");
}

// Two full 40-digit commits that differ from the first digit on, so a swap of checkout and landed
// main would show in the text, where each is cut to 12 digits.
const std::string kCheckoutCommit = "0123456789abcdef0123456789abcdef01234567";
const std::string kLandedCommit = "fedcba9876543210fedcba9876543210fedcba98";

// Compares the whole block once with both changed and removed paths, then checks the two one-sided
// cases through the lines where they differ.
TEST(CheckoutCatchUpAdvice, OnMainTheFastForwardRoute) {
  const CheckoutAhead ahead{kCheckoutCommit, kLandedCommit, "main"};
  const std::vector<std::string> changed{"a.txt", "b.txt"};
  const std::vector<std::string> removed{"gone.txt"};
  const std::string text = checkout_catch_up_advice(ahead, changed, removed);
  // The 3 is two changed paths plus one removed, while the list after it names only the changed
  // ones. The removals block must stand between the `rm` line and the merge line, because its
  // steps come before the fast-forward.
  EXPECT_EQ(text,
            "  ⚠ the checkout's git main (0123456789ab) is behind landed main (fedcba987654), "
            "and\n    this catch-up just wrote landed content over that tree — git reads it as\n "
            "   3 local change(s) and will not fast-forward past them: a.txt, b.txt\n    varn "
            "side first was right (#687); this is the rest of it, from the repo root:\n      git "
            "fetch origin   # a land pushes main from the MIRROR, never from here,\n      #      "
            "              so origin/main is one land stale — and both proofs read it\n      test "
            "\"$(git hash-object <path>)\" = \"$(git rev-parse origin/main:<path>)\"\n      git "
            "checkout -- <path>   # equal, and tracked\n      rm <path>                # equal, "
            "and untracked — the merge restores it\n" +
                catch_up_removals_note(
                    removed, "origin/main",
                    "      git checkout -- <path>   # git's copy back, for the ff to delete\n") +
                "      git merge --ff-only origin/main\n    ⚠ compare BYTES as above, not `git "
                "diff`: it cannot see an untracked path and\n      reports \"differs\" whatever "
                "that path holds — and every land writes one, a\n      new "
                "docs/benchmarks/series/<change-id>.json.\n    ⚠ anything else `git status` "
                "shows is not from this catch-up — it is someone's\n      live work. Prove it "
                "the same way before discarding it.\n");
  // Nothing removed: no removal block, the merge line follows the `rm` line.
  EXPECT_NE(checkout_catch_up_advice(ahead, changed, {})
                .find("the merge restores it\n      git merge --ff-only origin/main\n"),
            std::string::npos);
  // Only removals: the path text says so, and the block is there.
  const std::string removals_only = checkout_catch_up_advice(ahead, {}, removed);
  // Zero written plus one removed gives 1, and the path text explains the empty list instead of
  // using short_path_list's wording for no paths.
  EXPECT_NE(removals_only.find("1 local change(s) and will not fast-forward past them: (nothing "
                               "written — this catch-up's whole delta was removals, below)\n"),
            std::string::npos);
  EXPECT_NE(removals_only.find("    ⚠ 1 of those the catch-up REMOVED"), std::string::npos);
}

// Covers the route for a HEAD that is not on main, with no branch at all and then with a named
// one.
TEST(CheckoutCatchUpAdvice, ElsewhereMoveOnlyTheRef) {
  const std::vector<std::string> changed{"a.txt"};
  const std::string detached = checkout_catch_up_advice(
      CheckoutAhead{kCheckoutCommit, kLandedCommit, std::nullopt}, changed, {});
  // With nothing removed, the line on equal bytes runs straight into the closing warning. The
  // words for the detached HEAD stand unquoted wherever a branch name would.
  EXPECT_EQ(detached,
            "  ⚠ the checkout's git main (0123456789ab) is behind landed main (fedcba987654), "
            "and\n    this catch-up just wrote landed main's content over the tree — which git\n "
            "   has on a detached HEAD, not on main. move the ref, and only the ref:\n      git "
            "fetch origin main:main   # leaves HEAD and the working tree alone\n    ⚠ `git merge "
            "--ff-only origin/main` is for a HEAD on main and refuses here,\n      and dropping "
            "`--ff-only` moves a branch another session may be parked on (#640).\n    the 1 "
            "path(s) it changed are landed main's content, not what a detached HEAD carries: "
            "a.txt\n    tell one from the other by BYTES, against the ref you just moved — `git "
            "diff`\n      cannot see an untracked path and reports \"differs\" whatever it "
            "holds:\n      test \"$(git hash-object <path>)\" = \"$(git rev-parse "
            "main:<path>)\"\n    equal means the path is landed main's content and none of a "
            "detached HEAD's work is in it.\n    ⚠ what to reconcile it TO is a detached HEAD's "
            "call and is not printed here: only the\n      position that owns the tree knows "
            "which content wins on it (#640).\n");
  // A name that differs from `main` only in case is another branch, quoted.
  const std::vector<std::string> removed{"gone.txt"};
  const std::string other = checkout_catch_up_advice(
      CheckoutAhead{kCheckoutCommit, kLandedCommit, "Main"}, changed, removed);
  EXPECT_NE(other.find("has on 'Main', not on main."), std::string::npos);
  // The doubled mark is the name's closing quote followed by the possessive. The reused note takes
  // main as its ref and an empty trailer, so the closing warning follows it directly.
  EXPECT_NE(other.find("none of 'Main''s work is in it.\n" +
                       catch_up_removals_note(removed, "main", "") + "    ⚠ what to reconcile"),
            std::string::npos);
  // One changed and one removed path make 2.
  EXPECT_NE(other.find("the 2 path(s) it changed"), std::string::npos);
}

}  // namespace
}  // namespace varn::work
