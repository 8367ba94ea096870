// `varn runner once` and `varn runner serve`, where the runner lives: outside any repository,
// against a forge double on 127.0.0.1 port 0 whose jobs and runners the test seeds. The owner's
// push deposits the runner's keys; the runner claims, proves and judges the landed version.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/forge_double_process.hpp"
#include "varn-codec/attestation.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-codec/wire.hpp"
#include "varn-identity/peers.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// A runner home file as `runner add` leaves it: readable by its owner alone.
void write_runner_home(const Session& s, const fs::path& rel, std::string_view text) {
  s.write_file(rel, text);
  fs::permissions(s.work() / rel, fs::perms::owner_read | fs::perms::owner_write);
}

bool cycle_holds(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A verdict body as the forge received it.
struct ReceivedVerdict {
  std::uint8_t trigger = 0;
  std::uint8_t kind = 0;
  std::uint8_t result = 0;
  std::string report;
  std::optional<codec::Attestation> pass;
  bool sealed_log = false;
};

std::optional<ReceivedVerdict> read_verdict(const std::string& body) {
  auto opened = codec::open_envelope(codec::as_bytes(body), {});
  if (!opened) return std::nullopt;
  codec::ByteCursor in(opened->payload);
  ReceivedVerdict v;
  if (!in.read_format_header() || !in.read_u8() || !in.read_len_string() || !in.read_id32())
    return std::nullopt;
  auto trigger = in.read_u8();
  auto kind = in.read_u8();
  auto result = in.read_u8();
  auto report = in.read_len_string();
  auto has_pass = in.read_u8();
  if (!trigger || !kind || !result || !report || !has_pass) return std::nullopt;
  v.trigger = *trigger;
  v.kind = *kind;
  v.result = *result;
  v.report = *report;
  if (*has_pass != 0) {
    codec::Attestation a;
    auto subject = in.read_fixed<codec::Oid>();
    auto signer = in.read_fixed<codec::PublicKey>();
    auto role = in.read_len_string();
    auto signature = in.read_fixed<codec::Signature>();
    if (!subject || !signer || !role || !signature) return std::nullopt;
    v.pass = codec::Attestation{*role, *subject, *signer, *signature};
  }
  auto has_log = in.read_u8();
  if (!has_log) return std::nullopt;
  v.sealed_log = *has_log != 0;
  return v;
}

std::string home_seed_hex() {
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "42";
  return hex;
}

// alice's repository on a forge double, a runner (seed 0x42) enrolled there for both kinds over
// the whole tree, and the owner's push, which deposits the runner's keys.
struct RunnerCycle {
  Session s;
  std::optional<ForgeDoubleProcess> forge;
  std::string ns;
  std::string url;
  codec::IdentityKeypair runner = [] {
    codec::crypto::Ed25519Seed seed;
    for (std::size_t i = 0; i < seed.size(); ++i) seed.data()[i] = 0x42;
    return codec::IdentityKeypair::from_seed(seed);
  }();
  std::string version;

  RunnerCycle()
      : RunnerCycle(
            "hyg change check line-ending\nbuild change run sh step.sh\n"
            "bad main run false\n",
            "pwd > \"$HOME/step-pwd\"\nstat -c %a . > \"$HOME/step-mode\"\n"
            "env > \"$HOME/step-env\"\ncat src/secret.txt > \"$HOME/step-secret\"\n") {}
  RunnerCycle(const std::string& pipeline, const std::string& step) {
    s.make_dir("repo");
    s.make_dir("runner");
    s.make_dir("tmp");
    s.set_env("TMPDIR", (s.work() / "tmp").string());
    EXPECT_EQ(s.run({"init", "--identity", "alice"}, {}, "repo").status, 0);
    s.write_file("repo/.varnattributes", "src/secret.txt restricted=alice\n");
    s.write_file("repo/src/secret.txt", "the secret\n");
    s.write_file("repo/.varnpipeline", pipeline);
    s.write_file("repo/step.sh", step);
    const Result recorded = s.run({"new", "-m", "judge me"}, {}, "repo");
    EXPECT_EQ(recorded.status, 0) << recorded.err;
    forge.emplace(forge_double_beside(varn_binary()), s.home() / "forge",
                  std::vector<std::string>{});
    ns = identity_key_hex(s.work() / "repo") + "/demo";
    url = forge->base_url() + "/k/" + ns;
    EXPECT_EQ(forge
                  ->post("/_double/runner?ns=" + ns,
                         "r1 " + codec::hex_encode(runner.public_key) + " 3 - - -")
                  .status,
              200);
    // Trusted here for its passes, so the push deposits its keys.
    s.write_file("repo/.varn/runners",
                 "r1 = " + *identity::ed25519_to_openssh_line(runner.public_key) + "\n");
    // A runner is no holder: the owner consented to hand it the restricted file, as
    // `runner add --paths src --allow-reveal src/secret.txt` records.
    s.write_file("repo/.varn/config.local", "runner." + codec::hex_encode(runner.public_key) +
                                                ".allow-reveal = src/secret.txt\n");
    const Result pushed = s.run({"push", url}, {}, "repo");
    EXPECT_EQ(pushed.status, 0) << pushed.err;
    const Result log = s.run({"log", "--porcelain"}, {}, "repo");
    for (const std::string& line : text_lines(log.out)) {
      const std::vector<std::string> fields = tab_fields(line);
      for (const std::string& field : fields)
        if (field.size() == 64 && version.empty()) version = field;
    }
    EXPECT_EQ(version.size(), 64u) << log.out;
    write_runner_home(s, "runner/home", home_text());
  }

  std::string home_text() const {
    return "# varn runner home\nVARN_RUNNER_FORGE=" + url +
           "\nVARN_RUNNER_NAME=r1\nVARN_RUNNER_CAN=check,run\nVARN_RUNNER_PUBKEY=" +
           codec::hex_encode(runner.public_key) + "\nVARN_RUNNER_KEY=" + home_seed_hex() + "\n";
  }
  void job(const std::string& hex, int trigger, int kind, int member = 0, int approved = 0) {
    ASSERT_EQ(forge
                  ->post("/_double/job?ns=" + ns,
                         hex + " " + std::to_string(trigger) + " " + std::to_string(kind) + " " +
                             std::to_string(member) + " " + std::to_string(approved) + " 1")
                  .status,
              200);
  }
  Result once(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"runner", "once", "--home", "home"};
    args.insert(args.end(), extra.begin(), extra.end());
    return s.run(args, {}, "runner");
  }
  // The bodies the forge received on a route, oldest first.
  std::vector<std::string> received(const std::string& route) const {
    std::vector<fs::path> paths;
    const fs::path dir = s.home() / "forge" / "received";
    if (fs::exists(dir))
      for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().ends_with("-" + route)) paths.push_back(entry.path());
    std::ranges::sort(paths);
    std::vector<std::string> bodies;
    for (const fs::path& path : paths) bodies.push_back(s.read_file(path));
    return bodies;
  }
  std::string short_id() const { return version.substr(0, 16); }
};

