// One runner `run` job over a version of 10,000 generated files of 4 KiB (bench/generated_tree.hpp)
// against git doing the nearest work on the same tree.
//
// - ours: the job cycle as `runner once` runs it after its claim, in process, against a forge in
//   memory: the fetched answer (a sync bundle of the version and one deposit per file for the
//   runner) checked and opened, the readable tree written into a scratch directory, the version's
//   one `run` step, `true`, started there with the runner's stripped environment, the tree
//   removed, the report and the sealed log tail made and the verdict handed to the forge;
// - git: `git archive HEAD | tar -x -C` into a fresh directory, `true` run there, the directory
//   removed.
//
// Both run warm (one untimed run of each first), back to back, alternating which goes first.
// `Time` is ours alone and `vs_git` ours over git's. VARN_RUNNER_BENCH_FILES sets a smaller tree.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/generated_tree.hpp"
#include "bench/git_race.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-codec/version_id.hpp"
#include "varn-identity/envelopes.hpp"
#include "varn-work/runner/job_cycle.hpp"

namespace {

namespace fs = std::filesystem;
using namespace varn;
using bench::run_or_abort;
using bench::shell_quoted;

const int kRunnerFiles = bench::count_from_env("VARN_RUNNER_BENCH_FILES", 1, 10000);
constexpr std::string_view kRunnerPipeline = "smoke change run true\n";

// The forge in memory: one job, always the same answer, verdicts dropped.
class BenchForge : public work::RunnerForge {
 public:
  net::RunnerJob job;
  net::FetchedJob answer;
  net::NetResult<std::optional<net::RunnerJob>> claim(work::StepKind, work::TrustFloor,
                                                      std::uint32_t) override {
    return job;
  }
  net::NetResult<net::FetchedJob> fetch(const codec::Oid&) override { return answer; }
  net::NetResult<void> post(const net::JobVerdictRequest&) override { return {}; }
};

struct RunnerArea {
  fs::path dir = fs::temp_directory_path() / ("varn-runner-bench-" + std::to_string(::getpid()));
  fs::path git_repo = dir / "git";
  fs::path scratch = dir / "scratch";
  codec::IdentityKeypair owner = codec::IdentityKeypair::generate();
  work::RunnerSettings settings{.forge = "http://127.0.0.1:9/k/x/demo",
                                .name = "bench",
                                .keypair = codec::IdentityKeypair::generate(),
                                .can = net::JobKinds{2}};
  BenchForge forge;

  RunnerArea() {
    fs::create_directories(scratch);
    const fs::path stream_path = dir / "import";
    std::ofstream stream(stream_path, std::ios::binary);
    bench::fast_import_commit(stream, "bench tree", bench::kLongAgo);
    codec::Bundle bundle;
    bundle.fields = codec::SyncBundle{};
    codec::ManifestMap manifest;
    const auto x25519 = *identity::peer_x25519_public(settings.keypair.public_key);
    const auto add = [&](const std::string& path, const std::string& text) {
      bench::fast_import_file(stream, path, text);
      auto sealed = *codec::seal_object(codec::as_bytes(text), codec::Visibility::internal());
      manifest[path] = codec::ManifestEntry{sealed.address, codec::Visibility::internal()};
      codec::Bundle grant;
      grant.fields = codec::SealedKeyGrant{settings.keypair.public_key,
                                           *identity::seal_key_for(sealed.key.span(), x25519),
                                           sealed.address, 0, std::nullopt};
      forge.answer.grants.push_back(codec::sign_envelope(owner, *codec::encode_bundle(grant)));
      bundle.body.objects.emplace(sealed.address, std::move(sealed.object));
    };
    for (int i = 0; i < kRunnerFiles; ++i)
      add(bench::file_path(i), bench::file_text(static_cast<std::uint32_t>(i)));
    add(".varnpipeline", std::string(kRunnerPipeline));
    stream.close();
    bench::git_fast_import("git -C " + shell_quoted(git_repo), git_repo, stream_path);

    codec::ChangeNode node;
    node.message = "bench tree";
    node.manifest = codec::Manifest(std::move(manifest));
    if (!codec::sign_change_node(node, owner)) std::abort();
    bundle.body.changes.push_back(node);
    forge.answer.bundle = *codec::encode_bundle(bundle);
    forge.job = net::RunnerJob{.version = node.version_id,
                               .trigger = work::Trigger::kChange,
                               .kind = work::StepKind::kRun,
                               .member = true,
                               .approved = false,
                               .number = 1};
  }
  ~RunnerArea() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  double run_job() {
    const work::OsSpawner spawner;
    return bench::seconds_of([&] {
      auto outcome =
          work::run_job_cycle(settings, {}, spawner, forge, owner.public_key, scratch, 1000);
      if (!outcome) std::abort();
      const auto* judged = std::get_if<work::RunnerJudged>(&*outcome);
      if (judged == nullptr || judged->verdict != net::VerdictResult::kPassed) std::abort();
    });
  }
  std::string git_job() const {
    const std::string out = shell_quoted(dir / "archive");
    return "rm -rf " + out + " && mkdir " + out + " && cd " + shell_quoted(git_repo) +
           " && git archive HEAD | tar -x -C " + out + " && (cd " + out + " && true) && rm -rf " +
           out;
  }
};

RunnerArea& runner_area() {
  static RunnerArea the_area;
  return the_area;
}

void BM_RunnerJob(benchmark::State& state) {
  RunnerArea& a = runner_area();
  a.run_job();
  run_or_abort(a.git_job());
  bench::GitRace race;
  for (auto _ : state) state.SetIterationTime(race.run([&] { return a.run_job(); }, a.git_job()));
  state.SetLabel("run job (check, scratch tree, true, removal) vs git archive | tar -x");
  state.counters["vs_git"] = race.vs_git();
  state.counters["files"] = kRunnerFiles;
}
BENCHMARK(BM_RunnerJob)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
