/*
 * Checks the narrowing of a bisect range against a second, slower version of the same rules, on
 * small graphs worked by hand and on random histories. BisectGraph holds the history in memory,
 * bisect_session builds the marks, and letter_narrow walks each candidate's ancestors separately
 * where narrow_bisect counts them together in bit sets. Both must give the same step or the same
 * error text. The remaining tests cover the ancestor counts under different window widths and the
 * wording of the steps.
 */
#include "varn-work/bisect/narrow.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "varn-core/testing/fixtures.hpp"

namespace varn::work {
namespace {

using codec::Oid;
using core::testing::filled::oid;

// A change graph held in memory: ids chosen by the test, parents as given.
struct BisectGraph {
  core::Engine engine = core::engine_for_new_store("/nonexistent-bisect-root", "me");
  // Gives the id back so that later calls can name it as a parent; adding parents first keeps the
  // graph free of cycles.
  Oid add(const Oid& id, std::vector<Oid> parents = {}) {
    codec::ChangeNode node;
    node.version_id = id;
    node.parents = std::move(parents);
    engine.insert_version(std::move(node));
    return id;
  }
};

BisectState bisect_session(const Oid& bad, std::vector<Oid> goods, std::vector<Oid> skips = {},
                           BisectTerms terms = default_bisect_terms()) {
  BisectState state;
  state.terms = std::move(terms);
  state.bad = bad;
  state.goods = std::move(goods);
  state.skips = std::move(skips);
  return state;
}

// The narrowing exactly as it is worded: every candidate's ancestors walked on their own.
std::expected<BisectStep, std::string> letter_narrow(const BisectState& state,
                                                     const core::Engine& engine) {
  const std::string& g = state.terms.good_word;
  const std::string& b = state.terms.bad_word;
  if (!state.bad)
    return std::unexpected(fmt::format("no {} change marked — `varn bisect {} <selector>`", b, b));
  if (state.goods.empty()) {
    return std::unexpected(fmt::format("no {} change marked — `varn bisect {} <selector>`", g, g));
  }
  // In set terms, a is the bad change's history, u all that lies under a good change, and c = a -
  // u the suspects. Each of these includes the changes it starts from.
  const std::set<Oid> a = bisect_ancestors(*state.bad, engine);
  std::set<Oid> u;
  for (const Oid& good : state.goods) {
    if (!a.contains(good)) {
      return std::unexpected(fmt::format(
          "{} change {} is not an ancestor of the {} change — the two must straddle the "
          "regression",
          g, bisect_short_id(good), b));
    }
    const std::set<Oid> under = bisect_ancestors(good, engine);
    u.insert(under.begin(), under.end());
  }
  std::set<Oid> c;
  // set_difference needs both ranges sorted by the same order, which std::set gives.
  std::set_difference(a.begin(), a.end(), u.begin(), u.end(), std::inserter(c, c.end()));
  const std::set<Oid> skips(state.skips.begin(), state.skips.end());
  std::vector<Oid> t;
  std::vector<Oid> r;
  // The set is walked in ascending id order, so t comes out sorted, and the tie rule further down
  // rests on that.
  for (const Oid& x : c) {
    if (x == *state.bad) continue;
    (skips.contains(x) ? r : t).push_back(x);
  }
  if (t.empty()) {
    // Nothing left to test: with no skipped suspect the bad change must be the first bad one;
    // otherwise it joins the skipped ones, since any of them might be.
    if (r.empty()) return BisectStep::found(*state.bad);
    r.push_back(*state.bad);
    std::sort(r.begin(), r.end());
    return BisectStep::exhausted(r);
  }
  const std::uint64_t n = c.size();
  std::optional<Oid> best;
  std::uint64_t best_score = 0;
  for (const Oid& x : t) {
    std::uint64_t k = 0;
    // Ancestors under a good change are not in c and do not count, while x itself does. In a line
    // of four suspects the third has k = 3.
    for (const Oid& y : bisect_ancestors(x, engine)) k += c.contains(y) ? 1 : 0;
    // The score is the smaller part of the range that a test of x can leave: k suspects if x is
    // bad, n - k if it is good. For n = 4, k = 3 scores 1 and k = 2 scores 2.
    const std::uint64_t score = std::min(k, n - k);
    // Strictly greater, so among equal scores the first one met, which has the smallest id, stays.
    if (!best || score > best_score) {
      best = x;
      best_score = score;
    }
  }
  return BisectStep::testing(n, *best);
}

TEST(NarrowBisect, TheWorkedCases) {
  // good -> c1 -> c2 -> c3 -> bad, with ids whose byte order is not the history's order.
  BisectGraph graph;
  const Oid good = graph.add(oid(0x70));
  const Oid c1 = graph.add(oid(0x30), {good});
  const Oid c2 = graph.add(oid(0x10), {c1});
  const Oid c3 = graph.add(oid(0x20), {c2});
  const Oid bad = graph.add(oid(0x05), {c3});
  // root -> g -> m1, root -> s1, and a merge of m1 and s1: the side line holds no good change.
  const Oid root = graph.add(oid(0x90));
  const Oid g = graph.add(oid(0x91), {root});
  const Oid m1 = graph.add(oid(0x93), {g});
  const Oid s1 = graph.add(oid(0x92), {root});
  const Oid merge = graph.add(oid(0x94), {m1, s1});
  // Two candidates with the same score: t1 -> t2 -> tbad over tgood, t2's id the smaller.
  const Oid tgood = graph.add(oid(0xa0));
  const Oid t1 = graph.add(oid(0xa5), {tgood});
  const Oid t2 = graph.add(oid(0xa1), {t1});
  const Oid tbad = graph.add(oid(0xa9), {t2});

  struct Case {
    const char* what;
    BisectState state;
    BisectStep step;
  };
  // With c2 skipped, c1 and c3 both score 1, and c3 wins by its id, 0x20 before 0x30. In the tie
  // case t1 scores min(1, 2) and t2 min(2, 1). With root good, the suspects are g, m1, s1 and
  // merge; m1 has itself and g under it and scores 2, against 1 for g and s1. A bad change also
  // marked good leaves no candidates at all, which still answers Found.
  const Case cases[] = {
      // Scores c1 1, c2 2, c3 1.
      {"linear", bisect_session(bad, {good}), BisectStep::testing(4, c2)},
      {"a later good narrows", bisect_session(bad, {good, c2}), BisectStep::testing(2, c3)},
      {"the only parent is good", bisect_session(bad, {c3}), BisectStep::found(bad)},
      {"all skipped", bisect_session(bad, {good}, {c1, c2, c3}),
       BisectStep::exhausted({bad, c2, c3, c1})},
      {"a skipped midpoint moves aside", bisect_session(bad, {good}, {c2}),
       BisectStep::testing(4, c3)},
      {"equal scores take the smaller id", bisect_session(tbad, {tgood}),
       BisectStep::testing(3, t2)},
      {"the side line stays a suspect", bisect_session(merge, {g}, {m1}),
       BisectStep::testing(3, s1)},
      {"both lines' histories are suspects", bisect_session(merge, {root}),
       BisectStep::testing(4, m1)},
      {"a bad change also marked good", bisect_session(c3, {good, c3}), BisectStep::found(c3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(narrow_bisect(c.state, graph.engine), c.step) << c.what;
    // The slow version is held to the same table, so the random test compares against something
    // checked by hand.
    EXPECT_EQ(letter_narrow(c.state, graph.engine), c.step) << c.what;
  }
}

TEST(NarrowBisect, RefusalsNameTheSessionsWords) {
  BisectGraph graph;
  const Oid good = graph.add(oid(0x11));
  const Oid bad = graph.add(oid(0x22), {good});
  // Has neither parents nor children, so it lies outside every other change's history.
  const Oid aside = graph.add(oid(0xab));
  const BisectTerms renamed{"old", "new"};
  BisectState no_bad = bisect_session(bad, {good}, {}, renamed);
  no_bad.bad.reset();
  struct Case {
    BisectState state;
    std::string error;
  };
  // In the third case the first good change is a proper ancestor and only the second is refused,
  // so each good has to be checked. The last case swaps the two bounds.
  const Case cases[] = {
      {no_bad, "no new change marked — `varn bisect new <selector>`"},
      {bisect_session(bad, {}), "no good change marked — `varn bisect good <selector>`"},
      {bisect_session(bad, {good, aside, bad}),
       "good change abababab is not an ancestor of the bad change — the two must straddle the "
       "regression"},
      {bisect_session(good, {bad}, {}, renamed),
       "old change 22222222 is not an ancestor of the new change — the two must straddle the "
       "regression"},
  };
  for (const Case& c : cases) {
    auto step = narrow_bisect(c.state, graph.engine);
    ASSERT_FALSE(step.has_value()) << c.error;
    EXPECT_EQ(step.error(), c.error);
  }
  // A change the graph does not hold has no parents.
  EXPECT_EQ(bisect_ancestors(oid(0xee), graph.engine), std::set<Oid>{oid(0xee)});
  // An unknown id is still its own ancestor, so it passes as a good change for itself and leaves
  // no other suspect.
  EXPECT_EQ(narrow_bisect(bisect_session(oid(0xee), {oid(0xee)}), graph.engine),
            BisectStep::found(oid(0xee)));
}

// Random histories with merges: each version has one to three earlier parents, or none.
TEST(NarrowBisect, CountedOnceGivesTheLettersMidpoints) {
  // A fixed seed makes each run build the same histories, so a failing round can be repeated.
  std::mt19937_64 random(30);
  int compared = 0;
  for (int round = 0; round < 150; ++round) {
    BisectGraph graph;
    // The first 100 rounds have 2 to 61 versions, the other 50 have 200 to 300. Only the larger
    // ones can have more than 64 candidates, where a row of bits takes more than one word.
    const int size =
        round < 100 ? 2 + static_cast<int>(random() % 60) : 200 + static_cast<int>(random() % 101);
    std::vector<Oid> ids;
    for (int i = 0; i < size; ++i) {
      Oid id;
      for (auto& byte : id.bytes) byte = static_cast<std::uint8_t>(random());
      // Some ids share a first byte, so the order looks past it.
      if (random() % 4 == 0) id[0] = 0x42;
      std::vector<Oid> parents;
      // Besides the first version, about one in 20 starts a new root, so a history can have
      // unconnected parts.
      if (i > 0 && random() % 20 != 0) {
        // About a quarter are merges of two or three draws. The same parent can be drawn twice,
        // which must not change a count.
        const int count = random() % 4 == 0 ? 2 + static_cast<int>(random() % 2) : 1;
        for (int p = 0; p < count; ++p) {
          // Mostly a recent version, so lines are long; sometimes one far back.
          const int back = random() % 5 == 0 ? static_cast<int>(random() % i)
                                             : std::max(0, i - 1 - static_cast<int>(random() % 4));
          parents.push_back(ids[back]);
        }
      }
      ids.push_back(graph.add(id, parents));
    }
    // Picked from the later half, so that there is usually a long history below it.
    const Oid bad = ids[size / 2 + random() % (size - size / 2)];
    const std::set<Oid> under_bad = bisect_ancestors(bad, graph.engine);
    const std::vector<Oid> pool(under_bad.begin(), under_bad.end());
    BisectState state = bisect_session(bad, {});
    const int goods = 1 + static_cast<int>(random() % 3);
    for (int i = 0; i < goods; ++i) {
      // Now and then a good change off the bad change's history.
      const Oid g = random() % 25 == 0 ? ids[random() % size] : pool[random() % pool.size()];
      if (std::find(state.goods.begin(), state.goods.end(), g) == state.goods.end()) {
        state.goods.push_back(g);
      }
    }
    // Usually 0 to 5 skips; every tenth round may draw as many as the history has changes, which
    // makes an exhausted range more likely. Repeats are allowed.
    const int skips = static_cast<int>(random() % (round % 10 == 0 ? pool.size() + 1 : 6));
    for (int i = 0; i < skips; ++i) state.skips.push_back(pool[random() % pool.size()]);
    const auto counted = narrow_bisect(state, graph.engine);
    ASSERT_EQ(counted, letter_narrow(state, graph.engine)) << "round " << round;
    compared += counted && counted->kind == BisectStep::Kind::kTesting ? 1 : 0;
  }
  // Most rounds reach a midpoint, so the scoring itself was compared.
  EXPECT_GT(compared, 75);
}

TEST(NarrowBisect, NarrowWindowsCountAsOneWideWindow) {
  std::mt19937_64 random(116);
  for (int round = 0; round < 20; ++round) {
    const std::size_t n = 1 + random() % 300;
    std::vector<std::vector<std::uint32_t>> parents(n);
    for (std::size_t x = 1; x < n; ++x) {
      const std::size_t count = random() % 3;
      for (std::size_t p = 0; p < count; ++p) {
        // Each parent's position is below x, as bisect_ancestor_counts requires: a row is or-ed
        // from parent rows that must be complete by then.
        parents[x].push_back(static_cast<std::uint32_t>(random() % x));
      }
    }
    const auto wide = bisect_ancestor_counts(parents, kBisectCountBudgetWords);
    // A budget of 1 is raised to one word per row, a 64-candidate window; n gives one word as
    // well, and 3 * n up to three. With n = 300 that makes five windows or two, against a single
    // one for the wide budget.
    for (std::size_t budget : {std::size_t{1}, n, 3 * n}) {
      EXPECT_EQ(bisect_ancestor_counts(parents, budget), wide) << n << " " << budget;
    }
  }
  const std::vector<std::vector<std::uint32_t>> line = {{}, {0}, {1}, {2}, {3}};
  EXPECT_EQ(bisect_ancestor_counts(line, 1), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  // The last candidate joins {0, 1} and {0, 2} and adds itself, giving 4. Adding up the parents'
  // counts would give 5, with candidate 0 counted twice.
  const std::vector<std::vector<std::uint32_t>> diamond = {{}, {0}, {0}, {1, 2}};
  EXPECT_EQ(bisect_ancestor_counts(diamond, 1), (std::vector<std::uint64_t>{1, 2, 2, 4}));
}

TEST(BisectStepText, EstimateAndRenderedForms) {
  // The values sit on both sides of powers of two: 7 needs three bits and gives 2, 8 needs four
  // and gives 3.
  const std::pair<std::uint64_t, std::uint64_t> estimates[] = {
      {1, 0}, {2, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 3}, {100, 6}, {10000, 13}};
  for (const auto& [in_range, steps] : estimates) {
    EXPECT_EQ(bisect_step_estimate(in_range), steps) << in_range;
  }
  const BisectTerms renamed{"old", "new"};
  struct Case {
    BisectStep step;
    BisectTerms terms;
    std::string text;
  };
  // One case for each kind of step. The renamed terms show that the commands use the session's own
  // words, and 4 in range gives the estimate of 2.
  const Case cases[] = {
      {BisectStep::recorded(), renamed,
       "recorded — mark the other bound (`varn bisect old`/`new`) to begin the search\n"},
      {BisectStep::testing(4, oid(0xc2)), renamed,
       "testing c2c2c2c2 — 4 change(s) in range, ~2 step(s) left\n  run your test, then `varn "
       "bisect old` or `varn bisect new`\n"},
      {BisectStep::found(oid(0x3d)), default_bisect_terms(),
       "3d3d3d3d is the first bad change\n  its tree is checked out for inspection; `varn bisect "
       "reset` restores your starting tree\n"},
      {BisectStep::exhausted({oid(0x01), oid(0xf0)}), default_bisect_terms(),
       "cannot narrow further — every remaining suspect was skipped: 01010101, f0f0f0f0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_bisect_step(c.step, c.terms), c.text);
}

}  // namespace
}  // namespace varn::work
