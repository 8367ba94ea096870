// Enrolling a runner (`varn runner add`) and listing a forge's runners (`varn runners`): the
// verb's refusals without a forge, then against the `forge-double` program on 127.0.0.1 port 0.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/forge_double_process.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRunnerUsage =
    "\n\nusage: varn runner add [<url>] [--remote <name>] --name <runner-name> --can "
    "<kind>[,<kind>] [--paths <path>[,<path>]] [--allow-reveal <path>]... [--pubkey <key>] "
    "[--wake-url <url>] | once "
    "[--home <file>] [--trust <floor>] [--logs forge|local] [--lease <secs>] | serve [--home "
    "<file>] [--trust <floor>] [--logs forge|local] [--lease <secs>] [--poll <secs>]";

bool holds(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> files_in(const fs::path& dir) {
  std::vector<std::string> names;
  if (fs::exists(dir))
    for (const auto& entry : fs::directory_iterator(dir))
      names.push_back(entry.path().filename().string());
  std::ranges::sort(names);
  return names;
}

TEST(RunnerVerb, SubVerbAndAddFlagRefusals) {
  Session s;
  expect_refused(s.run({"runner"}),
                 refusal("varn runner takes a subcommand" + std::string(kRunnerUsage)));
  expect_refused(s.run({"runner", "start"}),
                 refusal("unknown runner subcommand 'start'" + std::string(kRunnerUsage)));

  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const std::string key64(64, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--can", "check"}, "runner add requires --name <runner-name>"},
      {{"--name", "r1"}, "runner add requires --can <kind>[,<kind>]"},
      {{"--name", "r1", "--can"}, "runner add requires --can <kind>[,<kind>]"},
      {{"--name", "r1", "--can", "check,lint"}, "--can lint: a runner can do `check` or `run`"},
      {{"--name", "r1", "--can", "check,"}, "--can : a runner can do `check` or `run`"},
      {{"--name", "r1", "--can", "check", "--pubkey", "zz"},
       "--pubkey zz: a runner key is 64 hex digits"},
      {{"--name", "r1", "--can", "check", "--pubkey", key64 + "0"},
       "--pubkey " + key64 + "0: a runner key is 64 hex digits"},
      {{"--name", "r1", "--can", "check", "--pubkey", key64},
       "--pubkey " + key64 + ": not a valid Ed25519 public key"},
      {{"--name", "a=b", "--can", "check"},
       "--name a=b: a runner's name is stored as `name = key` in .varn/runners, so it cannot "
       "hold '=' or a line break or begin with '#'"},
      {{"--name", " #x", "--can", "check"},
       "--name  #x: a runner's name is stored as `name = key` in .varn/runners, so it cannot "
       "hold '=' or a line break or begin with '#'"},
      {{"--name", "r\tx", "--can", "check"},
       "--name r\tx: a runner's name cannot be empty, begin or end with white space, or hold a "
       "control character"},
      {{"--name", "r\x1b[2J", "--can", "check"},
       "--name r␛[2J: a runner's name cannot be empty, begin or end with white space, or hold a "
       "control character"},
      {{"--name", "  ", "--can", "check"},
       "--name   : a runner's name cannot be empty, begin or end with white space, or hold a "
       "control character"},
      {{"--name", "r1 ", "--can", "check"},
       "--name r1 : a runner's name cannot be empty, begin or end with white space, or hold a "
       "control character"},
      {{"--name", "r1", "--can", "check", "--paths", "./src"},
       "--paths ./src: not a path in the repository (no \".\", \"..\" or leading \"/\")"},
      {{"--name", "r1", "--can", "check", "--paths", "docs,src/../x"},
       "--paths src/../x: not a path in the repository (no \".\", \"..\" or leading \"/\")"},
      {{"--name", "r1", "--can", "check", "--allow-reveal", "src/plan.txt"},
       "--allow-reveal src/plan.txt: a runner is handed restricted content only under a path "
       "--paths names, and --paths names none"},
      {{"--name", "r1", "--can", "check", "--paths", "docs", "--allow-reveal", "src/plan.txt"},
       "--allow-reveal src/plan.txt: a runner is handed restricted content only under a path "
       "--paths names, and no --paths entry covers it"},
      {{"--name", "r1", "--can", "check", "--paths", "src", "--allow-reveal", "src/../x"},
       "--allow-reveal src/../x: not a path in the repository (no \".\", \"..\", \",\" or "
       "leading \"/\")"},
      {{"--name", "r1", "--can", "check", "--paths", "src", "--allow-reveal", "src/a,src/b"},
       "--allow-reveal src/a,src/b: not a path in the repository (no \".\", \"..\", \",\" or "
       "leading \"/\")"},
      {{"--name", "r1", "--can", "check", "--paths", "src", "--allow-reveal"},
       "--allow-reveal was given without a value"},
      {{"--name", "r1", "--can", "check", "http://127.0.0.1:1/demo"},
       "'http://127.0.0.1:1/demo' is not a repo-scoped forge URL: a runner is registered to one "
       "repo, so the remote must name one (…/k/<owner pubkey hex>/<repo>)"},
      {{"--name", "r1", "--can", "check", "http://u:pw@127.0.0.1:1/k/ab/demo"},
       "runner add: http://u:***@127.0.0.1:1/k/ab/demo carries a password, which the runner's "
       "home file would keep in the clear — relays and forges know you by your signing key, so "
       "give the URL without it"},
      {{"--name", "r1", "--can", "check", "http://127.0.0.1:1/k/ab/de\nmo"},
       "'http://127.0.0.1:1/k/ab/de␊mo' cannot be written into a runner home file: it holds a "
       "line break"},
  };
  const auto before = store_file_bytes(s.work());
  for (const Case& c : cases) {
    std::vector<std::string> args = {"runner", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(c.message);
    expect_refused(s.run(args), refusal(c.message));
  }
  // Nothing was sent (port 1 answers nothing) and nothing here changed.
  EXPECT_EQ(store_file_bytes(s.work()), before);
  expect_refused(s.run({"runners", "http://127.0.0.1:1/demo"}),
                 refusal("'http://127.0.0.1:1/demo' is not a repo-scoped forge URL: a runner is "
                         "registered to one repo, so the remote must name one (…/k/<owner pubkey "
                         "hex>/<repo>)"));
}

// alice's repository (a restricted file and a plain one under src/, the pipeline file and one
// file outside src/) and a forge double.
struct RunnerForge {
  Session s;
  std::optional<ForgeDoubleProcess> forge;
  std::string owner;
  std::string ns;
  std::string url;

  RunnerForge() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file(".varnattributes", "src/plan.txt restricted=alice\n");
    s.make_dir("src");
    s.write_file("src/plan.txt", "the plan\n");
    s.write_file("src/notes.txt", "notes\n");
    s.write_file(".varnpipeline", "hyg change check true\n");
    s.write_file("outside.txt", "beyond a src runner's scope\n");
    const Result recorded = s.run({"new", "-m", "three files"});
    EXPECT_EQ(recorded.status, 0) << recorded.err;
    forge.emplace(forge_double_beside(varn_binary()), s.home() / "forge");
    EXPECT_NE(forge->port(), 0) << forge->line();
    owner = identity_key_hex(s.work());
    ns = owner + "/demo";
    url = forge->base_url() + "/k/" + ns;
  }
  // The bodies the double received, by route ("runners_add", ...), in order.
  std::vector<std::string> received(const std::string& route) const {
    std::vector<std::string> bodies;
    for (const std::string& name : files_in(s.home() / "forge" / "received"))
      if (name.substr(name.find('-') + 1) == route)
        bodies.push_back(s.read_file(s.home() / "forge" / "received" / name));
    return bodies;
  }
  void seed_runner(const std::string& line) const {
    ASSERT_EQ(forge->post("/_double/runner?ns=" + ns, line).status, 200);
  }
};

TEST(RunnerAdd, EnrolsFilesTheKeyWritesTheHomeAndDeposits) {
  RunnerForge f;
  f.seed_runner("stranger " + std::string(64, 'c') + " 1 - - -");
  const Result added =
      f.s.run({"runner", "add", f.url, "--name", "r1", "--can", "check,run", "--paths", "src"});
  ASSERT_EQ(added.status, 0) << added.err;

  // The home file: one, 0600 in a 0700 folder, six lines, named by its key's first 16 digits.
  const fs::path homes = f.s.work() / ".varn" / "runner-homes";
  const std::vector<std::string> names = files_in(homes);
  ASSERT_EQ(names.size(), 1u);
  const std::string home = f.s.read_file(homes / names[0]);
  const std::vector<std::string> lines = text_lines(home);
  ASSERT_EQ(lines.size(), 6u) << home;
  const std::string pub = lines[4].substr(std::string("VARN_RUNNER_PUBKEY=").size());
  ASSERT_EQ(pub.size(), 64u);
  EXPECT_EQ(names[0], pub.substr(0, 16) + ".env");
  EXPECT_EQ(lines[0],
            "# varn runner home (ADR 0091 §3, #2130). This file holds the runner's PRIVATE key.");
  EXPECT_EQ(lines[1], "VARN_RUNNER_FORGE=" + f.url);
  EXPECT_EQ(lines[2], "VARN_RUNNER_NAME=r1");
  EXPECT_EQ(lines[3], "VARN_RUNNER_CAN=check,run");
  EXPECT_TRUE(lines[5].starts_with("VARN_RUNNER_KEY=")) << lines[5];
  EXPECT_EQ(lines[5].size(), std::string("VARN_RUNNER_KEY=").size() + 64);
  struct stat st {};
  ASSERT_EQ(::stat((homes / names[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(homes.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  EXPECT_EQ(added.out,
            "registered runner r1 (" + pub.substr(0, 16) + ") on " + f.url +
                " for check,run, scoped to src, .varnpipeline\n"
                "  trusted here for its passes (.varn/runners), and for nothing else a peer is "
                "trusted for\n"
                "  it receives the keys of internal content only: a runner is no holder, so "
                "restricted content goes to it only for paths given with --allow-reveal\n"
                "  its key was minted here: the home file is " +
                (fs::path(".") / ".varn" / "runner-homes" / names[0]).string() +
                "\n  deliver it to the runner as a secret (a mounted file, a provider's secret "
                "store), then delete this copy — it is the runner's private key\n");
  // The stranger on the forge's list gets the note and no key; r1, a runner and no holder, gets
  // the two internal keys of its scope and not the restricted plan.
  EXPECT_EQ(added.err,
            "note: runner stranger (cccccccccccccccc) is on the forge's list but not in "
            ".varn/runners, so no key was deposited to it — `varn runner add` enrols it here\n"
            "deposited 2 key(s) to runner r1 — it fetches them beside the ciphertext (ADR 0091 "
            "§4)\n");
  // The secret seed never reaches the terminal.
  EXPECT_FALSE(holds(added.out + added.err, lines[5].substr(16)));

  const std::string registry = f.s.read_file(".varn/runners");
  EXPECT_TRUE(registry.starts_with("r1 = ssh-ed25519 ")) << registry;
  EXPECT_EQ(std::ranges::count(registry, '\n'), 1);

  // The runner routes reach the base URL, each body naming the repo key.
  const std::vector<std::string> adds = f.received("runners_add");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_TRUE(holds(adds[0], f.ns)) << "the repo key is in the body";
  EXPECT_TRUE(holds(adds[0], ".varnpipeline"));
  EXPECT_EQ(f.received("runners_deposit").size(), 1u);

  // The forge lists it, beside the stranger.
  const Result listed = f.s.run({"runners", f.url, "--porcelain"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            std::string(64, 'c') + " live check - stranger\n" + pub + " live check,run - r1\n");
}

// Restricted content goes to a runner only path by path, by the owner's word at `runner add`: the
// consent is kept here, the add and every push that hands over such a key name its path, and a
// restricted path not named stays out whatever the scope covers. Enrolling the key again without
// the flag withdraws the consent.
TEST(RunnerAdd, AllowRevealHandsOverOnlyTheNamedRestrictedPath) {
  RunnerForge f;
  f.s.write_file(".varnattributes",
                 "src/plan.txt restricted=alice\nsrc/hold.txt restricted=alice\n");
  f.s.write_file("src/hold.txt", "held back\n");
  ASSERT_EQ(f.s.run({"new", "-m", "a second restricted file"}).status, 0);
  fs::create_directories(f.s.home() / "ci");
  ASSERT_EQ(f.s.run({"init", "--identity", "ci"}, {}, f.s.home() / "ci").status, 0);
  const std::string key = identity_key_hex(f.s.home() / "ci");
  const Result added = f.s.run({"runner", "add", f.url, "--name", "r1", "--can", "run", "--paths",
                                "src", "--allow-reveal", "src/plan.txt/", "--pubkey", key});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_TRUE(holds(added.out,
                    "  it also receives the keys of restricted content under: src/plan.txt "
                    "(--allow-reveal) — named again by every push that deposits them\n"))
      << added.out;
  // plan.txt, notes.txt and .varnpipeline; never hold.txt.
  EXPECT_EQ(added.err,
            "deposited 3 key(s) to runner r1 — it fetches them beside the ciphertext (ADR 0091 "
            "§4)\n"
            "  restricted content handed to runner r1 (consented with --allow-reveal): "
            "src/plan.txt\n");
  EXPECT_TRUE(holds(f.s.read_file(".varn/config.local"), "runner." + key + ".allow-reveal"))
      << f.s.read_file(".varn/config.local");

  // New versions of both restricted files: the push hands the runner plan.txt's key alone (hold.txt
  // goes only to this identity's own standing self-custody), and says so.
  f.s.write_file("src/plan.txt", "the plan, again\n");
  f.s.write_file("src/hold.txt", "held back, again\n");
  ASSERT_EQ(f.s.run({"new", "-m", "both again"}).status, 0);
  const Result pushed = f.s.run({"push", f.url});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_TRUE(holds(pushed.err,
                    "deposited 1 key(s) to runner r1 — it fetches them beside the ciphertext "
                    "(ADR 0091 §4)\n"
                    "  restricted content handed to runner r1 (consented with --allow-reveal): "
                    "src/plan.txt\n"))
      << pushed.err;

  // Enrolled again without the flag: the consent is gone, and the next plan.txt stays here.
  const Result again = f.s.run(
      {"runner", "add", f.url, "--name", "r1", "--can", "run", "--paths", "src", "--pubkey", key});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(holds(f.s.read_file(".varn/config.local"), "allow-reveal"));
  f.s.write_file("src/plan.txt", "the plan, a third time\n");
  ASSERT_EQ(f.s.run({"new", "-m", "plan once more"}).status, 0);
  const Result withdrawn = f.s.run({"push", f.url});
  ASSERT_EQ(withdrawn.status, 0) << withdrawn.err;
  EXPECT_FALSE(holds(withdrawn.err, "runner r1")) << withdrawn.err;
}

TEST(RunnerAdd, AGivenKeyWritesNoHomeFile) {
  RunnerForge f;
  ASSERT_EQ(f.s.run({"remote", "add", "origin", f.url}).status, 0);
  fs::create_directories(f.s.home() / "ci");
  ASSERT_EQ(f.s.run({"init", "--identity", "ci"}, {}, f.s.home() / "ci").status, 0);
  const std::string key = identity_key_hex(f.s.home() / "ci");
  const Result added =
      f.s.run({"runner", "add", "--name", "ci", "--can", "run", "--pubkey", key, "--paths",
               " .varnpipeline, ,docs,", "--wake-url", "http://wake.example/ci"});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out,
            "registered runner ci (" + key.substr(0, 16) + ") on " + f.url +
                " for run, scoped to .varnpipeline, docs\n"
                "  trusted here for its passes (.varn/runners), and for nothing else a peer is "
                "trusted for\n"
                "  it receives the keys of internal content only: a runner is no holder, so "
                "restricted content goes to it only for paths given with --allow-reveal\n"
                "  its key is the one you minted where it runs, so no home file was written\n");
  EXPECT_FALSE(fs::exists(f.s.work() / ".varn" / "runner-homes"));
  EXPECT_TRUE(f.s.read_file(".varn/runners").starts_with("ci = ssh-ed25519 "));
  const Result json = f.s.run({"runners", "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(holds(json.out,
                    "\"name\":\"ci\",\"state\":\"live\",\"capabilities\":[\"run\"],"
                    "\"path_scope\":[\".varnpipeline\",\"docs\"],\"wake_url\":"
                    "\"http://wake.example/ci\",\"registered_by\":\"" +
                        f.owner + "\""))
      << json.out;

  // The same name again replaces its line; the new key is minted, so a home file is written.
  const std::string first_line = f.s.read_file(".varn/runners");
  const Result again = f.s.run({"runner", "add", "--name", "ci", "--can", "check"});
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string second_line = f.s.read_file(".varn/runners");
  EXPECT_TRUE(second_line.starts_with("ci = ssh-ed25519 ")) << second_line;
  EXPECT_EQ(std::ranges::count(second_line, '\n'), 1);
  EXPECT_NE(second_line, first_line);
  EXPECT_EQ(files_in(f.s.work() / ".varn" / "runner-homes").size(), 1u);
}

// A scope is said as it is: no --paths is the whole tree, and a --paths that leaves out a script
// the pipeline's steps run is warned about, since the runner could not open it.
TEST(RunnerAdd, TheScopeIsSaidAndAStepScriptOutsideItIsWarnedAbout) {
  RunnerForge f;
  f.s.make_dir("ci");
  f.s.write_file("ci/build.sh", "echo built\n");
  f.s.write_file(".varnpipeline", "build change run sh ./ci/build.sh\n");
  ASSERT_EQ(f.s.run({"new", "-m", "a build script"}).status, 0);
  ASSERT_EQ(f.s.run({"remote", "add", "origin", f.url}).status, 0);

  const Result whole = f.s.run({"runner", "add", "--name", "all", "--can", "check"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_TRUE(holds(whole.out, " for check, scoped to the whole tree\n")) << whole.out;
  EXPECT_FALSE(holds(whole.out, "warning")) << whole.out;

  const Result narrow =
      f.s.run({"runner", "add", "--name", "src", "--can", "check", "--paths", "src"});
  ASSERT_EQ(narrow.status, 0) << narrow.err;
  EXPECT_TRUE(holds(narrow.out,
                    "  warning: the pipeline's steps run ci/build.sh, outside this scope: the "
                    "runner cannot open them, so those steps fail there — add them to --paths\n"))
      << narrow.out;
}

TEST(RunnerAdd, AForgeThatRefusesLeavesNothingHere) {
  RunnerForge f;
  ASSERT_EQ(f.forge->post("/_double/raw?route=/runners/add&status=403", "not yours").status, 200);
  const auto before = store_file_bytes(f.s.work());
  const Result added = f.s.run({"runner", "add", f.url, "--name", "r1", "--can", "check"});
  EXPECT_EQ(added.status, 1);
  EXPECT_TRUE(holds(added.err, "not yours")) << added.err;
  EXPECT_EQ(store_file_bytes(f.s.work()), before);
}

// The folder of home files holds private keys: a planted link or a folder made loose is not
// taken as it is, and a refusal after the forge enrolled the runner says what to do.
TEST(RunnerAdd, TheHomeFolderIsTheOwnersOwn) {
  RunnerForge f;
  const fs::path homes = f.s.work() / ".varn" / "runner-homes";
  fs::create_directories(f.s.home() / "planted");
  fs::create_directory_symlink(f.s.home() / "planted", homes);
  const Result linked = f.s.run({"runner", "add", f.url, "--name", "r1", "--can", "check"});
  EXPECT_EQ(linked.status, 1);
  EXPECT_TRUE(holds(linked.err,
                    "is not a directory of this user's own (a link, or another's), so "
                    "the runner's private key is not written there\n  runner r1 is "
                    "registered on the forge already: run this `varn runner add` "
                    "again once this is fixed, and it replaces that entry"))
      << linked.err;
  EXPECT_TRUE(files_in(f.s.home() / "planted").empty());

  fs::remove(homes);
  fs::create_directory(homes);
  fs::permissions(homes, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  const Result added = f.s.run({"runner", "add", f.url, "--name", "r1", "--can", "check"});
  ASSERT_EQ(added.status, 0) << added.err;
  struct stat st {};
  ASSERT_EQ(::stat(homes.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// What `runner add` writes is what `runner once --home` reads: the runner it enrolled claims as
// itself from the home file alone.
TEST(RunnerAdd, TheWrittenHomeFileRunsTheRunner) {
  RunnerForge f;
  const Result added = f.s.run({"runner", "add", f.url, "--name", "r1", "--can", "run"});
  ASSERT_EQ(added.status, 0) << added.err;
  const std::vector<std::string> names = files_in(f.s.work() / ".varn" / "runner-homes");
  ASSERT_EQ(names.size(), 1u);
  f.s.make_dir("elsewhere");
  const Result once = f.s.run(
      {"runner", "once", "--home", (f.s.work() / ".varn" / "runner-homes" / names[0]).string()}, {},
      "elsewhere");
  expect_ok(once, "no job for runner r1 on " + f.url + " (it can do run)\n");
  const std::vector<std::string> claims = f.received("jobs_claim");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_TRUE(holds(claims[0], f.ns));

  // A URL given with a password (by hand, in the home file or on the line) is shown masked.
  const std::string with_password = "http://u:pw@" + f.url.substr(std::string("http://").size());
  const std::string masked = "http://u:***@" + f.url.substr(std::string("http://").size());
  std::string home = f.s.read_file(f.s.work() / ".varn" / "runner-homes" / names[0]);
  home.replace(home.find(f.url), f.url.size(), with_password);
  f.s.write_file("elsewhere/home", home);
  fs::permissions(f.s.work() / "elsewhere/home", fs::perms::owner_read | fs::perms::owner_write);
  const Result masked_once = f.s.run({"runner", "once", "--home", "home"}, {}, "elsewhere");
  expect_ok(masked_once, "no job for runner r1 on " + masked + " (it can do run)\n");
  const struct {
    std::vector<std::string> flags;
    std::string shown;
  } listings[] = {{{}, "no runners registered on " + masked},
                  {{"--json"}, "\"remote\":\"" + masked + "\""}};
  const std::string empty = with_password.substr(0, with_password.rfind('/')) + "/empty";
  for (const auto& listing : listings) {
    std::vector<std::string> args{"runners", empty};
    args.insert(args.end(), listing.flags.begin(), listing.flags.end());
    const Result listed = f.s.run(args);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_TRUE(holds(listed.out, listing.shown.substr(0, listing.shown.rfind('/')))) << listed.out;
    EXPECT_FALSE(holds(listed.out + listed.err, "pw@")) << listed.out;
  }
}

TEST(Runners, ThreeShapes) {
  RunnerForge f;
  const std::uint64_t now = std::stoull(std::string(kFixedClock));
  const auto ago = [&](std::uint64_t secs) { return std::to_string(now - secs); };
  f.seed_runner("never " + std::string(64, '1') + " 1 - - -");
  f.seed_runner("s59 " + std::string(64, '2') + " 2 src - " + ago(59));
  f.seed_runner("m1 " + std::string(64, '3') + " 3 - - " + ago(61));
  f.seed_runner("h2 " + std::string(64, '4') + " 3 - - " + ago(7200));
  f.seed_runner("d1 " + std::string(64, '5') + " 3 - - " + ago(90000));
  f.seed_runner("gone " + std::string(64, '6') + " 1 - 1700000000 " + ago(30));
  f.seed_runner("nokinds-and-a-long-name " + std::string(64, '7') + " 0 - - -");
  const Result human = f.s.run({"runners", f.url});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out,
            "never            1111111111111111  check      never seen\n"
            "s59              2222222222222222  run        seen 59s ago\n"
            "m1               3333333333333333  check,run  seen 1m ago\n"
            "h2               4444444444444444  check,run  seen 2h ago\n"
            "d1               5555555555555555  check,run  seen 1d ago\n"
            "gone             6666666666666666  check      retired\n"
            "nokinds-and-a-long-name 7777777777777777  -          never seen\n");
  const Result porcelain = f.s.run({"runners", f.url, "--porcelain"});
  EXPECT_EQ(porcelain.status, 0) << porcelain.err;
  const std::vector<std::string> rows = text_lines(porcelain.out);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[5], std::string(64, '6') + " retired check " + ago(30) + " gone");
  EXPECT_EQ(rows[6], std::string(64, '7') + " live - - nokinds-and-a-long-name");
  const Result json = f.s.run({"runners", f.url, "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(json.out.starts_with("{\"contract\":14,\"remote\":\"" + f.url + "\",\"runners\":[{"))
      << json.out;
  EXPECT_TRUE(holds(json.out, "\"state\":\"retired\",\"capabilities\":[\"check\"],")) << json.out;
}

TEST(Runners, AnEmptyListAndAForgeWithoutRunnerRoutes) {
  RunnerForge f;
  const std::string other = f.forge->base_url() + "/k/" + f.owner + "/empty";
  expect_ok(f.s.run({"runners", other}),
            "no runners registered on " + other + "  (a runner is enrolled by the repo's owner)\n");
  expect_ok(f.s.run({"runners", other, "--porcelain"}), "");
  expect_ok(f.s.run({"runners", other, "--json"}),
            "{\"contract\":14,\"remote\":\"" + other + "\",\"runners\":[]}\n");

  ASSERT_EQ(f.forge->post("/_double/raw?route=/runners/list&status=404", "").status, 200);
  expect_refused(f.s.run({"runners", f.url}),
                 refusal("http: this forge has no runners route (/runners/list): it predates "
                         "runners (#2158), which this client, varn 0.4.26, speaks — its operator "
                         "upgrades it to a release carrying them"));
}

}  // namespace
}  // namespace varn::test
