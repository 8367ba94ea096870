/*
 * Walks the user through nine numbered steps in a temporary sandbox, playing two identities
 * against a local relay. For each number, tutorial_step explains the step and decides whether it
 * runs, and perform_tutorial_step then carries out its actions. TutorialState carries the done and
 * skipped lists and the relay's URL from step to step. It also owns the sandbox: its destructor
 * stops the running work and removes the directory on each way out of tutorial_main once the root
 * is stored. The root is handed to the interrupt handler before that handler is armed.
 */
#include "varn-work/tutorial/tutorial.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <iostream>
#include <mutex>

#include "varn-codec/plain_text.hpp"
#include "varn-work/base/atomic_file.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/pipeline/scratch_tree.hpp"
#include "varn-work/tree/scratch_dirs.hpp"
#include "varn-work/tutorial/step_runner.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// Sizes the text table, bounds the main loop and appears in each step's heading. A new step needs
// a table entry and a case in perform_tutorial_step as well.
constexpr int kTutorialSteps = 9;

struct TutorialStepText {
  std::string_view title;
  // Step numbers counted from 1, naming direct needs only. Indirect ones follow, because a step is
  // done only if its own needs were. Skipping step 2 also skips 4, then 6, 7, 8 and 9, while 3 and
  // 5 still run.
  std::vector<int> prerequisites;
  std::vector<std::string_view> lines;
};

// The entry at index i describes step i + 1. The table is built on the first call and shared after
// that, so the views handed to tutorial_step stay valid.
const std::array<TutorialStepText, kTutorialSteps>& tutorial_step_texts() {
  static const std::array<TutorialStepText, kTutorialSteps> steps{{
      {"Initialize a repo with a test identity",
       {},
       {"A varn repo carries its own keypair. That key — not a server ACL —",
        "decides what this repo can decrypt. We'll play two people: alice",
        "writes the code, and later bob clones it."}},
      {"Create a secret and a public file",
       {1},
       {"Two ordinary files, no varn involvement yet. One is a credential;",
        "one is documentation. In git both would be equally readable to",
        "anyone who can clone the repo."}},
      {"Declare per-path visibility in .varnattributes",
       {1},
       {"This one line is the whole policy. `restricted=alice` means the",
        "content of .env is encrypted to alice's key alone. Any path not",
        "named here stays `internal` — readable by anyone with the repo."}},
      {"Record the change, then materialize it",
       {2, 3},
       {"`varn new` snapshots the working tree and seals each path by its",
        "rule as it records. `varn surface` then writes back only what THIS",
        "identity may read — alice holds the key, so .env is listed. The seal",
        "is already in force for everyone else; step 7 is where you see that",
        "from the other side."}},
      {"Start a local relay",
       {},
       {"A relay is a dumb carrier: it stores and forwards ciphertext. It",
        "does get the key for internal content — README.md's key rides along",
        "so whoever pulls next can read it — but a restricted key never",
        "travels, so it cannot read .env, and nothing below gives it the",
        "chance to. (The tutorial hosts this one in-process so it cannot",
        "outlive the walkthrough — the printed command is the real one.)"}},
      {"Push to the relay",
       {4, 5},
       {"The sealed bytes leave the machine. Note what the relay now holds:",
        "every object, including .env — and still no way to read it."}},
      {"Clone as a second identity",
       {6},
       {"bob clones the same relay with his own fresh key. He receives every",
        "object alice pushed — but watch what `surface` materializes: .env is",
        "reported as skipped, and no .env file appears on disk."}},
      {"Grant .env to the second identity",
       {7},
       {"Sharing means handing bob a key, sealed to him. That needs each side",
        "to know the other's public key: alice registers bob so she can seal",
        "to him, and bob registers alice so he'll accept what she sends —",
        "a grant from an unregistered sender is quarantined, not applied."}},
      {"Receive the grant and surface again",
       {8},
       {"Same relay, same ciphertext, same clone — the only thing that changed",
        "is that bob now holds the key. That is the whole model: access is",
        "custody of a key, not a row in someone's permission table."}},
  }};
  return steps;
}

constexpr std::string_view kDemoEnv = "DB_PASSWORD=marlow4\n";
constexpr std::string_view kDemoReadme = "# demo\n\nPublic documentation.\n";
// The text of step 3 explains this rule to the reader, so the two have to change together.
constexpr std::string_view kDemoAttributes =
    "# per-path visibility; unnamed paths stay `internal`\n.env restricted=alice\n";