TEST(RunnerCycle, OnceClaimsLeavesAndJudges) {
  RunnerCycle r;
  ASSERT_FALSE(r.version.empty());

  // No job: the check claim goes before the run claim.
  const Result none = r.once();
  expect_ok(none, "no job for runner r1 on " + r.url + " (it can do check,run)\n");
  EXPECT_EQ(r.received("jobs_claim").size(), 2u);

  // Below the floor: left, nothing fetched.
  r.job(r.version, 0, 0);
  expect_ok(r.once(), "left a change check job on " + r.short_id() +
                          " below this runner's trust floor (member false, approved false); its "
                          "lease returns it\n");
  EXPECT_TRUE(r.received("jobs_fetch").empty());

  // A check job, vouched for.
  r.job(r.version, 0, 0, 1, 0);
  const Result checked = r.once();
  EXPECT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(checked.out.starts_with("passed change check job on " + r.short_id() +
                                      ", verdict posted\nhyg passed - "))
      << checked.out;

  // A run job, settings from the environment: the step opens the restricted file through its
  // deposit, in a 0700 directory gone afterwards, and sees none of the runner's own variables.
  r.job(r.version, 0, 1, 0, 1);
  r.s.set_env("VARN_RUNNER_FORGE", r.url);
  r.s.set_env("VARN_RUNNER_NAME", "r1");
  r.s.set_env("VARN_RUNNER_CAN", "run");
  r.s.set_env("VARN_RUNNER_PUBKEY", codec::hex_encode(r.runner.public_key));
  r.s.set_env("VARN_RUNNER_KEY", home_seed_hex());
  r.s.set_env("RUNNER_HOST_CREDENTIAL", "hunter2");
  const Result ran = r.s.run({"runner", "once"}, {}, "runner");
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_TRUE(ran.out.starts_with("passed change run job on " + r.short_id() +
                                  ", verdict posted\nbuild passed 0 "))
      << ran.out << ran.err;
  EXPECT_EQ(r.s.read_file(r.s.home() / "step-secret"), "the secret\n");
  EXPECT_EQ(r.s.read_file(r.s.home() / "step-mode"), "700\n");
  std::string scratch = r.s.read_file(r.s.home() / "step-pwd");
  if (!scratch.empty()) scratch.pop_back();
  EXPECT_TRUE(scratch.starts_with((r.s.work() / "tmp").string())) << scratch;
  EXPECT_FALSE(fs::exists(scratch));
  const std::string env = r.s.read_file(r.s.home() / "step-env");
  EXPECT_FALSE(cycle_holds(env, "VARN_")) << env;
  EXPECT_FALSE(cycle_holds(env, "RUNNER_HOST_CREDENTIAL")) << env;
  EXPECT_TRUE(cycle_holds(env, "\nHOME=") || env.starts_with("HOME=")) << env;
  for (const char* name : {"VARN_RUNNER_FORGE", "VARN_RUNNER_NAME", "VARN_RUNNER_CAN",
                           "VARN_RUNNER_PUBKEY", "VARN_RUNNER_KEY", "RUNNER_HOST_CREDENTIAL"})
    r.s.unset_env(name);

  std::vector<std::string> verdicts = r.received("jobs_verdict");
  ASSERT_EQ(verdicts.size(), 2u);
  auto run_verdict = read_verdict(verdicts[1]);
  ASSERT_TRUE(run_verdict);
  EXPECT_EQ(run_verdict->result, 0);
  EXPECT_EQ(run_verdict->trigger, 0);
  EXPECT_EQ(run_verdict->kind, 1);
  EXPECT_TRUE(run_verdict->report.starts_with("build passed 0 ")) << run_verdict->report;
  ASSERT_TRUE(run_verdict->pass);
  EXPECT_EQ(run_verdict->pass->body, "pipeline/change/run");
  EXPECT_EQ(run_verdict->pass->signer, r.runner.public_key);
  EXPECT_EQ(codec::hex_encode(run_verdict->pass->subject), r.version);
  EXPECT_TRUE(codec::verify_attestation(*run_verdict->pass));
  EXPECT_TRUE(run_verdict->sealed_log);
  EXPECT_FALSE(cycle_holds(verdicts[1], "the secret")) << "the log travels sealed";

  // The pass copied into the owner's attestation set counts there: the runner is trusted for it.
  codec::Bundle carried;
  carried.fields = codec::SyncBundle{};
  carried.body.attestations.push_back(*run_verdict->pass);
  const codec::Bytes carried_bytes = *codec::encode_bundle(carried);
  r.s.write_file("pass.bundle", std::string(carried_bytes.begin(), carried_bytes.end()));
  const Result applied = r.s.run({"apply", (r.s.work() / "pass.bundle").string()}, {}, "repo");
  EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
  const Result status = r.s.run({"pipeline", "status", r.version}, {}, "repo");
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_TRUE(cycle_holds(status.out, "  change  run    passed — signed by " +
                                          codec::hex_encode(r.runner.public_key) + "\n"))
      << status.out << status.err;
  EXPECT_TRUE(cycle_holds(status.out, "  change  check  no pass signed by a trusted key\n"))
      << status.out;

  // A refusing step: failed, no pass; with --logs local, no log either.
  r.job(r.version, 1, 1);
  const Result refused = r.once({"--logs", "local"});
  EXPECT_TRUE(refused.out.starts_with("failed main run job on " + r.short_id() +
                                      ", verdict posted\nbad refused 1 "))
      << refused.out << refused.err;
  verdicts = r.received("jobs_verdict");
  auto failed = read_verdict(verdicts.back());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->result, 1);
  EXPECT_FALSE(failed->pass);
  EXPECT_FALSE(failed->sealed_log);

  // No step of that kind: unrunnable, with an empty step part.
  r.job(r.version, 1, 0);
  expect_ok(r.once(), "unrunnable main check job on " + r.short_id() + ", verdict posted\n");

  // A version the forge's answer does not hold.
  const std::string elsewhere(64, 'a');
  r.job(elsewhere, 1, 1);
  expect_ok(r.once(),
            "unrunnable main run job on aaaaaaaaaaaaaaaa, verdict posted\nnot judged: "
            "the forge's answer holds no node for aaaaaaaaaaaaaaaa\n");
}

