/*
 * Drives bisect_run over a line of five recorded changes, with a scripted spawner standing in for
 * the user's test. LineSession records the history and saves a session to disk; each test sets the
 * spawner's answer where a run is expected and then calls bisect_run. The results are read from
 * four places: the returned step, the session on disk, the recorded bisect operations and the
 * spawner's own notes. The spawner takes its notes before it answers, so an answer can depend on
 * what the working tree held.
 */
#include "varn-work/bisect/run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "varn-work/testing/signed_history.hpp"
#include "varn-work/workspace/bisect_state.hpp"

namespace varn::work {
namespace {

using testing::SignedHistory;

using TestResult = std::expected<ProcessStatus, SpawnFailure>;

ProcessStatus exited(std::int32_t code) {
  return ProcessStatus{.code = code, .success = code == 0, .signal = std::nullopt};
}
ProcessStatus killed(int signal) {
  // The code keeps its default, which matches neither 0 nor 125, so the ending counts as bad.
  ProcessStatus status;
  status.signal = signal;
  return status;
}

// Answers every test through `answer`, noting what each was asked to run and what `v` held on
// disk when it ran.
class ScriptedSpawner : public Spawner {
 public:
  // Stays unset in the tests that expect no run, where a call would throw std::bad_function_call.
  std::function<TestResult(const ProcessSpec&)> answer;
  // Mutable because the overridden run methods are const.
  mutable std::vector<ProcessSpec> specs;
  mutable std::vector<std::string> seen_v;
  // Must be set before the first run; LineSession points it at the history's directory.
  std::filesystem::path root;

  CapturedResult run_captured(const ProcessSpec&) const override {
    ADD_FAILURE() << "a bisect test is never captured";
    return std::unexpected(SpawnFailure("unexpected"));
  }
  TestResult run_inherited(const ProcessSpec& spec) const override {
    specs.push_back(spec);
    std::ifstream in(root / "v", std::ios::binary);
    // Noted ahead of the answer, so that inside the answer the last entry belongs to the current
    // run.
    seen_v.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return answer(spec);
  }
  CapturedResult spawn_piped(const ProcessSpec&) const override {
    ADD_FAILURE() << "a bisect test is never piped";
    return std::unexpected(SpawnFailure("unexpected"));
  }
  void run_parallel(std::span<const ProcessSpec>, std::size_t, TickDuration,
                    const ProgressCallback&, const CompletionCallback&) const override {
    ADD_FAILURE() << "a bisect test never runs in parallel";
  }
};

// c1 .. c5 in a line, `v` holding the change's number; a session with c1 good and c5 bad, so
// the first midpoint is c3.
struct LineSession {
  SignedHistory history;
  std::vector<codec::Oid> c;  // c[0] is c1
  ScriptedSpawner spawner;

