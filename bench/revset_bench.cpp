// Revset evaluation against git answering the same question, on one generated history of 10,000
// changes recorded twice: as versions of a varn store and as commits of a git repository, with
// the same parents, messages and trees.
//
// The history is 200 blocks of 50 changes: 40 on the main line, 9 on a side line forked where the
// block began, and a merge of the side line into the main line (main first). Each change rewrites
// one of 20 files; every hundredth message mentions a regression.
//
// - BM_Revset: the revset parsed and evaluated over the graph already in memory, as a verb does
//   once its repository handle is open.
// - BM_RevsetLoaded: the same with the graph loaded from the store first, as a verb process pays.
// - BM_Visible / BM_VisibleLoaded: `visible()`, which opens the content of every entry of every
//   version (each distinct object once); it has no git counterpart and is measured on its own.
//
// Each iteration times the revset and the git command back to back, alternating which runs first,
// so load on the machine slows both alike. `Time` is the revset alone (manual time); `vs_git` is
// revset time over git time; `versions` is the size of the revset's answer and `git_rows` what git
// printed for the same question (its count for `--count`), checked equal where the two questions
// are the same. git runs as a child process and pays a process start the in-process evaluation
// does not.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/git_race.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/engine/persist.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-revset/eval.hpp"
#include "varn-revset/parser.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::run_or_abort;
using bench::seconds_of;

constexpr int kBlocks = 200;
constexpr int kMainPerBlock = 40;
constexpr int kSidePerBlock = 9;
constexpr int kFiles = 20;
constexpr int kChanges = kBlocks * (kMainPerBlock + kSidePerBlock + 1);
// Where the hex-prefix question takes its prefix from.
constexpr int kPrefixChange = kChanges / 2;

// One change of the generated history.
struct Change {
  std::vector<int> parents;  // indexes of earlier changes, first parent first
  std::string message;
  int file = 0;
  std::string content;
};

std::vector<Change> generated_history() {
  std::vector<Change> changes;
  changes.reserve(kChanges);
  auto add = [&](std::vector<int> parents) {
    const int n = static_cast<int>(changes.size());
    Change change;
    change.parents = std::move(parents);
    change.file = n % kFiles;
    change.message = fmt::format("Change {}: adjust module {}\n\nRewrites f{}.txt{}.\n", n, n % 37,
                                 change.file, n % 100 == 0 ? " after a regression" : "");
    change.content = fmt::format("f{} as of change {}\n", change.file, n);
    changes.push_back(std::move(change));
    return n;
  };
  int main_tip = add({});
  for (int block = 0; block < kBlocks; ++block) {
    const int fork = main_tip;
    // The root is the first block's first main-line change.
    for (int i = (block == 0 ? 1 : 0); i < kMainPerBlock; ++i) main_tip = add({main_tip});
    int side_tip = fork;
    for (int i = 0; i < kSidePerBlock; ++i) side_tip = add({side_tip});
    main_tip = add({main_tip, side_tip});
  }
  return changes;
}

std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) std::abort();
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, got);
  }
  if (::pclose(pipe) != 0) {
    std::fprintf(stderr, "revset_bench: `%s` failed\n", command.c_str());
    std::abort();
  }
  return out;
}

// The history as a varn store (persisted, and its engine kept in memory) and as a git repository.
struct Histories {
  core::testing::TempDir dir;
  fs::path varn_root = dir.path() / "varn";
  core::StoreLayout layout = core::StoreLayout::primary(varn_root / ".varn");
  core::Engine engine = core::engine_for_new_store(varn_root, "me");
  std::vector<codec::Oid> versions;
  std::string git = "git -C '" + (dir.path() / "git").string() + "'";
  std::vector<std::string> commits;
  std::size_t entries = 0;
  std::size_t sealed = 0;

  Histories() {
    const std::vector<Change> changes = generated_history();
    fs::create_directories(layout.store_dir);
    record_varn(changes);
    record_git(changes);
  }

