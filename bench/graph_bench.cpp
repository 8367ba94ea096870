// History queries over a 10,000-version graph: ancestry tests between far-apart versions, whole
// ancestor sets, and the full topological walk, both as the engine keeps it (computed once until
// the graph changes) and computed afresh. Insertion shows the cost the children index saves.

#include <benchmark/benchmark.h>

#include <vector>

#include "varn-codec/change_node.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/graph/graph_queries.hpp"

namespace {

using varn::codec::ChangeNode;
using varn::codec::Oid;

constexpr std::uint32_t kVersions = 10000;

// Ids spread over the whole id space, so walks do not visit them in id order.
Oid id_of(std::uint32_t n) {
  Oid id;
  std::uint32_t mixed = n * 2654435761u;
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(mixed >> (24 - 8 * i));
  id[4] = static_cast<std::uint8_t>(n >> 24);
  id[5] = static_cast<std::uint8_t>(n >> 16);
  id[6] = static_cast<std::uint8_t>(n >> 8);
  id[7] = static_cast<std::uint8_t>(n);
  return id;
}

// A main line with a side branch every 50 versions that merges back 10 versions later.
std::vector<ChangeNode> history() {
  std::vector<ChangeNode> nodes;
  nodes.reserve(kVersions);
  for (std::uint32_t n = 0; n < kVersions; ++n) {
    ChangeNode node;
    node.version_id = id_of(n);
    if (n > 0) node.parents.push_back(id_of(n - 1));
    if (n > 60 && n % 50 == 10) node.parents.push_back(id_of(n - 9));
    nodes.push_back(std::move(node));
  }
  return nodes;
}

varn::core::Engine loaded_engine() {
  varn::core::Engine engine = varn::core::engine_for_new_store("/bench", "bench");
  for (ChangeNode& node : history()) engine.insert_version(std::move(node));
  return engine;
}

void BM_IsAncestorRootOfHead(benchmark::State& state) {
  const varn::core::Engine engine = loaded_engine();
  const Oid root = id_of(0);
  const Oid head = id_of(kVersions - 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(varn::core::graph_is_ancestor(engine.change_graph(), root, head));
  }
}
BENCHMARK(BM_IsAncestorRootOfHead)->Unit(benchmark::kMicrosecond);

void BM_IsAncestorNotRelated(benchmark::State& state) {
  const varn::core::Engine engine = loaded_engine();
  // The head is no ancestor of the root: the walk from the root ends at once.
  const Oid root = id_of(0);
  const Oid head = id_of(kVersions - 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(varn::core::graph_is_ancestor(engine.change_graph(), head, root));
  }
}
BENCHMARK(BM_IsAncestorNotRelated)->Unit(benchmark::kMicrosecond);

void BM_AncestorsOfHead(benchmark::State& state) {
  const varn::core::Engine engine = loaded_engine();
  const Oid head = id_of(kVersions - 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(varn::core::graph_ancestors(engine.change_graph(), head));
  }
}
BENCHMARK(BM_AncestorsOfHead)->Unit(benchmark::kMicrosecond);

void BM_TopoWalkFresh(benchmark::State& state) {
  const varn::core::Engine engine = loaded_engine();
  for (auto _ : state) {
    benchmark::DoNotOptimize(varn::core::graph_topo_order(engine.change_graph()));
  }
}
BENCHMARK(BM_TopoWalkFresh)->Unit(benchmark::kMicrosecond);

void BM_TopoWalkKept(benchmark::State& state) {
  const varn::core::Engine engine = loaded_engine();
  for (auto _ : state) {
    std::size_t seen = 0;
    for (const ChangeNode* node : engine.graph_topo_order()) seen += node->parents.size();
    benchmark::DoNotOptimize(seen);
  }
}
BENCHMARK(BM_TopoWalkKept)->Unit(benchmark::kMicrosecond);

// Building the whole graph version by version: with the children index each insertion looks
// up one id instead of scanning every node held.
void BM_InsertAllIndexed(benchmark::State& state) {
  const std::vector<ChangeNode> nodes = history();
  for (auto _ : state) {
    varn::core::Engine engine = varn::core::engine_for_new_store("/bench", "bench");
    for (const ChangeNode& node : nodes) engine.insert_version(node);
    benchmark::DoNotOptimize(engine.change_graph().heads.size());
  }
}
BENCHMARK(BM_InsertAllIndexed)->Unit(benchmark::kMillisecond);

void BM_InsertAllScanning(benchmark::State& state) {
  const std::vector<ChangeNode> nodes = history();
  for (auto _ : state) {
    varn::core::ChangeGraph graph;
    for (const ChangeNode& node : nodes) varn::core::graph_insert_version(graph, node);
    benchmark::DoNotOptimize(graph.heads.size());
  }
}
BENCHMARK(BM_InsertAllScanning)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
