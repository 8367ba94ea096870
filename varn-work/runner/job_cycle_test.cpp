/*
 * Drives the job cycle against an in-memory forge, so claims, fetches and verdicts can be checked
 * without a network, while pipeline steps run as real processes. A test loads the forge with jobs
 * and a fetch answer, runs the cycle in a scratch directory, then compares the returned outcome
 * with what the forge recorded. The rules that need no forge, such as the trust floor, the owner
 * key and the verdict drawn from step outcomes, are called directly. The last two tests put the
 * confining spawner around the system one, and show what a step inherits and how much of its
 * output is kept.
 */
#include "varn-work/runner/job_cycle.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "varn-codec/bundle.hpp"
#include "varn-work/runner/verdict_contents.hpp"
#include "varn-work/testing/runner_job.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

using testing::RunnerJobVersion;

// A forge in memory: the jobs it hands out per kind, the fetch it answers, what it was sent.
class CycleForge : public RunnerForge {
 public:
  // Keyed by the kind that was claimed, not by the job's own kind, so a test can make the forge
  // hand out a job of the wrong kind. A claim does not remove its entry.
  std::map<StepKind, net::RunnerJob> jobs;
  // Returned whatever version is asked for, which lets a test answer with the contents of another
  // version.
  net::FetchedJob fetch_answer;
  bool claims_fail = false;
  std::vector<StepKind> claimed;
  int fetches = 0;
  std::vector<net::JobVerdictRequest> posted;

  // The floor and the lease are ignored, so a job below the floor does reach the cycle and its own
  // admission check is what gets tested.
  net::NetResult<std::optional<net::RunnerJob>> claim(StepKind kind, TrustFloor,
                                                      std::uint32_t) override {
    // Recorded before the failure check, so a refused claim still shows up in the order of claims.
    claimed.push_back(kind);
    if (claims_fail) return std::unexpected(net::NetError::http("claim refused"));
    const auto found = jobs.find(kind);
    // An empty queue is a successful answer holding no job, distinct from the error above.
    if (found == jobs.end()) return std::optional<net::RunnerJob>{};
    return found->second;
  }
  net::NetResult<net::FetchedJob> fetch(const codec::Oid&) override {
    ++fetches;
    return fetch_answer;
  }
  net::NetResult<void> post(const net::JobVerdictRequest& verdict) override {
    posted.push_back(verdict);
    return {};
  }
};

// Each call generates a new keypair, so a test that compares a signature's signer has to keep the
// settings it passed to the cycle.
RunnerSettings cycle_settings(JobKinds can) {
  return RunnerSettings{.forge = "http://127.0.0.1:9/k/" + std::string(64, 'a') + "/demo",
                        .name = "r1",
                        .keypair = codec::IdentityKeypair::generate(),
                        .can = can};
}

// With both flags left false, a change job is admitted only by the lowest floor, kAnyone, while a
// main job passes at each of the three.
net::RunnerJob cycle_job(const codec::Oid& version, Trigger trigger, StepKind kind,
                         bool member = false, bool approved = false) {
  return {.version = version,
          .trigger = trigger,
          .kind = kind,
          .member = member,
          .approved = approved,
          .number = 9};
}

TEST(RunnerJobCycle, FloorMatrix) {
  const codec::Oid version{};
  // A main job needs neither flag. For a change job either flag is enough at the members floor,
  // but even both together do not reach the landed floor.
  const struct {
    Trigger trigger;
    bool member;
    bool approved;
    bool landed;
    bool members;
  } cases[] = {{Trigger::kChange, false, false, false, false},
               {Trigger::kChange, true, false, false, true},
               {Trigger::kChange, false, true, false, true},
               {Trigger::kChange, true, true, false, true},
               {Trigger::kMain, false, false, true, true}};
  for (const auto& c : cases) {
    const auto job = cycle_job(version, c.trigger, StepKind::kCheck, c.member, c.approved);
    EXPECT_EQ(job_admitted(job, TrustFloor::kLanded), c.landed);
    EXPECT_EQ(job_admitted(job, TrustFloor::kMembers), c.members);
    EXPECT_TRUE(job_admitted(job, TrustFloor::kAnyone));
  }
}

