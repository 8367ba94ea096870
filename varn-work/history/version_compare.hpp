#pragma once
// Two comparisons over the change graph: which paths move from one version's tree to another's
// (the catch-up reports them), and which versions the git mirror may write to git.

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::work {

struct Workspace;

// Each list in path order, without repeats.
struct ContentPathChanges {
  // Paths the later tree holds and the earlier one lacks, or holds with other content.
  std::vector<std::string> changed;
  // Paths only the earlier tree holds.
  std::vector<std::string> removed;
};

// Compares content addresses only: a path whose visibility alone differs is in neither list. No
// earlier version, or one the graph does not hold, reads as an empty tree; so does a later
// version the graph does not hold. Reads the graph only.
ContentPathChanges content_path_changes(const Workspace& workspace,
                                        const std::optional<codec::Oid>& earlier,
                                        const codec::Oid& later);

// The versions, in the order given, that are not covered and that either carry no author key or
// carry one together with a signature: an authored, unsigned version is a draft nobody vouched
// for, and a git commit made of it could not be taken back.
std::vector<codec::Oid> keep_projectable_versions(std::span<const codec::Oid> versions,
                                                  const std::set<codec::Oid>& covered,
                                                  const Workspace& workspace);

}  // namespace varn::work
