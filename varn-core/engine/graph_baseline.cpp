/*
 * Gathers a graph view snapshot, the heads path and sorted copies of the heads and working ids
 * into one baseline and hands it to the engine. The shorter overload takes the snapshot itself and
 * forwards to the longer one.
 */
#include "varn-core/engine/graph_baseline.hpp"

#include <algorithm>
#include <utility>

namespace varn::core {

void record_graph_baseline(Engine& engine, const StoreLayout& layout,
                           const std::optional<std::vector<codec::Oid>>& heads_as_read,
                           std::vector<codec::Oid> working_ids) {
  record_graph_baseline(engine, layout, heads_as_read, std::move(working_ids),
                        engine.graph_view_snapshot());
}

void record_graph_baseline(Engine& engine, const StoreLayout& layout,
                           const std::optional<std::vector<codec::Oid>>& heads_as_read,
                           std::vector<codec::Oid> working_ids, ViewSnapshot snapshot) {
  GraphBaseline baseline;
  baseline.snapshot = std::move(snapshot);
  baseline.heads_path = heads_path(layout);
  std::sort(working_ids.begin(), working_ids.end());
  baseline.working_ids = std::move(working_ids);
  if (heads_as_read) {
    std::vector<codec::Oid> heads = *heads_as_read;
    std::sort(heads.begin(), heads.end());
    baseline.heads_as_read = std::move(heads);
  }
  // Copied from the baseline's own snapshot: the parameter was moved from above and must not be
  // read here.
  baseline.conflicts = baseline.snapshot.conflicts;
  baseline.resolved = baseline.snapshot.resolved;
  engine.store_baseline(std::move(baseline));
}

}  // namespace varn::core
