#pragma once
// The paths whose seal a recording moved: content both trees hold at a path, sealed for other
// readers in the second. Such a move follows from a `.varnattributes` edit, not from the path's
// own bytes, so a report that named only the files a change touched would hide who can now read
// what; the recording verbs name each such path.

#include <span>
#include <string>
#include <vector>

#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"

namespace varn::core {
struct Engine;
}

namespace varn::work {

struct SealMoved {
  std::string path;
  codec::Visibility before;
  bool before_published = false;
  codec::Visibility after;
  bool after_published = false;
  bool operator==(const SealMoved&) const = default;
};

// In path order, each path both trees hold whose seal differs: another visibility, or content
// published on one side only. Whether an Internal object is published is read from its header,
// only where the two entries name different objects; one that cannot be read counts as not
// published.
std::vector<SealMoved> seal_moves(const core::Engine& engine, const codec::ManifestMap& before,
                                  const codec::ManifestMap& after);

// "seal moved ({n} path(s)):" then "  {before} → {after}  {path}" per path; empty without one.
std::string render_seal_moves(std::span<const SealMoved> moves);

}  // namespace varn::work
