/*
 * Checks how plan_absorb sorts hunks into absorbed and stayed ones, first over small hand-written
 * texts and then over a real repository. The helpers turn short codes into planner input: a
 * position becomes a version id, a string of digits becomes line owners, and a list of rows
 * becomes the path's history. Each table case runs through plan_absorb once, and its result is
 * compared either with a stay plan or with a full absorb plan. The last test also hands the plan
 * to refit_execute and reads back the rebuilt files, so planner and executor are held to the same
 * result.
 */
#include "varn-work/history/absorb_plan.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/position/version_contents.hpp"
#include "varn-work/refit/absorb_hunks.hpp"
#include "varn-work/refit/refit.hpp"
#include "varn-work/testing/refit_kinds_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Oid;

// Position 0 is the working version and 4 the deepest ancestor. The deepest owner a case names is
// position 4, for path s/t, so a shorter chain would leave that owner out of chain_index.
constexpr std::size_t kAbsorbPlanChainLength = 5;

// Fills the whole id with one byte, so position 3 is 0xa3 throughout. Chain, blame and history
// each build their ids here, which is how they agree without sharing a table.
Oid absorb_plan_version(std::size_t rank) {
  Oid oid{};
  oid.bytes.fill(static_cast<std::uint8_t>(0xa0 + rank));
  return oid;
}

// Copies the characters unchanged, with no terminator added, so the case with carriage returns
// reaches the planner with them still in the text.
codec::Bytes absorb_plan_bytes(std::string_view text) {
  return codec::Bytes(text.begin(), text.end());
}

// The path's text at the chain version of that rank, or none: unreadable.
struct AbsorbPlanRow {
  // Only positions where the path changed get a row. A row at 2 that comes first also stands for
  // position 1.
  std::size_t rank;
  // An empty text would be a readable empty file, which is not the same as no text: only the
  // latter makes the carry check answer kSealed.
  std::optional<std::string_view> text;
};

// Blame codes: a digit is the origin at that chain position, S sealed.
AbsorbPathWork absorb_plan_texts(std::string path, std::string_view parent,
                                 std::string_view working, std::string_view blame,
                                 std::vector<AbsorbPlanRow> history, bool too_large = false) {
  AbsorbPathTexts texts;
  texts.parent = absorb_plan_bytes(parent);
  texts.working = absorb_plan_bytes(working);
  // One code per line of the parent: "33332" over a, b, c, d, E2 gives the first four lines to
  // chain[3] and E2 to chain[2]. A digit 0 names the working version itself.
  for (const char code : blame) {
    if (code == 'S') {
      texts.blame.push_back({AbsorbLineOrigin::kSealed, Oid{}});
    } else {
      texts.blame.push_back(
          {AbsorbLineOrigin::kOrigin, absorb_plan_version(static_cast<std::size_t>(code - '0'))});
    }
  }
  // With this set, plan_absorb keeps the path whole before it cuts any hunk, so the blame and
  // history given beside it have no effect.
  texts.history_too_large = too_large;
  // Rows keep the order they are given in, which has to be newest first: the carry check gives up
  // with kNoAncestor when a row's position is lower than the next one it expects.
  for (const AbsorbPlanRow& row : history) {
    VersionContentRow content;
    content.version = absorb_plan_version(row.rank);
    if (row.text) content.content = absorb_plan_bytes(*row.text);
    texts.history.push_back(std::move(content));
  }
  return AbsorbPathWork{std::move(path), std::move(texts)};
}

// The chain and its index are filled in the same loop, so a position found through chain_index
// names the same version in chain. The planner relies on this when it turns a hunk's rank back
// into an id.
AbsorbInput absorb_plan_input(std::vector<AbsorbPathWork> paths) {
  AbsorbInput input;
  for (std::size_t rank = 0; rank < kAbsorbPlanChainLength; ++rank) {
    input.chain.push_back(absorb_plan_version(rank));
    input.chain_index.emplace(absorb_plan_version(rank), rank);
  }
  input.working = input.chain.front();
  input.paths = std::move(paths);
  return input;
}

AbsorbedHunk absorbed_into(std::string path, std::size_t rank) {
  return AbsorbedHunk{std::move(path), absorb_plan_version(rank)};
}