  explicit LineSession(bool mark = true) {
    for (int i = 1; i <= 5; ++i) {
      c.push_back(history.record({{"v", std::to_string(i) + "\n"}}, "c" + std::to_string(i)));
    }
    spawner.root = history.dir.path();
    // Without marks the history is there but no session is saved, for the tests of the refusals.
    if (!mark) return;
    BisectState state;
    state.terms = default_bisect_terms();
    state.goods = {c[0]};
    state.bad = c[4];
    // The working version after recording is c5, so the session looks as if started from there.
    state.started_from = c[4];
    EXPECT_TRUE(save_bisect_state(state, history.handle.layout));
  }
  // Throws when no session is on disk, so a test that ends the session has to load it directly.
  BisectState session() const { return load_bisect_state(history.handle.layout).value(); }
  std::vector<std::string> descriptions() const {
    std::vector<std::string> out;
    for (const core::OpRecord& op : history.ops()) {
      // Leaves out operations of other kinds, so the expected lists name just what the run
      // recorded.
      if (op.kind == "bisect") out.push_back(op.description);
    }
    return out;
  }
  // Takes the change's number, counted from one: hex8(3) is the short id of c[2].
  std::string hex8(int n) const { return bisect_short_id(c[static_cast<std::size_t>(n - 1)]); }
};

TEST(BisectRunLoop, EachEndingOfTheTestMarksTheMidpoint) {
  struct Case {
    const char* name;
    TestResult ended;
    std::optional<Verdict> verdict;  // none: the test could not start
  };
  // The neighbours 124 and 126 check that 125 alone means skip, and 255 that a high status is bad
  // like any other.
  const Case cases[] = {
      {"exit 0", exited(0), Verdict::kGood},
      {"exit 125", exited(125), Verdict::kSkip},
      {"exit 1", exited(1), Verdict::kBad},
      {"exit 2", exited(2), Verdict::kBad},
      {"exit 124", exited(124), Verdict::kBad},
      {"exit 126", exited(126), Verdict::kBad},
      {"exit 127", exited(127), Verdict::kBad},
      {"exit 255", exited(255), Verdict::kBad},
      {"killed", killed(SIGKILL), Verdict::kBad},
      {"unstartable", std::unexpected(SpawnFailure("No such file or directory")), std::nullopt},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    LineSession line;
    line.spawner.answer = [&](const ProcessSpec&) { return tc.ended; };
    // A space and shell syntax must arrive unchanged, as the words are passed on one for one and
    // no shell reads them.
    const std::vector<std::string> args{"two words", "$(x)"};
    // With a budget of one, the test on c3 runs and its verdict is saved. Good leaves c4 and c5 as
    // suspects, bad leaves c2 and c3, and a skip leaves c2 and c4 untested, so each verdict needs
    // another test and meets the budget error.
    auto step = bisect_run(line.history.handle, "./check", args, line.spawner, 1);
    ASSERT_FALSE(step.has_value());
    ASSERT_EQ(line.spawner.specs.size(), 1U);
    const ProcessSpec& spec = line.spawner.specs[0];
    EXPECT_EQ(spec.program, "./check");
    EXPECT_EQ(spec.args, args);
    EXPECT_EQ(spec.cwd, line.history.handle.root);
    EXPECT_TRUE(spec.env.empty());
    // The midpoint was already in the working tree when the test ran.
    EXPECT_EQ(line.spawner.seen_v[0], "3\n");

    const BisectState after = line.session();
    // Holds for the unstartable case too, because the session names the midpoint before the
    // spawner is called.
    EXPECT_EQ(after.checked_out, line.c[2]);
    // The checkout records this operation; the verdict adds its own only once a test has ended.
    std::vector<std::string> expected_ops{"run: test " + line.hex8(3)};
    if (!tc.verdict) {
      EXPECT_EQ(step.error().message,
                "bisect run: cannot execute `./check`: No such file or directory");
      EXPECT_EQ(after.bad, line.c[4]);
      EXPECT_EQ(after.goods, std::vector<codec::Oid>{line.c[0]});
      EXPECT_TRUE(after.skips.empty());
    } else {
      EXPECT_EQ(step.error().message, "bisect run exceeded its step budget — aborting");
      // A bad verdict moves the bound from c5 down to c3; a good or a skip leaves it at c5.
      EXPECT_EQ(after.bad, *tc.verdict == Verdict::kBad ? line.c[2] : line.c[4]);
      EXPECT_EQ(after.goods.size(), *tc.verdict == Verdict::kGood ? 2U : 1U);
      EXPECT_EQ(after.skips.size(), *tc.verdict == Verdict::kSkip ? 1U : 0U);
      const char* word = *tc.verdict == Verdict::kGood   ? "good"
                         : *tc.verdict == Verdict::kSkip ? "skip"
                                                         : "bad";
      expected_ops.push_back(std::string("run: ") + word + " " + line.hex8(3));
    }
    EXPECT_EQ(line.descriptions(), expected_ops);
  }
}

// The test fails from c3 on: c3 is tested (bad), then c2 (good), and c3 is found. A budget of
// two tests is enough, since the second verdict ends the search; one is not.
TEST(BisectRunLoop, TheBudgetStopsOnlyASearchThatNeedsAnotherTest) {
  struct Case {
    std::uint64_t budget;
    bool found;
    std::size_t tests;
  };
  // With a budget of 2 both tests are used up, but the narrowing after the second says found
  // before the budget is looked at. With 0 the run stops before it checks out a midpoint.
  const Case cases[] = {{kBisectRunBudget, true, 2}, {2, true, 2}, {1, false, 1}, {0, false, 0}};
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.budget);
    LineSession line;
    line.spawner.answer = [&](const ProcessSpec&) {
      // The file holds the change's number and a newline, which std::stoi ignores: "2\n" gives 2
      // and exits 0, "3\n" gives 3 and exits 1.
      return TestResult(exited(std::stoi(line.spawner.seen_v.back()) < 3 ? 0 : 1));
    };
    auto step = bisect_run(line.history.handle, "t", {}, line.spawner, tc.budget);
    EXPECT_EQ(line.spawner.specs.size(), tc.tests);
    if (tc.found) {
      ASSERT_TRUE(step.has_value()) << step.error().message;
      EXPECT_EQ(*step, BisectStep::found(line.c[2]));
      // The last test ran on c2, so finding c3 takes one more checkout, recorded as the closing
      // operation.
      EXPECT_EQ(line.session().checked_out, line.c[2]);
      EXPECT_EQ(line.history.disk("v"), "3\n");
      EXPECT_EQ(line.descriptions(),
                (std::vector<std::string>{"run: test " + line.hex8(3), "run: bad " + line.hex8(3),
                                          "run: test " + line.hex8(2), "run: good " + line.hex8(2),
                                          "run: first bad found"}));
    } else {
      ASSERT_FALSE(step.has_value());
      EXPECT_EQ(step.error().message, "bisect run exceeded its step budget — aborting");
      // The verdict of the one allowed test outlives the budget error; with no test the bad bound
      // is still c5.
      EXPECT_EQ(line.session().bad, tc.tests == 1 ? line.c[2] : line.c[4]);
    }
  }
}