// The directories and the relay the steps' actions share.
struct TutorialPlaces {
  fs::path root;
  fs::path alice;
  // Only named at first: the clone in step 7 creates it, so no command can use it as a working
  // directory before then.
  fs::path bob;
};

std::expected<std::string, CliError> as_alice(const TutorialPlaces& at, const TutorialIo& io,
                                              std::vector<std::string> words) {
  return run_step_command(at.root, "alice", at.alice, words, io.print);
}

// An empty cwd means bob's own clone. The clone command itself passes the root, since his
// directory does not exist yet.
std::expected<std::string, CliError> as_bob(const TutorialPlaces& at, const TutorialIo& io,
                                            std::vector<std::string> words,
                                            const fs::path& cwd = {}) {
  return run_step_command(at.root, "bob", cwd.empty() ? at.bob : cwd, words, io.print);
}

// The actions of one step, in order; the first failure ends them.
std::expected<void, CliError> perform_tutorial_step(int number, TutorialState& state,
                                                    const TutorialPlaces& at,
                                                    const TutorialIo& io) {
  // The case numbers must match the order of the step texts, as nothing else links a description
  // to its actions.
  switch (number) {
    case 1: {
      auto init = as_alice(at, io, {"init", "--identity", "alice"});
      if (!init) return std::unexpected(init.error());
      return {};
    }
    case 2:
      // Stops at the first file that cannot be written, so the README is not attempted after a
      // failed .env.
      if (auto env = write_demo_file(at.alice / ".env", kDemoEnv, io.print); !env) return env;
      return write_demo_file(at.alice / "README.md", kDemoReadme, io.print);
    case 3:
      return write_demo_file(at.alice / ".varnattributes", kDemoAttributes, io.print);
    case 4: {
      auto recorded = as_alice(at, io, {"new", "-m", "seal the secret, publish the readme"});
      if (!recorded) return std::unexpected(recorded.error());
      // Comes after the recording, because it writes back from what `new` has just sealed.
      auto surfaced = as_alice(at, io, {"surface"});
      if (!surfaced) return std::unexpected(surfaced.error());
      return {};
    }
    case 5: {
      auto url = start_local_relay(at.root, io.print);
      if (!url) return std::unexpected(url.error());
      // Set only when the relay has answered. Steps 6, 7 and 8 read it without a check and rely on
      // the prerequisites: 8 needs 7, 7 needs 6, and 6 needs 5.
      state.relay_url = std::move(*url);
      return {};
    }
    case 6: {
      auto added = as_alice(at, io, {"remote", "add", "origin", *state.relay_url});
      if (!added) return std::unexpected(added.error());
      auto pushed = as_alice(at, io, {"push"});
      if (!pushed) return std::unexpected(pushed.error());
      return {};
    }
    case 7: {
      auto cloned =
          as_bob(at, io, {"clone", *state.relay_url, "bob", "--identity", "bob"}, at.root);
      if (!cloned) return std::unexpected(cloned.error());
      auto surfaced = as_bob(at, io, {"surface"});
      if (!surfaced) return std::unexpected(surfaced.error());
      struct stat st {};
      // Looks at the disk itself instead of trusting the command's report. Any failure of stat
      // counts as absent.
      const bool present = ::stat((at.bob / ".env").c_str(), &st) == 0;
      io.print(fmt::format(
          "      → .env present in bob's clone: {}   (bob has the bytes, not the key)\n",
          present ? "true" : "false"));
      return {};
    }
    case 8: {
      // The returned text is the command's raw output, line ending included, so both keys are
      // trimmed before they become arguments below.
      auto bob_key = as_bob(at, io, {"whoami", "--pubkey"});
      if (!bob_key) return std::unexpected(bob_key.error());
      auto alice_key = as_alice(at, io, {"whoami", "--pubkey"});
      if (!alice_key) return std::unexpected(alice_key.error());
      auto alice_adds =
          as_alice(at, io, {"peer", "add", "bob", std::string(codec::trim_white_space(*bob_key))});
      if (!alice_adds) return std::unexpected(alice_adds.error());
      // Bob registers alice before she grants, because a grant from a sender he has not registered
      // would be quarantined.
      auto bob_adds = as_bob(
          at, io, {"peer", "add", "alice", std::string(codec::trim_white_space(*alice_key))});
      if (!bob_adds) return std::unexpected(bob_adds.error());
      auto granted = as_alice(at, io, {"grant", "--relay", *state.relay_url, ".env", "bob"});
      if (!granted) return std::unexpected(granted.error());
      return {};
    }
    case 9: {
      // The key has to arrive before surfacing, or .env would be passed over again as in step 7.
      auto pulled = as_bob(at, io, {"pull-grants"});
      if (!pulled) return std::unexpected(pulled.error());
      auto surfaced = as_bob(at, io, {"surface"});
      if (!surfaced) return std::unexpected(surfaced.error());
      auto env = read_text_file(at.bob / ".env");
      // The read can succeed and still hold no text. That case is turned into the usual "no such
      // file" error, so one check below handles both and the double dereference after it has a
      // value.
      if (env && !*env)
        env = std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory).message());
      if (!env) {
        return std::unexpected(
            cli_error(fmt::format("the grant did not make .env readable to bob: {}", env.error())));
      }
      io.print(fmt::format("      → bob's .env now reads: {}\n", codec::trim_white_space(**env)));
      return {};
    }
    // Numbers outside 1 to 9 do nothing and count as success.
    default:
      return {};
  }
}

}  // namespace

