// `apply` killed at every durable step it takes: a peer's bundle taken in over a history both
// share, once folding cleanly beside a change of the receiver's own and once stopping on a path
// both changed. What was recorded before survives, the repository opens and verifies, and the
// apply run again leaves what an uninterrupted one leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/support/isolated_env.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;

// alice's repository lives in the sandbox's home, beside the bundles she writes for bob.
fs::path apply_alice_dir(const Sandbox& s) {
  return s.base() / "home" / "alice";
}

void apply_alice(const Sandbox& s, const std::vector<std::string>& args) {
  const RunResult r = s.varn(args, {}, apply_alice_dir(s));
  EXPECT_EQ(r.status, 0) << "alice: varn " << args.front() << "\n" << r.err;
}

void apply_alice_records(Sandbox& s, const std::string& path, const std::string& content,
                         const std::string& subject) {
  write_test_file(apply_alice_dir(s) / path, content);
  apply_alice(s, {"new", "-m", subject});
}

// bob holds alice's "base" (a.txt, b.txt) and a change of his own over it, touching `bob_path`;
// alice then records "alice's line" over a.txt and bundles her history at home/alice.bundle.
void apply_shared_base(Sandbox& s, const std::string& bob_path) {
  fs::create_directories(apply_alice_dir(s));
  apply_alice(s, {"init", "--identity", "alice"});
  apply_alice_records(s, "a.txt", "a\n", "base");
  apply_alice_records(s, "b.txt", "b\n", "base b");
  apply_alice(s, {"bundle", "../base.bundle"});
  s.varn_ok({"init", "--identity", "bob"});
  s.varn_ok({"apply", "../home/base.bundle"});
  s.varn_ok({"surface"});
  s.write_file(bob_path, "bob's edit\n");
  s.varn_ok({"new", "-m", "bob's line"});
  apply_alice_records(s, "a.txt", "alice's edit\n", "alice's line");
  apply_alice(s, {"bundle", "../alice.bundle"});
}

// The rows `log --porcelain` lists for the versions in `versions` (all when empty), without the
// author, whose naming follows the current key, and without the column that marks heads, which
// changes once another head arrives.
std::string apply_logged_rows(const Sandbox& s, const std::set<std::string>& versions) {
  std::istringstream log(s.varn({"log", "--porcelain"}).out);
  std::vector<std::string> rows;
  for (std::string line; std::getline(log, line);) {
    if (!line.starts_with("*\t")) continue;
    std::vector<std::string> fields;
    for (std::size_t from = 0;;) {
      const std::size_t tab = line.find('\t', from);
      fields.push_back(line.substr(from, tab == std::string::npos ? tab : tab - from));
      if (tab == std::string::npos) break;
      from = tab + 1;
    }
    if (fields.size() < 12 || (!versions.empty() && !versions.contains(fields[1]))) continue;
    std::string row;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i != 3 && i != 10) row += fields[i] + "\t";
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end());
  std::string text;
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

std::string apply_run_text(const RunResult& r) {
  return r.out + (r.status == 0 ? "" : "[exit " + std::to_string(r.status) + "] " + r.err);
}

// The repository, and what the apply left for the user to act on: the conflicts it stopped on.
std::string apply_state(const Sandbox& s) {
  return repository_state(s) + "conflicts:\n" + apply_run_text(s.varn({"conflicts"}));
}

// Each case's steps are shared out among tests that run side by side.
constexpr std::uint64_t kApplyShares = 5;

// Kills `apply` at the steps of one share, over a receiver whose own change touched `bob_path`.
void apply_crash_share(const char* name, const char* bob_path, std::uint64_t shard) {
  VerbCase c;
  c.name = name;
  const auto versions = std::make_shared<std::set<std::string>>();
  c.prepare = [bob_path, versions](Sandbox& s) {
    apply_shared_base(s, bob_path);
    std::istringstream log(s.varn({"log", "--porcelain"}).out);
    for (std::string line; std::getline(log, line);) {
      if (line.starts_with("*\t")) versions->insert(line.substr(2, line.find('\t', 2) - 2));
    }
  };
  c.recorded = [versions](const Sandbox& s) { return apply_logged_rows(s, *versions); };
  c.shard = shard;
  c.shards = kApplyShares;
  c.verb = {"apply", "../home/alice.bundle"};
  c.state = apply_state;
  crash_at_every_step(c);
}

class ApplyCrash : public ::testing::TestWithParam<std::uint64_t> {};

// bob's change touched b.txt: alice's a.txt folds beside it.
TEST_P(ApplyCrash, BesideAChange) {
  apply_crash_share("apply beside a change", "b.txt", GetParam());
}

// bob's change touched a.txt too: the apply stops on it. The stop is saved before the graph takes
// the versions in, with the conflicts it is for, so a run killed before the conflict records were
// saved is finished by the apply run again, which records them from the stop.
TEST_P(ApplyCrash, OntoAConflict) {
  apply_crash_share("apply onto a conflict", "a.txt", GetParam());
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, ApplyCrash, ::testing::Range<std::uint64_t>(0, kApplyShares),
                         [](const auto& info) { return "Share" + std::to_string(info.param + 1); });

}  // namespace
}  // namespace varn::test::crash
