/*
 * Turns one ancestry walk per sorted head into a map from version to the positions of the heads
 * reaching it, then lays that map over the graph's topological order to make the rows.
 */
#include "varn-work/history/heads_report.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "varn-core/engine/engine.hpp"
#include "varn-core/graph/graph_queries.hpp"

namespace varn::work {

HeadsReport heads_report(const core::Engine& engine) {
  HeadsReport report;
  report.heads = engine.graph_heads();
  std::sort(report.heads.begin(), report.heads.end());
  // A head listed twice would count as two heads reaching everything it holds.
  report.heads.erase(std::unique(report.heads.begin(), report.heads.end()), report.heads.end());

  std::map<codec::Oid, std::vector<std::size_t>> positions;
  for (std::size_t index = 0; index < report.heads.size(); ++index) {
    for (const codec::Oid& version :
         core::graph_ancestors(engine.change_graph(), report.heads[index])) {
      // Heads are walked in ascending position, so each list is already sorted.
      positions[version].push_back(index);
    }
  }
  report.versions = core::heads_report_rows(engine.graph_topo_order(), positions);
  return report;
}

}  // namespace varn::work