// Runs `runner serve` until its output holds `needle` twice (a loaded machine may take far longer
// than two polls to get there), then stops it by its process id.
Result serve_until_twice(Session& s, std::string_view needle) {
  return s.run_shell(
      fmt::format("\"$1\" runner serve --home home --poll 1 >serve.out 2>serve.err & "
                  "pid=$!; i=0; while [ $i -lt 1200 ] && "
                  "[ \"$(cat serve.out serve.err | grep -c '{}')\" -lt 2 ]; do "
                  "sleep 0.1; i=$((i+1)); done; kill $pid; wait $pid; "
                  "cat serve.out; cat serve.err >&2; echo stopped",
                  needle),
      "runner");
}

TEST(RunnerCycle, ServeRepeatsAndGoesOnAfterAFailedClaim) {
  RunnerCycle r;
  const Result served = serve_until_twice(r.s, "no job for runner");
  const std::string line = "no job for runner r1 on " + r.url + " (it can do check,run)\n";
  EXPECT_TRUE(served.out.starts_with(line + line)) << served.out << served.err;
  EXPECT_TRUE(served.out.ends_with("stopped\n")) << served.out;

  // A forge that is not there: a warning each round, and the loop goes on.
  std::string dead_home = r.home_text();
  dead_home.replace(dead_home.find(r.forge->base_url()), r.forge->base_url().size(),
                    "http://127.0.0.1:1");
  write_runner_home(r.s, "runner/home", dead_home);
  const Result dead = serve_until_twice(r.s, "this claim failed");
  const std::string warning = "warning: this claim failed, and the runner goes on: ";
  const auto first = dead.err.find(warning);
  ASSERT_NE(first, std::string::npos) << dead.err;
  EXPECT_NE(dead.err.find(warning, first + 1), std::string::npos) << dead.err;
  EXPECT_TRUE(dead.out.ends_with("stopped\n")) << dead.out;
}

