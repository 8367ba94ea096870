/*
 * Pairs two ordered series by change id and by ordinal, the zero-based rank of a version among
 * those with the same id on its side. Both sides are indexed first. The left pass then emits pairs
 * and left-only entries, and the right pass adds what remains, applying the same ordinal rule in
 * reverse so that no pair appears twice.
 */
#include "varn-work/range_diff/series.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace varn::work::range_diff {

std::size_t SeriesIndex::versions_of(const codec::ChangeId& change) const {
  const auto found = by_change.find(change);
  return found == by_change.end() ? 0 : found->second.size();
}

// For members X, no id, X the index holds X at positions 1 and 3, and ordinal_at reads 0, none, 1.
SeriesIndex index_series(const std::vector<SeriesMember>& members) {
  SeriesIndex index;
  index.ordinal_at.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    const SeriesMember& member = members[i];
    if (!member.change) {
      index.ordinal_at.push_back(std::nullopt);
      continue;
    }
    auto& versions = index.by_change[*member.change];
    // The size is read before the append, which makes it this member's own ordinal.
    index.ordinal_at.push_back(versions.size());
    versions.emplace_back(i + 1, member.version);
  }
  return index;
}

namespace {

// Meant for a member that found no partner: if the other side has the id at all, its versions were
// used up by lower ordinals.
UnpairedReason series_surplus_reason(const SeriesIndex& other, const codec::ChangeId& change) {
  return other.versions_of(change) > 0 ? UnpairedReason::kDivergentSurplus : UnpairedReason::kNone;
}

}  // namespace

std::vector<PairEntry> pair_series(const std::vector<SeriesMember>& left,
                                   const std::vector<SeriesMember>& right) {
  const SeriesIndex left_index = index_series(left);
  const SeriesIndex right_index = index_series(right);
  std::vector<PairEntry> entries;
  entries.reserve(left.size() + right.size());

  for (std::size_t i = 0; i < left.size(); ++i) {
    const SeriesMember& member = left[i];
    if (!member.change) {
      entries.emplace_back(LeftOnlyEntry{member.version, i + 1, UnpairedReason::kNoChangeId});
      continue;
    }
    // The ordinal is present whenever the change id is, so the dereference holds.
    const std::size_t ordinal = *left_index.ordinal_at[i];
    const auto found = right_index.by_change.find(*member.change);
    // With three versions on the left and two on the right, ordinals 0 and 1 pair and ordinal 2
    // becomes surplus.
    if (found != right_index.by_change.end() && found->second.size() > ordinal) {
      const auto& [right_position, right_version] = found->second[ordinal];
      entries.emplace_back(
          PairedEntry{i + 1, right_position, *member.change, member.version, right_version});
    } else {
      entries.emplace_back(
          LeftOnlyEntry{member.version, i + 1, series_surplus_reason(right_index, *member.change)});
    }
  }

  for (std::size_t i = 0; i < right.size(); ++i) {
    const SeriesMember& member = right[i];
    if (!member.change) {
      entries.emplace_back(RightOnlyEntry{member.version, i + 1, UnpairedReason::kNoChangeId});
      continue;
    }
    const std::size_t ordinal = *right_index.ordinal_at[i];
    if (left_index.versions_of(*member.change) > ordinal) continue;  // paired on the left pass
    entries.emplace_back(
        RightOnlyEntry{member.version, i + 1, series_surplus_reason(left_index, *member.change)});
  }
  return entries;
}

}  // namespace varn::work::range_diff
