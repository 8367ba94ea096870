// Burn planning over a long history against `git log --format=%H -- <path>` naming the same path,
// on one generated history of 10,000 changes over a tree of 1,000 files of 4 KiB: the first
// change records the whole tree, nine later changes (evenly spaced) rewrite the burned path, so it
// holds 10 contents, and every other change rewrites one of the other files.
//
// - BM_BurnTargets: `burn_targets` in this process over the opened store (the lanes' working
//   changes read, then one walk over every manifest for the path's addresses and the other paths
//   sharing them), raced against `git log --format=%H -- <path>`;
// - BM_BurnWalk: that walk alone over the engine's versions;
// - BM_BurnVerb: the built `varn burn <path>`, raced against the same git command.
//
// The verb's first run destroys the 10 objects; later runs find the same targets, replace the
// tombstones and find nothing left to delete, so every run does the same planning and saving.
//
// The varn history is built at library level so that generating it takes seconds: `varn init`
// makes the store, then every change is built as a node over the previous one (its manifest a
// copy of the previous with one entry replaced), signed with the store's identity, inserted into
// the engine with its manifest deferred over its encoded bytes, and the store persisted once.
// Every content is sealed into the store. git holds the same changes through one fast-import
// stream, with a commit-graph file. `Time` is varn alone; `vs_git` is varn's total over git's.
// VARN_BURN_BENCH_CHANGES sets a shorter history.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "varn-codec/change_node.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/burn_targets.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::fast_import_commit;
using bench::fast_import_file;
using bench::file_path;
using bench::file_text;
using bench::git_fast_import;
using bench::run_or_abort;
using bench::seconds_of;
using bench::shell_quoted;

constexpr int kBurnFiles = 1000;
constexpr int kBurnPath = 3;
constexpr int kBurnContents = 10;
const int kBurnChanges =
    bench::count_from_env("VARN_BURN_BENCH_CHANGES", kBurnContents * 2 - 1, 10000);

void burn_fail(const std::string& what) {
  std::fprintf(stderr, "burn_bench: %s\n", what.c_str());
  std::abort();
}

// The file change n (from 1 on) rewrites: the burned path at every tenth of the history, else
// any other file.
int burn_touched(int n) {
  const int step = kBurnChanges / kBurnContents;
  if (n % step == 0 && n / step < kBurnContents) return kBurnPath;
  const int file = (n * 7919) % kBurnFiles;
  return file == kBurnPath ? (file + 1) % kBurnFiles : file;
}

std::string burn_text(int n) {
  return file_text(static_cast<std::uint32_t>(n == 0 ? 0 : kBurnFiles + n));
}

std::string burn_message(int n) {
  return fmt::format("Change {}: adjust module {}", n, n % 37);
}

struct BurnHistory {
  core::testing::TempDir dir;
  fs::path varn_repo = dir / "varn";
  fs::path git_repo = dir / "git";
  std::string git = "git -c gc.auto=0 -C " + shell_quoted(dir / "git");
  std::string varn_prefix;