TEST(RunnerJobCycle, TheOwnerKeyComesFromTheRepoKey) {
  const std::string owner(64, 'b');
  EXPECT_TRUE(runner_owner_key(owner + "/demo"));
  // Leading slashes before the owner are tolerated.
  EXPECT_TRUE(runner_owner_key("//" + owner + "/demo"));
  // The owner part must be exactly 64 hex digits: refused here are a key with no owner part, one
  // of 63 digits, one of 64 letters that are not hex, and one of 65 digits.
  for (const std::string& repo_key : {std::string("demo"), std::string(63, 'b') + "/demo",
                                      std::string(64, 'g') + "/demo", owner + "0/demo"}) {
    auto refused = runner_owner_key(repo_key);
    ASSERT_FALSE(refused) << repo_key;
    EXPECT_EQ(refused.error(), "/k/" + repo_key + " names no owner key");
  }
  // The settings entry point refuses a URL that names no repo scope, and its message quotes the
  // URL as it was configured.
  RunnerSettings no_scope = cycle_settings(JobKinds{1});
  no_scope.forge = "http://127.0.0.1:9/demo";
  const OsSpawner spawner;
  auto refused = runner_once(no_scope, {}, spawner);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "'http://127.0.0.1:9/demo' is not a repo-scoped forge URL: a runner is registered to "
            "one repo, so the remote must name one (…/k/<owner pubkey hex>/<repo>)");
}

TEST(RunnerJobCycle, ClaimsInOrderAndLeavesJobsBelowTheFloor) {
  const codec::PublicKey owner{};
  testing::ScratchDir dir;
  const OsSpawner spawner;
  const codec::Oid version{};
  // The kinds are bits: 1 is check, 2 is run and 3 is both, with check claimed first. In the third
  // case both queues hold a job, yet only check is claimed: the first job received ends the
  // claiming, even when it is then left for being below the floor.
  const struct {
    JobKinds can;
    std::vector<StepKind> queued;
    std::vector<StepKind> claimed;
  } cases[] = {{JobKinds{2}, {StepKind::kCheck}, {StepKind::kRun}},
               {JobKinds{3}, {}, {StepKind::kCheck, StepKind::kRun}},
               {JobKinds{3}, {StepKind::kCheck, StepKind::kRun}, {StepKind::kCheck}},
               {JobKinds{3}, {StepKind::kRun}, {StepKind::kCheck, StepKind::kRun}}};
  for (const auto& c : cases) {
    CycleForge forge;
    for (const StepKind kind : c.queued)
      forge.jobs[kind] = cycle_job(version, Trigger::kChange, kind);
    const RunnerSettings settings = cycle_settings(c.can);
    // Default options carry a floor above kAnyone, which is why these unvouched change jobs are
    // left alone.
    auto outcome = run_job_cycle(settings, {}, spawner, forge, owner, dir.path(), 0);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(forge.claimed, c.claimed);
    EXPECT_EQ(forge.fetches, 0);  // every job here is a change job nobody vouched for
    // No job is expected when nothing is queued, or when a runner that can only run finds just a
    // check job waiting, since it never claims that kind.
    if (c.queued.empty() || (c.can.bits == 2 && c.queued[0] == StepKind::kCheck)) {
      EXPECT_TRUE(std::holds_alternative<RunnerNoJob>(*outcome));
      EXPECT_EQ(render_runner_outcome(settings, *outcome), "no job for runner r1 on " +
                                                               settings.forge + " (it can do " +
                                                               job_kinds_text(c.can) + ")\n");
    } else {
      ASSERT_TRUE(std::holds_alternative<RunnerBelowFloor>(*outcome));
      // Claiming stops at the first job received, so the last kind claimed is also the kind of the
      // job that was left.
      EXPECT_EQ(render_runner_outcome(settings, *outcome),
                "left a change " + std::string(step_kind_name(forge.claimed.back())) +
                    " job on 0000000000000000 below this runner's trust floor (member false, "
                    "approved false); its lease returns it\n");
    }
  }
  // A failed check claim ends the cycle with an error. The landed run job is there to show that
  // the cycle does not move on to the next kind.
  CycleForge failing;
  failing.claims_fail = true;
  failing.jobs[StepKind::kRun] = cycle_job(version, Trigger::kMain, StepKind::kRun);
  auto failed =
      run_job_cycle(cycle_settings(JobKinds{3}), {}, spawner, failing, owner, dir.path(), 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failing.claimed, std::vector<StepKind>{StepKind::kCheck});
}