// The runner's scratch trees left in its temporary directory.
std::vector<std::string> scratch_left(const RunnerCycle& r) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(r.s.work() / "tmp"))
    if (entry.path().filename().string().starts_with("varn-pipeline-"))
      names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Stopped mid-job by each signal a user or a service manager sends, the runner ends the step and
// everything it started, removes the tree of plaintext, posts nothing, and ends by the signal.
TEST(RunnerCycle, AStopMidJobEndsTheStepAndRemovesTheTree) {
  RunnerCycle r("slow change run sh step.sh\n",
                "pwd > \"$HOME/step-pwd\"\nsleep 60 &\necho $! > \"$HOME/step-pid\"\nwait\n");
  const struct {
    const char* verb;
    const char* signal;
    int status;
  } stops[] = {
      {"serve", "TERM", 143}, {"once", "INT", 130}, {"serve", "HUP", 129}, {"once", "QUIT", 131}};
  for (const auto& stop : stops) {
    SCOPED_TRACE(std::string(stop.verb) + " " + stop.signal);
    fs::remove(r.s.home() / "step-pid");
    r.job(r.version, 0, 1, 0, 1);
    const Result stopped = r.s.run_shell(
        std::string("ulimit -c 0\nenv --default-signal=INT,QUIT \"$1\" runner ") + stop.verb +
            " --home home & pid=$!\n"
            "i=0; while [ ! -s \"$HOME/step-pid\" ] && [ $i -lt 300 ]; do sleep 0.1; "
            "i=$((i+1)); done\n"
            "kill -" +
            stop.signal +
            " $pid; wait $pid; echo \"status $?\"; sleep 0.3\n"
            "sp=$(cat \"$HOME/step-pid\")\n"
            "if kill -0 \"$sp\" 2>/dev/null && ! grep -q ') Z' /proc/$sp/stat; then echo alive; "
            "else echo dead; fi\n",
        "runner");
    EXPECT_TRUE(cycle_holds(stopped.out, "status " + std::to_string(stop.status) + "\ndead\n"))
        << stopped.out << stopped.err;
    std::string scratch = r.s.read_file(r.s.home() / "step-pwd");
    if (!scratch.empty()) scratch.pop_back();
    EXPECT_FALSE(scratch.empty());
    EXPECT_FALSE(fs::exists(scratch)) << scratch;
    EXPECT_TRUE(scratch_left(r).empty());
    EXPECT_TRUE(r.received("jobs_verdict").empty());
  }
}

