/*
 * Answers two questions about versions in the change graph: which paths differ between two trees,
 * and which versions may be projected. The first loads both manifests and makes two passes, one
 * over the later tree for new or altered paths and one over the earlier tree for lost ones. The
 * second filters a list in a single pass and keeps its order.
 */
#include "varn-work/history/version_compare.hpp"

#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

ContentPathChanges content_path_changes(const Workspace& workspace,
                                        const std::optional<codec::Oid>& earlier,
                                        const codec::Oid& later) {
  const codec::ManifestMap before =
      earlier ? workspace.engine.graph_manifest_or_empty(*earlier) : codec::ManifestMap{};
  const codec::ManifestMap after = workspace.engine.graph_manifest_or_empty(later);
  // Both maps are keyed in path order with one entry a path, so walking them keeps the lists
  // sorted and free of repeats.
  ContentPathChanges changes;
  for (const auto& [path, entry] : after) {
    const auto was = before.find(path);
    // The end check comes first because the iterator may be read only when the path was found.
    if (was == before.end() || was->second.address != entry.address) {
      changes.changed.push_back(path);
    }
  }
  for (const auto& [path, entry] : before) {
    if (!after.contains(path)) changes.removed.push_back(path);
  }
  return changes;
}

std::vector<codec::Oid> keep_projectable_versions(std::span<const codec::Oid> versions,
                                                  const std::set<codec::Oid>& covered,
                                                  const Workspace& workspace) {
  std::vector<codec::Oid> kept;
  for (const codec::Oid& version : versions) {
    if (covered.contains(version)) continue;
    // Only a version with a key and no signature is dropped here; one without a key passes
    // whatever its signature.
    if (workspace.engine.graph_author_key(version) && !workspace.engine.graph_signature(version)) {
      continue;
    }
    kept.push_back(version);
  }
  return kept;
}

}  // namespace varn::work
