/*
 * Ranks two seals by reducing each to its readers and testing whether either group lies within the
 * other. seal_readers brings different spellings of one audience to the same kind, seal_within
 * compares two reduced values, and rank_seals combines its two answers. stricter_seal returns one
 * of the seals it was given, as written, not the reduced form.
 */
#include "varn-codec/visibility_order.hpp"

#include <algorithm>
#include <set>
#include <string>

namespace varn::codec {

namespace {

// Who a seal lets in, reduced to what the ranking compares.
struct SealReaders {
  enum class Kind : std::uint8_t { kWorld, kMembers, kHolders, kEmbargo };
  Kind kind = Kind::kMembers;
  std::set<std::string> holders;  // kHolders
  std::uint64_t reveal_at = 0;    // kEmbargo
};

SealReaders seal_readers(const Seal& seal) {
  // Tested before the tier, so the flag wins whatever the visibility says.
  if (seal.published) return {SealReaders::Kind::kWorld, {}, 0};
  const Visibility& v = seal.visibility;
  switch (v.tier()) {
    case Visibility::Tier::Internal:
      return {SealReaders::Kind::kMembers, {}, 0};
    case Visibility::Tier::Embargoed:
      return {SealReaders::Kind::kEmbargo, {}, v.reveal_at()};
    case Visibility::Tier::Restricted:
      break;
  }
  const auto names = [&](std::string_view name) {
    return std::ranges::find(v.holders(), name) != v.holders().end();
  };
  // The wider audience is looked for first: a list with both reserved names counts as kWorld.
  if (names(kHolderWorld)) return {SealReaders::Kind::kWorld, {}, 0};
  if (names(kHolderEveryone)) return {SealReaders::Kind::kMembers, {}, 0};
  // The set drops repeats and keeps the names sorted, which std::ranges::includes in seal_within
  // requires.
  return {SealReaders::Kind::kHolders, {v.holders().begin(), v.holders().end()}, 0};
}

// Every reader of `a`, at every moment, is a reader of `b`.
bool seal_within(const SealReaders& a, const SealReaders& b) {
  using Kind = SealReaders::Kind;
  // A holder list naming no one admits no one, ever.
  if (a.kind == Kind::kHolders && a.holders.empty()) return true;
  // An empty list as `b` contains only another empty list, so it ranks stricter than everything
  // else. visibility_eq differs: there an empty list matches every Restricted value.
  switch (b.kind) {
    case Kind::kWorld:
      return true;
    case Kind::kMembers:
      return a.kind != Kind::kWorld;
    case Kind::kHolders:
      return a.kind == Kind::kHolders && std::ranges::includes(b.holders, a.holders);
    case Kind::kEmbargo:
      return a.kind == Kind::kEmbargo && a.reveal_at >= b.reveal_at;
  }
  return false;
}

}  // namespace

SealRank rank_seals(const Seal& first, const Seal& second) {
  const SealReaders a = seal_readers(first);
  const SealReaders b = seal_readers(second);
  const bool a_within_b = seal_within(a, b);
  const bool b_within_a = seal_within(b, a);
  // Must come first, since either test below would also hold for two seals with the same readers.
  if (a_within_b && b_within_a) return SealRank::kSame;
  if (a_within_b) return SealRank::kStricter;
  if (b_within_a) return SealRank::kLooser;
  return SealRank::kUnranked;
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