  BurnHistory() {
    fs::create_directories(dir / "home");
    fs::create_directories(varn_repo);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (dir / "home").c_str(), 1);
    }
    varn_prefix = "cd " + shell_quoted(varn_repo) + " && " + VARN_BINARY + " ";
    const double varn_s = seconds_of([&] { record_varn(); });
    const double git_s = seconds_of([&] { record_git(); });
    std::fprintf(stderr, "burn_bench: generated %d changes: varn %.1f s, git %.1f s\n",
                 kBurnChanges, varn_s, git_s);
  }

  void record_varn() {
    run_or_abort(varn_prefix + "init --identity bench > /dev/null 2>&1");
    auto opened = work::open_workspace_at(varn_repo);
    if (!opened) burn_fail("open: " + opened.error());
    work::Workspace& workspace = *opened;
    if (!workspace.keypair) burn_fail("the identity's key is not open");
    core::Engine& engine = workspace.engine;
    auto seal = [&](int n, int file) {
      const std::string text = n == 0 ? file_text(static_cast<std::uint32_t>(file)) : burn_text(n);
      auto address =
          core::seal_and_store(engine, codec::as_bytes(text), codec::Visibility::internal());
      if (!address) burn_fail("seal failed");
      return *address;
    };
    codec::ManifestMap tree;
    std::optional<codec::Oid> parent;
    for (int n = 0; n < kBurnChanges; ++n) {
      if (n == 0) {
        for (int i = 0; i < kBurnFiles; ++i) {
          tree.insert_or_assign(file_path(i),
                                codec::ManifestEntry{seal(0, i), codec::Visibility::internal()});
        }
      } else {
        tree.insert_or_assign(file_path(burn_touched(n)),
                              codec::ManifestEntry{seal(n, 0), codec::Visibility::internal()});
      }
      codec::ChangeNode node;
      if (parent) node.parents = {*parent};
      node.message = burn_message(n);
      node.manifest = codec::Manifest(tree);
      node.authored_at = workspace.now;
      if (!codec::sign_change_node(node, *workspace.keypair)) burn_fail("sign failed");
      // Held deferred over its own encoded bytes, as a loaded graph holds it: ten thousand
      // decoded maps of a thousand entries would not fit beside each other.
      const std::vector<const codec::ChangeNode*> one = {&node};
      auto bytes = std::make_shared<const codec::Bytes>(core::encode_graph_file(one));
      auto decoded = core::decode_graph_file(*bytes, bytes);
      if (!decoded || decoded->size() != 1) burn_fail("a node does not round-trip");
      parent = node.version_id;
      engine.insert_version(std::move(decoded->front()));
    }
    if (auto persisted = work::persist_position(workspace); !persisted) {
      burn_fail("persist: " + persisted.error().message);
    }
  }

  void record_git() {
    const fs::path stream_path = dir / "history.fi";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      for (int n = 0; n < kBurnChanges; ++n) {
        const std::string message = burn_message(n);
        fast_import_commit(stream, message, 1700000000 + n);
        if (n == 0) {
          for (int i = 0; i < kBurnFiles; ++i) {
            fast_import_file(stream, file_path(i), file_text(static_cast<std::uint32_t>(i)));
          }
        } else {
          fast_import_file(stream, file_path(burn_touched(n)), burn_text(n));
        }
      }
    }
    git_fast_import(git, git_repo, stream_path);
    run_or_abort(git + " commit-graph write --reachable --no-progress");
  }

  std::string git_log() const {
    return git + " log --format=%H -- " + file_path(kBurnPath) + " > /dev/null";
  }
};

BurnHistory& burn_history() {
  static BurnHistory the_history;
  return the_history;
}

void BM_BurnTargets(benchmark::State& state) {
  BurnHistory& h = burn_history();
  auto opened = work::open_workspace_at(h.varn_repo);
  if (!opened) burn_fail("open: " + opened.error());
  const work::Workspace& workspace = *opened;
  const std::string path = file_path(kBurnPath);
  state.SetLabel("burn targets of " + path);
  bench::GitRace race;
  std::size_t contents = 0;
  std::size_t versions = 0;
  for (auto _ : state) {
    const double ours = race.run(
        [&] {
          return seconds_of([&] {
            auto ops = core::load_op_log(workspace.layout);
            if (!ops) burn_fail("op log failed");
            auto targets = core::burn_targets(workspace.engine, workspace.layout, *ops, path);
            if (!targets) burn_fail("targets failed");
            if (!targets->shared_with.empty()) burn_fail("the path shares no bytes here");
            contents = targets->versions.size();
            versions = 0;
            for (const auto& [_, ids] : targets->versions) versions += ids.size();
          });
        },
        h.git_log());
    state.SetIterationTime(ours);
  }
  if (contents != kBurnContents) burn_fail(fmt::format("found {} contents", contents));
  state.counters["vs_git"] = race.vs_git();
  state.counters["contents"] = static_cast<double>(contents);
  state.counters["versions"] = static_cast<double>(versions);
}

BENCHMARK(BM_BurnTargets)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The walk alone, over the versions the opened engine holds (each already in memory): what the
// one pass over every manifest costs without reading the store's graph file again.
void BM_BurnWalk(benchmark::State& state) {
  BurnHistory& h = burn_history();
  auto opened = work::open_workspace_at(h.varn_repo);
  if (!opened) burn_fail("open: " + opened.error());
  const auto& versions = opened->engine.graph_topo_order();
  const std::string path = file_path(kBurnPath);
  state.SetLabel("one pass over the engine's versions");
  for (auto _ : state) {
    const core::PathTargets targets = core::path_targets_in(versions, path);
    if (targets.versions.size() != kBurnContents) burn_fail("the walk missed a content");
    benchmark::DoNotOptimize(targets);
  }
}

BENCHMARK(BM_BurnWalk)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_BurnVerb(benchmark::State& state) {
  BurnHistory& h = burn_history();
  const std::string path = file_path(kBurnPath);
  state.SetLabel("varn burn " + path);
  const std::string varn_command = h.varn_prefix + "burn " + path + " > /dev/null";
  bench::GitRace race;
  for (auto _ : state) {
    const double ours =
        race.run([&] { return seconds_of([&] { run_or_abort(varn_command); }); }, h.git_log());
    state.SetIterationTime(ours);
  }
  state.counters["vs_git"] = race.vs_git();
}

BENCHMARK(BM_BurnVerb)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
