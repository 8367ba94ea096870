// Each writing verb killed at every durable step it takes: what was recorded before survives, the
// repository opens and verifies, and the verb run again leaves what an uninterrupted run leaves.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/op_log_file.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-identity/openssh_key.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;

void record(const Sandbox& s, const std::string& subject) {
  s.varn_ok({"new", "-m", subject});
}

// `init --identity alice`, then "base" adding a.txt and "second" adding b.txt.
void two_changes(Sandbox& s) {
  s.varn_ok({"init", "--identity", "alice"});
  s.write_file("a.txt", "a\n");
  record(s, "base");
  s.write_file("b.txt", "b\n");
  record(s, "second");
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string run_text(const RunResult& r) {
  return r.out + (r.status == 0 ? "" : "[exit " + std::to_string(r.status) + "] " + r.err);
}

// How the identity's key and the key maps lie at rest: under a passphrase the key file is
// encrypted and `keyring` and `escrow` are sealed, and a killed init must not leave them plain.
std::string custody_at_rest(const Sandbox& s) {
  const fs::path store = s.work() / ".varn";
  std::string text = "id: ";
  if (!fs::exists(store / "id")) {
    text += "absent\n";
  } else if (auto key = identity::openssh::parse_private_key_file(file_text(store / "id"))) {
    text += key->cipher + ", " + key->kdf + "\n";
  } else {
    text += "unreadable: " + key.error() + "\n";
  }
  for (const char* name : {"keyring", "escrow"}) {
    const fs::path path = store / name;
    const std::string bytes = file_text(path);
    text += std::string(name) + ": " +
            (!fs::exists(path)                                ? "absent"
             : core::is_sealed_record(codec::as_bytes(bytes)) ? "sealed"
                                                              : "plain") +
            "\n";
  }
  return text;
}

struct InitCase {
  const char* name;
  // The passphrase the session's environment holds, or none.
  const char* passphrase;
  // Every run under a passphrase derives its key slowly on purpose: that row's steps are shared
  // out between tests that run side by side.
  std::uint64_t shard = 0;
  std::uint64_t shards = 1;
};

// Test listings name a case by what it runs, not by its bytes.
void PrintTo(const InitCase& c, std::ostream* os) {
  *os << c.name;
  if (c.shards > 1) *os << ", share " << c.shard + 1 << " of " << c.shards;
}

class Init : public ::testing::TestWithParam<InitCase> {};

TEST_P(Init, EveryStep) {
  const InitCase& param = GetParam();
  VerbCase c;
  c.name = param.name;
  c.prepare = [param](Sandbox& s) {
    // Every later run opens custody with it, as a user who keeps it in the environment would.
    if (param.passphrase != nullptr) s.set_env("VARN_PASSPHRASE", param.passphrase);
  };
  c.verb = {"init", "--identity", "alice"};
  c.state = [](const Sandbox& s) {
    return repository_state(s) + "whoami:\n" + run_text(s.varn({"whoami"})) + custody_at_rest(s);
  };
  c.repository_before = false;
  c.shard = param.shard;
  c.shards = param.shards;
  crash_at_every_step(c);
}

constexpr const char* kInitPassphrase = "correct horse";

INSTANTIATE_TEST_SUITE_P(
    CrashPoints, Init,
    ::testing::Values(InitCase{"init", nullptr},
                      InitCase{"init under a passphrase", kInitPassphrase, 0, 4},
                      InitCase{"init under a passphrase", kInitPassphrase, 1, 4},
                      InitCase{"init under a passphrase", kInitPassphrase, 2, 4},
                      InitCase{"init under a passphrase", kInitPassphrase, 3, 4}),
    [](const auto& info) {
      return info.param.passphrase == nullptr
                 ? std::string("Plain")
                 : "PassphraseShare" + std::to_string(info.param.shard + 1);
    });

TEST(CrashPoints, Describe) {
  VerbCase c;
  c.name = "describe";
  c.prepare = [](Sandbox& s) {
    two_changes(s);
    s.write_file("a.txt", "a\nmore\n");
    s.write_file("c.txt", "c\n");
    // A moved file keeps its object, which the capture files again and makes young.
    fs::rename(s.work() / "b.txt", s.work() / "moved.txt");
  };
  c.verb = {"describe", "-m", "third"};
  c.repeatable = true;
  crash_at_every_step(c);
}

// The operation log as `op log` lists it: a step run again after a crash must leave one record
// of itself, not a second step.
std::string view_state(const Sandbox& s) {
  return repository_state(s) + "op log:\n" + run_text(s.varn({"op", "log"}));
}

// A describe that edited, added and nested files, as op 4: stepping the view back over it
// rewrites the view, logs the step, then moves the working tree, removing what op 4 added.
void described_third(Sandbox& s) {
  two_changes(s);
  s.write_file("a.txt", "a\nmore\n");
  s.write_file("c.txt", "c\n");
  s.write_file("d/e.txt", "e\n");
  s.varn_ok({"describe", "-m", "third"});
}

struct ViewStepCase {
  const char* name;
  std::vector<std::string> verb;
  // What follows op 4 before the verb runs.
  std::function<void(Sandbox&)> then;
  friend void PrintTo(const ViewStepCase& c, std::ostream* out) { *out << c.name; }
};

class ViewStep : public ::testing::TestWithParam<ViewStepCase> {};

TEST_P(ViewStep, KilledAtEveryStep) {
  const ViewStepCase& step = GetParam();
  VerbCase c;
  c.name = step.name;
  c.prepare = [&](Sandbox& s) {
    described_third(s);
    if (step.then) step.then(s);
  };
  c.verb = step.verb;
  c.state = view_state;
  crash_at_every_step(c);
}

INSTANTIATE_TEST_SUITE_P(
    CrashPoints, ViewStep,
    ::testing::Values(ViewStepCase{"undo", {"undo"}, nullptr},
                      // The working change's version is replaced by its previous one.
                      ViewStepCase{"undo of a second describe",
                                   {"undo"},
                                   [](Sandbox& s) {
                                     s.write_file("c.txt", "c\nagain\n");
                                     s.varn_ok({"describe", "-m", "third, again"});
                                   }},
                      // The redo: the working change comes back.
                      ViewStepCase{"op restore",
                                   {"op", "restore", "4"},
                                   [](Sandbox& s) { s.varn_ok({"undo"}); }}),
    [](const auto& info) {
      std::string name;
      for (const char c : std::string_view(info.param.name)) {
        if (std::isalnum(static_cast<unsigned char>(c))) name += c;
      }
      return name;
    });

// The index of the first step with the label, counted from 1; 0 when there is none.
std::size_t first_step_labelled(const fs::path& trace, std::string_view label) {
  std::ifstream in(trace);
  std::string line;
  for (std::size_t n = 1; std::getline(in, line); ++n) {
    const std::size_t tab = line.find('\t');
    if (line.substr(tab + 1).starts_with(label)) return n;
  }
  return 0;
}

// The steps with the label, each counted from 1.
std::vector<std::size_t> steps_labelled(const fs::path& trace, std::string_view label) {
  std::ifstream in(trace);
  std::string line;
  std::vector<std::size_t> steps;
  for (std::size_t n = 1; std::getline(in, line); ++n) {
    const std::size_t tab = line.find('\t');
    if (line.substr(tab + 1).starts_with(label)) steps.push_back(n);
  }
  return steps;
}

// A record killed at each step of its append to the operation log: the log reads without the
// record until its journal is down and with it from then on, never damaged, and the next record
// lands after whatever it holds, leaving the file as a whole rewrite of its records would.
TEST(CrashPoints, ARecordKilledInItsLogAppendLeavesALogThatReads) {
  Sandbox s;
  two_changes(s);
  s.save();
  const std::string before = s.varn_ok({"op", "log"});
  const fs::path trace = s.base() / "trace";
  const std::vector<std::string> verb{"describe", "-m", "renamed"};
  ASSERT_EQ(s.varn(verb, {{"VARN_CRASH_TRACE", trace.string()}}).status, 0);
  const std::string after = s.varn_ok({"op", "log"});
  const std::vector<std::size_t> steps = steps_labelled(trace, "ops: ");
  ASSERT_EQ(steps.size(), 4U);  // the journal, the copy, the count, the cut
  for (const std::size_t step : steps) {
    s.restore();
    ASSERT_EQ(s.varn(verb, {{"VARN_CRASH_AT", std::to_string(step)}}).status, kKilled) << step;
    const RunResult log = s.varn({"op", "log"});
    ASSERT_EQ(log.status, 0) << step << ": " << log.err;
    EXPECT_EQ(normalized(log.out, before),
              normalized(step == steps.front() ? before : after, before))
        << step;
    s.varn_ok({"describe", "-m", "again"});
    const std::string bytes = file_text(s.work() / ".varn" / "ops");
    auto records = core::decode_op_log(codec::as_bytes(bytes));
    ASSERT_TRUE(records.has_value()) << step;
    EXPECT_EQ(core::encode_op_log(*records), core::Bytes(bytes.begin(), bytes.end())) << step;
    EXPECT_EQ(records->back().description, "named \"again\"") << step;
    EXPECT_EQ(records->back().number, records->size()) << step;
  }
}

// An undo killed once it logged its step but before it moved the tree: run again, it finishes
// that step, unless a file has been edited since, which it then refuses to overwrite.
TEST(CrashPoints, UndoKilledBeforeTheTreeMovedKeepsALaterEdit) {
  Sandbox s;
  described_third(s);
  s.save();
  const fs::path trace = s.base() / "trace";
  ASSERT_EQ(s.varn({"undo"}, {{"VARN_CRASH_TRACE", trace.string()}}).status, 0);
  const std::size_t tree_step = first_step_labelled(trace, "tree: ");
  ASSERT_NE(tree_step, 0U);
  const std::string log_after = s.varn_ok({"op", "log"});

  s.restore();
  ASSERT_EQ(s.varn({"undo"}, {{"VARN_CRASH_AT", std::to_string(tree_step)}}).status, kKilled);
  EXPECT_EQ(s.varn_ok({"op", "log"}), log_after);
  s.write_file("c.txt", "an edit made after the crash\n");
  EXPECT_EQ(s.varn({"undo"}).status, 1);
  EXPECT_EQ(file_text(s.work() / "c.txt"), "an edit made after the crash\n");
  EXPECT_EQ(s.varn_ok({"op", "log"}), log_after);

  s.write_file("c.txt", "c\n");
  const std::string finished = s.varn_ok({"undo"});
  EXPECT_TRUE(finished.starts_with("undid op 4 (describe) — now at op 3")) << finished;
  EXPECT_EQ(s.varn_ok({"op", "log"}), log_after);
  EXPECT_EQ(file_text(s.work() / "a.txt"), "a\n");
  EXPECT_FALSE(fs::exists(s.work() / "c.txt"));
  EXPECT_FALSE(fs::exists(s.work() / "d"));
}

// A stop backed out with --abort, killed once its restore was logged but before the tree moved:
// nothing is in progress any more, so a rerun of the --abort finishes the move instead of saying
// there is nothing to abort and leaving the resolution on disk.
TEST(CrashPoints, AbortKilledBeforeTheTreeMovedIsFinishedByARerun) {
  Sandbox s;
  s.varn_ok({"init", "--identity", "alice"});
  s.write_file("a.txt", "one\n");
  record(s, "first");
  s.write_file("a.txt", "two\n");
  s.write_file("b.txt", "b\n");
  record(s, "add b");
  s.write_file("a.txt", "three\n");
  record(s, "third");
  ASSERT_EQ(s.varn({"revert", "HEAD~1"}).status, 0);
  s.write_file("../answer.txt", "resolved\n");
  s.varn_ok({"resolve", "a.txt", (s.base() / "answer.txt").string()});
  ASSERT_EQ(file_text(s.work() / "a.txt"), "resolved\n");
  s.save();
  const fs::path trace = s.base() / "trace";
  ASSERT_EQ(s.varn({"revert", "--abort"}, {{"VARN_CRASH_TRACE", trace.string()}}).status, 0);
  const std::size_t tree_step = first_step_labelled(trace, "tree: ");
  ASSERT_NE(tree_step, 0U);
  const std::string status_after = s.varn_ok({"status", "--porcelain"});

  s.restore();
  ASSERT_EQ(s.varn({"revert", "--abort"}, {{"VARN_CRASH_AT", std::to_string(tree_step)}}).status,
            kKilled);
  const RunResult finished = s.varn({"revert", "--abort"});
  ASSERT_EQ(finished.status, 0) << finished.err;
  EXPECT_TRUE(finished.out.starts_with("finished the restore to op ")) << finished.out;
  EXPECT_EQ(file_text(s.work() / "a.txt"), "three\n");
  EXPECT_FALSE(fs::exists(s.work() / ".varn" / "in-progress"));
  EXPECT_EQ(s.varn_ok({"conflicts"}), "no conflicts\n");
  EXPECT_EQ(s.varn_ok({"status", "--porcelain"}), status_after);
  // Finished, it is not finished twice.
  EXPECT_EQ(s.varn({"revert", "--abort"}).status, 1);
}

// The log's finalized rows: the versions the graph file holds.
std::string finalized_rows(const std::string& log) {
  std::istringstream rows(log);
  std::string kept;
  for (std::string row; std::getline(rows, row);) {
    if (row.starts_with("*\t")) kept += row + "\n";
  }
  return kept;
}

// Where the graph file's counted nodes end, and how long it is.
std::pair<std::size_t, std::size_t> graph_end_and_size(const Sandbox& s) {
  const std::string bytes = file_text(s.work() / ".varn" / "graph");
  auto extent = core::read_graph_extent(codec::as_bytes(bytes));
  EXPECT_TRUE(extent.has_value());
  return {extent ? extent->end : 0, bytes.size()};
}

// A record killed once it appended its version to the graph file but before it counted it: the
// file holds bytes past its counted nodes, which the next verb passes over, reading every
// version recorded before; the record run again writes over them.
TEST(CrashPoints, NewKilledBetweenItsAppendAndTheCountIsWrittenOverByTheNext) {
  Sandbox s;
  two_changes(s);
  s.write_file("c.txt", "c\n");
  s.save();
  const std::string before = s.varn_ok({"log", "--porcelain"});
  // The traced run starts from the saved state, as the killed one does: the `log` above may have
  // refreshed the stat cache, and a run that finds it refreshed takes fewer steps.
  s.restore();
  const fs::path trace = s.base() / "trace";
  ASSERT_EQ(s.varn({"new", "-m", "third"}, {{"VARN_CRASH_TRACE", trace.string()}}).status, 0);
  const std::size_t count_step = first_step_labelled(trace, "append: count");
  ASSERT_NE(count_step, 0U);
  const std::string after = s.varn_ok({"log", "--porcelain"});
  const auto [clean_end, clean_size] = graph_end_and_size(s);
  EXPECT_EQ(clean_end, clean_size);

  s.restore();
  ASSERT_EQ(s.varn({"new", "-m", "third"}, {{"VARN_CRASH_AT", std::to_string(count_step)}}).status,
            kKilled);
  const auto [end, size] = graph_end_and_size(s);
  EXPECT_LT(end, size) << "the killed append left no bytes past the counted nodes";
  EXPECT_EQ(finalized_rows(s.varn_ok({"log", "--porcelain"})), finalized_rows(before));
  const RunResult verify = s.varn({"verify"});
  EXPECT_EQ(verify.status, 0) << verify.out << verify.err;

  s.varn_ok({"new", "-m", "third"});
  const auto [rerun_end, rerun_size] = graph_end_and_size(s);
  EXPECT_EQ(rerun_end, rerun_size);
  EXPECT_EQ(rerun_end, clean_end);
  EXPECT_EQ(normalized(s.varn_ok({"log", "--porcelain"}), before), normalized(after, before));
}

// Over four hundred steps, most of them the staging and renaming of each new object: the steps
// are shared out between four tests.
class NewOverAHundredFiles : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(NewOverAHundredFiles, EveryFourthStep) {
  VerbCase c;
  c.name = "new over 100 files";
  c.prepare = [](Sandbox& s) {
    two_changes(s);
    for (int i = 0; i < 100; ++i) {
      s.write_file("many/f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
    }
  };
  c.verb = {"new", "-m", "hundred"};
  c.shard = GetParam();
  c.shards = 4;
  crash_at_every_step(c);
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, NewOverAHundredFiles, ::testing::Values(0, 1, 2, 3));

// Every file of every version the log lists, read back: each object a change names still reads.
std::string every_version_read(const Sandbox& s) {
  std::istringstream rows(s.varn({"log", "--porcelain"}).out);
  std::string text;
  std::string row;
  while (std::getline(rows, row)) {
    if (!row.starts_with("*\t")) continue;
    const std::string version = row.substr(2, row.find('\t', 2) - 2);
    text += row + "\n" + run_text(s.varn({"grep", "-n", "-E", ".", version}));
  }
  return text;
}

// Sets the time of every file under the directory to two hours ago: past the hour a collection
// spares unnamed loose objects for.
void age_files(const fs::path& dir) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = ::time(nullptr) - 7200;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    ::utimensat(AT_FDCWD, entry.path().c_str(), times, AT_SYMLINK_NOFOLLOW);
  }
}

