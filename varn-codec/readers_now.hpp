#pragma once
// Who can read a path's content at a given moment, and whether a change of its seal lets in a
// reader who was kept out: the one ranking every gate that guards a change of tier asks. A tier's
// name says little on its own: an embargo whose reveal time has come is read by everyone, and a
// holder list naming "*" or "@world" is as open as Internal or published content.

#include <cstdint>
#include <string>
#include <vector>

#include "varn-codec/visibility.hpp"

namespace varn::codec {

// From the fewest readers to the most.
enum class Reach : std::uint8_t {
  kNobody = 0,    // an embargo whose reveal time is still to come
  kHolders = 1,   // the named holders of a Restricted value
  kEveryone = 2,  // every identity of the repository, and every host it is pushed to
  kWorld = 3,     // the anonymous world: published content
};

struct ReadersNow {
  Reach reach = Reach::kNobody;
  // For kHolders: the names, sorted, each once. Empty when the names are not known (a Restricted
  // value as a bundle carries it, stripped of every identity name).
  std::vector<std::string> holders;

  bool operator==(const ReadersNow&) const = default;
};

// The readers of content sealed at `visibility` (published when the `published` rule, or a
// recipient "@world", gives it to the world) at the time `now`, in Unix seconds. An embargo is
// open from its reveal time on. A holder list naming "@world" reaches the world; one naming "*"
// reaches everyone.
ReadersNow readers_now(const Visibility& visibility, bool published, std::uint64_t now);

// Whether the content reaches the anonymous world.
bool reaches_world(const Visibility& visibility, bool published);

// Whether `after` admits a reader `before` kept out: a wider reach, or, between two holder lists,
// a name the first did not hold. Two holder lists of which one is not known admit no one new, as
// entry comparisons treat them.
bool widens_readers(const ReadersNow& before, const ReadersNow& after);

// What re-sealing recorded content under another visibility does to its readers, judged now.
enum class SealMove : std::uint8_t {
  kNoWider,      // nobody reads it who could not before
  kDemotion,     // more readers, not yet the world: consent is `--allow-demote`
  kPublication,  // the world reads it now and did not: consent is `--allow-publish`
};

SealMove seal_move(const ReadersNow& before, const ReadersNow& after);

}  // namespace varn::codec
