// What both ends of an exchange pay to learn what the other side lacks and to package it, over a
// 2,000-version history of 200 paths (3 rewritten per version): the objects a peer one version
// behind lacks, walked from the heads against the same answer filtered out of the whole
// topological order; a bundle for a peer that is up to date; and a whole-history upload cut into
// bundles, whose records (about 20 MB) pass the 8 MiB a bundle may carry and go ahead in node
// bundles. With NEGOTIATE_BENCH_STORE naming a repository's `.varn` (a copy: loading may bring
// its derived files up to date), the same upload and offers run over that store as loaded from
// disk, manifests held deferred over the mapped graph file.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "varn-codec/change_node.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-core/sync/object_lists.hpp"
#include "varn-core/sync/sync_bundle.hpp"

namespace {

using varn::codec::ChangeNode;
using varn::codec::ManifestEntry;
using varn::codec::ManifestMap;
using varn::codec::Oid;

constexpr std::uint32_t kVersions = 2000;
constexpr std::uint32_t kPaths = 200;

Oid numbered(std::uint32_t kind, std::uint32_t n) {
  Oid id;
  std::uint32_t mixed = n * 2654435761u;
  for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(mixed >> (24 - 8 * i));
  id[4] = static_cast<std::uint8_t>(kind);
  id[5] = static_cast<std::uint8_t>(n >> 16);
  id[6] = static_cast<std::uint8_t>(n >> 8);
  id[7] = static_cast<std::uint8_t>(n);
  return id;
}

const varn::core::Engine& history() {
  static const varn::core::Engine engine = [] {
    varn::core::Engine e = varn::core::engine_for_new_store("/bench", "bench");
    ManifestMap tree;
    std::uint32_t next_object = 0;
    for (std::uint32_t p = 0; p < kPaths; ++p) {
      tree.insert_or_assign(fmt::format("src/module-{:02}/file-{:04}.txt", p % 16, p),
                            ManifestEntry{numbered(1, next_object++), {}});
    }
    for (std::uint32_t n = 0; n < kVersions; ++n) {
      for (std::uint32_t k = 0; k < 3; ++k) {
        const std::uint32_t p = (n * 3 + k) % kPaths;
        tree.insert_or_assign(fmt::format("src/module-{:02}/file-{:04}.txt", p % 16, p),
                              ManifestEntry{numbered(1, next_object++), {}});
      }
      ChangeNode node;
      node.version_id = numbered(0, n);
      if (n > 0) node.parents.push_back(numbered(0, n - 1));
      node.message = fmt::format("change {}", n);
      node.manifest = varn::codec::Manifest(tree);
      e.insert_version(std::move(node));
    }
    return e;
  }();
  return engine;
}

void BM_OffersOneVersionBehindFromTheHeads(benchmark::State& state) {
  const varn::core::Engine& engine = history();
  const std::vector<Oid> have{numbered(0, kVersions - 2)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(varn::core::objects_beyond_heads(engine, have));
  }
}
BENCHMARK(BM_OffersOneVersionBehindFromTheHeads)->Unit(benchmark::kMillisecond);

// The same answer from the whole topological order, every version visited and tested.
void BM_OffersOneVersionBehindWholeOrder(benchmark::State& state) {
  const varn::core::Engine& engine = history();
  const std::vector<Oid> have{numbered(0, kVersions - 2)};
  for (auto _ : state) {
    const std::set<Oid> closure = varn::core::ancestor_closure(engine, have);
    std::set<Oid> seen;
    for (const ChangeNode* node : varn::core::graph_topo_order(engine.change_graph())) {
      if (closure.contains(node->version_id) || !varn::core::is_sendable(*node)) continue;
      for (const auto& [path, entry] : node->manifest.entries()) seen.insert(entry.address);
    }
    benchmark::DoNotOptimize(seen);
  }
}
BENCHMARK(BM_OffersOneVersionBehindWholeOrder)->Unit(benchmark::kMillisecond);

void BM_BundleForAPeerUpToDate(benchmark::State& state) {
  const varn::core::Engine& engine = history();
  const std::vector<Oid> have = engine.graph_heads();
  for (auto _ : state) {
    benchmark::DoNotOptimize(varn::core::build_sync_bundle_wrapper(engine, have));
  }
}
BENCHMARK(BM_BundleForAPeerUpToDate)->Unit(benchmark::kMillisecond);

void BM_UploadWholeHistoryCut(benchmark::State& state) {
  const varn::core::Engine& engine = history();
  std::size_t bundles = 0;
  std::size_t largest = 0;
  for (auto _ : state) {
    bundles = 0;
    largest = 0;
    auto built = varn::core::build_bundles_for_heads_each(
        engine, {}, {}, varn::core::kBatchObjectCount, varn::core::kBatchByteLimit, {},
        [&](varn::codec::Bytes bytes) {
          ++bundles;
          largest = std::max(largest, bytes.size());
          return true;
        });
    if (!built) state.SkipWithError("the upload did not build");
  }
  state.counters["bundles"] = static_cast<double>(bundles);
  state.counters["largest_MiB"] = static_cast<double>(largest) / (1024.0 * 1024.0);
}
BENCHMARK(BM_UploadWholeHistoryCut)->Unit(benchmark::kMillisecond);

// The store NEGOTIATE_BENCH_STORE names, loaded once; none without the variable.
const varn::core::Engine* stored_history() {
  static const std::optional<varn::core::Engine> engine =
      []() -> std::optional<varn::core::Engine> {
    const char* dir = std::getenv("NEGOTIATE_BENCH_STORE");
    if (dir == nullptr) return std::nullopt;
    auto loaded = varn::core::load_engine_at(dir);
    if (!loaded) return std::nullopt;
    return std::move(*loaded);
  }();
  return engine ? &*engine : nullptr;
}

void BM_StoreOffersOneVersionBehind(benchmark::State& state) {
  const varn::core::Engine* engine = stored_history();
  if (engine == nullptr) return state.SkipWithError("NEGOTIATE_BENCH_STORE names no store");
  const std::vector<Oid> heads = engine->graph_heads();
  std::vector<Oid> have;
  for (const Oid& head : heads) {
    for (const Oid& parent : engine->graph_parents(head)) have.push_back(parent);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(varn::core::objects_beyond_heads(*engine, have));
  }
}
BENCHMARK(BM_StoreOffersOneVersionBehind)->Unit(benchmark::kMillisecond);

void BM_StoreUploadWholeHistoryCut(benchmark::State& state) {
  const varn::core::Engine* engine = stored_history();
  if (engine == nullptr) return state.SkipWithError("NEGOTIATE_BENCH_STORE names no store");
  std::size_t bundles = 0;
  std::size_t largest = 0;
  std::size_t total = 0;
  for (auto _ : state) {
    bundles = largest = total = 0;
    auto built = varn::core::build_bundles_for_heads_each(
        *engine, {}, {}, varn::core::kBatchObjectCount, varn::core::kBatchByteLimit, {},
        [&](varn::codec::Bytes bytes) {
          ++bundles;
          total += bytes.size();
          largest = std::max(largest, bytes.size());
          return true;
        });
    if (!built) state.SkipWithError("the upload did not build");
  }
  state.counters["bundles"] = static_cast<double>(bundles);
  state.counters["largest_MiB"] = static_cast<double>(largest) / (1024.0 * 1024.0);
  state.counters["total_MiB"] = static_cast<double>(total) / (1024.0 * 1024.0);
}
BENCHMARK(BM_StoreUploadWholeHistoryCut)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
