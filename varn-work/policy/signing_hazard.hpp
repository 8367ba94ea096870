#pragma once
// The warning shown when pending paths of the working change already match what git's `main`
// landed: signing them would put content that is not this identity's edits onto its line.

#include <cstdint>
#include <string>

namespace varn::work {

// What the git checkout's `main` shares with the working change.
struct LandedContent {
  std::string short_sha;  // the first 12 characters of main's commit id
  std::uint64_t matching = 0;
  std::uint64_t examined = 0;
  bool operator==(const LandedContent&) const = default;
};

// The note, with no trailing line feed; its last line names `varn pull` only when the repository
// has a remote to pull from.
std::string signing_hazard_note(const LandedContent& landed, bool has_remote);

}  // namespace varn::work