TEST(RunnerJobCycle, AJobOfAnotherKindThanClaimedIsRefused) {
  const codec::PublicKey owner{};
  testing::ScratchDir dir;
  const OsSpawner spawner;
  // Here claimed is the queue the runner asks and handed is the kind written in the job it gets
  // back.
  const struct {
    JobKinds can;
    StepKind claimed;
    StepKind handed;
    std::string error;
  } cases[] = {
      {JobKinds{1}, StepKind::kCheck, StepKind::kRun,
       "the forge answered a check claim with a run job: refused, nothing fetched or posted"},
      {JobKinds{2}, StepKind::kRun, StepKind::kCheck,
       "the forge answered a run claim with a check job: refused, nothing fetched or posted"},
  };
  for (const auto& c : cases) {
    CycleForge forge;
    // A landed job, so only the kind stands between it and a fetch.
    forge.jobs[c.claimed] = cycle_job(codec::Oid{}, Trigger::kMain, c.handed);
    auto refused = run_job_cycle(cycle_settings(c.can), {}, spawner, forge, owner, dir.path(), 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, c.error);
    EXPECT_EQ(forge.claimed, std::vector<StepKind>{c.claimed});
    EXPECT_EQ(forge.fetches, 0);
    // A mismatched job is an error of the cycle, not a verdict, so nothing may be posted for it.
    EXPECT_TRUE(forge.posted.empty());
  }
}

TEST(RunnerJobCycle, VerdictFromOutcomes) {
  using K = StepOutcome::Kind;
  using V = net::VerdictResult;
  // Sets only the outcome kind of each row and leaves the rest at its defaults, so the cases
  // differ in nothing else.
  const auto rows = [](std::initializer_list<K> kinds) {
    std::vector<RunnerStepRow> steps;
    for (const K kind : kinds) {
      RunnerStepRow step;
      step.row.outcome.kind = kind;
      steps.push_back(step);
    }
    return steps;
  };
  // Order of precedence, by example: passed, unstartable, refused gives unrunnable, because an
  // unstartable step outweighs a refused one; without it, passed and refused gives failed. Steps
  // that were not run are skipped, so passed, not run, passed still passes, while two that were
  // not run count as no steps at all.
  const struct {
    std::vector<RunnerStepRow> steps;
    V verdict;
  } cases[] = {{rows({}), V::kUnrunnable},
               {rows({K::kNotRun, K::kNotRun}), V::kUnrunnable},
               {rows({K::kPassed, K::kUnstartable, K::kRefused}), V::kUnrunnable},
               {rows({K::kPassed, K::kRefused}), V::kFailed},
               {rows({K::kFailed, K::kPassed}), V::kFailed},
               {rows({K::kPassed, K::kNotRun, K::kPassed}), V::kPassed}};
  for (const auto& c : cases) EXPECT_EQ(verdict_from_steps(c.steps), c.verdict);
}

