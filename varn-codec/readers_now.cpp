/*
 * Works out who can read sealed content and compares two such answers. readers_now judges a seal
 * at one time, and widens_readers and seal_move compare two of those results; the rank functions
 * go through readers_ever, which takes no clock. Both routes end in the within overloads, a test
 * of whether one set of readers is contained in another.
 */
#include "varn-codec/readers_now.hpp"

#include <algorithm>

namespace varn::codec {

namespace {

// The readers at every moment: those now, except that an embargo is no one until `opens_at` and
// everyone from then on.
struct ReadersEver {
  ReadersNow fixed;
  std::optional<std::uint64_t> opens_at;
};

ReadersEver readers_ever(const Seal& seal) {
  // An embargo that also reaches the world is not held back, so it takes the path below.
  if (seal.visibility.is_embargoed() && !reaches_world(seal.visibility, seal.published)) {
    return {{Reach::kNobody, {}}, seal.visibility.reveal_at()};
  }
  // The time 0 has no effect: only an embargo looks at it, and one that gets here returns kWorld
  // first.
  return {readers_now(seal.visibility, seal.published, 0), std::nullopt};
}

// Every reader of `a` reads under `b` too.
bool within(const ReadersNow& a, const ReadersNow& b) {
  if (a.reach == Reach::kNobody && b.reach == Reach::kNobody) {
    // A later reveal admits people later, so 200 is within 100 but 100 is not within 200.
    if (a.opens_at && b.opens_at) return *a.opens_at >= *b.opens_at;
    return true;
  }
  if (a.reach != Reach::kHolders || b.reach != Reach::kHolders) return a.reach <= b.reach;
  // Unknown names count as contained both ways, so such a list ranks the same as {"alice"} and as
  // {"bob"}, though those two are unranked.
  if (a.holders.empty() || b.holders.empty()) return true;
  // Needs both lists sorted, as readers_now leaves them.
  return std::ranges::includes(b.holders, a.holders);
}

bool within(const ReadersEver& a, const ReadersEver& b) {
  if (a.opens_at) {
    if (b.opens_at) return *a.opens_at >= *b.opens_at;
    // Once open, `a` admits everyone, so a holder list in `b` is too narrow.
    return b.fixed.reach >= Reach::kEveryone;
  }
  // Before it opens, `b` admits no one.
  if (b.opens_at) return a.fixed.reach == Reach::kNobody;
  return within(a.fixed, b.fixed);
}

}  // namespace

ReadersNow readers_now(const Visibility& visibility, bool published, std::uint64_t now) {
  // Comes before the tier, so publication or "@world" wins over it.
  if (reaches_world(visibility, published)) return {Reach::kWorld, {}};
  switch (visibility.tier()) {
    case Visibility::Tier::Internal:
      return {Reach::kEveryone, {}};
    case Visibility::Tier::Embargoed:
      // A reveal time equal to `now` is already open.
      if (visibility.reveal_at() <= now) return {Reach::kEveryone, {}};
      return {Reach::kNobody, {}, visibility.reveal_at()};
    case Visibility::Tier::Restricted:
      break;
  }
  const std::vector<std::string>& named = visibility.holders();
  if (std::ranges::find(named, kHolderEveryone) != named.end()) return {Reach::kEveryone, {}};
  ReadersNow readers{Reach::kHolders, named};
  // Sorting comes first because unique drops only neighbouring repeats.
  std::ranges::sort(readers.holders);
  const auto repeats = std::ranges::unique(readers.holders);
  readers.holders.erase(repeats.begin(), repeats.end());
  return readers;
}

bool reaches_world(const Visibility& visibility, bool published) {
  return published || recipients_include_world(visibility.holders());
}

bool widens_readers(const ReadersNow& before, const ReadersNow& after) {
  return !within(after, before);
}

SealMove seal_move(const ReadersNow& before, const ReadersNow& after) {
  // Asked first, so published content that stays published is no publication.
  if (!widens_readers(before, after)) return SealMove::kNoWider;
  return after.reach == Reach::kWorld ? SealMove::kPublication : SealMove::kDemotion;
}

SealRank rank_seals(const Seal& first, const Seal& second) {
  const ReadersEver a = readers_ever(first);
  const ReadersEver b = readers_ever(second);
  const bool a_within_b = within(a, b);
  const bool b_within_a = within(b, a);
  if (a_within_b && b_within_a) return SealRank::kSame;
  if (a_within_b) return SealRank::kStricter;
  if (b_within_a) return SealRank::kLooser;
  return SealRank::kUnranked;
}

bool seal_at_least_as_strict(const Seal& first, const Seal& second) {
  return within(readers_ever(first), readers_ever(second));
}

std::optional<Seal> stricter_seal(const Seal& first, const Seal& second) {
  switch (rank_seals(first, second)) {
    case SealRank::kSame:
    case SealRank::kStricter:
      return first;
    case SealRank::kLooser:
      return second;
    case SealRank::kUnranked:
      break;
  }
  return std::nullopt;
}

}  // namespace varn::codec
