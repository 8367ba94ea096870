// `varn tutorial` end to end: the unattended walkthrough's whole transcript, the prompt protocol
// read from a pipe, Ctrl-C at a prompt, and the reaping of sandboxes that killed runs left behind.
// Every run has a temporary directory of its own (TMPDIR), so the sandboxes it makes and reaps can
// be looked at.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// What `tutorial --yes` prints when every step succeeds, with the relay's port, the keys and the
// ids that differ from run to run read back as {port}, {key}, {id} and {change}.
constexpr std::string_view kUnattended =
    R"tx(varn tutorial — the core model in nine steps, in a throwaway directory
  nothing here touches your repos, your keys, or your global config.

[1/9] Initialize a repo with a test identity
  A varn repo carries its own keypair. That key — not a server ACL —
  decides what this repo can decrypt. We'll play two people: alice
  writes the code, and later bob clones it.
    alice $ varn init --identity alice
      initialized empty varn repo at ., identity = alice
      public key: ssh-ed25519 {key} alice@varn
      tip: share your public key with peers via `varn whoami`
      tip: `varn id phrase` shows this key as 24 words (a terminal only) — back the key up with `varn id export <file>`, which is the copy that survives losing this repo
      tip: declare per-file privacy in .varnattributes, e.g. `.env restricted=alice`
      
      quickstart — paste this into a .varnattributes file to control visibility:
      
      # .varnattributes — control per-path visibility
      # internal    — anyone with repo access can read
      # restricted  — only named identities
      # embargoed   — sealed until unix timestamp
      
      RELEASE.md    embargoed=1800000000
      *.md          internal
      .env          restricted=alice

[2/9] Create a secret and a public file
  Two ordinary files, no varn involvement yet. One is a credential;
  one is documentation. In git both would be equally readable to
  anyone who can clone the repo.
    + .env
      DB_PASSWORD=marlow4
    + README.md
      # demo
      
      Public documentation.

[3/9] Declare per-path visibility in .varnattributes
  This one line is the whole policy. `restricted=alice` means the
  content of .env is encrypted to alice's key alone. Any path not
  named here stays `internal` — readable by anyone with the repo.
    + .varnattributes
      # per-path visibility; unnamed paths stay `internal`
      .env restricted=alice

[4/9] Record the change, then materialize it
  `varn new` snapshots the working tree and seals each path by its
  rule as it records. `varn surface` then writes back only what THIS
  identity may read — alice holds the key, so .env is listed. The seal
  is already in force for everyone else; step 7 is where you see that
  from the other side.
    alice $ varn new -m "seal the secret, publish the readme"
      finalized working change {id}; started fresh change {change}
      first-seal summary (3 new paths):
        restricted=alice  .env
        internal  .varnattributes
        internal  README.md
    alice $ varn surface
        .env                             restricted=alice
        .varnattributes                  internal
        README.md                        internal
      surfaced {id} as alice

[5/9] Start a local relay
  A relay is a dumb carrier: it stores and forwards ciphertext. It
  does get the key for internal content — README.md's key rides along
  so whoever pulls next can read it — but a restricted key never
  travels, so it cannot read .env, and nothing below gives it the
  chance to. (The tutorial hosts this one in-process so it cannot
  outlive the walkthrough — the printed command is the real one.)
varn relay listening on 127.0.0.1:{port}
    $ varn serve --dir <tmp>/relay --addr 127.0.0.1:{port}

[6/9] Push to the relay
  The sealed bytes leave the machine. Note what the relay now holds:
  every object, including .env — and still no way to read it.
    alice $ varn remote add origin http://127.0.0.1:{port}
      remote 'origin' → http://127.0.0.1:{port}
    alice $ varn push
      pushed 3 new object(s) to http://127.0.0.1:{port} in 1 batch(es) — resumable (re-run to continue if interrupted)
        836 byte(s) received, counted by the receiver
        the relay now holds this sealed content — it can read internal, never restricted or embargoed