TEST(BisectRunLoop, AFinishedNarrowingRunsNoTest) {
  {
    SCOPED_TRACE("found");
    LineSession line;
    BisectState state = line.session();
    // With c1 good and c2 bad next to each other, c2 is the sole suspect and nothing is left to
    // test.
    state.bad = line.c[1];
    ASSERT_TRUE(save_bisect_state(state, line.history.handle.layout));
    auto step = bisect_run(line.history.handle, "t", {}, line.spawner);
    ASSERT_TRUE(step.has_value()) << step.error().message;
    EXPECT_EQ(*step, BisectStep::found(line.c[1]));
    EXPECT_TRUE(line.spawner.specs.empty());
    // The found change is checked out even though no test ran; the tree stood at c5 before.
    EXPECT_EQ(line.session().checked_out, line.c[1]);
    EXPECT_EQ(line.history.disk("v"), "2\n");
    EXPECT_EQ(line.descriptions(), std::vector<std::string>{"run: first bad found"});
  }
  {
    SCOPED_TRACE("exhausted");
    LineSession line;
    BisectState state = line.session();
    // Every change between the bounds is skipped, so no midpoint can be chosen. The suspects are
    // those three and c5, the bad change itself.
    state.skips = {line.c[1], line.c[2], line.c[3]};
    ASSERT_TRUE(save_bisect_state(state, line.history.handle.layout));
    // An exhausted search returns before any checkout or save, so the store must stay as it was
    // and the tree at c5.
    const auto before = line.history.store_files();
    auto step = bisect_run(line.history.handle, "t", {}, line.spawner);
    ASSERT_TRUE(step.has_value()) << step.error().message;
    EXPECT_EQ(step->kind, BisectStep::Kind::kExhausted);
    EXPECT_EQ(step->suspects.size(), 4U);
    EXPECT_TRUE(line.spawner.specs.empty());
    EXPECT_EQ(line.history.store_files(), before);
    EXPECT_EQ(line.history.disk("v"), "5\n");
  }
}

TEST(BisectRunLoop, RefusesWithoutASessionOrItsBounds) {
  LineSession line(false);
  auto none = bisect_run(line.history.handle, "t", {}, line.spawner);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message,
            "no bisect in progress — `varn bisect start`, mark a good and a bad, then `run`");
  BisectState state;
  state.terms = default_bisect_terms();
  // A bad change without a good one is half a range, which is refused before any narrowing.
  state.bad = line.c[4];
  ASSERT_TRUE(save_bisect_state(state, line.history.handle.layout));
  auto half = bisect_run(line.history.handle, "t", {}, line.spawner);
  ASSERT_FALSE(half.has_value());
  EXPECT_EQ(half.error().message, "`varn bisect run` needs a good and a bad change marked first");
  EXPECT_TRUE(line.spawner.specs.empty());
}

// What the test does to the session itself is the base the verdict lands on.
TEST(BisectRunLoop, TheSessionIsReadAgainAfterEveryTest) {
  {
    SCOPED_TRACE("the test marks a skip itself");
    LineSession line;
    line.spawner.answer = [&](const ProcessSpec&) {
      // Saves to disk while bisect_run waits for the test. Had the run written back the state it
      // loaded earlier, this skip would be lost.
      BisectState state = line.session();
      state.skips.push_back(line.c[1]);
      EXPECT_TRUE(save_bisect_state(state, line.history.handle.layout));
      return TestResult(exited(1));
    };
    // c3 is bad and c2, the one change left below it, was skipped by the test itself.
    auto step = bisect_run(line.history.handle, "t", {}, line.spawner, 1);
    // A budget of one is enough, since exhaustion is noticed before the budget is checked.
    ASSERT_TRUE(step.has_value()) << step.error().message;
    std::vector<codec::Oid> suspects{line.c[1], line.c[2]};
    // The step lists its suspects in id order, which need not be the order they were recorded in.
    std::sort(suspects.begin(), suspects.end());
    EXPECT_EQ(*step, BisectStep::exhausted(suspects));
    const BisectState after = line.session();
    EXPECT_EQ(after.skips, std::vector<codec::Oid>{line.c[1]});
    EXPECT_EQ(after.bad, line.c[2]);
  }
  {
    SCOPED_TRACE("the test ends the session");
    LineSession line;
    line.spawner.answer = [&](const ProcessSpec&) {
      // The exit status after this would mean good, but there is no session left to mark.
      EXPECT_TRUE(clear_bisect_state(line.history.handle.layout));
      return TestResult(exited(0));
    };
    auto step = bisect_run(line.history.handle, "t", {}, line.spawner);
    ASSERT_FALSE(step.has_value());
    EXPECT_EQ(step.error().message, "bisect session vanished mid-run");
    // The run must not bring the session back by saving the copy it still holds in memory.
    EXPECT_FALSE(load_bisect_state(line.history.handle.layout).has_value());
  }
}

}  // namespace
}  // namespace varn::work