class Gc : public ::testing::TestWithParam<const char*> {};

// Some objects already packed, the rest loose, and garbage of both kinds: content the working
// change held at an earlier `describe` and then dropped, one loose and one inside a pack, all of
// it older than the hour. `gc` prunes the loose garbage; `gc --pack` also folds the loose objects
// into their buckets' packs and rewrites a pack without what no change names.
TEST_P(Gc, EveryStep) {
  VerbCase c;
  c.name = GetParam();
  c.prepare = [](Sandbox& s) {
    two_changes(s);
    s.write_file("c.txt", "c1\n");
    s.varn_ok({"describe", "-m", "wip"});
    s.write_file("c.txt", "c2\n");
    s.varn_ok({"describe", "-m", "wip"});
    s.varn_ok({"gc", "--pack"});
    s.write_file("c.txt", "c3\n");
    s.varn_ok({"describe", "-m", "wip"});
    s.write_file("c.txt", "c4\n");
    s.write_file("a.txt", "a\nagain\n");
    record(s, "third");
    age_files(s.work() / ".varn" / "objects");
  };
  std::istringstream words(GetParam());
  for (std::string word; words >> word;) c.verb.push_back(word);
  c.state = [](const Sandbox& s) {
    return repository_state(s) + "objects:\n" + run_text(s.varn({"count-objects", "--porcelain"})) +
           "unreachable:\n" + run_text(s.varn({"verify", "--unreachable"}));
  };
  c.recorded = every_version_read;
  c.repeatable = true;
  crash_at_every_step(c);
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, Gc, ::testing::Values("gc", "gc --pack"),
                         [](const auto& info) {
                           return std::string(info.param[2] == '\0' ? "Prune" : "PruneAndPack");
                         });

