#pragma once
// Kills a writing verb at each durable step of the store in turn and checks what the repository
// holds afterwards, the way LevelDB's fault-injection tests do: it opens, `verify` finds nothing
// missing or unreadable, what was recorded before the verb is intact, and the verb run again
// succeeds and leaves what a run without the crash leaves.
//
// Every varn run here is a child forked from this process that calls the program's own entry
// point: the same code as the binary, without paying the sanitizers' start-up once per run, which
// is most of a run in a small repository and would make hundreds of crashes per verb slow.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace varn::test::crash {

struct RunResult {
  std::string out;
  std::string err;
  // The exit status, or 128 plus the signal that ended the run.
  int status = -1;
};

// What a killed run's status reads.
inline constexpr int kKilled = 128 + 9;

// A user's session in a fresh directory: `work` to run in, `home`, `config` and `cache` beside it,
// a fixed clock. save() keeps a copy of all four (contents, modes and times) and restore() puts
// it back, at the same paths, so paths recorded in the store stay true.
class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& work() const { return work_; }
  // The work directory as save() kept it.
  std::filesystem::path saved_work() const { return saved_ / "work"; }

  // Runs `varn args...` in the work directory (or `cwd`) with the session's environment plus
  // `extra`.
  RunResult varn(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extra = {},
                 const std::filesystem::path& cwd = {}) const;
  // As varn(), failing the test unless it exits 0; returns standard output.
  std::string varn_ok(const std::vector<std::string>& args) const;

  void write_file(const std::filesystem::path& rel, std::string_view content) const;
  // Sets a variable for every later run in the session, as a user's shell profile would.
  void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

  void save();
  void restore() const;

 private:
  std::filesystem::path base_;
  std::filesystem::path work_;
  std::filesystem::path saved_;
  std::map<std::string, std::string> env_;
};

// The state of the repository that identifies a verb's result, as text. Ids minted at random
// (change ids, and the version ids and keys that follow from them) are replaced by placeholders
// numbered in order of appearance, unless they already appear in `known`: two runs of one verb
// then read the same, and an id recorded before the verb must stay as it was.
std::string normalized(std::string_view text, std::string_view known);

// The default state: `log --porcelain`, whose rows carry each version's id (a hash over its
// files), change, parents and subject, the working change's included, and the names at the top of
// the work directory (a crash must not leave anything there that a rerun does not clear).
std::string repository_state(const Sandbox& s);

struct VerbCase {
  std::string name;
  // Builds the repository the verb runs in; its result is restored before every run.
  std::function<void(Sandbox&)> prepare;
  std::vector<std::string> verb;
  // Where the verb runs, relative to the sandbox's base (a lane beside the work directory);
  // empty, the work directory.
  std::filesystem::path cwd;
  std::function<std::string(const Sandbox&)> state = repository_state;
  // False when the prepared directory holds no repository yet (`init`): a crash may then leave
  // none, which is not checked for opening.
  bool repository_before = true;
  // Whether running the verb again once it has completed changes nothing (`gc --pack`,
  // `describe` with the same message). Such a verb is run again after every crash; any other
  // verb only after a crash that left its result unwritten.
  bool repeatable = false;
  // A verb with many steps is split into shares, each its own test, so they run side by side:
  // this test kills the run at the steps n with (n - 1) % shards == shard.
  std::uint64_t shard = 0;
  std::uint64_t shards = 1;
  // What was recorded before the verb, as text every crash must leave reading the same. Unset,
  // it is the finalized rows of the log and every file of the newest version; a verb that
  // replaces recorded versions by design (`squash` re-signs its target) reads them its own way.
  std::function<std::string(const Sandbox&)> recorded;
  // Runs after each crash, before anything is checked: what the verb's design has a user do about
  // what a killed run left (a lane it left half made is reaped), checking it on the way.
  std::function<void(const Sandbox&)> after_crash;
};

// A store lock left by a killed holder turns stale after half a minute, when the next writer
// takes it over: the lock in the store directory `dir` is made that old rather than waited out.
void age_store_lock(const std::filesystem::path& dir);

struct StepCount {
  std::uint64_t steps = 0;
  // Steps by label (the text before the first ':' of each crash point's name).
  std::map<std::string, std::uint64_t> families;
};

// Runs the verb once whole to count its durable steps, then once per step n = 1, 2, ... killed
// before that step, checking the repository after each; what was recorded before is read back
// through `grep` over the newest recorded version, which opens every file it holds. Failures are
// reported through GoogleTest with the step and its label; the count is printed and recorded as the
// test's property `durable_steps`.
StepCount crash_at_every_step(const VerbCase& c);

}  // namespace varn::test::crash