constexpr auto kNoAncestor = StayReason::kNoAncestor;
constexpr auto kSealed = StayReason::kSealed;

// The history every case below builds on for the path f: chain[3] wrote a..e, chain[2] turned e
// into E2, chain[1] touched something else.
const char kFAtRank3[] = "a\nb\nc\nd\ne\n";
// This is also the parent's text, since chain[1] left f alone. The history of f therefore starts
// at position 2.
const char kFAtRank2[] = "a\nb\nc\nd\nE2\n";

// The cases cover both ways a path stays: before any carry, because of its contents or its owners,
// and after a failed carry, which keeps back even the hunks that have an owner.
TEST(PlanAbsorb, PlacesEachHunkWithItsOwnerAndSaysWhyTheRestStays) {
  struct Case {
    const char* what;
    std::vector<AbsorbPathWork> paths;
    // An AbsorbStay plan when nothing is absorbed.
    std::vector<AbsorbedHunk> absorbed;
    // Stays are expected in path order, and within a path in the order the cut reports them: g
    // gives kNoAncestor and then kSealed.
    std::vector<StayedHunk> stayed;
    // Targets and start are compared only when something is absorbed; the stay cases fill them
    // with an empty set and 0.
    std::set<std::size_t> targets;
    std::size_t start;
  };
  // For a hunk owned at 3 the first row is carried as position 1 and moves the next expected
  // position to 3; the second row is carried there and moves it to 4, past the deepest owner, so
  // the check passes.
  const std::vector<AbsorbPlanRow> f_history{{2, kFAtRank2}, {3, kFAtRank3}};
  // Rows below the deepest owner are not looked at. For h the deepest owner is 1, so its row at 2,
  // which lacks the changed line, does no harm. In the sealed case the hunk on chain[2] still goes
  // although chain[3] has no text. A history of only {1} with an owner at 3 stops with position 2
  // unanswered, which gives kNoAncestor.
  const Case cases[] = {
      {"files added or removed, and one unreadable",
       {{"added", AbsorbOneSideAbsent{}},
        {"locked", AbsorbUnreadable{}},
        {"removed", AbsorbOneSideAbsent{}}},
       {},
       {{"added", kNoAncestor}, {"locked", kSealed}, {"removed", kNoAncestor}},
       {},
       0},
      {"two hunks of one path owned by two ancestors",
       {absorb_plan_texts("f", kFAtRank2, "A\nb\nc\nd\nX\n", "33332", f_history)},
       {absorbed_into("f", 3), absorbed_into("f", 2)},
       {},
       {2, 3},
       3},
      {"a path whose hunks all stay",
       {absorb_plan_texts("g", "a\nb\n", "A\nb\nc\n", "0S", {{1, "a\nb\n"}})},
       {},
       {{"g", kNoAncestor}, {"g", kSealed}},
       {},
       0},
      {"every hunk owned by the first parent",
       {absorb_plan_texts("h", "x\ny\n", "x\nY\n", "21", {{1, "x\ny\n"}, {2, "x\n"}})},
       {absorbed_into("h", 1)},
       {},
       {1},
       1},
      {"owned and stayed hunks of several paths, in path order",
       // chain[3]'s text of f is sealed: lines older than chain[2] are sealed, and a hunk on
       // them stays while one on chain[2]'s line goes.
       {absorb_plan_texts("f", kFAtRank2, "A\nb\nc\nd\nX\n", "SSSS2",
                          {{2, kFAtRank2}, {3, std::nullopt}}),
        {"n", AbsorbOneSideAbsent{}},
        absorb_plan_texts("s/t", "p\nq\n", "P\nq\n", "4", {{4, "p\nq\n"}})},
       {absorbed_into("f", 2), absorbed_into("s/t", 4)},
       {{"f", kSealed}, {"n", kNoAncestor}},
       {2, 4},
       4},
      {"a path without usable line history stays whole",
       {absorb_plan_texts("f", kFAtRank2, "A\nb\nc\nd\nX\n", "33332", f_history, true)},
       {},
       {{"f", kNoAncestor}},
       {},
       0},
      // chain[2] put x between a and b, chain[1] took it out again: the run a, b that chain[3]
      // wrote is not together in chain[2], which would be re-anchored with the old lines.
      {"a hunk that does not fit a version in between keeps the whole path",
       {absorb_plan_texts("f", "a\nb\nc\n", "A\nB\nc\nD\n", "333",
                          {{1, "a\nb\nc\n"}, {2, "a\nx\nb\nc\n"}, {3, "a\nb\nc\n"}})},
       {},
       {{"f", kNoAncestor}},
       {},
       0},
      {"carriage returns at a version to be rewritten keep the whole path",
       {absorb_plan_texts("f", "a\nb\n", "a\nB\n", "33",
                          {{1, "a\nb\n"}, {2, "a\r\nb\r\n"}, {3, "a\nb\n"}})},
       {},
       {{"f", kNoAncestor}},
       {},
       0},
      {"a version to be rewritten that cannot be read keeps the whole path",
       {absorb_plan_texts("f", "a\nb\n", "a\nB\n", "33", {{1, "a\nb\n"}, {2, std::nullopt}})},
       {},
       {{"f", kSealed}},
       {},
       0},
      {"a history that stops short of the owner keeps the whole path",
       {absorb_plan_texts("f", "a\nb\n", "a\nB\n", "33", {{1, "a\nb\n"}})},
       {},
       {{"f", kNoAncestor}},
       {},
       0},
      {"the owner's own text is checked too",
       {absorb_plan_texts("f", "a\nb\n", "a\nB\n", "33", {{1, "a\nb\n"}, {3, "a\nz\n"}})},
       {},
       {{"f", kNoAncestor}},
       {},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AbsorbInput input = absorb_plan_input(c.paths);
    const RefitPlan plan = plan_absorb(input);
    if (c.absorbed.empty()) {
      const auto* stay = std::get_if<AbsorbStayPlan>(&plan);
      // A failed ASSERT leaves the whole test, not just this case, because the next line would
      // read through a null pointer.
      ASSERT_NE(stay, nullptr);
      EXPECT_EQ(stay->stayed, c.stayed);
      continue;
    }
    const auto* absorb = std::get_if<AbsorbPlan>(&plan);
    ASSERT_NE(absorb, nullptr);
    EXPECT_EQ(absorb->chain, input.chain);
    EXPECT_EQ(absorb->working, input.working);
    EXPECT_EQ(absorb->absorbed, c.absorbed);
    EXPECT_EQ(absorb->stayed, c.stayed);
    EXPECT_EQ(absorb->targets, c.targets);
    EXPECT_EQ(absorb->start, c.start);
    // Each placed path holds its cut, as carried by the executor.
    std::set<std::string> placed;
    // A set, because a path with several absorbed hunks has one entry in the plan: f absorbed into
    // 3 and 2 counts once.
    for (const AbsorbedHunk& row : c.absorbed) placed.insert(row.path);
    ASSERT_EQ(absorb->hunks.size(), placed.size());
    for (const AbsorbPathWork& work : c.paths) {
      // Paths that stayed are skipped before std::get, which would throw for one like n that holds
      // no texts.
      if (!placed.contains(work.path)) continue;
      const auto& texts = std::get<AbsorbPathTexts>(work.contents);
      // Cutting the same texts again must give the set stored in the plan, so the planner passes
      // on the cut as it was, with its stays included.
      EXPECT_EQ(absorb->hunks.at(work.path),
                cut_absorb_hunks(texts.parent, texts.working, texts.blame, input.chain_index))
          << work.path;
    }
  }
}

// What the planner places, the executor carries: the plan made from a real history's texts (the
// owners given as blame would give them) rebuilds every version of the span with the hunks it
// must hold, and the working change keeps only what stayed.
TEST(PlanAbsorb, WhatItPlacesTheExecutorCarriesIntoEveryVersionOfTheSpan) {
  using testing::RefitFiles;
  testing::RefitKindsRepo repo({true, testing::RefitKindsPlace::kPrimaryTip});
  // The path f changes at c3 and c2 only; c1 just adds g. Its first line belongs to c2 and the
  // other three to c3.
  const Oid c3 = repo.finalized({}, {{"f", "one\ntwo\nthree\n"}}, "c3");
  const Oid c2 = repo.finalized({c3}, {{"f", "zero\none\ntwo\nthree\n"}}, "c2");
  const Oid c1 = repo.finalized({c2}, {{"f", "zero\none\ntwo\nthree\n"}, {"g", "g\n"}}, "c1");
  // Against the parent this makes three hunks in f (zero to ZERO, two to TWO, and four added at
  // the end) and one new file, n.
  const RefitFiles working_files{
      {"f", "ZERO\none\nTWO\nthree\nfour\n"}, {"g", "g\n"}, {"n", "new\n"}};
  const Oid w = repo.working(c1, working_files, "my work");
  repo.stand(c1);

  AbsorbInput input;
  input.chain = {w, c1, c2, c3};
  for (std::size_t rank = 0; rank < input.chain.size(); ++rank) {
    input.chain_index.emplace(input.chain[rank], rank);
  }
  input.working = w;
  AbsorbPathTexts f;
  const auto address_at = [&repo](const Oid& version) {
    return repo.ws.engine.graph_path_entry(version, "f")->address;
  };
  // Newest first, and without c1, whose f is the text c2 wrote. The row for c2 answers for both.
  const std::vector<std::pair<Oid, std::optional<Oid>>> points{{c2, address_at(c2)},
                                                               {c3, address_at(c3)}};
  f.history = path_contents_by_version(repo.ws, points);
  // The newest row holds the parent's text because c1 did not touch f. It is copied out here,
  // before f is moved into the input.
  f.parent = *f.history.front().content;
  f.working = absorb_plan_bytes(working_files.at("f"));
  f.blame = {{AbsorbLineOrigin::kOrigin, c2},
             {AbsorbLineOrigin::kOrigin, c3},
             {AbsorbLineOrigin::kOrigin, c3},
             {AbsorbLineOrigin::kOrigin, c3}};
  input.paths.push_back(AbsorbPathWork{"f", std::move(f)});
  input.paths.push_back(AbsorbPathWork{"n", AbsorbOneSideAbsent{}});

  // Not const, because the executor takes the plan by move further down. The checks through
  // planned have to come before that.
  RefitPlan plan = plan_absorb(input);
  const auto* planned = std::get_if<AbsorbPlan>(&plan);
  ASSERT_NE(planned, nullptr);
  // Rows follow the order of the hunks in the text. The added line four goes to c3, which owns the
  // line just above it.
  EXPECT_EQ(planned->absorbed, (std::vector<AbsorbedHunk>{{"f", c2}, {"f", c3}, {"f", c3}}));
  EXPECT_EQ(planned->stayed, (std::vector<StayedHunk>{{"n", kNoAncestor}}));
  EXPECT_EQ(planned->start, 3u);

  auto outcome = refit_execute(repo.ws, std::move(plan), {});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  const auto* absorbed = std::get_if<AbsorbOutcome>(&*outcome);
  ASSERT_NE(absorbed, nullptr);
  ASSERT_EQ(absorbed->reanchored.size(), 3u);
  const Workspace after = repo.open();
  // The rebuilt versions come oldest first. The new c3 takes TWO and four but not ZERO, since that
  // hunk belongs to c2 and c3 never had the line.
  EXPECT_EQ(repo.files_of(after, absorbed->reanchored[0].new_version),
            (RefitFiles{{"f", "one\nTWO\nthree\nfour\n"}}));
  // A version receives the hunks owned at its position or deeper, so c2 gets its own ZERO as well
  // as the two owned by c3.
  EXPECT_EQ(repo.files_of(after, absorbed->reanchored[1].new_version),
            (RefitFiles{{"f", "ZERO\none\nTWO\nthree\nfour\n"}}));
  EXPECT_EQ(repo.files_of(after, absorbed->reanchored[2].new_version),
            (RefitFiles{{"f", "ZERO\none\nTWO\nthree\nfour\n"}, {"g", "g\n"}}));
  ASSERT_EQ(after.working_slot.kind, WorkingSlot::Kind::kWorking);
  // The working version still holds the same files as before; what shrank is its difference from
  // the new parent.
  EXPECT_EQ(repo.files_of(after, after.working_slot.version), working_files)
      << "only the new file stays in the working change";
}

}  // namespace
}  // namespace varn::work
