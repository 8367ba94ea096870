// The store's read paths against reading the same bytes raw: opening a graph of 1,000 versions
// of a 1,000-path tree, and reading 10,000 loose objects through the object store.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "varn-codec/sealed_object.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;

// Two fixtures each build a store on disk once per process, and two benchmarks share each one. In
// each pair, one benchmark goes through the core loaders and the other pulls the same files in
// with read_file_once, so the gap between them is the cost of decoding and indexing. Each
// benchmark calls its fixture before its timing loop, which keeps generation out of the measured
// time.
constexpr int kVersions = 1000;
constexpr int kPaths = 1000;
constexpr int kObjects = 10000;
constexpr std::size_t kObjectBytes = 1024;

using TempStore = core::testing::TempDir;

// Puts `kind` in byte 0 and `n` in bytes 1 to 4, lowest byte first, so ids of different kinds
// cannot collide: numbered(258, 1) starts 1, 2, 1, 0, 0. Here kind 1 marks file addresses and kind
// 2 version ids.
codec::Oid numbered(std::uint32_t n, std::uint8_t kind) {
  codec::Oid o;
  o[0] = kind;
  for (int i = 0; i < 4; ++i) o[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return o;
}

// A linear history: version v changes path v of a 1,000-path tree.
const TempStore& graph_store() {
  // Must be declared before `built`, whose initializer writes into it. Both are static, so later
  // calls skip the work and get the same directory.
  static const TempStore store;
  static const bool built = [] {
    std::vector<std::string> paths;
    for (int p = 0; p < kPaths; ++p) {
      // Fifty files to a directory: p = 57 gives src/module1/file57.c.
      paths.push_back("src/module" + std::to_string(p / 50) + "/file" + std::to_string(p) + ".c");
    }
    codec::ManifestMap tree;
    for (int p = 0; p < kPaths; ++p) {
      tree.emplace(paths[p], codec::ManifestEntry{numbered(p, 1), {}});
    }
    std::vector<codec::ChangeNode> nodes;
    nodes.reserve(kVersions);
    for (int v = 0; v < kVersions; ++v) {
      // `tree` carries over between versions, so each manifest differs from its parent's in one
      // address. Starting at kPaths keeps new addresses clear of the initial 0 to 999: version 3
      // gives path 3 the number 1003.
      tree[paths[v % kPaths]].address = numbered(kPaths + v, 1);
      codec::ChangeNode n;
      n.version_id = numbered(v, 2);
      if (v > 0) n.parents = {numbered(v - 1, 2)};
      n.message = "version " + std::to_string(v);
      n.manifest = codec::Manifest(tree);
      nodes.push_back(std::move(n));
    }
    std::vector<const codec::ChangeNode*> refs;
    // Pointers are taken only once `nodes` is full, since a reallocation would leave them
    // dangling.
    for (const auto& n : nodes) refs.push_back(&n);
    return core::write_atomic(store.path() / "graph", core::encode_graph_file(refs)).has_value();
  }();
  // A failed write ends the program instead of letting the benchmarks time an incomplete store.
  if (!built) std::abort();
  return store;
}

const TempStore& object_store_dir() {
  static const TempStore store;
  static const bool built = [] {
    core::ObjectStore objects;
    std::string text(kObjectBytes, 'x');
    for (int i = 0; i < kObjects; ++i) {
      // The number has 16 digits for every i below kObjects, so it overwrites exactly 16
      // characters: the text stays at kObjectBytes and each object's content is distinct.
      text.replace(0, 16, std::to_string(1000000000000000 + i));
      auto sealed = codec::seal_object(codec::as_bytes(text), codec::Visibility::restricted({"a"}));
      objects.insert_object(sealed->address,
                            std::make_shared<const codec::SealedObject>(std::move(sealed->object)));
    }
    return core::write_loose_objects(store.path(), objects).has_value();
  }();
  if (!built) std::abort();
  return store;
}

void BM_OpenGraph(benchmark::State& state) {
  const core::StoreLayout layout = core::StoreLayout::primary(graph_store().path());
  for (auto _ : state) {
    auto nodes = core::load_graph_shared(layout);
    core::NodeMap map;
    for (auto& n : *nodes) map.emplace(n.version_id, std::move(n));
    // Computed in its own statement because the next one moves `map` away.
    const auto tips = core::graph_tips(map);
    core::ChangeGraph graph = core::graph_from_nodes(std::move(map), tips);
    benchmark::DoNotOptimize(core::graph_topo_order(graph).size());
  }
  // Both graph benchmarks report the file's size per iteration, so their byte rates compare
  // directly.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(fs::file_size(graph_store().path() / "graph")));
}
BENCHMARK(BM_OpenGraph)->Unit(benchmark::kMillisecond);

void BM_OpenGraphRawRead(benchmark::State& state) {
  const fs::path file = graph_store().path() / "graph";
  for (auto _ : state) benchmark::DoNotOptimize(core::read_file_once(file)->size());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(file)));
}
BENCHMARK(BM_OpenGraphRawRead)->Unit(benchmark::kMillisecond);

void BM_ReadLooseObjects(benchmark::State& state) {
  const fs::path dir = object_store_dir().path();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // The directory is scanned again in each iteration, so listing it is part of the measured
    // time.
    core::ObjectStore store = core::open_object_store(*core::scan_objects_dir(dir));
    bytes = 0;
    for (const auto& [address, _] : store.index()) {
      auto object = store.read_object(address);
      bytes += static_cast<std::int64_t>((*object)->ciphertext.size());
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_ReadLooseObjects)->Unit(benchmark::kMillisecond);

void BM_ReadLooseObjectsRaw(benchmark::State& state) {
  const fs::path dir = object_store_dir().path();
  for (auto _ : state) {
    std::int64_t bytes = 0;
    // The iterator does not descend, so this relies on the objects lying directly in `dir`.
    for (const auto& entry : fs::directory_iterator(dir)) {
      bytes += static_cast<std::int64_t>(core::read_file_once(entry.path())->size());
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kObjects);
}
BENCHMARK(BM_ReadLooseObjectsRaw)->Unit(benchmark::kMillisecond);

}  // namespace
