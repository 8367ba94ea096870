// Recording versions against sealing the same bytes: a first version of 10,000 files of 4 KiB
// sealed, filed and persisted into a fresh store, then a second version that changes 1% of them.
// Each is reported beside the cost of only sealing the bytes it records, so the ratio tells what
// filing, building the version and the persist add beyond sealing.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "varn-codec/sealed_object.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/persist.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;

constexpr int kFiles = 10000;
constexpr int kChanged = kFiles / 100;
constexpr std::size_t kFileBytes = 4096;

using TempStore = core::testing::TempDir;

// Text-like content (words and line breaks), so compression does some but not all of the work.
codec::Bytes file_bytes(std::uint32_t seed) {
  static const char* const kWords[] = {"static", "return",  "const",      "value",  "engine",
                                       "store",  "version", "manifest",   "object", "seal",
                                       "path",   "key",     "if",         "for",    "while",
                                       "int",    "auto",    "std::vector"};
  std::mt19937 rng(seed);
  std::string text;
  text.reserve(kFileBytes);
  while (text.size() < kFileBytes) {
    text += kWords[rng() % std::size(kWords)];
    text += (rng() % 9 == 0) ? '\n' : ' ';
    if (rng() % 5 == 0) text += std::to_string(rng() % 100000);
  }
  text.resize(kFileBytes);
  return codec::Bytes(text.begin(), text.end());
}

std::string file_path(int i) {
  return "src/dir" + std::to_string(i / 100) + "/file" + std::to_string(i) + ".txt";
}

const std::vector<codec::Bytes>& first_contents() {
  static const std::vector<codec::Bytes> contents = [] {
    std::vector<codec::Bytes> out;
    out.reserve(kFiles);
    for (int i = 0; i < kFiles; ++i) out.push_back(file_bytes(static_cast<std::uint32_t>(i)));
    return out;
  }();
  return contents;
}

const std::vector<codec::Bytes>& changed_contents() {
  static const std::vector<codec::Bytes> contents = [] {
    std::vector<codec::Bytes> out;
    out.reserve(kChanged);
    for (int i = 0; i < kChanged; ++i) out.push_back(file_bytes(1000000 + i));
    return out;
  }();
  return contents;
}

void seal_all(benchmark::State& state, const std::vector<codec::Bytes>& contents) {
  for (const codec::Bytes& bytes : contents) {
    auto sealed = codec::seal_object(bytes, codec::Visibility::internal());
    if (!sealed) state.SkipWithError("sealing failed");
    benchmark::DoNotOptimize(sealed);
  }
}

// Milliseconds spent in each phase of recording, summed over the timed iterations.
struct Phases {
  double seal_and_build = 0;  // sealing, filing, building the version, all in memory
  double objects = 0;         // writing the new loose objects
  double records = 0;         // the rest of the persist: record files, graph file, view

  void report(benchmark::State& state) const {
    const double n = static_cast<double>(state.iterations());
    state.counters["seal_build_ms"] = seal_and_build / n;
    state.counters["objects_ms"] = objects / n;
    state.counters["records_ms"] = records / n;
  }
};

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// A store as `init` leaves it, its engine, and the versions recorded into it.
struct Repo {
  TempStore tmp;
  core::StoreLayout layout = core::StoreLayout::primary(tmp.path() / ".varn");
  core::Engine engine = core::engine_for_new_store(tmp.path(), "me");
  codec::ManifestMap tree;
  codec::Oid head;

  Repo() {
    if (!core::persist_engine_checked(engine, layout)) std::abort();
  }

  bool record(benchmark::State& state, const std::vector<codec::Bytes>& contents, int stride,
              const std::string& message, Phases* phases = nullptr) {
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < contents.size(); ++i) {
      auto address = core::seal_and_store(engine, contents[i], codec::Visibility::internal());
      if (!address) {
        state.SkipWithError("sealing failed");
        return false;
      }
      tree.insert_or_assign(file_path(static_cast<int>(i) * stride),
                            codec::ManifestEntry{*address, codec::Visibility::internal()});
    }
    std::vector<codec::Oid> parents;
    if (!engine.change_graph().nodes.empty()) parents.push_back(head);
    auto id = core::add_version_default(engine, {parents, message, tree});
    if (phases) phases->seal_and_build += since(start);
    // The persist writes the objects first; timing that step apart shows what the rest adds.
    start = std::chrono::steady_clock::now();
    auto written = core::write_loose_objects(core::objects_path(layout), engine.objects());
    if (phases) phases->objects += since(start);
    start = std::chrono::steady_clock::now();
    auto persisted = core::persist_engine_checked(engine, layout);
    if (phases) phases->records += since(start);
    if (!id || !written || !persisted) {
      state.SkipWithError("recording failed");
      return false;
    }
    head = *id;
    return true;
  }
};

void BM_SealFirstVersionBytes(benchmark::State& state) {
  first_contents();
  for (auto _ : state) seal_all(state, first_contents());
  state.SetBytesProcessed(state.iterations() * kFiles * kFileBytes);
}

void BM_PersistFirstVersion(benchmark::State& state) {
  first_contents();
  Phases phases;
  for (auto _ : state) {
    state.PauseTiming();
    {
      Repo repo;
      state.ResumeTiming();
      repo.record(state, first_contents(), 1, "first", &phases);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  phases.report(state);
  state.SetBytesProcessed(state.iterations() * kFiles * kFileBytes);
}

void BM_SealChangedBytes(benchmark::State& state) {
  changed_contents();
  for (auto _ : state) seal_all(state, changed_contents());
  state.SetBytesProcessed(state.iterations() * kChanged * kFileBytes);
}

void BM_PersistSecondVersion(benchmark::State& state) {
  first_contents();
  changed_contents();
  Phases phases;
  for (auto _ : state) {
    state.PauseTiming();
    {
      Repo repo;
      if (!repo.record(state, first_contents(), 1, "first")) break;
      state.ResumeTiming();
      // Every hundredth file changes.
      repo.record(state, changed_contents(), 100, "second", &phases);
      state.PauseTiming();
    }
    state.ResumeTiming();
  }
  phases.report(state);
  state.SetBytesProcessed(state.iterations() * kChanged * kFileBytes);
}

BENCHMARK(BM_SealFirstVersionBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PersistFirstVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SealChangedBytes)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_PersistSecondVersion)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