// Runs on normal return, on quit and on a failed step alike. An empty root means no sandbox was
// ever attached, so the registry is left alone too.
TutorialState::~TutorialState() {
  if (root.empty()) return;
  {
    // The relay serves out of the sandbox: it stops before its directory goes.
    TutorialRegistry& registry = tutorial_registry();
    // Held through the removal too, so an interrupt arriving now never removes alongside it.
    const std::lock_guard lock(registry.lock);
    stop_registered_work(registry);
    // Removal errors are collected here and dropped, since a destructor has no caller to report to
    // and must not throw.
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
}

TutorialIo console_tutorial_io() {
  return TutorialIo{.print = [](std::string_view text) { (void)write_stdout_text(text); },
                    .read_line =
                        [] {
                          std::optional<std::string> line = read_answer_line(std::cin);
                          // A closed terminal may end the input and raise a signal together. If
                          // the signal has come, this call does not return and the run ends as
                          // interrupted; otherwise the missing line is passed on and taken as a
                          // quit.
                          if (!line) defer_to_an_arrived_interrupt();
                          return line;
                        }};
}

// Returns nothing only when the input ends before a single character. A bare newline gives an
// empty string, which means "run", and a last line without a newline still counts as an answer.
std::optional<std::string> read_answer_line(std::istream& in) {
  std::string line;
  bool any = false;
  for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
    any = true;
    if (c == '\n') return line;
    // Past the cap the rest of the line is read and dropped: the answer is already no command.
    if (line.size() <= kMaxTutorialAnswer) line.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  return line;
}

// Returns true when the caller should perform the step. A step turned down by the user or by a
// missing prerequisite lands in the skipped list; quitting records no number at all.
bool tutorial_step(TutorialState& state, const TutorialIo& io, int number,
                   std::span<const int> prerequisites, std::string_view title,
                   std::span<const std::string_view> lines) {
  // After a quit the main loop still visits the remaining numbers, and this makes them pass
  // without output.
  if (state.quit) return false;
  io.print(fmt::format("\n[{}/{}] {}\n", number, kTutorialSteps, title));
  for (const std::string_view line : lines) io.print(fmt::format("  {}\n", line));
  for (const int needed : prerequisites) {
    if (std::find(state.done.begin(), state.done.end(), needed) == state.done.end()) {
      io.print(
          fmt::format("  (skipped — this step builds on step {}, which did not run)\n", needed));
      state.skipped.push_back(number);
      return false;
    }
  }
  // Checked after the prerequisites, so an unattended run obeys them too and leaves out only the
  // prompt.
  if (state.unattended) {
    state.done.push_back(number);
    return true;
  }
  for (;;) {
    // Refreshed before each prompt, repeated ones included. A state without a sandbox has nothing
    // to touch.
    if (!state.root.empty()) touch_heartbeat(state.root);
    io.print("  [Enter] run · [s] skip · [q] quit > ");
    const std::optional<std::string> line = io.read_line();
    // Asked again without being interpreted, since the end of the line was dropped. Unknown short
    // answers also lead back to the prompt, by reaching the end of the loop.
    if (line && line->size() > kMaxTutorialAnswer) continue;
    // The end of input counts as "q"; asking again would loop forever on a closed stream.
    const std::string_view answer = line ? codec::trim_white_space(*line) : std::string_view("q");
    if (answer.empty()) {
      // Marked done before its actions have run. This holds because a failing action ends the
      // whole tutorial, so no later step can build on it.
      state.done.push_back(number);
      return true;
    }
    if (answer == "s" || answer == "S") {
      io.print("  (skipped)\n");
      state.skipped.push_back(number);
      return false;
    }
    if (answer == "q" || answer == "Q") {
      state.quit = true;
      return false;
    }
  }
}

std::string tutorial_summary(const TutorialState& state) {
  std::string out = "\n";
  // Quitting takes precedence over skipped steps. With step 3 skipped and no quit, the list reads
  // "3, 4, 6, 7, 8, 9", as it includes the steps that fell away with it.
  if (state.quit) {
    out += "tutorial ended early — nothing was left behind.\n";
  } else if (!state.skipped.empty()) {
    out += fmt::format("tutorial complete (skipped step(s) {}).\n", fmt::join(state.skipped, ", "));
  } else {
    out += "tutorial complete.\n";
  }
  out +=
      "  the demo repos, their keys, and the relay are gone — this ran entirely in a temp dir.\n";
  out += "  to try it for real: `varn init`, then declare a rule in .varnattributes.\n";
  return out;
}

std::expected<std::string, CliError> tutorial_main(bool unattended, const TutorialIo& io) {
  const fs::path temp_dir = system_scratch_parent();
  // Clears leftovers of earlier runs before this run's own directory exists.
  reap_stale_sandboxes(temp_dir, std::chrono::system_clock::now());
  // The process id goes into the name, which keeps tutorials running at the same time apart.
  const fs::path root = tutorial_sandbox_root(temp_dir, ::getpid());
  if (auto made = create_sandbox_root(root); !made) return std::unexpected(made.error());
  const TutorialPlaces at{.root = root, .alice = root / "alice", .bob = root / "bob"};
  if (::mkdir(at.alice.c_str(), 0700) != 0) {
    // errno is saved first, because removing the directory may overwrite it. The removal is done
    // by hand as no TutorialState owns the sandbox yet.
    const std::error_code error(errno, std::generic_category());
    (void)remove_scratch_dir(root);
    return std::unexpected(
        cli_error(fmt::format("could not create the demo repo: {}", error.message())));
  }
  touch_heartbeat(root);
  TutorialState state;
  // From here on the state's destructor removes the sandbox, so the returns below need no cleanup
  // of their own.
  state.root = root;
  state.unattended = unattended;
  // Must come before arming, as the interrupt thread may read the root as soon as it runs.
  set_tutorial_root(root);
  // A failure here costs only the cleanup on an interrupt, so the tutorial goes on after a note on
  // standard error.
  if (auto armed = arm_tutorial_interrupt(); !armed) {
    const std::string note = fmt::format(
        "note: could not arm Ctrl-C cleanup ({}); an interrupt will leave {} until a later run "
        "reaps it\n",
        armed.error(), root.string());
    (void)write_stderr_bytes(
        std::span(reinterpret_cast<const std::uint8_t*>(note.data()), note.size()));
  }

  io.print("varn tutorial — the core model in nine steps, in a throwaway directory\n");
  io.print("  nothing here touches your repos, your keys, or your global config.\n");
  if (!unattended) io.print("  press Enter to run each step, `s` to skip it, `q` to stop.\n");
  const auto& steps = tutorial_step_texts();
  for (int number = 1; number <= kTutorialSteps; ++number) {
    const TutorialStepText& step = steps[static_cast<std::size_t>(number - 1)];
    if (!tutorial_step(state, io, number, step.prerequisites, step.title, step.lines)) continue;
    // The first failing step ends the run with its error, and no summary is made.
    if (auto performed = perform_tutorial_step(number, state, at, io); !performed)
      return std::unexpected(performed.error());
  }
  // The text is complete before the state is destroyed, so the sandbox it calls gone is removed
  // during this return.
  return tutorial_summary(state);
}

}  // namespace varn::work