  void record_varn(const std::vector<Change>& changes) {
    std::vector<codec::ManifestMap> trees;
    trees.reserve(changes.size());
    for (const Change& change : changes) {
      codec::ManifestMap tree;
      if (change.parents.empty()) {
        for (int f = 0; f < kFiles; ++f) tree.emplace(fmt::format("f{}.txt", f), entry(""));
      } else {
        tree = trees[static_cast<std::size_t>(change.parents.front())];
      }
      tree.insert_or_assign(fmt::format("f{}.txt", change.file), entry(change.content));
      std::vector<codec::Oid> parents;
      for (int p : change.parents) parents.push_back(versions[static_cast<std::size_t>(p)]);
      auto id = core::add_version_default(engine, {parents, change.message, tree});
      if (!id) std::abort();
      versions.push_back(*id);
      entries += tree.size();
      trees.push_back(std::move(tree));
    }
    if (!core::write_loose_objects(core::objects_path(layout), engine.objects()) ||
        !core::persist_engine_checked(engine, layout)) {
      std::abort();
    }
  }

  codec::ManifestEntry entry(const std::string& content) {
    auto address =
        core::seal_and_store(engine, codec::as_bytes(content), codec::Visibility::internal());
    if (!address) std::abort();
    ++sealed;
    return codec::ManifestEntry{*address, codec::Visibility::internal()};
  }

  // One fast-import stream with a mark per change; the marks give the commits' ids back.
  void record_git(const std::vector<Change>& changes) {
    const fs::path stream_path = dir.path() / "history.fi";
    const fs::path marks_path = dir.path() / "history.marks";
    {
      std::ofstream stream(stream_path, std::ios::binary);
      for (std::size_t n = 0; n < changes.size(); ++n) {
        const Change& change = changes[n];
        stream << "commit refs/heads/main\nmark :" << n + 1 << "\ncommitter b <b@b> "
               << 1700000000 + n << " +0000\ndata " << change.message.size() << "\n"
               << change.message;
        if (change.parents.empty()) {
          for (int f = 0; f < kFiles; ++f) stream << "M 100644 inline f" << f << ".txt\ndata 0\n";
        } else {
          stream << "from :" << change.parents[0] + 1 << "\n";
          for (std::size_t p = 1; p < change.parents.size(); ++p) {
            stream << "merge :" << change.parents[p] + 1 << "\n";
          }
        }
        stream << "M 100644 inline f" << change.file << ".txt\ndata " << change.content.size()
               << "\n"
               << change.content << "\n";
      }
    }
    run_or_abort("git init -q --initial-branch=main '" + (dir.path() / "git").string() + "'");
    // Growing the heap is slow on some sandboxed machines, and fast-import grows it in small
    // steps: padding each step keeps the set-up short there. The timed git commands run as git
    // is configured by default.
    run_or_abort("MALLOC_TOP_PAD_=268435456 " + git + " fast-import --quiet --export-marks='" +
                 marks_path.string() + "' < '" + stream_path.string() + "'");
    // A repository that has been fetched into or collected holds a commit-graph file, which
    // spares rev-list parsing every commit.
    run_or_abort(git + " commit-graph write --reachable --no-progress");
    std::map<std::size_t, std::string> by_mark;
    std::ifstream marks(marks_path);
    std::string mark, id;
    while (marks >> mark >> id) by_mark[std::stoul(mark.substr(1))] = id;
    for (std::size_t n = 1; n <= changes.size(); ++n) commits.push_back(by_mark.at(n));
  }
};

Histories& histories() {
  static std::unique_ptr<Histories> kept;
  if (!kept) kept = std::make_unique<Histories>();
  return *kept;
}

// One question asked of both.
struct Question {
  std::string revset;
  std::string git_command;  // its output's lines are counted, or its number read
  bool git_counts = false;  // the command prints a count rather than one row per answer
  bool same_question = true;
};

Question question(int which) {
  Histories& h = histories();
  const std::string prefix = codec::hex_encode(h.versions[kPrefixChange].span()).substr(0, 6);
  switch (which) {
    case 0:
      return {"ancestors(HEAD)", h.git + " rev-list --count HEAD", true};
    case 1:
      return {"HEAD~5000..HEAD", h.git + " rev-list HEAD~5000..HEAD"};
    case 2:
      return {"description(regression)",
              h.git + " rev-list --fixed-strings --grep=regression HEAD"};
    default:
      // git looks the prefix up among all of its objects, trees and blobs included, so the two
      // answers may differ in size.
      return {prefix, h.git + " rev-parse --disambiguate=" + h.commits[kPrefixChange].substr(0, 6),
              false, false};
  }
}