// A run killed outright leaves its tree; the next start removes it, and only it: a live run's
// tree, another run's look-alike link and what it points at stay.
TEST(RunnerCycle, AStartSweepsTheTreesOfDeadRuns) {
  RunnerCycle r;
  const Result child = r.s.run_shell("sh -c 'echo $$'");
  std::string dead = child.out;
  while (!dead.empty() && dead.back() == '\n') dead.pop_back();
  ASSERT_FALSE(dead.empty());
  const std::string live = std::to_string(::getpid());
  r.s.write_file("tmp/varn-pipeline-" + dead + "-0/src/secret.txt", "the secret\n");
  r.s.write_file("tmp/varn-pipeline-" + live + "-0/src/secret.txt", "the secret\n");
  r.s.write_file("elsewhere/kept.txt", "kept\n");
  fs::create_directory_symlink(r.s.work() / "elsewhere",
                               r.s.work() / "tmp" / ("varn-pipeline-" + dead + "-1"));
  expect_ok(r.once(), "no job for runner r1 on " + r.url + " (it can do check,run)\n");
  std::vector<std::string> kept{"varn-pipeline-" + dead + "-1", "varn-pipeline-" + live + "-0"};
  std::ranges::sort(kept);
  EXPECT_EQ(scratch_left(r), kept);
  EXPECT_EQ(r.s.read_file(r.s.work() / "elsewhere" / "kept.txt"), "kept\n");
}

// A step shares neither the runner's input nor its output, and cannot read the runner's
// environment or memory through /proc; with `--logs local` what it wrote follows the job's lines
// on the runner's standard error.
TEST(RunnerCycle, AStepIsCutOffFromTheRunnersStreamsAndEnvironment) {
  RunnerCycle r("talk change run sh step.sh\n",
                "echo step-says-hello\nread line; echo \"read:$line\"\n"
                "cat /proc/$PPID/environ > \"$HOME/parent-env\" 2>&1\n"
                "tr '\\0' '\\n' < /proc/$PPID/environ >> \"$HOME/parent-env\" 2>&1\n"
                "head -c 100000 /proc/$PPID/mem >> \"$HOME/parent-env\" 2>&1\nexit 0\n");
  r.s.set_env("VARN_RUNNER_FORGE", r.url);
  r.s.set_env("VARN_RUNNER_NAME", "r1");
  r.s.set_env("VARN_RUNNER_CAN", "run");
  r.s.set_env("VARN_RUNNER_PUBKEY", codec::hex_encode(r.runner.public_key));
  r.s.set_env("VARN_RUNNER_KEY", home_seed_hex());
  const struct {
    std::vector<std::string> flags;
    bool log_shown;
  } modes[] = {{{}, false}, {{"--logs", "local"}, true}};
  for (const auto& mode : modes) {
    SCOPED_TRACE(mode.log_shown);
    r.job(r.version, 0, 1, 0, 1);
    std::vector<std::string> args{"runner", "once"};
    args.insert(args.end(), mode.flags.begin(), mode.flags.end());
    const Result ran = r.s.run(args, "typed-input\n", "runner");
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ran.out.starts_with("passed change run job on " + r.short_id())) << ran.out;
    EXPECT_FALSE(cycle_holds(ran.out, "step-says-hello")) << ran.out;
    EXPECT_EQ(cycle_holds(ran.err, "step-says-hello"), mode.log_shown) << ran.err;
    EXPECT_EQ(cycle_holds(ran.err, "read:\n"), mode.log_shown) << ran.err;
    EXPECT_FALSE(cycle_holds(ran.err + ran.out, "typed-input"));
    const std::string parent = r.s.read_file(r.s.home() / "parent-env");
    EXPECT_FALSE(cycle_holds(parent, home_seed_hex())) << parent;
    EXPECT_FALSE(cycle_holds(parent, "VARN_RUNNER_KEY")) << parent;
  }
}

}  // namespace
}  // namespace varn::test

