#pragma once
// How two seals rank by who can read what they seal: the one place that says whether one seal is
// at least as strict as another. Bytes reach a path from more than one place (a symbolic link
// records its target's bytes at its own path), and they may be sealed only under a seal at least
// as strict as every place they were read from; where neither of two seals is, no seal honours
// both without shutting out someone each one admits, and the caller refuses.

#include <cstdint>
#include <optional>

#include "varn-codec/visibility.hpp"

namespace varn::codec {

// A path's seal as its rule decides it: the visibility, and whether the content is published to
// the anonymous world (which only an Internal rule can say).
struct Seal {
  Visibility visibility;
  bool published = false;
  bool operator==(const Seal&) const = default;
};

// How the first seal stands against the second.
enum class SealRank : std::uint8_t {
  kSame,      // the same readers at every moment, however it is written
  kStricter,  // every reader of the first reads under the second too, and not the reverse
  kLooser,    // the reverse
  kUnranked,  // each admits someone the other keeps out
};

// Readers are judged at every moment, not only now, so the answer never changes with the clock:
// - published (or a holder list naming "@world") admits the anonymous world: the loosest;
// - Internal (or a holder list naming "*") admits every identity of the repository;
// - Restricted admits its holders only: stricter than Internal, and one list is at least as
//   strict as another when its holders are among the other's (order and repeats aside);
// - Embargoed admits no one before its reveal time and every identity after: stricter than
//   Internal, and a later reveal is stricter than an earlier one. Before the reveal it keeps out
//   the holders a Restricted seal admits, and after it admits identities that seal keeps out, so
//   a Restricted and an Embargoed seal are unranked (unless the holder list admits everyone).
SealRank rank_seals(const Seal& first, const Seal& second);

// The stricter of the two, the first when they are the same; none when they are unranked.
std::optional<Seal> stricter_seal(const Seal& first, const Seal& second);

}  // namespace varn::codec