std::size_t git_rows(const Question& q) {
  const std::string out = output_of(q.git_command);
  if (q.git_counts) return std::stoul(out);
  std::size_t rows = 0;
  for (char c : out) rows += c == '\n' ? 1 : 0;
  return rows;
}

// The engine a verb would hold: loaded from the store, the graph always, the objects when asked.
core::Engine loaded_engine(bool objects) {
  Histories& h = histories();
  auto engine = core::load_engine_state(h.layout, h.varn_root, true, objects);
  if (!engine) std::abort();
  return std::move(*engine);
}

void compare(benchmark::State& state, bool loaded) {
  const Question q = question(static_cast<int>(state.range(0)));
  state.SetLabel(q.revset);
  Histories& h = histories();
  const auto expr = revset::parse_revset(q.revset);
  if (!expr) {
    state.SkipWithError("the revset does not parse");
    return;
  }
  const std::size_t rows = git_rows(q);
  const std::string quiet = q.git_command + " > /dev/null";
  bench::GitRace race;
  double revset_total = 0;
  double load_total = 0;
  std::size_t answered = 0;
  for (auto _ : state) {
    // Dropping the loaded engine is left out of the time: a verb's process ends instead.
    std::optional<core::Engine> fresh;
    auto evaluate = [&] {
      return seconds_of([&] {
        if (loaded) load_total += seconds_of([&] { fresh.emplace(loaded_engine(false)); });
        const core::Engine& engine = loaded ? *fresh : h.engine;
        const auto parsed = revset::parse_revset(q.revset);
        answered = revset::run_revset(*parsed, engine, core::EngineContentReader(engine), 0).size();
      });
    };
    const double seconds = race.run(evaluate, quiet);
    revset_total += seconds;
    state.SetIterationTime(seconds);
  }
  if (q.same_question && answered != rows) state.SkipWithError("the answers differ in size");
  state.counters["vs_git"] = race.vs_git();
  state.counters["versions"] = static_cast<double>(answered);
  if (loaded) state.counters["load_share"] = revset_total > 0 ? load_total / revset_total : 0;
  state.counters["git_rows"] = static_cast<double>(rows);
}

void BM_Revset(benchmark::State& state) {
  compare(state, false);
}

void BM_RevsetLoaded(benchmark::State& state) {
  compare(state, true);
}

void visible(benchmark::State& state, bool loaded) {
  Histories& h = histories();
  const auto expr = revset::parse_revset("visible()");
  std::size_t answered = 0;
  double total = 0;
  double load_total = 0;
  for (auto _ : state) {
    std::optional<core::Engine> fresh;
    const double seconds = seconds_of([&] {
      if (loaded) load_total += seconds_of([&] { fresh.emplace(loaded_engine(true)); });
      const core::Engine& engine = loaded ? *fresh : h.engine;
      answered = revset::run_revset(*expr, engine, core::EngineContentReader(engine), 0).size();
    });
    total += seconds;
    state.SetIterationTime(seconds);
  }
  if (loaded) state.counters["load_share"] = total > 0 ? load_total / total : 0;
  // Each distinct object is opened once per evaluation.
  const double opened = static_cast<double>(state.iterations()) * static_cast<double>(h.sealed);
  state.counters["us_per_object"] = opened > 0 ? (total - load_total) * 1e6 / opened : 0;
  if (answered != h.versions.size()) state.SkipWithError("a version is not visible");
  state.counters["versions"] = static_cast<double>(answered);
  state.counters["entries"] = static_cast<double>(h.entries);
  state.counters["objects"] = static_cast<double>(h.sealed);
}

void BM_Visible(benchmark::State& state) {
  visible(state, false);
}

void BM_VisibleLoaded(benchmark::State& state) {
  visible(state, true);
}

BENCHMARK(BM_Revset)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RevsetLoaded)->DenseRange(0, 3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Visible)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VisibleLoaded)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