[7/9] Clone as a second identity
  bob clones the same relay with his own fresh key. He receives every
  object alice pushed — but watch what `surface` materializes: .env is
  reported as skipped, and no .env file appears on disk.
      bob $ varn clone http://127.0.0.1:{port} bob --identity bob
      initialized empty varn repo at bob, identity = bob
      public key: ssh-ed25519 {key} bob@varn
      tip: share your public key with peers via `varn whoami`
      tip: `varn id phrase` shows this key as 24 words (a terminal only) — back the key up with `varn id export <file>`, which is the copy that survives losing this repo
      tip: declare per-file privacy in .varnattributes, e.g. `.env restricted=bob`
      
      quickstart — paste this into a .varnattributes file to control visibility:
      
      # .varnattributes — control per-path visibility
      # internal    — anyone with repo access can read
      # restricted  — only named identities
      # embargoed   — sealed until unix timestamp
      
      RELEASE.md    embargoed=1800000000
      *.md          internal
      .env          restricted=bob
      pulled from http://127.0.0.1:{port} as bob:
        .env                     converged
        .varnattributes          converged
        README.md                converged
      converged onto one line:
        .varnattributes                  internal
        README.md                        internal
        (1 sealed path(s) skipped — request a grant to access them)
      surfaced {id} as bob
      no pending grants at http://127.0.0.1:{port}
      cloned http://127.0.0.1:{port} → bob
      run `varn status` to see the working tree
      bob $ varn surface
        .varnattributes                  internal
        README.md                        internal
        (1 sealed path(s) skipped — request a grant to access them)
      surfaced {id} as bob
      → .env present in bob's clone: false   (bob has the bytes, not the key)

[8/9] Grant .env to the second identity
  Sharing means handing bob a key, sealed to him. That needs each side
  to know the other's public key: alice registers bob so she can seal
  to him, and bob registers alice so he'll accept what she sends —
  a grant from an unregistered sender is quarantined, not applied.
      bob $ varn whoami --pubkey
      ssh-ed25519 {key} bob@varn
    alice $ varn whoami --pubkey
      ssh-ed25519 {key} alice@varn
    alice $ varn peer add bob "ssh-ed25519 {key} bob@varn"
      registered peer 'bob'
      bob $ varn peer add alice "ssh-ed25519 {key} alice@varn"
      registered peer 'alice'
    alice $ varn grant --relay http://127.0.0.1:{port} .env bob
      delivered sealed grant for 'bob' via relay http://127.0.0.1:{port}
        .env → bob (sealed, signed, recorded in manifest)
        recipient runs `varn pull-grants` to receive it

[9/9] Receive the grant and surface again
  Same relay, same ciphertext, same clone — the only thing that changed
  is that bob now holds the key. That is the whole model: access is
  custody of a key, not a row in someone's permission table.
      bob $ varn pull-grants
      applied 1/1 grant(s) from http://127.0.0.1:{port}
      run `varn surface` to materialize newly-accessible content
      bob $ varn surface
        .env                             restricted  (known here: bob)
        .varnattributes                  internal
        README.md                        internal
      surfaced {id} as bob
      → bob's .env now reads: DB_PASSWORD=marlow4

tutorial complete.
  the demo repos, their keys, and the relay are gone — this ran entirely in a temp dir.
  to try it for real: `varn init`, then declare a rule in .varnattributes.
)tx";

// Compared with standard error exactly as printed, without normalised(). The address ends in port
// 0, unlike the `listening on` line of the transcript, whose port differs from run to run and is
// read back as {port}.
constexpr std::string_view kOpenRelayWarning =
    "warning: open relay — no --allow list, so any validly signed push is accepted.\n"
    "warning: and its reads are open: anyone who can reach 127.0.0.1:0 can clone everything it "
    "holds, Internal content included, because a relay carries the key for every Internal object "
    "(ADR 0011). Pass --allow <pubkey> to admit only listed keys, to read as well as to push "
    "(#2389).\n"
    "warning: there is no storage ceiling by design; the store grows until the disk does not.\n";

