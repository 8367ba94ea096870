#include "varn-work/history/absorb_plan.hpp"

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/wire.hpp"
#include "varn-work/position/version_contents.hpp"
#include "varn-work/refit/absorb_hunks.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::work {

namespace {

std::size_t absorb_plan_deepest(const AbsorbHunkSet& set) {
  std::size_t deepest = 0;
  for (const AbsorbHunk& hunk : set.hunks) deepest = std::max(deepest, hunk.rank);
  return deepest;
}

// Carries the path's hunks into its text at every version the executor will rewrite for it,
// from the deepest owner down to the parent, as the executor will: a version takes the hunks
// owned at its position or deeper. A history row stands for every version from its own position
// up to the one below the next newer row, and the executor gives the row's newest version the
// most hunks, so one carry per row into that version answers for the whole run. The reason the
// path must stay whole, when any of them fails.
std::optional<StayReason> absorb_plan_carry_check(const AbsorbHunkSet& set,
                                                  const AbsorbPathTexts& texts,
                                                  const AbsorbChainIndex& chain_index) {
  const std::size_t deepest = absorb_plan_deepest(set);
  std::size_t newest = 1;  // the newest position the next row's text stands for
  for (const VersionContentRow& row : texts.history) {
    if (newest > deepest) break;
    const auto found = chain_index.find(row.version);
    // A history that leaves the chain or runs backwards cannot say what the versions hold.
    if (found == chain_index.end() || found->second < newest) return StayReason::kNoAncestor;
    if (!row.content) return StayReason::kSealed;
    if (!carry_hunks(set, newest, *row.content)) return StayReason::kNoAncestor;
    newest = found->second + 1;
  }
  // Versions the history never reached are texts nobody read.
  if (newest <= deepest) return StayReason::kNoAncestor;
  return std::nullopt;
}

}  // namespace

RefitPlan plan_absorb(const AbsorbInput& input) {
  std::vector<StayedHunk> stayed;
  std::map<std::string, AbsorbHunkSet, codec::PathLess> placements;
  for (const AbsorbPathWork& work : input.paths) {
    if (std::holds_alternative<AbsorbOneSideAbsent>(work.contents)) {
      stayed.push_back(StayedHunk{work.path, StayReason::kNoAncestor});
      continue;
    }
    if (std::holds_alternative<AbsorbUnreadable>(work.contents)) {
      stayed.push_back(StayedHunk{work.path, StayReason::kSealed});
      continue;
    }
    const AbsorbPathTexts& texts = std::get<AbsorbPathTexts>(work.contents);
    if (texts.history_too_large) {
      stayed.push_back(StayedHunk{work.path, StayReason::kNoAncestor});
      continue;
    }
    AbsorbHunkSet set =
        cut_absorb_hunks(texts.parent, texts.working, texts.blame, input.chain_index);
    if (!set.hunks.empty()) {
      if (const auto whole = absorb_plan_carry_check(set, texts, input.chain_index)) {
        stayed.push_back(StayedHunk{work.path, *whole});
        continue;
      }
    }
    for (const StayReason reason : set.stays) stayed.push_back(StayedHunk{work.path, reason});
    if (!set.hunks.empty()) placements.emplace(work.path, std::move(set));
  }
  if (placements.empty()) return AbsorbStayPlan{std::move(stayed)};

  AbsorbPlan plan;
  plan.chain = input.chain;
  plan.working = input.working;
  std::size_t deepest = 0;
  for (const auto& [path, set] : placements) {
    for (const AbsorbHunk& hunk : set.hunks) {
      if (hunk.rank == 0 || hunk.rank >= input.chain.size()) {
        varn::invariant_broken("the chain index names positions of the chain");
      }
      deepest = std::max(deepest, hunk.rank);
      plan.targets.insert(hunk.rank);
      plan.absorbed.push_back(AbsorbedHunk{path, input.chain[hunk.rank]});
    }
  }
  plan.start = deepest;
  plan.stayed = std::move(stayed);
  plan.hunks = std::move(placements);
  return plan;
}

}  // namespace varn::work
