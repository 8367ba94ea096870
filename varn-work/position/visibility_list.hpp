#pragma once
// The visibility every working file would be sealed at, read straight from the disk: the root's
// `.varnattributes` and `.varnignore` as they are now, and each file the ignore rules leave in.
// A verb that records builds the same list from its capture; this one serves a caller that has
// no capture, and hands the list to the mis-seal gate.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "varn-codec/visibility.hpp"

namespace varn::work {

struct PathVisibility {
  // Root-relative, "/"-separated, the names' own bytes.
  std::string path;
  // The first matching rule's, Internal when none matches.
  codec::Visibility visibility;
  // Internal by fallthrough rather than because a rule names the path: no rule matches, or the
  // first that does is an Internal catch-all made of "*" and "/" alone.
  bool at_default_tier = false;
  bool operator==(const PathVisibility&) const = default;
};

// One row per regular file the ignore rules keep, ordered by path component by component. A
// missing or unreadable `.varnattributes` is no rule. Fails with the walk's message, or the
// reader's when a policy file is no regular file or too large to be one.
std::expected<std::vector<PathVisibility>, std::string> working_tree_visibility(
    const std::filesystem::path& root);

}  // namespace varn::work
