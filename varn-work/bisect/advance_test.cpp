#include "varn-work/bisect/advance.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>

#include <string>
#include <vector>

#include "varn-core/testing/fixtures.hpp"
#include "varn-work/testing/signed_history.hpp"

namespace varn::work {
namespace {

using codec::Oid;

// c1..c5 in a line, the file `v` holding 1..5; the tree shows c5.
struct BisectLine {
  testing::SignedHistory history;
  std::vector<Oid> c;
  BisectLine() {
    for (int n = 1; n <= 5; ++n) {
      c.push_back(history.record({{"v", std::to_string(n)}}, "c" + std::to_string(n)));
    }
  }
  std::optional<BisectState> session() const { return load_bisect_state(history.handle.layout); }
};

TEST(AdvanceBisect, MarksNarrowMoveTheTreeAndRefusalsKeepEverything) {
  BisectLine line;
  testing::SignedHistory& h = line.history;
  const auto& c = line.c;
  BisectState state;
  state.terms = default_bisect_terms();
  state.started_from = c[4];
  ASSERT_TRUE(save_bisect_state(state, h.handle.layout));

  // One bound: recorded, nothing checked out, the tree unmoved.
  state.bad = c[4];
  auto step = advance_bisect(h.handle, state, bisect_mark_description(Verdict::kBad, c[4]));
  ASSERT_TRUE(step.has_value()) << step.error().message;
  EXPECT_EQ(*step, BisectStep::recorded());
  EXPECT_EQ(line.session(), state);
  EXPECT_EQ(h.disk("v"), "5");

  // Both bounds: c3 is the midpoint of c2..c5, and the tree shows it.
  h.reopen();
  state.goods.push_back(c[0]);
  step = advance_bisect(h.handle, state, bisect_mark_description(Verdict::kGood, c[0]));
  ASSERT_TRUE(step.has_value()) << step.error().message;
  EXPECT_EQ(*step, BisectStep::testing(4, c[2]));
  EXPECT_EQ(state.checked_out, c[2]);
  EXPECT_EQ(line.session(), state);
  EXPECT_EQ(h.disk("v"), "3");
  const BisectState testing_c3 = state;

  // A bad mark below a good change fails the narrowing; an edit no change records stops the move
  // guard. Neither keeps the mark, writes the session or moves the tree.
  struct Refusal {
    const char* what;
    std::string edit;
    BisectState state;
    std::string contains;
  };
  BisectState below = testing_c3;
  below.goods.push_back(c[3]);
  below.bad = c[2];
  BisectState marked = testing_c3;
  marked.bad = c[2];
  const Refusal refusals[] = {
      {"straddle", "3", below,
       "good change " + bisect_short_id(c[3]) +
           " is not an ancestor of the bad change — the two must straddle the regression"},
      {"move guard", "edited", marked,
       "refusing to move the working tree: 1 path holds edits no change records, and checking "
       "out the next change in the search would destroy them\n  v\n"},
  };
  for (const Refusal& r : refusals) {
    h.reopen();
    h.edit({{"v", r.edit}});
    BisectState attempt = r.state;
    auto refused = advance_bisect(h.handle, attempt, "bad " + bisect_short_id(c[2]));
    ASSERT_FALSE(refused.has_value()) << r.what;
    EXPECT_NE(refused.error().message.find(r.contains), std::string::npos)
        << r.what << ": " << refused.error().message;
    EXPECT_EQ(line.session(), testing_c3) << r.what;
    EXPECT_EQ(h.disk("v"), r.edit) << r.what;
  }
  h.edit({{"v", "3"}});

  // c3 bad leaves c2; c2 good names c3, checked out for inspection.
  h.reopen();
  state.bad = c[2];
  step = advance_bisect(h.handle, state, bisect_mark_description(Verdict::kBad, c[2]));
  ASSERT_TRUE(step.has_value()) << step.error().message;
  EXPECT_EQ(*step, BisectStep::testing(2, c[1]));
  EXPECT_EQ(h.disk("v"), "2");
  h.reopen();
  state.goods.push_back(c[1]);
  step = advance_bisect(h.handle, state, bisect_mark_description(Verdict::kGood, c[1]));
  ASSERT_TRUE(step.has_value()) << step.error().message;
  EXPECT_EQ(*step, BisectStep::found(c[2]));
  EXPECT_EQ(line.session()->checked_out, c[2]);
  EXPECT_EQ(h.disk("v"), "3");
}

TEST(AdvanceBisect, ExhaustedByTheFirstCompleteMarkLeavesTheTree) {
  BisectLine line;
  testing::SignedHistory& h = line.history;
  const auto& c = line.c;
  BisectState state;
  state.terms = default_bisect_terms();
  state.started_from = c[4];
  state.bad = c[4];
  state.skips = {c[1], c[2], c[3]};
  ASSERT_TRUE(save_bisect_state(state, h.handle.layout));
  state.goods.push_back(c[0]);
  auto step = advance_bisect(h.handle, state, bisect_mark_description(Verdict::kGood, c[0]));
  ASSERT_TRUE(step.has_value()) << step.error().message;
  std::vector<Oid> suspects = {c[1], c[2], c[3], c[4]};
  std::sort(suspects.begin(), suspects.end());
  EXPECT_EQ(*step, BisectStep::exhausted(suspects));
  EXPECT_EQ(state.checked_out, std::nullopt);
  EXPECT_EQ(line.session(), state);
  EXPECT_EQ(h.disk("v"), "5");
}

std::atomic<int> g_bisect_interrupts{0};

// An interrupt that comes while the session is saved and the tree moved waits for the hold to
// end, then arrives.
TEST(BisectSignalHold, AnInterruptWaitsForTheHoldToEnd) {
  struct sigaction counting {};
  counting.sa_handler = [](int) { ++g_bisect_interrupts; };
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGINT, &counting, &before), 0);
  {
    const BisectSignalHold hold;
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(g_bisect_interrupts.load(), 0);
  }
  EXPECT_EQ(g_bisect_interrupts.load(), 1);
  sigaction(SIGINT, &before, nullptr);
}

TEST(AdvanceBisect, MarkDescriptionsUseTheCanonicalWord) {
  const Oid id = core::testing::filled::oid(0xab);
  EXPECT_EQ(bisect_mark_description(Verdict::kGood, id), "good abababab");
  EXPECT_EQ(bisect_mark_description(Verdict::kBad, id), "bad abababab");
  EXPECT_EQ(bisect_mark_description(Verdict::kSkip, id), "skip abababab");
}

}  // namespace
}  // namespace varn::work
