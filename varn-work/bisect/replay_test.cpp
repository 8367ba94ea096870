/*
 * Feeds hand-built directives to bisect_replay over a recorded history, without parsing any
 * transcript text. One test covers the refusal for an absent change and its hint, the other a
 * replay that succeeds. Both look at the returned step and then at the session loaded from disk,
 * since a refusal must leave none and a success must leave the one described.
 */
#include "varn-work/bisect/replay.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-core/engine/version_building.hpp"
#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/bisect_state.hpp"

namespace varn::work {
namespace {

using testing::SignedHistory;

BisectDirective replay_mark(Verdict verdict, const codec::Oid& id, std::uint64_t line) {
  BisectDirective mark;
  mark.kind = BisectDirective::Kind::kMark;
  mark.verdict = verdict;
  mark.id = id;
  // Shows up only in the refusal text, so the numbers need not match positions in the vector.
  mark.line = line;
  return mark;
}

// Whether the graph reaches back to the root decides the hint under a refusal for a change the
// store does not hold: a history cut short may hold it behind its frontier.
TEST(BisectReplaySession, AMissingChangeHintsAtTheFrontierOnlyInAShallowHistory) {
  for (const bool shallow : {false, true}) {
    SCOPED_TRACE(shallow);
    SignedHistory history;
    // Recorded in both rounds, so the graph holds one id the marks can resolve.
    const codec::Oid c1 = history.record({{"v", "1\n"}}, "c1");
    if (shallow) {
      codec::Oid beyond;
      beyond.bytes.fill(0x11);
      // The new version names a parent that was never added, which is what makes the history count
      // as cut short.
      ASSERT_TRUE(core::add_version_default(history.handle.engine, {{beyond}, "cut", {}}));
    }
    codec::Oid unknown;
    unknown.bytes.fill(0x22);
    const std::vector<BisectDirective> directives{
        BisectDirective{}, replay_mark(Verdict::kBad, c1, 2),
        replay_mark(Verdict::kGood, unknown, 3), replay_mark(Verdict::kSkip, unknown, 4)};
    auto step = bisect_replay(history.handle, directives);
    ASSERT_FALSE(step.has_value());
    const std::string& text = step.error().message;
    EXPECT_TRUE(
        text.starts_with("replay refused — this store does not hold 1 of the 3 change(s) "
                         "the transcript names:\n  line 3: " +
                         std::string(64, '2') + "\nnothing was written."))
        << text;
    // Compared with the flag rather than just expected, so the complete history must not give this
    // hint.
    EXPECT_EQ(text.ends_with("this position is SHALLOW, so a named change may be behind its "
                             "frontier — `varn fetch --deepen all` widens it.\n"),
              shallow)
        << text;
    EXPECT_FALSE(load_bisect_state(history.handle.layout).has_value());
  }
}

TEST(BisectReplaySession, MarksLandInTheirListsOnceWithTheTranscriptsTerms) {
  SignedHistory history;
  std::vector<codec::Oid> c;
  for (int i = 1; i <= 5; ++i) {
    c.push_back(history.record({{"v", std::to_string(i) + "\n"}}, "c" + std::to_string(i)));
  }
  BisectDirective terms;
  terms.kind = BisectDirective::Kind::kTerms;
  terms.terms = {"old", "new"};
  // Two bad marks on different changes, then a good and a skip that are each repeated, to tell
  // replacing from collecting.
  const std::vector<BisectDirective> directives{BisectDirective{},
                                                terms,
                                                replay_mark(Verdict::kBad, c[3], 3),
                                                replay_mark(Verdict::kBad, c[4], 4),
                                                replay_mark(Verdict::kGood, c[0], 5),
                                                replay_mark(Verdict::kSkip, c[2], 6),
                                                replay_mark(Verdict::kGood, c[0], 7),
                                                replay_mark(Verdict::kSkip, c[2], 8)};
  // Eight directives, of which the start and the terms are not marks; the repeats still count.
  EXPECT_EQ(bisect_mark_count(directives), 6U);
  auto step = bisect_replay(history.handle, directives);
  ASSERT_TRUE(step.has_value()) << step.error().message;
  // With c1 good and c5 bad the suspects are c2 to c5. Skipping c3 leaves others to test, so the
  // search goes on.
  EXPECT_EQ(step->kind, BisectStep::Kind::kTesting);
  const BisectState state = load_bisect_state(history.handle.layout).value();
  EXPECT_EQ(state.terms, (BisectTerms{"old", "new"}));
  // The later bad mark replaces the earlier one, although c4 would have been the tighter bound.
  EXPECT_EQ(state.bad, c[4]);
  EXPECT_EQ(state.goods, std::vector<codec::Oid>{c[0]});
  EXPECT_EQ(state.skips, std::vector<codec::Oid>{c[2]});
  // The last recorded change is the working version when the replay starts.
  EXPECT_EQ(state.started_from, c[4]);
  EXPECT_EQ(state.checked_out, step->midpoint);
  EXPECT_EQ(history.ops().back().description, "replay 6 mark(s)");
}

}  // namespace
}  // namespace varn::work
