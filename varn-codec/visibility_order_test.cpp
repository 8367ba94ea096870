/*
 * Checks rank_seals against a table of pairs and stricter_seal against single expectations. The
 * small builders make one seal of each sort, and only published_seal sets the published flag. The
 * table loop runs each pair in both orders, so a row states one rank and covers two.
 */
#include "varn-codec/visibility_order.hpp"

#include <gtest/gtest.h>

namespace varn::codec {
namespace {

Seal internal_seal() {
  return {Visibility::internal(), false};
}
Seal published_seal() {
  return {Visibility::internal(), true};
}
// Holders are passed on as given, so a case can hold repeats, any order and the reserved names.
Seal restricted_seal(std::vector<std::string> holders) {
  return {Visibility::restricted(std::move(holders)), false};
}
Seal embargoed_seal(std::uint64_t at) {
  return {Visibility::embargoed(at), false};
}

// The rank is that of `first` against `second`; the loop derives the opposite one.
struct RankCase {
  const char* name;
  Seal first;
  Seal second;
  SealRank rank;
};

TEST(SealRank, EachPairRanksByWhoCanReadAtEveryMoment) {
  // Two rows traced: for "later reveal", 200 >= 100 holds and 100 >= 200 does not, so the first
  // seal is stricter. For "overlapping holders", alice is missing from the second list and bob
  // from the first, so neither contains the other, although carol is in both.
  const RankCase cases[] = {
      {"internal vs internal", internal_seal(), internal_seal(), SealRank::kSame},
      {"published vs internal", published_seal(), internal_seal(), SealRank::kLooser},
      {"restricted vs internal", restricted_seal({"alice"}), internal_seal(), SealRank::kStricter},
      {"embargoed vs internal", embargoed_seal(100), internal_seal(), SealRank::kStricter},
      {"embargoed vs published", embargoed_seal(100), published_seal(), SealRank::kStricter},
      {"subset of holders", restricted_seal({"alice"}), restricted_seal({"alice", "bob"}),
       SealRank::kStricter},
      {"superset of holders", restricted_seal({"bob", "alice"}), restricted_seal({"alice"}),
       SealRank::kLooser},
      {"order and repeats aside", restricted_seal({"bob", "alice", "bob"}),
       restricted_seal({"alice", "bob"}), SealRank::kSame},
      {"disjoint holders", restricted_seal({"alice"}), restricted_seal({"bob"}),
       SealRank::kUnranked},
      {"overlapping holders", restricted_seal({"alice", "carol"}),
       restricted_seal({"bob", "carol"}), SealRank::kUnranked},
      {"restricted vs embargoed", restricted_seal({"alice"}), embargoed_seal(100),
       SealRank::kUnranked},
      {"later reveal", embargoed_seal(200), embargoed_seal(100), SealRank::kStricter},
      {"same reveal", embargoed_seal(100), embargoed_seal(100), SealRank::kSame},
      // A holder list that admits every identity is Internal, one that admits the world is
      // published, whatever else it names.
      {"holders naming *", restricted_seal({"alice", "*"}), internal_seal(), SealRank::kSame},
      {"holders naming * vs alice", restricted_seal({"*"}), restricted_seal({"alice"}),
       SealRank::kLooser},
      {"holders naming @world", restricted_seal({"alice", "@world"}), published_seal(),
       SealRank::kSame},
      {"holders naming @world vs internal", restricted_seal({"@world"}), internal_seal(),
       SealRank::kLooser},
      {"holders naming * vs embargoed", restricted_seal({"*"}), embargoed_seal(100),
       SealRank::kLooser},
      {"no holders at all", restricted_seal({}), embargoed_seal(100), SealRank::kStricter},
  };
  for (const RankCase& c : cases) {
    // The row's name is printed on failure, because the line number is the same for all rows.
    EXPECT_EQ(rank_seals(c.first, c.second), c.rank) << c.name;
    // The ranking reads the same from the other side.
    const SealRank mirrored = c.rank == SealRank::kStricter ? SealRank::kLooser
                              : c.rank == SealRank::kLooser ? SealRank::kStricter
                                                            : c.rank;
    // Swapping the arguments turns kStricter into kLooser and back, while kSame and kUnranked
    // stay.
    EXPECT_EQ(rank_seals(c.second, c.first), mirrored) << c.name;
  }
}

TEST(SealRank, TheStricterSealIsChosenAndNoneWhenUnranked) {
  // The stricter seal stands second here and first in the next check, so both the kLooser and the
  // kStricter branch are taken.
  EXPECT_EQ(stricter_seal(internal_seal(), restricted_seal({"alice"})), restricted_seal({"alice"}));
  EXPECT_EQ(stricter_seal(restricted_seal({"alice"}), published_seal()),
            restricted_seal({"alice"}));
  EXPECT_EQ(stricter_seal(restricted_seal({"alice", "bob"}), restricted_seal({"bob"})),
            restricted_seal({"bob"}));
  // The same readers: the first seal, as written, stays.
  EXPECT_EQ(stricter_seal(restricted_seal({"*"}), internal_seal()), restricted_seal({"*"}));
  // The previous pair turned round. Seal equality is exact and tells the {"*"} list from Internal,
  // so the two checks together show that the first argument comes back unchanged.
  EXPECT_EQ(stricter_seal(internal_seal(), restricted_seal({"*"})), internal_seal());
  EXPECT_EQ(stricter_seal(restricted_seal({"alice"}), restricted_seal({"bob"})), std::nullopt);
  // Before time 5 the embargo keeps alice out, and from then on it admits identities other than
  // alice, so neither seal contains the other.
  EXPECT_EQ(stricter_seal(embargoed_seal(5), restricted_seal({"alice"})), std::nullopt);
}

}  // namespace
}  // namespace varn::codec
