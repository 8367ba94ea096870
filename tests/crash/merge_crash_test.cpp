// `merge <head>` killed at every durable step it takes: a head a peer's bundle brought in beside a
// change of the receiver's own, once folding cleanly and once stopping on a path both changed.
// What was recorded before survives, the repository opens and verifies, and the merge run again
// leaves what an uninterrupted one leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/crash/served_relay.hpp"
#include "tests/support/isolated_env.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;

fs::path merge_alice_dir(const Sandbox& s) {
  return s.base() / "home" / "alice";
}

void merge_alice(const Sandbox& s, const std::vector<std::string>& args) {
  const RunResult r = s.varn(args, {}, merge_alice_dir(s));
  EXPECT_EQ(r.status, 0) << "alice: varn " << args.front() << "\n" << r.err;
}

void merge_alice_records(const Sandbox& s, const std::string& path, const std::string& content,
                         const std::string& subject) {
  write_test_file(merge_alice_dir(s) / path, content);
  merge_alice(s, {"new", "-m", subject});
}

// The version alice signed last, in 8 hex digits.
std::string merge_alice_tip(const Sandbox& s) {
  std::istringstream log(s.varn({"log", "--porcelain"}, {}, merge_alice_dir(s)).out);
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("*\t") && line.ends_with("\talice's line")) return line.substr(2, 8);
  }
  ADD_FAILURE() << "alice has not signed her line";
  return "00000000";
}

// bob holds alice's "base" (a.txt, b.txt) and a change of his own over it, touching `bob_path`;
// alice's next change over a.txt arrives by a bundle and stands as a second head. Answers it.
std::string merge_two_heads(const Sandbox& s, const std::string& bob_path) {
  fs::create_directories(merge_alice_dir(s));
  merge_alice(s, {"init", "--identity", "alice"});
  merge_alice_records(s, "a.txt", "a\n", "base");
  merge_alice_records(s, "b.txt", "b\n", "base b");
  merge_alice(s, {"bundle", "../base.bundle"});
  s.varn_ok({"init", "--identity", "bob"});
  s.varn_ok({"apply", "../home/base.bundle"});
  s.varn_ok({"surface"});
  s.write_file(bob_path, "bob's edit\n");
  s.varn_ok({"new", "-m", "bob's line"});
  merge_alice_records(s, "a.txt", "alice's edit\n", "alice's line");
  merge_alice(s, {"bundle", "../alice.bundle"});
  s.varn_ok({"apply", "../home/alice.bundle"});
  // A conflicting path is recorded by the apply itself; settled here, the merge is what stops.
  if (s.varn({"conflicts"}).out.find("a.txt") != std::string::npos) {
    s.write_file("../settled.txt", "bob's edit\n");
    s.varn_ok({"resolve", "a.txt", "../settled.txt"});
    s.varn_ok({"apply", "--continue"});
  }
  return merge_alice_tip(s);
}

