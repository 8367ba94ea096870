/*
 * Checks readers_now, seal_move and the seal ranking with tables of named cases. The ReadersNow
 * tests judge seals at the fixed time kNow, while the SealRank tests pass no time at all, because
 * a rank has to hold at every moment. Each table runs in a loop that prints the name of the
 * failing case, so a new rule is mostly a new row.
 */
#include "varn-codec/readers_now.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varn::codec {
namespace {

// Fixed so that the results don't depend on the real clock. Embargo times are written as offsets
// from it, or as 1 for a reveal long past.
constexpr std::uint64_t kNow = 1767323045;

// Leaves `published` at its default of false, so only the holder names can open the seal.
Seal restricted(std::vector<std::string> holders) {
  return {Visibility::restricted(std::move(holders))};
}

// Covers the edges of each tier: a reveal one second ahead is still closed and keeps its time in
// the result, while one at exactly kNow is open and carries none.
TEST(ReadersNow, EachSealReaches) {
  struct Case {
    const char* what;
    Seal seal;
    ReadersNow want;
  };
  // The wanted holder lists are written sorted and without repeats, because ReadersNow compares
  // them element by element. The names "*" and "@world" leave no list behind: they turn into a
  // reach.
  const std::vector<Case> cases = {
      {"internal", {Visibility::internal()}, {Reach::kEveryone, {}}},
      {"published", {Visibility::internal(), true}, {Reach::kWorld, {}}},
      {"an embargo still running",
       {Visibility::embargoed(kNow + 1)},
       {Reach::kNobody, {}, kNow + 1}},
      {"an embargo opening this second", {Visibility::embargoed(kNow)}, {Reach::kEveryone, {}}},
      {"an embargo long past", {Visibility::embargoed(1)}, {Reach::kEveryone, {}}},
      {"holders, sorted and once each",
       restricted({"bob", "alice", "bob"}),
       {Reach::kHolders, {"alice", "bob"}}},
      {"holders naming everyone", restricted({"alice", "*"}), {Reach::kEveryone, {}}},
      {"holders naming the world", restricted({"alice", "@world"}), {Reach::kWorld, {}}},
      {"holders a bundle stripped", restricted({}), {Reach::kHolders, {}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(readers_now(c.seal.visibility, c.seal.published, kNow), c.want) << c.what;
  }
}

// Every change of seal a `.varnattributes` edit can make, judged by who reads the result now.
TEST(ReadersNow, SealMovesTable) {
  // `before` and `after` are seals, not readers, so each row also passes through readers_now.
  struct Case {
    const char* what;
    Seal before;
    Seal after;
    SealMove want;
  };
  const Seal internal{Visibility::internal()};
  const Seal published{Visibility::internal(), true};
  // Still closed at kNow, with 100 seconds to go. The rows that move it compare against this time:
  // 900 is later and no wider, while 99 and 5 are earlier and count as a demotion even though no
  // one can read yet.
  const Seal running{Visibility::embargoed(kNow + 100)};
  // Swapping alice for bob is a demotion although the number of holders stays the same, since bob
  // could not read before. Dropping a holder is not, as those left could all read already.
  const std::vector<Case> cases = {
      {"restricted to internal", restricted({"alice"}), internal, SealMove::kDemotion},
      {"restricted to a past embargo",
       restricted({"alice"}),
       {Visibility::embargoed(1)},
       SealMove::kDemotion},
      {"restricted to a running embargo", restricted({"alice"}), running, SealMove::kNoWider},
      {"restricted to everyone", restricted({"alice"}), restricted({"*"}), SealMove::kDemotion},
      {"restricted to the world too", restricted({"alice"}), restricted({"alice", "@world"}),
       SealMove::kPublication},
      {"restricted to published", restricted({"alice"}), published, SealMove::kPublication},
      {"a holder added", restricted({"alice"}), restricted({"alice", "bob"}), SealMove::kDemotion},
      {"a holder swapped", restricted({"alice"}), restricted({"bob"}), SealMove::kDemotion},
      {"a holder dropped", restricted({"alice", "bob"}), restricted({"bob"}), SealMove::kNoWider},
      {"holders reordered and repeated", restricted({"alice", "bob"}),
       restricted({"bob", "alice", "bob"}), SealMove::kNoWider},
      {"holders a bundle stripped", restricted({}), restricted({"alice", "bob"}),
       SealMove::kNoWider},
      {"stripped holders opened", restricted({}), internal, SealMove::kDemotion},
      {"a running embargo opened early", running, {Visibility::embargoed(1)}, SealMove::kDemotion},
      {"a running embargo moved later",
       running,
       {Visibility::embargoed(kNow + 900)},
       SealMove::kNoWider},
      {"a running embargo moved earlier, still running",
       running,
       {Visibility::embargoed(kNow + 5)},
       SealMove::kDemotion},
      {"a running embargo moved a second earlier",
       running,
       {Visibility::embargoed(kNow + 99)},
       SealMove::kDemotion},
      {"a running embargo kept", running, {Visibility::embargoed(kNow + 100)}, SealMove::kNoWider},
      {"a running embargo to holders", running, restricted({"alice"}), SealMove::kDemotion},
      {"a past embargo to internal", {Visibility::embargoed(1)}, internal, SealMove::kNoWider},
      {"internal to restricted", internal, restricted({"alice"}), SealMove::kNoWider},
      {"internal to everyone", internal, restricted({"*"}), SealMove::kNoWider},
      {"internal to published", internal, published, SealMove::kPublication},
      {"published to internal", published, internal, SealMove::kNoWider},
      {"published stays published", published, restricted({"@world"}), SealMove::kNoWider},
  };
  for (const Case& c : cases) {
    // Both sides are judged at the same kNow, so a difference comes from the edit and not from
    // time passing.
    const ReadersNow before = readers_now(c.before.visibility, c.before.published, kNow);
    const ReadersNow after = readers_now(c.after.visibility, c.after.published, kNow);
    EXPECT_EQ(seal_move(before, after), c.want) << c.what;
    // The two functions have to agree: any move other than kNoWider means that readers were added.
    EXPECT_EQ(widens_readers(before, after), c.want != SealMove::kNoWider) << c.what;
  }
}

// These four helpers spell out `published`, so a row in the rank table shows both halves of a seal
// by its helper's name.
Seal internal_seal() {
  return {Visibility::internal(), false};
}
Seal published_seal() {
  return {Visibility::internal(), true};
}
// The names are passed on as given, unsorted and with repeats, which leaves the ordering to the
// code under test.
Seal restricted_seal(std::vector<std::string> holders) {
  return {Visibility::restricted(std::move(holders)), false};
}
// The reveal times in the rank tests are small numbers like 100 and 200, since only their order
// matters there.
Seal embargoed_seal(std::uint64_t at) {
  return {Visibility::embargoed(at), false};
}

// `rank` is how `first` stands against `second`; the loop works out the opposite direction itself.
struct RankCase {
  const char* name;
  Seal first;
  Seal second;
  SealRank rank;
};

// A rank comes from two containment checks. For alice against an embargo at 100, alice reads
// before 100 when the embargo admits no one, and others read after it when the list keeps them
// out, so both checks fail and the pair is unranked.
TEST(SealRank, EachPairRanksByWhoCanReadAtEveryMoment) {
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
      // Names a bundle stripped are known only as a holder list's.
      {"holders a bundle stripped vs embargoed", restricted_seal({}), embargoed_seal(100),
       SealRank::kUnranked},
      {"holders a bundle stripped vs holders", restricted_seal({}), restricted_seal({"alice"}),
       SealRank::kSame},
  };
  // Every row is tried in both directions, so a rule that handles only one order of its arguments
  // is caught without a second row.
  for (const RankCase& c : cases) {
    EXPECT_EQ(rank_seals(c.first, c.second), c.rank) << c.name;
    // The ranking reads the same from the other side.
    const SealRank mirrored = c.rank == SealRank::kStricter ? SealRank::kLooser
                              : c.rank == SealRank::kLooser ? SealRank::kStricter
                                                            : c.rank;
    // Stricter and looser trade places when the arguments do; same and unranked stay as they are.
    EXPECT_EQ(rank_seals(c.second, c.first), mirrored) << c.name;
  }
}

// Covers each outcome of stricter_seal: the second seal when the first is looser, the first when
// it is stricter or the same, and none when neither contains the other.
TEST(SealRank, TheStricterSealIsChosenAndNoneWhenUnranked) {
  EXPECT_EQ(stricter_seal(internal_seal(), restricted_seal({"alice"})), restricted_seal({"alice"}));
  EXPECT_EQ(stricter_seal(restricted_seal({"alice"}), published_seal()),
            restricted_seal({"alice"}));
  // Bob alone is contained in alice and bob, so the second seal is returned.
  EXPECT_EQ(stricter_seal(restricted_seal({"alice", "bob"}), restricted_seal({"bob"})),
            restricted_seal({"bob"}));
  // The same readers: the first seal, as written, stays.
  EXPECT_EQ(stricter_seal(restricted_seal({"*"}), internal_seal()), restricted_seal({"*"}));
  // The previous pair the other way round: the readers are equal, so the answer follows the
  // argument order and not the way the seal is written.
  EXPECT_EQ(stricter_seal(internal_seal(), restricted_seal({"*"})), internal_seal());
  // Neither list contains the other. No merged seal is made up for them; the caller gets nothing
  // and has to decide.
  EXPECT_EQ(stricter_seal(restricted_seal({"alice"}), restricted_seal({"bob"})), std::nullopt);
  // A reveal at second 5 is long past on a real clock, yet the pair stays unranked, because the
  // ranking also counts the moments before the reveal.
  EXPECT_EQ(stricter_seal(embargoed_seal(5), restricted_seal({"alice"})), std::nullopt);
}

}  // namespace
}  // namespace varn::codec