// Ends without a newline, and answers read from a pipe are not echoed, so whatever comes next
// lands on the prompt's own line. That is why the expected texts below put a command's echo or the
// next prompt straight after it.
constexpr std::string_view kPrompt = "  [Enter] run · [s] skip · [q] quit > ";

// Replaces what differs from run to run by fixed names, so a real transcript can be compared with
// kUnattended. The word boundaries tie an id to exactly eight hex digits: `0a1b2c3d` becomes {id},
// while the ten digits of `embargoed=1800000000` stay as they are.
std::string normalised(std::string text) {
  const std::pair<const char*, const char*> rules[] = {
      {R"(127\.0\.0\.1:[0-9]+)", "127.0.0.1:{port}"},
      {R"(ssh-ed25519 [A-Za-z0-9+/]+=*)", "ssh-ed25519 {key}"},
      {R"(\b[0-9a-f]{8}\b)", "{id}"},
      {R"(\b[k-z]{32}\b)", "{change}"},
  };
  // The rules run in the order listed, each on the result of the one before. Keys go before ids
  // because a base64 key may hold eight hex digits between `/` or `+`; replaced first, those would
  // cut the key short for its own pattern.
  for (const auto& [pattern, with] : rules)
    text = std::regex_replace(text, std::regex(pattern), with);
  return text;
}

// The transcript without what the demo commands print (six blanks in), keeping bob's echo lines
// and the tutorial's own "→" lines.
std::string without_command_output(const std::string& text) {
  // Built line by line. getline drops the newline and the loop puts one back, so the result ends
  // in a newline even where the text did not.
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // alice's echo lines and the `+ file` lines have four blanks, so they stay; bob's have six and
    // need the exception. The contents listed under a `+ file` line also have six and go with the
    // command output. A prompt line starts with two blanks and is kept whole, together with
    // whatever was printed after the prompt.
    const bool command_output = line.starts_with("      ") && !line.starts_with("      bob $ ") &&
                                !line.starts_with("      → ");
    if (!command_output) out += line + "\n";
  }
  return out;
}

// Step n's header and explanation, as the unattended transcript shows them.
std::string step_block(int n) {
  const std::string text(kUnattended);
  // The leading newline ties the match to the start of a line. n must be 1 to 9: for another
  // number find() gives npos, at + 1 wraps to 0, and the block would be cut from the top of the
  // transcript instead.
  const std::string header = "\n[" + std::to_string(n) + "/9] ";
  std::size_t at = text.find(header);
  // Opens with the empty line that sets a step off from what came before, so blocks can be joined
  // directly to the banner or to the previous step's last line.
  std::string block = "\n";
  std::istringstream lines(text.substr(at + 1));
  std::string line;
  std::getline(lines, line);
  block += line + "\n";
  // Explanation lines have exactly two blanks. The block therefore ends at the first echo or file
  // line (four blanks or more), at an empty line, or, in step 5, at the relay's own line, which
  // has none. For a line of just two blanks, line[2] reads the string's terminating null, which is
  // allowed.
  while (std::getline(lines, line) && line.starts_with("  ") && line[2] != ' ')
    block += line + "\n";
  return block;
}

// Stands where the prompt would be: a step whose groundwork is missing is passed over without
// asking and uses up no answer. The number is that of the step it names as missing, which need not
// be the latest one skipped: step 6 names step 4 even when step 5 was skipped too.
std::string skip_note(int n) {
  return "  (skipped — this step builds on step " + std::to_string(n) + ", which did not run)\n";
}

// Shares its first two lines with the unattended transcript; the third, about the keys, belongs to
// the prompting run alone.
constexpr std::string_view kBanner =
    "varn tutorial — the core model in nine steps, in a throwaway directory\n"
    "  nothing here touches your repos, your keys, or your global config.\n"
    "  press Enter to run each step, `s` to skip it, `q` to stop.\n";
