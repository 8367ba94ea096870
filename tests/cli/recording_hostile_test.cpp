// `describe` and `new` against what a careless or hostile user leaves in their way: a message that
// is not text, a special file in the tree, a secret a gate writes while `new` runs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

struct HostileRepo {
  Session s;
  HostileRepo() {
    const Result init = s.run({"init", "--identity", "alice"});
    EXPECT_EQ(init.status, 0) << init.err;
    s.write_file("a.txt", "one\n");
  }
  Result run(const std::vector<std::string>& args) const { return s.run(args); }
  bool exists(const fs::path& rel) const { return fs::exists(s.work() / rel); }
};

bool hostile_holds(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// A description is stored as UTF-8 text: one that is not would have the graph fail to load, and
// with it every later command in the repository.
TEST(RecordingHostile, AMessageThatIsNotUtf8IsRefusedAndTheRepositoryStaysUsable) {
  for (const std::vector<std::string>& verb :
       {std::vector<std::string>{"describe"}, std::vector<std::string>{"new"}}) {
    HostileRepo repo;
    for (const std::string& message :
         {std::string("\xff\xfe subject"), std::string("cut \xe2\x82")}) {
      std::vector<std::string> args = verb;
      args.insert(args.end(), {"-m", message});
      const Result refused = repo.run(args);
      EXPECT_EQ(refused.status, 1) << verb[0];
      EXPECT_TRUE(refused.out.empty()) << refused.out;
      EXPECT_TRUE(hostile_holds(refused.err, "the -m message is not valid UTF-8")) << refused.err;
      EXPECT_FALSE(repo.exists(".varn/working")) << verb[0];
    }
    const Result described = repo.run({"describe", "-m", "fine"});
    EXPECT_EQ(described.status, 0) << described.err;
    const Result finalized = repo.run({"new"});
    EXPECT_EQ(finalized.status, 0) << finalized.err;
  }
}

// A FIFO waits for a writer that never comes: reading it would hang the verb. It is no file to
// record, so it is left out and the verbs go on with the files.
TEST(RecordingHostile, AFifoInTheTreeIsLeftOutInsteadOfRead) {
  HostileRepo repo;
  ASSERT_EQ(::mkfifo((repo.s.work() / "pipe").c_str(), 0644), 0);
  const Result described = repo.run({"describe", "-m", "first"});
  EXPECT_EQ(described.status, 0) << described.err;
  const Result finalized = repo.run({"new"});
  EXPECT_EQ(finalized.status, 0) << finalized.err;
  EXPECT_FALSE(hostile_holds(finalized.out, "pipe")) << finalized.out;
}

// A FIFO where a position file belongs reads as a damaged file, not as one to wait on.
TEST(RecordingHostile, AFifoAmongThePositionFilesDoesNotHangTheVerbs) {
  for (const std::string_view name : {"working", "next-change", "tip", "stat-cache", "tree-hash"}) {
    HostileRepo repo;
    const Result first = repo.run({"describe", "-m", "first"});
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path file = repo.s.work() / ".varn" / name;
    fs::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
    repo.s.write_file("a.txt", "two\n");
    const Result described = repo.run({"describe", "-m", "second"});
    EXPECT_EQ(described.status, 0) << name << ": " << described.err;
  }
}

constexpr std::string_view kMisSealed = "refusing to seal .env at the Internal tier";

// A fresh secret-shaped file sealed Internal by fallthrough would reach every relay once signed.
TEST(RecordingHostile, AFreshEnvFileIsRefusedAtDescribeAndNew) {
  HostileRepo repo;
  repo.s.write_file(".env", "TOKEN=1\n");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"describe", "-m", "first"},
                                               std::vector<std::string>{"new", "-m", "first"}}) {
    const Result refused = repo.run(args);
    EXPECT_EQ(refused.status, 1) << args[0];
    EXPECT_TRUE(hostile_holds(refused.err, kMisSealed)) << refused.err;
    EXPECT_FALSE(repo.exists(".varn/working")) << args[0];
  }
  const Result allowed = repo.run({"new", "-m", "first", "--allow-reveal", ".env"});
  EXPECT_EQ(allowed.status, 0) << allowed.err;
}

// What is signed is the tree after the gates ran: a secret a gate wrote is judged too.
TEST(RecordingHostile, ASecretAFinalizeGateWritesIsRefusedAndNothingIsSigned) {
  HostileRepo repo;
  repo.s.write_file("gate.sh", "#!/bin/sh\necho TOKEN=1 > .env\n");
  fs::permissions(repo.s.work() / "gate.sh", fs::perms::owner_all);
  repo.s.write_file(".varn/gates", "fmt finalize honored ./gate.sh\n");
  const Result refused = repo.run({"new", "-m", "first"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.empty()) << refused.out;
  EXPECT_TRUE(hostile_holds(refused.err, kMisSealed)) << refused.err;
  // The name given with -m is recorded; the signature is withheld.
  EXPECT_TRUE(repo.exists(".varn/working"));
  EXPECT_FALSE(repo.exists(".varn/next-change"));
}

// A file name holding a line feed is one row of the first-seal summary, its control caged.
TEST(RecordingHostile, AFileNameCannotForgeARowOfTheFirstSealSummary) {
  HostileRepo repo;
  repo.s.write_file("evil\n  published  forged.txt", "x\n");
  const Result finalized = repo.run({"new", "-m", "first"});
  ASSERT_EQ(finalized.status, 0) << finalized.err;
  EXPECT_TRUE(hostile_holds(finalized.out, "  internal  evil\u240a  published  forged.txt\n"))
      << finalized.out;
  EXPECT_FALSE(hostile_holds(finalized.out, "\n  published  forged.txt")) << finalized.out;
}

}  // namespace
}  // namespace varn::test