TEST(RunnerJobCycle, JudgesAFetchedVersion) {
  const OsSpawner spawner;
  testing::ScratchDir dir;
  // A pipeline line reads as step name, trigger, kind and command. The second case runs false,
  // whose exit status 1 is reported as refused and makes the verdict failed. The third is a check
  // job on a pipeline with only a run step, so no step applies. The last two cannot be judged, but
  // a verdict is still posted.
  const struct {
    std::string pipeline;
    StepKind kind;
    LogMode logs;
    bool bad_bundle;
    net::VerdictResult verdict;
    std::string report_start;
  } cases[] = {
      {"ok main run true\n", StepKind::kRun, LogMode::kForge, false, net::VerdictResult::kPassed,
       "ok passed 0 "},
      {"no main run false\n", StepKind::kRun, LogMode::kLocal, false, net::VerdictResult::kFailed,
       "no refused 1 "},
      {"ok main run true\n", StepKind::kCheck, LogMode::kForge, false,
       net::VerdictResult::kUnrunnable, ""},
      {"bad line\n", StepKind::kRun, LogMode::kForge, false, net::VerdictResult::kUnrunnable,
       "not run: .varnpipeline could not be read as steps\n"},
      {"ok main run true\n", StepKind::kRun, LogMode::kForge, true, net::VerdictResult::kUnrunnable,
       "not judged: the forge's answer holds no node for "},
  };
  for (const auto& c : cases) {
    RunnerJobVersion version({{".varnpipeline", {c.pipeline, codec::Visibility::internal()}}});
    // Adds an entry to the bundle's keys for each sealed path, before the fetch answer is taken
    // from this version.
    for (const auto& [path, sealed] : version.sealed)
      version.bundle.body.keys.emplace(sealed.first, sealed.second);
    CycleForge forge;
    // A main job is admitted at every floor, so each case gets past admission to the fetch.
    forge.jobs[c.kind] = cycle_job(version.node.version_id, Trigger::kMain, c.kind);
    // The bad bundle belongs to a different version, built with no files, so the version named by
    // the job is not found in it.
    forge.fetch_answer = c.bad_bundle ? RunnerJobVersion({}).fetched() : version.fetched();
    const RunnerSettings settings = cycle_settings(JobKinds{3});
    RunnerOptions options;
    options.logs = c.logs;
    auto outcome =
        run_job_cycle(settings, options, spawner, forge, version.owner.public_key, dir.path(), 0);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_EQ(forge.posted.size(), 1u) << c.pipeline;
    const net::JobVerdictRequest& posted = forge.posted[0];
    EXPECT_EQ(posted.result, c.verdict) << c.pipeline;
    EXPECT_TRUE(posted.report.starts_with(c.report_start)) << posted.report;
    // The signed pass accompanies a passed verdict alone; failed and unrunnable ones are posted
    // without it.
    EXPECT_EQ(posted.pass.has_value(), c.verdict == net::VerdictResult::kPassed);
    if (posted.pass) {
      // The body joins the job's trigger and kind, and the only passing case is a main run job.
      EXPECT_EQ(posted.pass->body, "pipeline/main/run");
      EXPECT_EQ(posted.pass->signer, settings.keypair.public_key);
      EXPECT_TRUE(codec::verify_attestation(*posted.pass));
    }
    // A log travels only with forge logs and when the cycle got as far as making one: with no
    // step of the job's kind there is nothing to seal.
    EXPECT_EQ(posted.sealed_log.has_value(),
              c.logs == LogMode::kForge && !c.bad_bundle && !c.report_start.empty())
        << c.pipeline;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // the scratch tree is gone
    const auto& judged = std::get<RunnerJudged>(*outcome);
    EXPECT_EQ(render_runner_outcome(settings, *outcome),
              std::string(verdict_word(c.verdict)) + " main " +
                  std::string(step_kind_name(c.kind)) + " job on " +
                  codec::oid_short_hex(version.node.version_id) + ", verdict posted\n" +
                  judged.report);
  }
}

// The clear report names steps only as widely as the pipeline file itself is read; the log,
// sealed to the owner, keeps the names.
TEST(RunnerJobCycle, TheClearReportNumbersStepsOfANarrowlySealedPipeline) {
  const OsSpawner spawner;
  testing::ScratchDir dir;
  // A fixed clock, so that the embargo ending one second earlier, at now - 1, counts as over.
  const std::uint64_t now = 2'000'000'000;
  // Steps are numbered only when the pipeline file is restricted to named holders. Adding the
  // world holder to the list, or letting the embargo pass, brings the names back.
  const struct {
    codec::Visibility visibility;
    std::string first_line;
  } cases[] = {
      {codec::Visibility::internal(), "secret-audit passed 0 "},
      {codec::Visibility::restricted({"alice"}), "step 1 passed 0 "},
      {codec::Visibility::restricted({"alice", std::string(codec::kHolderWorld)}),
       "secret-audit passed 0 "},
      {codec::Visibility::embargoed(now - 1), "secret-audit passed 0 "},
  };
  for (const auto& c : cases) {
    RunnerJobVersion version(
        {{".varnpipeline", {"secret-audit main run true\nnext main run true\n", c.visibility}}});
    for (const auto& [path, sealed] : version.sealed)
      version.bundle.body.keys.emplace(sealed.first, sealed.second);
    CycleForge forge;
    forge.jobs[StepKind::kRun] = cycle_job(version.node.version_id, Trigger::kMain, StepKind::kRun);
    forge.fetch_answer = version.fetched();
    RunnerOptions options;
    // Local logs put the step output into the outcome, where the test can look for the names that
    // the report leaves out.
    options.logs = LogMode::kLocal;
    auto outcome = run_job_cycle(cycle_settings(JobKinds{2}), options, spawner, forge,
                                 version.owner.public_key, dir.path(), now);
    ASSERT_TRUE(outcome) << outcome.error().message;
    ASSERT_EQ(forge.posted.size(), 1u);
    const std::string& report = forge.posted[0].report;
    EXPECT_TRUE(report.starts_with(c.first_line)) << report;
    const bool numbered = c.first_line.starts_with("step ");
    // Must hold in both directions: the name is absent exactly when steps are numbered. The search
    // covers the whole report, not just its first line.
    EXPECT_EQ(report.find("secret-audit") == std::string::npos, numbered) << report;
    // The leading line break ties the match to the start of a line, and the second step shows that
    // the number counts up.
    EXPECT_EQ(report.find("\nstep 2 passed 0 ") != std::string::npos, numbered) << report;
    const auto& log = std::get<RunnerJudged>(*outcome).local_log;
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("secret-audit"), std::string::npos) << *log;
  }
}

