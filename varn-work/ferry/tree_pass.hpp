#pragma once
// The mirror tree pass: one version made a git tree inside the mirror, starting from the tree of
// its first git parent and applying only the paths whose entry differs from its first parent
// version's. Git never carries the tickets directory, a path whose entry or seal is not Internal,
// or content this identity cannot read; a path with an open conflict keeps what the mirror's
// recorded `main` holds. Also the small questions the projection asks of the graph.

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/git_handles.hpp"
#include "varn-core/git_mirror/marks.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// The written tree and the git paths left out because they are sealed or unreadable, in manifest
// order.
struct MirrorTree {
  core::GitTree tree;
  std::vector<std::string> omitted;
};

// A manifest path as git names it: UTF-8 (invalid sequences replaced) with "/" between components.
std::string mirror_git_path(std::string_view manifest_path);

// Builds the version's tree from `start_tree` (none: empty) against `base_version`'s manifest
// (none or unknown: empty). Conflicted paths take their entry from the tree of `base_commit` when
// it names a commit with a loadable tree. Only changed paths are read, unsealed and written.
std::expected<MirrorTree, CliError> mirror_pass(Workspace& workspace, git_repository* repository,
                                                const codec::Oid& version,
                                                const git_tree* start_tree,
                                                const std::optional<std::string>& base_commit,
                                                const std::optional<codec::Oid>& base_version);

// Every version of the graph, ancestors first, that `mirrored` does not answer for (the marks'
// versions) and that is signed or has no author key at all: the working change is never listed.
std::vector<codec::Oid> unmirrored_signed_versions(
    const Workspace& workspace, const std::function<bool(const codec::Oid&)>& mirrored);

// Whether the version changes anything under `tickets` against any of its parents (a parent whose
// manifest cannot be loaded counts as a change); a root version, whether it has ticket entries.
bool touches_tickets(const Workspace& workspace, const codec::Oid& version);

// Why a reaped review record's change (its change key: 32 hex digits of a change id, or 64 of a
// version id) is no longer the working change: "abandoned or superseded" when no signed version
// with an author key bears it, "projected" when the marks map one of those, else "signed, no land
// has carried it".
std::string_view classify_reaped_change(const Workspace& workspace, const core::MirrorMarks& marks,
                                        std::string_view change_key);

}  // namespace varn::work
