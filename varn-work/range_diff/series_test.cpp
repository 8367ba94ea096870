/*
 * Checks how two ordered series of changes are matched: a table runs pair_series over left and
 * right member lists, and a second test looks at the index built for one side. Small builders turn
 * a change letter and a one-byte version tag into full ids, so whole entry lists can be compared
 * with ==. Positions in the expectations count from 1, ordinals from 0.
 */
#include "varn-work/range_diff/series.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varn::work::range_diff {
namespace {

// Equal tags give equal versions and different tags different ones, which is all the tests need
// from a version id.
codec::Oid series_version(std::uint8_t tag) {
  codec::Oid oid;
  oid.bytes.fill(tag);
  return oid;
}

codec::ChangeId series_change(char name) {
  codec::ChangeId id;
  id.bytes.fill(static_cast<std::uint8_t>(name));
  return id;
}

// A member named by its change letter ('-' for none) and its version tag.
SeriesMember member(char change, std::uint8_t version) {
  return {change == '-' ? std::nullopt : std::optional(series_change(change)),
          series_version(version)};
}

// Positions and versions are both given left first: paired(1, 2, 'a', 1, 11) matches the left's
// first member, version 1, with the right's second, version 11.
PairEntry paired(std::size_t left, std::size_t right, char change, std::uint8_t left_version,
                 std::uint8_t right_version) {
  return PairedEntry{left, right, series_change(change), series_version(left_version),
                     series_version(right_version)};
}
PairEntry left_only(std::uint8_t version, std::size_t position, UnpairedReason reason) {
  return LeftOnlyEntry{series_version(version), position, reason};
}
PairEntry right_only(std::uint8_t version, std::size_t position, UnpairedReason reason) {
  return RightOnlyEntry{series_version(version), position, reason};
}

TEST(PairSeries, PairsByChangeIdAndOrdinalOnly) {
  using R = UnpairedReason;
  // The order of `expected` is part of the check: entries follow the left side, and unmatched
  // right members come last. The nth version of a change pairs with the nth on the other side, so
  // with left a1, a2 and right a11, a1 pairs and a2, whose ordinal 1 has no partner, is surplus at
  // position 2.
  const struct {
    std::string name;
    std::vector<SeriesMember> left, right;
    std::vector<PairEntry> expected;
  } cases[] = {
      {"the same series",
       {member('a', 1), member('b', 2)},
       {member('a', 1), member('b', 2)},
       {paired(1, 1, 'a', 1, 1), paired(2, 2, 'b', 2, 2)}},
      {"reworked versions pair by id, at the left position, wherever the right holds them",
       {member('a', 1), member('b', 2)},
       {member('b', 12), member('a', 11)},
       {paired(1, 2, 'a', 1, 11), paired(2, 1, 'b', 2, 12)}},
      {"a dropped middle change is left only, with no reason",
       {member('a', 1), member('b', 2), member('c', 3)},
       {member('a', 11), member('c', 13)},
       {paired(1, 1, 'a', 1, 11), left_only(2, 2, R::kNone), paired(3, 2, 'c', 3, 13)}},
      {"a change added on the right comes after every left entry",
       {member('a', 1)},
       {member('n', 20), member('a', 11)},
       {paired(1, 2, 'a', 1, 11), right_only(20, 1, R::kNone)}},
      {"the left's surplus version of a divergent change",
       {member('a', 1), member('a', 2)},
       {member('a', 11)},
       {paired(1, 1, 'a', 1, 11), left_only(2, 2, R::kDivergentSurplus)}},
      {"the right's surplus version of a divergent change",
       {member('a', 1)},
       {member('a', 11), member('a', 12)},
       {paired(1, 1, 'a', 1, 11), right_only(12, 2, R::kDivergentSurplus)}},
      {"no change id never pairs, not even with the same version, and still takes a position",
       {member('-', 7), member('a', 1)},
       {member('a', 11), member('-', 7)},
       {left_only(7, 1, R::kNoChangeId), paired(2, 1, 'a', 1, 11),
        right_only(7, 2, R::kNoChangeId)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pair_series(c.left, c.right), c.expected) << c.name;
  }
}

TEST(PairSeries, IndexKeepsEachIdsVersionsInSideOrder) {
  // The member without a change id takes position 2 but gets no key, so four members give two keys
  // and the second 'b' still sits at position 4.
  const SeriesIndex index =
      index_series({member('b', 1), member('-', 2), member('a', 3), member('b', 4)});
  ASSERT_EQ(index.by_change.size(), 2u);
  const auto& b = index.by_change.at(series_change('b'));
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0], std::make_pair(std::size_t{1}, series_version(1)));
  EXPECT_EQ(b[1], std::make_pair(std::size_t{4}, series_version(4)));
  // One slot per member in side order, each counting the earlier versions of the same change: the
  // first 'b' is 0, the member without an id has none, 'a' is 0, and the second 'b' is 1.
  EXPECT_EQ(index.ordinal_at, (std::vector<std::optional<std::size_t>>{0, std::nullopt, 0, 1}));
  EXPECT_EQ(index.versions_of(series_change('z')), 0u);
}

}  // namespace
}  // namespace varn::work::range_diff
