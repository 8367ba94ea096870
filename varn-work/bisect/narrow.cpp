#include "varn-work/bisect/narrow.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace varn::work {

namespace {

// The parents the graph holds for a version; none for a version it does not hold.
const std::vector<codec::Oid>& bisect_parents_of(const core::Engine& engine, const codec::Oid& id) {
  static const std::vector<codec::Oid> kNone;
  const codec::ChangeNode* node = engine.graph_node(id);
  return node == nullptr ? kNone : node->parents;
}

// Every ancestor of the starts, themselves included, each visited once.
std::unordered_set<codec::Oid> bisect_walk(const core::Engine& engine,
                                           const std::vector<codec::Oid>& starts) {
  std::unordered_set<codec::Oid> seen;
  // An explicit stack, so a long line of history cannot exhaust the call stack.
  std::vector<codec::Oid> stack;
  for (const codec::Oid& start : starts) {
    if (seen.insert(start).second) stack.push_back(start);
  }
  while (!stack.empty()) {
    const codec::Oid id = stack.back();
    stack.pop_back();
    for (const codec::Oid& parent : bisect_parents_of(engine, id)) {
      if (seen.insert(parent).second) stack.push_back(parent);
    }
  }
  return seen;
}

// The ancestors of one version, numbered parents before children, each with the numbers of its
// parents: the graph is asked once per ancestor, and later walks over this history follow numbers.
struct BisectNumberedHistory {
  std::vector<codec::Oid> ids;
  std::vector<std::vector<std::uint32_t>> parents;
  std::unordered_map<codec::Oid, std::uint32_t> number;
};

BisectNumberedHistory bisect_history_of(const core::Engine& engine, const codec::Oid& top) {
  constexpr std::uint32_t kEntered = UINT32_MAX;
  BisectNumberedHistory history;
  std::vector<std::pair<const std::vector<codec::Oid>*, std::size_t>> stack;
  std::vector<codec::Oid> path;
  auto enter = [&](const codec::Oid& id) {
    history.number.emplace(id, kEntered);
    stack.emplace_back(&bisect_parents_of(engine, id), 0);
    path.push_back(id);
  };
  enter(top);
  while (!stack.empty()) {
    auto& [parents, next] = stack.back();
    if (next < parents->size()) {
      const codec::Oid& parent = (*parents)[next++];
      if (!history.number.contains(parent)) enter(parent);
      continue;
    }
    // Every parent is numbered by now: the graph holds no cycle, so none is still entered.
    const auto at = static_cast<std::uint32_t>(history.ids.size());
    std::vector<std::uint32_t> numbered;
    numbered.reserve(parents->size());
    for (const codec::Oid& parent : *parents) numbered.push_back(history.number.at(parent));
    history.number[path.back()] = at;
    history.ids.push_back(path.back());
    history.parents.push_back(std::move(numbered));
    stack.pop_back();
    path.pop_back();
  }
  return history;
}

}  // namespace

std::vector<std::uint64_t> bisect_ancestor_counts(
    const std::vector<std::vector<std::uint32_t>>& candidate_parents, std::size_t budget_words) {
  const std::size_t n = candidate_parents.size();
  std::vector<std::uint64_t> counts(n, 0);
  std::size_t window_words = std::max<std::size_t>(1, budget_words / std::max<std::size_t>(n, 1));
  window_words = std::min(window_words, (n + 63) / 64);
  const std::size_t window = window_words * 64;
  std::vector<std::uint64_t> bits;
  for (std::size_t low = 0; low < n; low += window) {
    const std::size_t high = std::min(n, low + window);
    // Candidates before `low` have no ancestor in the window; only later rows are kept.
    bits.assign((n - low) * window_words, 0);
    for (std::size_t x = low; x < n; ++x) {
      std::uint64_t* row = bits.data() + (x - low) * window_words;
      if (x < high) row[(x - low) / 64] |= std::uint64_t{1} << ((x - low) % 64);
      for (std::uint32_t parent : candidate_parents[x]) {
        if (parent < low) continue;
        const std::uint64_t* from = bits.data() + (parent - low) * window_words;
        for (std::size_t w = 0; w < window_words; ++w) row[w] |= from[w];
      }
      std::uint64_t k = 0;
      for (std::size_t w = 0; w < window_words; ++w) k += std::popcount(row[w]);
      counts[x] += k;
    }
  }
  return counts;
}

std::string bisect_short_id(const codec::Oid& id) {
  return codec::hex_encode(std::span<const std::uint8_t>(id.data(), 4));
}

std::set<codec::Oid> bisect_ancestors(const codec::Oid& id, const core::Engine& engine) {
  const std::unordered_set<codec::Oid> seen = bisect_walk(engine, {id});
  return {seen.begin(), seen.end()};
}

