// `clone` killed at every durable step, into a directory it creates and into an empty one that
// already stood. A kill before the new store takes its name leaves nothing the clone run again
// does not clear; a kill after it leaves a repository that opens, holds nothing damaged and says
// it is an unfinished clone until its last step, and the same clone run again takes it up and
// ends as an uninterrupted one ends. The relay is only read, so one started for the whole test
// serves every run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/crash_harness.hpp"
#include "tests/crash/served_relay.hpp"

namespace varn::test::crash {
namespace {

namespace fs = std::filesystem;

// alice's history on a relay of her own sandbox: a file for everyone and one only she reads.
class CloneOrigin {
 public:
  CloneOrigin() {
    const fs::path alice = origin_.base() / "home" / "alice";
    fs::create_directories(alice);
    const auto as_alice = [&](const std::vector<std::string>& args) {
      const RunResult r = origin_.varn(args, {}, alice);
      EXPECT_EQ(r.status, 0) << "alice: varn " << args.front() << "\n" << r.err;
    };
    as_alice({"init", "--identity", "alice"});
    write_test_file(alice / ".varnattributes", "s.txt restricted=alice\n");
    write_test_file(alice / "a.txt", "for everyone\n");
    write_test_file(alice / "s.txt", "alice's\n");
    as_alice({"new", "-m", "first"});
    write_test_file(alice / "b.txt", "second\n");
    as_alice({"new", "-m", "second"});
    relay_.emplace(origin_, origin_.base() / "home" / "relay");
    as_alice({"push", relay_->url()});
  }
  std::string url() const { return relay_->url(); }
  bool listening() const { return relay_ && relay_->listening(); }

 private:
  Sandbox origin_;
  std::optional<ServedRelay> relay_;
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string run_text(const RunResult& r) {
  return r.out + (r.status != 0 ? "[exit " + std::to_string(r.status) + "] " + r.err : "");
}

// The clone's repository and every file of its tree with its bytes; "absent" when nothing stands
// at the target.
std::string clone_state(const Sandbox& s, const fs::path& target) {
  const fs::path dir = s.base() / target;
  if (!fs::exists(fs::symlink_status(dir))) return "absent\n";
  std::string text;
  for (const char* reader : {"log", "status", "remote"}) {
    std::vector<std::string> args{reader};
    if (std::string(reader) != "remote") args.push_back("--porcelain");
    text += std::string(reader) + ":\n" + run_text(s.varn(args, {}, dir));
  }
  std::map<std::string, std::string> files;
  std::vector<std::string> top;
  for (const auto& entry : fs::directory_iterator(dir)) {
    top.push_back(entry.path().filename().string());
  }
  std::sort(top.begin(), top.end());
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::end(it); ++it) {
    if (it->path().filename() == ".varn") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    files[fs::relative(it->path(), dir).string()] = bytes.str();
  }
  text += "top:\n";
  for (const std::string& name : top) text += name + "\n";
  text += "files:\n";
  for (const auto& [path, bytes] : files) text += path + ": " + bytes;
  return text;
}

struct CloneCrashCase {
  const char* name;
  // The directory cloned into, from the sandbox's base; `work` stands there, empty, before.
  const char* target;
  std::uint64_t shard;
};

void PrintTo(const CloneCrashCase& c, std::ostream* os) {
  *os << c.name << ", share " << c.shard + 1;
}

constexpr std::uint64_t kCloneShares = 4;

class CloneCrash : public ::testing::TestWithParam<CloneCrashCase> {
 protected:
  static void SetUpTestSuite() { origin_ = new CloneOrigin(); }
  static void TearDownTestSuite() {
    delete origin_;
    origin_ = nullptr;
  }
  static CloneOrigin* origin_;
};

CloneOrigin* CloneCrash::origin_ = nullptr;

TEST_P(CloneCrash, EveryStep) {
  const CloneCrashCase& param = GetParam();
  ASSERT_TRUE(origin_->listening());
  const fs::path target = param.target;
  VerbCase c;
  c.name = std::string("clone into ") + param.name;
  c.prepare = [](Sandbox&) {};
  c.cwd = ".";
  c.verb = {"clone", origin_->url(), target.string(), "--identity", "bob"};
  c.state = [target](const Sandbox& s) { return clone_state(s, target); };
  c.repository_before = false;
  c.shard = param.shard;
  c.shards = kCloneShares;
  const std::vector<std::string> verb = c.verb;
  c.after_crash = [target, verb](const Sandbox& s) {
    const fs::path dir = s.base() / target;
    if (!fs::exists(dir / ".varn")) return;
    age_store_lock(dir / ".varn");
    const bool marked = fs::exists(dir / ".varn" / "clone-unfinished");
    // What the kill left opens, reads and verifies as it stands.
    for (const char* reader : {"log", "status"}) {
      const RunResult read = s.varn({reader}, {}, dir);
      EXPECT_EQ(read.status, 0) << reader << " after the crash:\n" << read.out << read.err;
      if (std::string(reader) != "status") continue;
      // A clone cut short says so until its last step has run.
      EXPECT_EQ(read.out.starts_with("clone: UNFINISHED — "), marked) << read.out;
      // The tree holds nothing but what the clone surfaced: a file the kill kept from the disk is
      // still owed to it, never a removal the next `new` would sign.
      for (const std::string& line : lines_of(read.out)) {
        EXPECT_FALSE(line.starts_with("  -  ")) << "status after the crash:\n" << read.out;
      }
    }
    // Objects a pass had not brought yet may be missing; none that is held may be damaged.
    const RunResult verify = s.varn({"verify"}, {}, dir);
    EXPECT_TRUE(verify.status == 0 ||
                (verify.out + verify.err).find(": 0 corrupt, ") != std::string::npos)
        << verify.out << verify.err;
    if (!marked) return;
    // The clone run again takes up what the kill left, and finishes it.
    const RunResult again = s.varn(verb, {}, s.base());
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_NE(again.out.find("resuming the unfinished clone of "), std::string::npos) << again.out;
    EXPECT_FALSE(fs::exists(dir / ".varn" / "clone-unfinished"));
  };
  crash_at_every_step(c);
}

std::vector<CloneCrashCase> clone_crash_cases() {
  std::vector<CloneCrashCase> cases;
  for (std::uint64_t shard = 0; shard < kCloneShares; ++shard) {
    cases.push_back({"a new directory", "work/fresh", shard});
    cases.push_back({"an empty directory", "work", shard});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, CloneCrash, ::testing::ValuesIn(clone_crash_cases()),
                         [](const auto& info) {
                           return std::string(info.param.target == std::string("work") ? "EmptyDir"
                                                                                       : "NewDir") +
                                  "Share" + std::to_string(info.param.shard + 1);
                         });

}  // namespace
}  // namespace varn::test::crash