// Follows both `tutorial ended early` and `tutorial complete`. A run stopped by a signal ends with
// its `interrupted` line instead and prints none of this.
constexpr std::string_view kSummaryTail =
    "  the demo repos, their keys, and the relay are gone — this ran entirely in a temp dir.\n"
    "  to try it for real: `varn init`, then declare a rule in .varnattributes.\n";

// Reads the whole file byte for byte. A file that cannot be opened gives an empty string, just as
// an empty file does, so a missing file shows up as a failed comparison in the caller.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Goes by the name alone, so links and plain files named like a sandbox are listed too. Sorted
// because directory_iterator promises no order and callers compare the whole list. The directory
// has to exist, or the iterator throws.
std::vector<std::string> sandboxes_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("varn-tutorial-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A session whose temporary directory is its own, with a global configuration of the user's.
struct TutorialSession {
  // Must stay the first member: tmp and config are worked out from its home directory, and members
  // are initialised in the order they are declared.
  Session s;
  fs::path tmp = s.home().parent_path() / "tmp";
  fs::path config = s.home().parent_path() / "config" / "varn" / "config";
  TutorialSession() {
    fs::create_directories(tmp);
    // Read by varn and also expanded by the shell scripts below, which build the sandbox's path
    // from it.
    s.set_env("TMPDIR", tmp.string());
    // A passphrase in the user's environment must reach no demo command.
    s.set_env("VARN_PASSPHRASE", "the user's own");
    // An ofstream makes no directories, so the parent has to be there first. The stream is a
    // temporary and closes at the end of its statement, so the file is complete before varn runs.
    // The tests compare these bytes afterwards to show that the walkthrough left the user's
    // configuration alone.
    fs::create_directories(config.parent_path());
    std::ofstream(config, std::ios::binary) << "# mine\nname = casey\n";
  }
};

// Runs all nine steps without a prompt and checks the transcript, then the three places a stray
// write would show: the temporary directory, the user's configuration and the directory varn was
// started in.
TEST(Tutorial, UnattendedRunShowsEveryStepAndLeavesNothing) {
  TutorialSession t;
  const Result r = t.s.run({"tutorial", "--yes"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kOpenRelayWarning);
  const std::vector<std::string> got = text_lines(normalised(r.out));
  const std::vector<std::string> want = text_lines(std::string(kUnattended));
  // Goes on to the end of the longer text, so a missing or surplus line is reported as "(none)"
  // against its counterpart. One added line makes all that follow differ; the first line number
  // reported is the one to look at.
  for (std::size_t i = 0; i < std::max(got.size(), want.size()); ++i) {
    EXPECT_EQ(i < got.size() ? got[i] : "(none)", i < want.size() ? want[i] : "(none)")
        << "line " << i + 1;
  }
  EXPECT_TRUE(sandboxes_in(t.tmp).empty());
  EXPECT_EQ(slurp(t.config), "# mine\nname = casey\n");
  EXPECT_TRUE(fs::is_empty(t.s.work()));
}

// Feeds whole answer scripts to the prompting walkthrough and compares what it shows, with the
// demo commands' output taken out. Ids, keys and ports appear in that output, so no normalising is
// needed here.
TEST(Tutorial, PromptAnswersFromAPipe) {
  struct Case {
    std::string name;
    std::string input;
    std::string shown;  // without the demo commands' output
  };
  const std::string prompt(kPrompt);
  // In the second case `x` and `ss` are both unknown, so step 1 prompts three times before the
  // empty line runs it; `s` then skips step 2 and `q` stops at step 3. In the third, four answers
  // cover nine steps: run 1, skip 2, run 3, skip 5. Step 4 falls with step 2, and steps 6 to 9
  // fall one after another, none of them reading an answer.
  const Case cases[] = {
      {"end of input at the first prompt", "",
       std::string(kBanner) + step_block(1) + prompt +
           "\ntutorial ended early — nothing was left behind.\n"},
      {"unknown answers ask again; q ends the walk", "x\nss\n\ns\nq\n",
       std::string(kBanner) + step_block(1) + prompt + prompt + prompt +
           "    alice $ varn init --identity alice\n" + step_block(2) + prompt + "  (skipped)\n" +
           step_block(3) + prompt + "\ntutorial ended early — nothing was left behind.\n"},
      {"skips carry to the steps built on them", "\ns\n\ns\n",
       std::string(kBanner) + step_block(1) + prompt + "    alice $ varn init --identity alice\n" +
           step_block(2) + prompt + "  (skipped)\n" + step_block(3) + prompt +
           "    + .varnattributes\n" + step_block(4) + skip_note(2) + step_block(5) + prompt +
           "  (skipped)\n" + step_block(6) + skip_note(4) + step_block(7) + skip_note(6) +
           step_block(8) + skip_note(7) + step_block(9) + skip_note(8) +
           "\ntutorial complete (skipped step(s) 2, 4, 5, 6, 7, 8, 9).\n"},
  };
  for (const Case& c : cases) {
    // A new session for each case, so a sandbox left by one cannot be counted against the next.
    TutorialSession t;
    const Result r = t.s.run({"tutorial"}, c.input);
    // Quitting, running out of input and skipping steps all count as success.
    EXPECT_EQ(r.status, 0) << c.name;
    // Empty because no case gets as far as running step 5; a started relay would print the
    // open-relay warning here.
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(without_command_output(r.out), c.shown + std::string(kSummaryTail)) << c.name;
    EXPECT_TRUE(sandboxes_in(t.tmp).empty()) << c.name;
    EXPECT_EQ(slurp(t.config), "# mine\nname = casey\n") << c.name;
    EXPECT_TRUE(fs::is_empty(t.s.work())) << c.name;
  }
}

// Runs `varn tutorial` plus `flag` and sends it `signal` (an interrupt unless named) once its
// output shows `shown`.
// varn takes over the shell's process id (exec), so $$ names its sandbox; standard input is a pipe
// kept open, so a prompt waits until the interrupt comes. Answers the sandbox's path.
fs::path interrupt_tutorial_when(const TutorialSession& t, const std::string& flag,
                                 const std::string& shown, Result& r,
                                 const std::string& signal = "INT") {
  // The background part opens the pipe for writing and holds it on descriptor 3, so varn sees no
  // end of input. It looks for the text every 0.05 s, up to 2400 times (about two minutes), and
  // then sends the signal whether or not the text came. In a subshell $$ is still the main shell's
  // id, which exec hands on to varn. The mode is read before the kill, as the sandbox is gone
  // afterwards. `shown` sits in single quotes, so it must not contain one.
  r = t.s.run_shell(
      "mkfifo answers\n"
      "(\n"
      "  exec 3>answers\n"
      "  i=0\n"
      "  while [ $i -lt 2400 ] && ! grep -qF '" +
          shown +
          "' out 2>/dev/null; do sleep 0.05; "
          "i=$((i+1)); done\n"
          "  echo $$ >pid\n"
          "  stat -c %a \"$TMPDIR/varn-tutorial-$$\" >mode\n"
          "  kill -" +
          signal +
          " $$\n"
          ") >/dev/null 2>&1 &\n"
          "exec \"$1\" tutorial " +
          flag + " <answers >out\n",
      t.s.home());
  // The script ran in the home directory, so its pid, mode and out files are there. echo ends the
  // id with a newline, which has to be cut off before it goes into a path.
  const std::string pid = slurp(t.s.home() / "pid");
  return t.tmp / ("varn-tutorial-" + pid.substr(0, pid.find('\n')));
}

TEST(Tutorial, CtrlCAtAPromptRemovesTheSandbox) {
  TutorialSession t;
  Result r;
  // Waits for the tail of the prompt, so the signal arrives while varn is waiting for an answer to
  // step 1.
  const fs::path root = interrupt_tutorial_when(t, "", "quit > ", r);
  // 130 is 128 + 2, the shell's convention for a process ended by SIGINT.
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(slurp(t.s.home() / "mode"), "700\n");
  // The message starts with a newline because the prompt left its line open. The whole output is
  // compared: one step shown, nothing run.
  EXPECT_EQ(slurp(t.s.home() / "out"), std::string(kBanner) + step_block(1) + std::string(kPrompt) +
                                           "\ninterrupted — removed " + root.string() + "\n");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(sandboxes_in(t.tmp).empty());
}

// A termination (as from a closed session or a kill) cleans up as Ctrl-C does: the sandbox holds
// the demo keys and, from step 9 on, the decrypted file.
TEST(Tutorial, TerminationAtAPromptRemovesTheSandbox) {
  TutorialSession t;
  Result r;
  const fs::path root = interrupt_tutorial_when(t, "", "quit > ", r, "TERM");
  // 143, by the same convention with SIGTERM's number. The closing message is worded as for
  // Ctrl-C.
  EXPECT_EQ(r.status, 128 + 15) << r.err;
  EXPECT_EQ(slurp(t.s.home() / "out"), std::string(kBanner) + step_block(1) + std::string(kPrompt) +
                                           "\ninterrupted — removed " + root.string() + "\n");
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(sandboxes_in(t.tmp).empty());
}

// With the relay up and alice's push under way: the command and the relay are stopped, then the
// sandbox goes.
TEST(Tutorial, CtrlCWhileTheStepsRunRemovesTheSandbox) {
  TutorialSession t;
  Result r;
  // With --yes nothing waits for input, so the echo of the push command is the mark to act on; it
  // is printed once the relay of step 5 is running.
  const fs::path root = interrupt_tutorial_when(t, "--yes", "alice $ varn push", r);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_EQ(slurp(t.s.home() / "mode"), "700\n");
  const std::string out = slurp(t.s.home() / "out");
  // How far the push got before the signal varies, so only the end of the output is compared.
  EXPECT_TRUE(out.ends_with("\ninterrupted — removed " + root.string() + "\n")) << out;
  EXPECT_FALSE(fs::exists(root));
  EXPECT_TRUE(sandboxes_in(t.tmp).empty());
}

// What stands at the run's own sandbox path before it starts ($$ becomes varn's process id): a
// leftover directory of this user's goes, anything planted there stays and the run refuses.
TEST(Tutorial, WhatStandsAtItsOwnSandboxPath) {
  struct Case {
    std::string name;
    std::string plant;
    int status;
    std::string err;  // with {root} for the sandbox's path
  };
  // The first case puts a directory with an old .env where the sandbox will go; the run replaces
  // it and then ends at its first prompt, since its input is /dev/null. The link is made with an
  // absolute target so that it resolves from the temporary directory. Both planted entries give
  // status 1 and the same error.
  const Case cases[] = {
      {"own leftover", "mkdir -p \"$root/alice\" && echo old >\"$root/alice/.env\"", 0, ""},
      {"planted link",
       "mkdir -p theirs && echo theirs >theirs/keep && ln -s \"$PWD/theirs\" \"$root\"", 1,
       "varn: could not create {root}: File exists\n"},
      {"planted file", "echo theirs >\"$root\"", 1, "varn: could not create {root}: File exists\n"},
  };
  for (const Case& c : cases) {
    TutorialSession t;
    // The shell plants the entry under its own process id and then becomes varn through exec, so
    // varn finds it at exactly the path it wants for itself. The id is written down first so the
    // test can work out the same path.
    const Result r = t.s.run_shell("root=\"$TMPDIR/varn-tutorial-$$\"\necho $$ >pid\n" + c.plant +
                                       "\nexec \"$1\" tutorial </dev/null\n",
                                   t.s.home());
    const std::string pid = slurp(t.s.home() / "pid");
    const fs::path root = t.tmp / ("varn-tutorial-" + pid.substr(0, pid.find('\n')));
    EXPECT_EQ(r.status, c.status) << c.name;
    // The braces are escaped because an unescaped `{` starts a repeat count in a regular
    // expression.
    EXPECT_EQ(r.err, std::regex_replace(c.err, std::regex("\\{root\\}"), root.string())) << c.name;
    if (c.status == 0) {
      // symlink_status looks at the entry itself. A plain exists(root) follows links and would
      // call a dangling link absent.
      EXPECT_FALSE(fs::exists(fs::symlink_status(root))) << c.name;
      EXPECT_TRUE(r.out.ends_with("tutorial ended early — nothing was left behind.\n" +
                                  std::string(kSummaryTail)))
          << c.name;
    } else {
      // Empty output shows that the refusal comes before the banner, so no step has begun.
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_TRUE(fs::exists(fs::symlink_status(root))) << c.name;
    }
    // The link surviving is not enough: the directory behind it must not have been emptied through
    // it either.
    if (c.name == "planted link") {
      EXPECT_EQ(slurp(t.s.home() / "theirs" / "keep"), "theirs\n");
    }
  }
}

// Sets the entry's own modification time (a link's, not its target's) to `age` ago.
void age_entry(const fs::path& path, std::chrono::seconds age) {
  // Sets the times with utimensat, since std::filesystem::last_write_time follows links and would
  // age the target.
  const auto when = std::chrono::system_clock::now() - age;
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  timespec times[2];
  // Splits the count into whole seconds and the rest: 1'500'000'000 ns becomes 1 s and 500'000'000
  // ns. Both entries are filled, so the access time moves along with the modification time.
  for (timespec& time : times) time = {static_cast<time_t>(ns / 1'000'000'000), ns % 1'000'000'000};
  // ASSERT_EQ needs a function returning void and leaves only this helper; the calling test runs
  // on, marked as failed.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(Tutorial, StaleSandboxesReapedOthersKept) {
  TutorialSession t;
  // The numbers lie above the highest process id Linux gives out (4194304), so no running process
  // can own these names. The ages fall on either side of the limit: two hours is reaped, thirty
  // minutes is kept.
  const std::pair<std::string, std::chrono::seconds> sandboxes[] = {
      {"varn-tutorial-999999991", std::chrono::hours(2)},
      {"varn-tutorial-999999992", std::chrono::minutes(30)},
  };
  for (const auto& [name, age] : sandboxes) {
    fs::create_directories(t.tmp / name / "alice");
    std::ofstream(t.tmp / name / "heartbeat") << "live\n";
    // Aged after the write, which would otherwise set the time back to now. The directories
    // themselves are new in both cases, so it is the heartbeat's age that tells them apart.
    age_entry(t.tmp / name / "heartbeat", age);
  }
  // Someone's files behind a link named like a sandbox, the link itself two hours old.
  fs::create_directories(t.s.home() / "someone");
  std::ofstream(t.s.home() / "someone" / "notes") << "keep me\n";
  fs::create_directory_symlink(t.s.home() / "someone", t.tmp / "varn-tutorial-999999993");
  age_entry(t.tmp / "varn-tutorial-999999993", std::chrono::hours(2));

  // Quits at the first prompt: stale sandboxes are cleared without any step being run.
  const Result r = t.s.run({"tutorial"}, "q\n");
  EXPECT_EQ(r.status, 0) << r.err;
  // The exact list also shows that this run's own sandbox is gone. The link stays although it is
  // as old as the sandbox that was reaped.
  EXPECT_EQ(sandboxes_in(t.tmp),
            (std::vector<std::string>{"varn-tutorial-999999992", "varn-tutorial-999999993"}));
  EXPECT_TRUE(fs::is_symlink(t.tmp / "varn-tutorial-999999993"));
  EXPECT_EQ(slurp(t.s.home() / "someone" / "notes"), "keep me\n");
}

}  // namespace
}  // namespace varn::test