std::expected<BisectStep, std::string> narrow_bisect(const BisectState& state,
                                                     const core::Engine& engine) {
  const std::string& good_word = state.terms.good_word;
  const std::string& bad_word = state.terms.bad_word;
  if (!state.bad) {
    return std::unexpected(
        fmt::format("no {} change marked — `varn bisect {} <selector>`", bad_word, bad_word));
  }
  if (state.goods.empty()) {
    return std::unexpected(
        fmt::format("no {} change marked — `varn bisect {} <selector>`", good_word, good_word));
  }
  const codec::Oid& bad = *state.bad;
  const BisectNumberedHistory history = bisect_history_of(engine, bad);
  const std::size_t size = history.ids.size();
  std::vector<std::uint32_t> stack;
  for (const codec::Oid& good : state.goods) {
    const auto found = history.number.find(good);
    if (found == history.number.end()) {
      return std::unexpected(fmt::format(
          "{} change {} is not an ancestor of the {} change — the two must straddle the "
          "regression",
          good_word, bisect_short_id(good), bad_word));
    }
    stack.push_back(found->second);
  }
  // What lies under a good change: inside the bad change's history, since every good is in it.
  std::vector<bool> under_good(size, false);
  while (!stack.empty()) {
    const std::uint32_t at = stack.back();
    stack.pop_back();
    if (under_good[at]) continue;
    under_good[at] = true;
    for (std::uint32_t parent : history.parents[at]) {
      if (!under_good[parent]) stack.push_back(parent);
    }
  }

  // The candidates, parents before children, and where each stands in that list.
  std::vector<codec::Oid> candidates;
  std::vector<std::uint32_t> position(size, UINT32_MAX);
  for (std::uint32_t at = 0; at < size; ++at) {
    if (under_good[at]) continue;
    position[at] = static_cast<std::uint32_t>(candidates.size());
    candidates.push_back(history.ids[at]);
  }
  const std::uint64_t n = candidates.size();
  const std::unordered_set<codec::Oid> skipped(state.skips.begin(), state.skips.end());

  std::vector<std::uint32_t> testable;  // positions, ascending id order once sorted
  std::vector<codec::Oid> skipped_suspects;
  for (std::uint32_t x = 0; x < candidates.size(); ++x) {
    if (candidates[x] == bad) continue;
    if (skipped.contains(candidates[x])) {
      skipped_suspects.push_back(candidates[x]);
    } else {
      testable.push_back(x);
    }
  }
  if (testable.empty()) {
    if (skipped_suspects.empty()) return BisectStep::found(bad);
    skipped_suspects.push_back(bad);
    std::sort(skipped_suspects.begin(), skipped_suspects.end());
    return BisectStep::exhausted(std::move(skipped_suspects));
  }

  // Every ancestor of a candidate is an ancestor of the bad change; one that is not a candidate
  // lies under a good change, and so do all of its own ancestors. A candidate's ancestors among
  // the candidates are therefore reached through candidate parents alone.
  std::vector<std::vector<std::uint32_t>> candidate_parents(candidates.size());
  for (std::uint32_t at = 0; at < size; ++at) {
    if (position[at] == UINT32_MAX) continue;
    for (std::uint32_t parent : history.parents[at]) {
      if (position[parent] != UINT32_MAX)
        candidate_parents[position[at]].push_back(position[parent]);
    }
  }
  const std::vector<std::uint64_t> counts =
      bisect_ancestor_counts(candidate_parents, kBisectCountBudgetWords);

  std::sort(testable.begin(), testable.end(),
            [&](std::uint32_t a, std::uint32_t b) { return candidates[a] < candidates[b]; });
  std::uint32_t best = testable.front();
  std::uint64_t best_score = 0;
  bool first = true;
  for (std::uint32_t x : testable) {
    const std::uint64_t score = std::min(counts[x], n - counts[x]);
    // Ascending id order: a later equal score never replaces the smaller id.
    if (first || score > best_score) {
      best = x;
      best_score = score;
      first = false;
    }
  }
  return BisectStep::testing(n, candidates[best]);
}

std::uint64_t bisect_step_estimate(std::uint64_t in_range) {
  return in_range == 0 ? 0 : static_cast<std::uint64_t>(std::bit_width(in_range)) - 1;
}

std::string render_bisect_step(const BisectStep& step, const BisectTerms& terms) {
  switch (step.kind) {
    case BisectStep::Kind::kRecorded:
      return fmt::format(
          "recorded — mark the other bound (`varn bisect {}`/`{}`) to begin the search\n",
          terms.good_word, terms.bad_word);
    case BisectStep::Kind::kTesting:
      return fmt::format(
          "testing {} — {} change(s) in range, ~{} step(s) left\n  run your test, then `varn "
          "bisect {}` or `varn bisect {}`\n",
          bisect_short_id(step.midpoint), step.in_range, bisect_step_estimate(step.in_range),
          terms.good_word, terms.bad_word);
    case BisectStep::Kind::kFound:
      return fmt::format(
          "{} is the first {} change\n  its tree is checked out for inspection; `varn bisect "
          "reset` restores your starting tree\n",
          bisect_short_id(step.first_bad), terms.bad_word);
    case BisectStep::Kind::kExhausted: {
      std::string ids;
      for (const codec::Oid& id : step.suspects) {
        if (!ids.empty()) ids += ", ";
        ids += bisect_short_id(id);
      }
      return fmt::format("cannot narrow further — every remaining suspect was skipped: {}\n", ids);
    }
  }
  return {};
}

}  // namespace varn::work