// The finalized rows `log --porcelain` lists, without the author (named after the current key) and
// without the column that marks heads, which the merge itself changes.
std::string merge_logged_rows(const Sandbox& s) {
  std::istringstream log(s.varn({"log", "--porcelain"}).out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(log, line);) {
    if (!line.starts_with("*\t")) continue;
    std::string row;
    std::size_t field = 0;
    for (std::size_t from = 0;; ++field) {
      const std::size_t tab = line.find('\t', from);
      if (field != 3 && field != 10) row += line.substr(from, tab - from) + "\t";
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    // A version the merge (or pull's fold) signs is not one recorded before it.
    if (line.find("\tmerge head ") == std::string::npos &&
        line.find("\tconverge diverged head ") == std::string::npos) {
      rows.push_back(row);
    }
  }
  std::sort(rows.begin(), rows.end());
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

std::string merge_run_text(const RunResult& r) {
  return r.out + (r.status == 0 ? "" : "[exit " + std::to_string(r.status) + "] " + r.err);
}

// The repository, every file on disk the merge may write, and what it left to act on: the
// conflicts and whether a stop stands.
std::string merge_state(const Sandbox& s) {
  std::string text = repository_state(s);
  for (const char* path : {"a.txt", "b.txt"}) {
    text += std::string(path) + ": " + merge_run_text(s.varn({"cat", path})) + "\n";
  }
  text += "conflicts:\n" + merge_run_text(s.varn({"conflicts"}));
  text += fs::exists(s.work() / ".varn" / "in-progress") ? "stopped\n" : "not stopped\n";
  return text;
}

// The kinds of the logged operations, newest first: `undo` steps back the newest, so a merge
// whose operation a kill kept out of the log is logged, once, by the run that finishes it.
std::string merge_logged_ops(const Sandbox& s) {
  std::istringstream log(s.varn({"op", "log"}).out);
  std::string text = "operations:";
  for (std::string line; std::getline(log, line);) {
    std::istringstream words(line);
    std::string op, number, kind;
    if (words >> op >> number >> kind && op == "op") text += " " + kind;
  }
  return text + "\n";
}

constexpr std::uint64_t kMergeShares = 3;

void merge_crash_share(const char* name, const std::string& bob_path, std::uint64_t shard) {
  VerbCase c;
  c.name = name;
  // The head's id is known once the repository is made: the case learns it then, before the
  // merge first runs.
  c.prepare = [&c, bob_path](Sandbox& s) { c.verb = {"merge", merge_two_heads(s, bob_path)}; };
  c.verb = {"merge"};
  c.recorded = merge_logged_rows;
  c.shard = shard;
  c.shards = kMergeShares;
  c.state = [](const Sandbox& s) { return merge_state(s) + merge_logged_ops(s); };
  crash_at_every_step(c);
}

class MergeCrash : public ::testing::TestWithParam<std::uint64_t> {};

// Killed once the merge is kept but before the working tree shows it, the files still owed are on
// record: `status` reads them as unchanged, and the same merge run again writes them.
TEST_P(MergeCrash, BesideAChange) {
  merge_crash_share("merge beside a change", "b.txt", GetParam());
}

// The stop goes to disk before the merge is kept: a kill between them leaves a stop over a head
// still standing, and the same merge run again takes it up.
TEST_P(MergeCrash, OntoAConflict) {
  merge_crash_share("merge onto a conflict", "a.txt", GetParam());
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, MergeCrash, ::testing::Range<std::uint64_t>(0, kMergeShares),
                         [](const auto& info) { return "Share" + std::to_string(info.param + 1); });

// bob holds alice's "base" from the relay and a change of his own over it, touching `bob_path`;
// alice's next change over a.txt waits on the relay, so bob's pull brings a second head and folds.
// Answers the pull to run. The relay only serves, so one started here outlives every run.
std::vector<std::string> pull_fold_prepare(Sandbox& s, std::unique_ptr<ServedRelay>& relay,
                                           const std::string& bob_path) {
  relay = std::make_unique<ServedRelay>(s, s.base() / "relay");
  EXPECT_NE(relay->port(), 0);
  fs::create_directories(merge_alice_dir(s));
  merge_alice(s, {"init", "--identity", "alice"});
  merge_alice_records(s, "a.txt", "a\n", "base");
  merge_alice_records(s, "b.txt", "b\n", "base b");
  merge_alice(s, {"push", relay->url()});
  s.varn_ok({"init", "--identity", "bob"});
  s.varn_ok({"pull", relay->url()});
  s.write_file(bob_path, "bob's edit\n");
  s.varn_ok({"new", "-m", "bob's line"});
  merge_alice_records(s, "a.txt", "alice's edit\n", "alice's line");
  merge_alice(s, {"push", relay->url()});
  return {"pull", relay->url()};
}

void pull_fold_crash_share(const char* name, const std::string& bob_path, std::uint64_t shard) {
  std::unique_ptr<ServedRelay> relay;
  VerbCase c;
  c.name = name;
  c.prepare = [&c, &relay, bob_path](Sandbox& s) {
    c.verb = pull_fold_prepare(s, relay, bob_path);
  };
  c.verb = {"pull"};
  // What bob held before: the pull adds alice's line beside it.
  c.recorded = [](const Sandbox& s) {
    std::istringstream rows(merge_logged_rows(s));
    std::string held;
    for (std::string row; std::getline(rows, row);) {
      if (!row.ends_with("\talice's line\t")) held += row + "\n";
    }
    return held;
  };
  c.shard = shard;
  c.shards = kMergeShares;
  c.state = merge_state;
  crash_at_every_step(c);
}

class PullFoldCrash : public ::testing::TestWithParam<std::uint64_t> {};

// Killed while folding the head it brought, the pull run again finds nothing new to fetch: it is
// the fold it runs that brings the position and its disk up to the kept merge.
TEST_P(PullFoldCrash, BesideAChange) {
  pull_fold_crash_share("pull folding beside a change", "b.txt", GetParam());
}

TEST_P(PullFoldCrash, OntoAConflict) {
  pull_fold_crash_share("pull folding onto a conflict", "a.txt", GetParam());
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, PullFoldCrash,
                         ::testing::Range<std::uint64_t>(0, kMergeShares),
                         [](const auto& info) { return "Share" + std::to_string(info.param + 1); });

}  // namespace
}  // namespace varn::test::crash