// The key pair in use, and where the pair from before the verb is kept: once, whole, under one
// tag. An archive's name carries the clock, and a rotation killed after writing the new `id` but
// before its `id.pub` leaves a key that may already have signed, which the run after it archives
// too: names and that extra archive are not compared, the old pair is.
std::string key_state(const Sandbox& s) {
  const fs::path store = s.work() / ".varn";
  const std::string old_id = file_text(s.saved_work() / ".varn" / "id");
  const std::string old_pub = file_text(s.saved_work() / ".varn" / "id.pub");
  int private_kept = 0, pairs_kept = 0;
  for (const auto& entry : fs::directory_iterator(store)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("id.rotated-") || file_text(entry.path()) != old_id) continue;
    ++private_kept;
    const fs::path pub = store / ("id.pub." + name.substr(3));
    if (fs::exists(pub) && file_text(pub) == old_pub) ++pairs_kept;
  }
  return "whoami:\n" + run_text(s.varn({"whoami", "--pubkey"})) +
         "current key is the old one: " + (file_text(store / "id") == old_id ? "yes" : "no") +
         "\nold key archived " + std::to_string(private_kept) + " time(s), with its public half " +
         std::to_string(pairs_kept) + " time(s)\n";
}

TEST(CrashPoints, IdRotate) {
  VerbCase c;
  c.name = "id rotate";
  c.prepare = two_changes;
  // The re-grant wave's folder lies outside the working tree.
  c.verb = {"id", "rotate", "../wave"};
  c.state = [](const Sandbox& s) { return repository_state(s) + key_state(s); };
  // Killed before a key file's rename, the rotation leaves the key it was writing under a staging
  // name in the store, the new private key among them: gc takes each once it is a day old.
  c.after_crash = [](const Sandbox& s) {
    const fs::path store = s.work() / ".varn";
    const auto staged = [&store] {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(store)) {
        const std::string name = entry.path().filename().string();
        if (name.ends_with(".varn-tmp") || name.ends_with(".tmp")) names.push_back(name);
      }
      return names;
    };
    // Two days before the clock the runs are given.
    const auto long_ago = std::chrono::file_clock::from_sys(
        std::chrono::sys_seconds(std::chrono::seconds(1767323045 - 2 * 86400)));
    for (const std::string& name : staged()) fs::last_write_time(store / name, long_ago);
    const RunResult gc = s.varn({"gc"});
    EXPECT_EQ(gc.status, 0) << "gc after a killed rotation:\n" << gc.err;
    EXPECT_EQ(staged(), std::vector<std::string>{}) << "gc left staging files in the store";
  };
  crash_at_every_step(c);
}

}  // namespace
}  // namespace varn::test::crash
