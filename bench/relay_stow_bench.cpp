// One relay's `/stow` cost against the length of the history it holds, in process and without
// HTTP: a relay store grown to 1,000 and then 10,000 versions (each rewriting one file of a tree
// of VARN_STOW_BENCH_FILES files, 100 by default), taking one signed bundle of one new version
// rewriting 32 files. The figure to read is the ratio of the two rows: a stow should cost what it
// carries, not what the relay already holds. Also reported: the relay's resident set after the
// history went in (`rss_MiB`) and the time of a fresh open of the same directory (`open_ms`).
//
//     cmake --build build-rel --target relay_stow_bench
//     build-rel/bench/relay_stow_bench

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/keypair.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/sync/closure.hpp"
#include "varn-core/sync/sync_bundle.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-net/relay_store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;

int stow_bench_files() {
  if (const char* text = std::getenv("VARN_STOW_BENCH_FILES")) return std::max(32, std::atoi(text));
  return 100;
}

std::string stow_bench_path(int index) {
  return fmt::format("src/d{}/f{}.txt", index / 50, index);
}

std::string stow_bench_text(std::uint64_t seed) {
  std::string text = fmt::format("file body {}\n", seed);
  while (text.size() < 2048) text += fmt::format("line {} of {}\n", text.size(), seed);
  return text;
}

double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

[[noreturn]] void stow_bench_fail(const std::string& what) {
  std::fprintf(stderr, "relay_stow_bench: %s\n", what.c_str());
  std::abort();
}

// The pusher's history in memory and the relay it pushes to, grown as the rows ask.
struct StowBenchHistory {
  core::testing::TempDir dir;
  core::Engine pusher = core::engine_for_new_store(dir / "pusher", "bench");
  codec::IdentityKeypair key = codec::IdentityKeypair::generate();
  codec::ManifestMap tree;
  std::optional<codec::Oid> top;
  std::optional<codec::Oid> relay_top;
  int versions = 0;
  std::uint64_t next_seed = 1;
  std::optional<net::RelayStore> relay;
  std::set<codec::Oid> sent;
  const int files = stow_bench_files();

  StowBenchHistory() {
    pusher.author_key = key.public_key;
    auto opened = net::open_relay_store(dir / "relay");
    if (!opened) stow_bench_fail("the relay did not open");
    relay.emplace(std::move(*opened));
  }

  codec::Oid record(const std::vector<int>& indexes) {
    for (int index : indexes) {
      const std::string text = stow_bench_text(next_seed++);
      auto address =
          core::seal_and_store(pusher, codec::as_bytes(text), codec::Visibility::internal());
      if (!address) stow_bench_fail("seal failed");
      tree.insert_or_assign(stow_bench_path(index),
                            codec::ManifestEntry{*address, codec::Visibility::internal()});
    }
    std::vector<codec::Oid> parents;
    if (top) parents.push_back(*top);
    std::optional<codec::ChangeId> change;
    auto id = core::add_version(pusher, {std::move(parents), fmt::format("v{}", versions), tree},
                                change, {}, {});
    if (!id) stow_bench_fail("add_version failed");
    if (!core::sign_version(pusher, *id, key)) stow_bench_fail("sign failed");
    top = *id;
    ++versions;
    return *id;
  }

  // The versions beyond what the relay holds, with their new objects, as the bundles a push cuts.
  std::vector<std::string> bundles_since_relay(std::uint64_t byte_limit) {
    std::vector<codec::Oid> have;
    if (relay_top) have = core::ancestor_set(pusher, std::vector<codec::Oid>{*relay_top});
    // What the relay would answer to `/wants`: the objects it has not been sent.
    std::vector<codec::Oid> wanted;
    for (const auto& [address, _] : pusher.objects().index()) {
      if (sent.insert(address).second) wanted.push_back(address);
    }
    std::vector<std::string> out;
    auto built = core::build_bundles_for_heads_each(
        pusher, have, wanted, 1u << 30, byte_limit, {}, [&](codec::Bytes bundle) {
          out.emplace_back(bundle.begin(), bundle.end());
          return true;
        });
    if (!built) stow_bench_fail("bundles did not build");
    relay_top = top;
    return out;
  }

  void stow(const std::string& bundle) {
    if (auto stowed = relay->relay_stow(codec::as_bytes(bundle), key.public_key); !stowed) {
      stow_bench_fail("stow refused: " + stowed.error().message);
    }
  }

  void grow_to(int target) {
    while (versions < target) {
      const int step = std::min(target - versions, 500);
      for (int k = 0; k < step; ++k) {
        if (versions == 0) {
          std::vector<int> all;
          for (int i = 0; i < files; ++i) all.push_back(i);
          record(all);
        } else {
          record({static_cast<int>(next_seed % static_cast<std::uint64_t>(files))});
        }
      }
      for (const std::string& bundle : bundles_since_relay(1ull << 40)) stow(bundle);
    }
  }

  std::string probe_bundle() {
    std::vector<int> indexes;
    for (int k = 0; k < 32; ++k) {
      indexes.push_back(static_cast<int>((next_seed + static_cast<std::uint64_t>(k) * 7) %
                                         static_cast<std::uint64_t>(files)));
    }
    record(indexes);
    std::vector<std::string> bundles = bundles_since_relay(1ull << 40);
    if (bundles.size() != 1) stow_bench_fail("a probe built more than one bundle");
    return bundles[0];
  }
};

StowBenchHistory& stow_bench_history() {
  static StowBenchHistory history;
  return history;
}

void BM_RelayStowInProcess(benchmark::State& state) {
  StowBenchHistory& h = stow_bench_history();
  h.grow_to(static_cast<int>(state.range(0)));
  // Untimed: the first stow after growing may meet what the growth left behind.
  h.stow(h.probe_bundle());
  double cpu_ms = 0;
  for (auto _ : state) {
    const std::string bundle = h.probe_bundle();
    const double cpu_start = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    h.stow(bundle);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu_ms += thread_cpu_ms() - cpu_start;
  }
  // The stow runs on this thread: its processor time, which other load on the machine and the
  // disk's flushes disturb far less than the wall time.
  state.counters["stow_cpu_ms"] = cpu_ms / static_cast<double>(state.iterations());
  state.counters["relay_versions"] = h.versions;
  state.counters["rss_MiB"] = resident_mib();
  const auto start = std::chrono::steady_clock::now();
  auto reopened = net::load_relay_store(h.dir / "relay");
  if (!reopened) stow_bench_fail("the relay did not load again");
  state.counters["open_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}
BENCHMARK(BM_RelayStowInProcess)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
