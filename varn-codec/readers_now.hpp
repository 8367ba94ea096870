#pragma once
// Who can read content sealed a given way, and how two seals rank by it: the one ranking every
// gate that guards a change of tier and every capture that seals bytes read from more than one
// place asks. A tier's name says little on its own: an embargo whose reveal time has come is read
// by everyone, and a holder list naming "*" or "@world" is as open as Internal or published
// content. A gate judges a change by who reads the result now; a capture judges a seal at every
// moment, so that its answer never changes with the clock.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/visibility.hpp"

namespace varn::codec {

// A path's seal: the visibility, and whether the content is published to the anonymous world
// (which only an Internal rule can say).
struct Seal {
  Visibility visibility;
  bool published = false;
  bool operator==(const Seal&) const = default;
};

// From the fewest readers to the most.
enum class Reach : std::uint8_t {
  kNobody = 0,    // an embargo whose reveal time is still to come
  kHolders = 1,   // the named holders of a Restricted value
  kEveryone = 2,  // every identity of the repository, and every host it is pushed to
  kWorld = 3,     // the anonymous world: published content
};

struct ReadersNow {
  ReadersNow() = default;
  ReadersNow(Reach reach, std::vector<std::string> holders = {},
             std::optional<std::uint64_t> opens_at = std::nullopt)
      : reach(reach), holders(std::move(holders)), opens_at(opens_at) {}

  Reach reach = Reach::kNobody;
  // For kHolders: the names, sorted, each once. Empty when the names are not known (a Restricted
  // value as a bundle carries it, stripped of every identity name); such a list ranks as the same
  // as any other holder list, as entry comparisons treat it.
  std::vector<std::string> holders;
  // For kNobody: the reveal time from which everyone reads. An earlier one lets everyone in
  // sooner, so it ranks wider.
  std::optional<std::uint64_t> opens_at;

  bool operator==(const ReadersNow&) const = default;
};

// The readers of content sealed at `visibility` (published when the `published` rule, or a
// recipient "@world", gives it to the world) at the time `now`, in Unix seconds. An embargo is
// open from its reveal time on. A holder list naming "@world" reaches the world; one naming "*"
// reaches everyone.
ReadersNow readers_now(const Visibility& visibility, bool published, std::uint64_t now);

// Whether the content reaches the anonymous world.
bool reaches_world(const Visibility& visibility, bool published);

// Whether `after` admits a reader `before` kept out: a wider reach, between two holder lists a
// name the first did not hold, or between two running embargoes an earlier reveal time.
bool widens_readers(const ReadersNow& before, const ReadersNow& after);

// What re-sealing recorded content under another visibility does to its readers, judged now.
enum class SealMove : std::uint8_t {
  kNoWider,      // nobody reads it who could not before
  kDemotion,     // more readers, not yet the world: consent is `--allow-demote`
  kPublication,  // the world reads it now and did not: consent is `--allow-publish`
};

SealMove seal_move(const ReadersNow& before, const ReadersNow& after);

// How the first seal stands against the second, judged at every moment.
enum class SealRank : std::uint8_t {
  kSame,      // the same readers at every moment, however it is written
  kStricter,  // every reader of the first reads under the second too, and not the reverse
  kLooser,    // the reverse
  kUnranked,  // each admits someone the other keeps out
};

// At every moment, an embargo admits no one before its reveal time and every identity after: it
// is stricter than Internal, and a later reveal is stricter than an earlier one. Before the reveal
// it keeps out the holders a Restricted seal admits, and after it admits identities that seal
// keeps out, so a Restricted and an Embargoed seal are unranked (unless the holder list admits
// everyone). One holder list is at least as strict as another when its holders are among the
// other's (order and repeats aside).
SealRank rank_seals(const Seal& first, const Seal& second);

// Whether no one reads under `first`, at any moment, who could not under `second`.
bool seal_at_least_as_strict(const Seal& first, const Seal& second);

// The stricter of the two, the first when they are the same; none when they are unranked.
std::optional<Seal> stricter_seal(const Seal& first, const Seal& second);

}  // namespace varn::codec
