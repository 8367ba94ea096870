/*
 * Collects parents, signature presence and child presence for each requested version by asking the
 * engine's change graph. Repeated ids are looked up again, so rows match the request by index.
 */
#include "varn-work/position/version_rows.hpp"

#include <span>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::vector<VersionRow> version_graph_rows(const Workspace& workspace,
                                           std::span<const codec::Oid> versions) {
  std::vector<VersionRow> rows;
  rows.reserve(versions.size());
  for (const codec::Oid& version : versions) {
    VersionRow row;
    row.parent_ids = workspace.engine.graph_parents(version);
    row.version_id = version;
    // Tests only that a signature is stored; nothing here verifies it.
    row.is_signed = workspace.engine.graph_signature(version).has_value();
    row.has_child = workspace.engine.graph_has_child(version);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace varn::work