TEST(RunnerJobCycle, AStepSeesOnlyTheNamedEnvironment) {
  ::setenv("VARN_RUNNER_KEY", "secret-seed", 1);
  ::setenv("RUNNER_TEST_CREDENTIAL", "hunter2", 1);
  ::setenv("LC_CTYPE", "C.UTF-8", 1);
  const OsSpawner os;
  const RunnerStepSpawner confined(os);
  // The env program prints the environment it was given. STEP_SET is set on the spec itself, so it
  // must survive although it is not on the inherited list.
  auto output = confined.run_captured(ProcessSpec("env").env_var("STEP_SET", "1"));
  ::unsetenv("VARN_RUNNER_KEY");
  ::unsetenv("RUNNER_TEST_CREDENTIAL");
  ASSERT_TRUE(output);
  std::vector<std::string> names;
  // Takes the part before '=' on each line. If the last line has no line break, the rest of the
  // output is taken and start moves to the end, which stops the loop.
  for (std::size_t start = 0; start < output->stdout.size();) {
    const std::size_t end = output->stdout.find('\n', start);
    const std::string line = output->stdout.substr(start, end - start);
    names.push_back(line.substr(0, line.find('=')));
    start = end == std::string::npos ? output->stdout.size() : end + 1;
  }
  // Checks only that nothing extra got through, because listed variables that are unset in the
  // test's own environment are rightly missing.
  for (const std::string& name : names) {
    const bool listed =
        std::ranges::find(kRunnerStepEnvironment, name) != std::end(kRunnerStepEnvironment);
    EXPECT_TRUE(listed || name == "STEP_SET") << name;
  }
  // Without these two checks an empty output would pass the loop above. LC_CTYPE was set
  // beforehand so that at least one inherited variable is sure to be present.
  EXPECT_NE(std::ranges::find(names, "LC_CTYPE"), names.end());
  EXPECT_NE(std::ranges::find(names, "STEP_SET"), names.end());
}

TEST(RunnerJobCycle, AStepKeepsTheLastMebibyteOfEachStream) {
  const OsSpawner os;
  const RunnerStepSpawner confined(os);
  // 3 MiB and 2 bytes on standard output, ending "tail"; a little on standard error.
  auto output = confined.run_captured(ProcessSpec("sh").arg("-c").arg(
      "head -c 3145726 /dev/zero | tr '\\0' x; printf tail; printf err >&2"));
  ASSERT_TRUE(output);
  // Of the 3145730 bytes written, the last 1048576 remain: 1048572 of x followed by the four of
  // tail. The beginning is what gets dropped.
  EXPECT_EQ(output->stdout.size(), kRunnerCaptureTail);
  EXPECT_TRUE(output->stdout.ends_with("xtail"));
  // Each stream has its own limit, so the flood on standard output does not push out the three
  // bytes written here.
  EXPECT_EQ(output->stderr, "err");
  // The same kind of command through the unwrapped spawner, to show that the limit comes from the
  // confinement and not from the spawner beneath it.
  auto whole = os.run_captured(ProcessSpec("sh").arg("-c").arg("head -c 3145728 /dev/zero"));
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->stdout.size(), 3145728u);  // the seam alone keeps everything
}

}  // namespace
}  // namespace varn::work
