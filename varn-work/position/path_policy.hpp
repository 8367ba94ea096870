#pragma once
// The standing policy of paths under the `.varnattributes` now on disk at the working-tree root,
// captured or not: what a path written into the tree would be sealed at.

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-codec/readers_now.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// A path's seal, ranked against another by codec::rank_seals.
using PathPolicy = codec::Seal;

// Per path, in the order given; a missing or unreadable `.varnattributes` counts as empty. For a
// report that only names tiers, where a rule file it cannot read must not stop the run.
std::vector<PathPolicy> path_policy_in_tree(const Workspace& workspace,
                                            std::span<const std::string> paths);

// The rules of `root`'s `.varnattributes` for a caller that seals by them: a missing file is no
// rule; otherwise why the file cannot be taken ("cannot be read (...)", "is not a regular file",
// "is larger than a rule file may be", "is not valid UTF-8 text"), since taking it for no rule
// would seal a path its rules restrict at the default tier.
std::expected<codec::AttributeRules, std::string> attribute_rules_strictly(
    const std::filesystem::path& root);

// The same for a caller that seals by the answer (the conflict sides of a stopped patch): a
// missing `.varnattributes` is no rule, but one that cannot be read, is no regular file, is too
// large or is not UTF-8 is refused by name, since taking it for no rule would seal a path its
// rules restrict at the default tier. With no paths nothing is read.
std::expected<std::vector<PathPolicy>, CliError> path_policy_in_tree_checked(
    const Workspace& workspace, std::span<const std::string> paths);

}  // namespace varn::work
