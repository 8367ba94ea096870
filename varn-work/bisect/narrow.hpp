#pragma once
// The narrowing of a bisect session: from the bad change, the good changes and the skipped ones,
// which changes are still suspects, and either the next midpoint to test, the first bad change,
// or the report that only skipped changes are left.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/workspace/bisect_state.hpp"

namespace varn::work {

// The result of a narrowing or of a mark.
struct BisectStep {
  enum class Kind : std::uint8_t {
    kRecorded,   // the mark was stored; the session lacks a bad or a good mark
    kTesting,    // `midpoint` is checked out for testing; `in_range` counts the candidates
    kFound,      // `first_bad` is the first bad change, checked out for inspection
    kExhausted,  // every remaining suspect but the bad change was skipped: `suspects`
  };
  Kind kind = Kind::kRecorded;
  std::uint64_t in_range = 0;        // kTesting only; the bad change and skipped ones included
  codec::Oid midpoint{};             // kTesting only
  codec::Oid first_bad{};            // kFound only
  std::vector<codec::Oid> suspects;  // kExhausted only, ascending byte order
  bool operator==(const BisectStep&) const = default;

  static BisectStep recorded() { return {}; }
  static BisectStep testing(std::uint64_t in_range, const codec::Oid& midpoint) {
    return {Kind::kTesting, in_range, midpoint, {}, {}};
  }
  static BisectStep found(const codec::Oid& first_bad) {
    return {Kind::kFound, 0, {}, first_bad, {}};
  }
  static BisectStep exhausted(std::vector<codec::Oid> suspects) {
    return {Kind::kExhausted, 0, {}, {}, std::move(suspects)};
  }
};

// The id's first 8 lower-case hex digits, as bisect texts show changes.
std::string bisect_short_id(const codec::Oid& id);

// The id and every ancestor, over every parent of a merge; a version the graph does not hold
// contributes itself and no parents.
std::set<codec::Oid> bisect_ancestors(const codec::Oid& id, const core::Engine& engine);

// The next step of the session over the graph: Testing, Found or Exhausted (never Recorded), or
// the error text when a bound is missing or a good change is not an ancestor of the bad one.
// Reads nothing but the graph.
std::expected<BisectStep, std::string> narrow_bisect(const BisectState& state,
                                                     const core::Engine& engine);

// For each candidate of a range listed parents before children (with the list positions of its
// parents that are candidates too), how many candidates are its ancestors, itself included.
// Ancestors come before their descendants in the list, so one pass in list order counts them all:
// the candidates are taken in windows of list positions, and each later candidate's set of
// ancestors inside the window is its own bit or-ed with its parents' sets. A window is as wide as
// `budget_words` 64-bit words of sets for the whole list allow (at least 64 candidates).
std::vector<std::uint64_t> bisect_ancestor_counts(
    const std::vector<std::vector<std::uint32_t>>& candidate_parents, std::size_t budget_words);
// The budget a narrowing uses: 64 MiB of sets.
inline constexpr std::size_t kBisectCountBudgetWords = std::size_t{8} << 20;

// About how many more tests a range of `in_range` candidates needs: its base-2 logarithm,
// rounded down (0 for 0).
std::uint64_t bisect_step_estimate(std::uint64_t in_range);

// The step's text worded with the session's terms; every form ends in "\n".
std::string render_bisect_step(const BisectStep& step, const BisectTerms& terms);

}  // namespace varn::work