namespace varn::test {
namespace {

// A runner's settings and flags, refused before anything is sent: no forge is needed.
TEST(RunnerCycle, SettingsAndFlagsWithoutAForge) {
  Session s;
  const std::string seed = home_seed_hex();
  codec::crypto::Ed25519Seed bytes;
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes.data()[i] = 0x42;
  const std::string pubkey = codec::hex_encode(codec::IdentityKeypair::from_seed(bytes).public_key);
  std::string upper = pubkey;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string rest = "VARN_RUNNER_FORGE=http://127.0.0.1:1/k/" + std::string(64, 'a') +
                           "/demo\nVARN_RUNNER_NAME=r1\nVARN_RUNNER_CAN=run\n";
  const std::string good =
      rest + "VARN_RUNNER_PUBKEY=" + pubkey + "\nVARN_RUNNER_KEY=" + seed + "\n";
  write_runner_home(s, "good", good);
  write_runner_home(s, "upper",
                    rest + "VARN_RUNNER_PUBKEY=" + upper + "\nVARN_RUNNER_KEY=" + seed + "\n");
  write_runner_home(s, "noequals", "# runner\n\nVARN_RUNNER_KEY " + seed + "\n" + good);
  // A home file others may read is refused before a line of it is read.
  s.write_file("open", good);
  fs::permissions(s.work() / "open", fs::perms::owner_read | fs::perms::owner_write |
                                         fs::perms::group_read | fs::perms::others_read);
  const Result open = s.run({"runner", "once", "--home", "open"});
  expect_refused(open, refusal("--home open: open to others (mode 0644) though it holds a "
                               "private key, so it is not read: chmod 600 open"));
  EXPECT_FALSE(cycle_holds(open.err, seed));

  const std::string no_key =
      "the runner home has no VARN_RUNNER_KEY: `varn runner add` writes it, and a runner cannot "
      "claim without it";
  expect_refused(s.run({"runner", "once"}), refusal(no_key));
  s.set_env("VARN_RUNNER_KEY", "not-the-secret-value");
  const Result bad_key = s.run({"runner", "once"});
  expect_refused(bad_key,
                 refusal("VARN_RUNNER_KEY is not 64 hex digits (its value is not echoed)"));
  EXPECT_FALSE(cycle_holds(bad_key.err, "not-the-secret-value"));
  expect_refused(s.run({"runner", "once", "--home", "noequals"}),
                 refusal("line 3 of the runner home is not KEY=VALUE (the line is not echoed: it "
                         "may hold the key)"));
  s.make_dir("homedir");
  expect_refused(s.run({"runner", "once", "--home", "homedir"}),
                 refusal("--home homedir: not a regular file"));
  expect_refused(s.run({"runner", "once", "--home", "upper"}),
                 refusal("VARN_RUNNER_KEY is not the key VARN_RUNNER_PUBKEY names: the home file "
                         "was edited or mixed with another"));

  // With --home the environment's bad key is not read; the flags come after the settings.
  const struct {
    std::vector<std::string> flags;
    std::string message;
  } flags[] = {
      {{"--trust", "Members"}, "--trust Members: a floor is one of landed, members, anyone"},
      {{"--logs", "file"}, "--logs file: one of forge, local"},
      {{"--lease", "0"}, "--lease 0: a whole number of seconds from 1 to 86400"},
      {{"--lease", "86401"}, "--lease 86401: a whole number of seconds from 1 to 86400"},
  };
  for (const auto& f : flags) {
    std::vector<std::string> args{"runner", "once", "--home", "good"};
    args.insert(args.end(), f.flags.begin(), f.flags.end());
    expect_refused(s.run(args), refusal(f.message));
  }
  for (const std::string lease : {"+60", "86400"}) {
    // Accepted: the cycle goes on to the claim, which finds no forge there.
    const Result r = s.run({"runner", "once", "--home", "good", "--lease", lease});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(cycle_holds(r.err, "seconds")) << r.err;
    EXPECT_FALSE(cycle_holds(r.err, "VARN_RUNNER_KEY")) << r.err;
  }
}

}  // namespace
}  // namespace varn::test
