// Each writing verb killed at every durable step it takes: what was recorded before survives, the
// repository opens and verifies, and the verb run again leaves what an uninterrupted run leaves.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"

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

std::string run_text(const RunResult& r) {
  return r.out + (r.status == 0 ? "" : "[exit " + std::to_string(r.status) + "] " + r.err);
}

TEST(CrashPoints, Init) {
  VerbCase c;
  c.name = "init";
  c.prepare = [](Sandbox&) {};
  c.verb = {"init", "--identity", "alice"};
  c.state = [](const Sandbox& s) {
    return repository_state(s) + "whoami:\n" + run_text(s.varn({"whoami"}));
  };
  c.repository_before = false;
  crash_at_every_step(c);
}

TEST(CrashPoints, Describe) {
  VerbCase c;
  c.name = "describe";
  c.prepare = [](Sandbox& s) {
    two_changes(s);
    s.write_file("a.txt", "a\nmore\n");
    s.write_file("c.txt", "c\n");
  };
  c.verb = {"describe", "-m", "third"};
  c.repeatable = true;
  crash_at_every_step(c);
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

TEST(CrashPoints, GcPack) {
  VerbCase c;
  c.name = "gc --pack";
  c.prepare = [](Sandbox& s) {
    two_changes(s);
    // Some objects already packed, the rest loose: the repack folds both.
    s.varn_ok({"gc", "--pack"});
    s.write_file("c.txt", "c\n");
    s.write_file("a.txt", "a\nagain\n");
    record(s, "third");
  };
  c.verb = {"gc", "--pack"};
  c.state = [](const Sandbox& s) {
    return repository_state(s) + "objects:\n" + run_text(s.varn({"count-objects", "--porcelain"}));
  };
  c.repeatable = true;
  crash_at_every_step(c);
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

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
