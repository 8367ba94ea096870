// Statements about recorded changes over a long history: the built `varn` against `git` on the
// same generated history of 10,000 changes (generated as log_bench generates its own, over a tree
// of 100 files), every change attested "reviewed", every tenth carrying a landmark ("v1" ...
// "v1000") and every tenth, five changes later, a note. The git repository holds the same commits
// through one fast-import stream, a tag per landmark and a note per note.
//
// | argument | varn | git |
// |---|---|---|
// | 0 | `varn buoy` | `git describe --tags` |
// | 1 | `varn buoy --nearest HEAD` | `git describe --tags HEAD` |
// | 2 | `varn manifest --porcelain` | `git notes list` |
// | 3 | `varn tag --porcelain` | `git for-each-ref refs/tags` |
// | 4 | `varn notes show HEAD~4` | `git notes show HEAD~4` |
//
// The statements are signed with the identity's key and added at library level, as the record
// path adds them, and persisted once. A case whose verb the binary does not carry yet is skipped
// with a message. Both sides run as child processes through the shell, alternating which goes
// first; `Time` is varn alone and `vs_git` varn's total over git's. VARN_ATTESTATIONS_BENCH_CHANGES
// sets a shorter history.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/git_race.hpp"
#include "bench/log_history.hpp"
#include "varn-codec/attestation.hpp"
#include "varn-codec/reserved_role.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-work/workspace/persist.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::git_fast_import;
using bench::output_of;
using bench::run_or_abort;
using bench::shell_quoted;

constexpr int kFiles = 100;
const int kChanges = bench::count_from_env("VARN_ATTESTATIONS_BENCH_CHANGES", 20, 10000);

std::string landmark_name(int n) {
  return "v" + std::to_string(n / 10 + 1);
}
std::string note_text(int n) {
  return "note on change " + std::to_string(n);
}
bool has_landmark(int n) {
  return n % 10 == 0;
}
bool has_note(int n) {
  return n % 10 == 5;
}

struct Statements {
  core::testing::TempDir dir;
  fs::path varn_repo = dir / "varn";
  fs::path git_repo = dir / "git";
  std::string varn_prefix;
  std::string git = "git -c gc.auto=0 -C '" + (dir / "git").string() + "'";

  Statements() {
    fs::create_directories(dir / "home");
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) {
      ::setenv(name, (dir / "home").c_str(), 1);
    }
    varn_prefix = "cd " + shell_quoted(varn_repo) + " && " + VARN_BINARY + " ";
    record_varn();
    record_git();
    run_or_abort(varn("buoy"));
  }

  std::string varn(const std::string& args) const {
    return varn_prefix + args + " > /dev/null 2>&1";
  }
  bool varn_has(const std::string& args) const {
    return std::system((varn_prefix + args + " > /dev/null 2>&1").c_str()) == 0;
  }

  void record_varn() {
    bench::record_log_history(
        varn_repo, {.changes = kChanges, .files = kFiles, .check = false, .attributes = {}});
    auto opened = work::open_workspace_at(varn_repo);
    if (!opened) bench::log_history_failed("open: " + opened.error());
    work::Workspace& ws = *opened;
    // The finalized versions in the order they were recorded: one line, so ancestors first.
    std::vector<codec::Oid> line;
    for (const codec::Oid& id : ws.engine.graph_ids_topo()) {
      if (ws.engine.graph_signature(id)) line.push_back(id);
    }
    std::vector<codec::Attestation> statements;
    auto sign = [&](const codec::Oid& subject, std::string role) {
      codec::Attestation a{std::move(role), subject, ws.keypair->public_key, {}};
      a.signature = ws.keypair->sign(codec::attestation_signed_bytes(a.subject, a.signer, a.body));
      statements.push_back(std::move(a));
    };
    for (int n = 0; n < static_cast<int>(line.size()); ++n) {
      sign(line[n], "reviewed");
      if (has_landmark(n)) sign(line[n], landmark_name(n));
      if (has_note(n)) sign(line[n], codec::format_note_role(1, note_text(n)));
    }
    if (!core::add_attestations(ws.engine, std::move(statements))) {
      bench::log_history_failed("a statement failed to verify");
    }
    if (auto persisted = work::persist_position(ws); !persisted) {
      bench::log_history_failed("persist: " + persisted.error().message);
    }
  }

  void record_git() {
    const fs::path stream_path = dir / "history.fi";
    bench::write_log_history_stream(
        stream_path, {.changes = kChanges, .files = kFiles, .check = true, .attributes = {}});
    git_fast_import(git, git_repo, stream_path);
    run_or_abort(git + " commit-graph write --reachable --no-progress");
    std::istringstream commits(output_of(git + " rev-list --reverse HEAD"));
    std::vector<std::string> line;
    for (std::string sha; std::getline(commits, sha);) line.push_back(sha);
    std::ofstream refs(dir / "tags.txt", std::ios::binary);
    std::ofstream notes(dir / "notes.fi", std::ios::binary);
    notes << "commit refs/notes/commits\ncommitter bench <bench@example.org> 1700000000 +0000\n"
             "data 5\nnotes\n";
    for (int n = 0; n < static_cast<int>(line.size()); ++n) {
      if (has_landmark(n))
        refs << "create refs/tags/" << landmark_name(n) << " " << line[n] << "\n";
      if (has_note(n)) {
        const std::string text = note_text(n) + "\n";
        notes << "N inline " << line[n] << "\ndata " << text.size() << "\n" << text << "\n";
      }
    }
    refs.close();
    notes.close();
    run_or_abort(git + " update-ref --stdin < " + shell_quoted(dir / "tags.txt"));
    run_or_abort(git + " fast-import --quiet < " + shell_quoted(dir / "notes.fi"));
  }
};

Statements& statements() {
  static Statements the_statements;
  return the_statements;
}

struct StatementQuestion {
  const char* varn;
  const char* git;
};

constexpr StatementQuestion kQuestions[] = {
    {"buoy", "describe --tags"},
    {"buoy --nearest HEAD", "describe --tags HEAD"},
    {"manifest --porcelain", "notes list"},
    {"tag --porcelain", "for-each-ref refs/tags"},
    {"notes show HEAD~4", "notes show HEAD~4"},
};

void BM_Statements(benchmark::State& state) {
  Statements& s = statements();
  const StatementQuestion& question = kQuestions[state.range(0)];
  state.SetLabel(question.varn);
  if (!s.varn_has(question.varn)) {
    state.SkipWithError("this binary does not carry the verb yet");
    return;
  }
  bench::GitRace race;
  const std::string varn_command = s.varn(question.varn);
  const std::string git_command = s.git + " " + question.git + " > /dev/null";
  for (auto _ : state) {
    const double varn_s = race.run(
        [&] { return bench::seconds_of([&] { run_or_abort(varn_command); }); }, git_command);
    state.SetIterationTime(varn_s);
  }
  state.counters["vs_git"] = race.vs_git();
  state.counters["changes"] = kChanges;
}

BENCHMARK(BM_Statements)
    ->DenseRange(0, 4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace
