// Two inits started together in one folder: each assembles its store beside `.varn`, and the one
// that comes second must leave the first one's store as it is, nothing of its own behind, and
// say why it stopped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "varn-cli/verbs/init_store.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;

std::string race_file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> race_root_names(const fs::path& work) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(work)) {
    names.push_back(entry.path().filename().string());
  }
  return names;
}

void race_init_finishes(const Sandbox& s) {
  (void)s.varn({"init", "--identity", "bob"});
}

void race_folder_appears(const Sandbox& s) {
  fs::create_directory(s.work() / ".varn");
  s.write_file(".varn/notes.txt", "mine\n");
}

// The hook runs inside the init that comes second, at the moment given: what it puts at `.varn`
// is what the quicker party left there. The second init stops with the refusal, leaving that
// `.varn` as the first made it and nothing of its own: no assembly folder holding its key.
TEST(InitRace, TheSecondInitLeavesNothingOfItsOwnAndSaysWhy) {
  using cli::verbs::InitMoment;
  struct Case {
    std::string label;
    InitMoment moment;
    std::function<void(const Sandbox&)> first;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"another init finished before the rename", InitMoment::kBeforeRename, race_init_finishes,
       "varn: already a varn repo at .\n"},
      {"another init finished during the sweep", InitMoment::kAfterSweep, race_init_finishes,
       "varn: already a varn repo at .\n"},
      {"someone's folder took the name", InitMoment::kBeforeRename, race_folder_appears,
       "varn: create ./.varn: Directory not empty\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Sandbox s;
    // Set in this process, the hook is copied into the forked run, which takes it once; the
    // other init that run forks in turn finds it taken.
    cli::verbs::race_init_for_testing(c.moment, [&s, &c] { c.first(s); });
    const RunResult second = s.varn({"init", "--identity", "alice"});
    cli::verbs::race_init_for_testing(c.moment, nullptr);
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "");
    EXPECT_EQ(second.err, c.refusal);
    EXPECT_EQ(race_root_names(s.work()), std::vector<std::string>{".varn"});
    if (c.refusal.find("already") != std::string::npos) {
      EXPECT_EQ(race_file_text(s.work() / ".varn/identity"), "bob");
      EXPECT_EQ(s.varn({"status"}).status, 0);
      const RunResult verify = s.varn({"verify"});
      EXPECT_EQ(verify.status, 0) << verify.out << verify.err;
      EXPECT_NE(s.varn({"whoami"}).out.find("bob"), std::string::npos);
    } else {
      EXPECT_EQ(race_root_names(s.work() / ".varn"), std::vector<std::string>{"notes.txt"});
      EXPECT_EQ(race_file_text(s.work() / ".varn/notes.txt"), "mine\n");
    }
  }
}

}  // namespace
}  // namespace varn::test::crash
