// A forge as `varn` meets it: pushes checked against its head set and moved by one ingest, and
// pull, fetch and clone reading it with signed requests. The forge is the `forge-double` program,
// run on 127.0.0.1 port 0 beside the session.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/forge_double_process.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// alice owns a repo on a forge double; bob is another identity. Both have `origin` set to it.
struct ForgePeers {
  Session s;
  std::optional<ForgeDoubleProcess> forge;
  std::string url;

  explicit ForgePeers(std::vector<std::string> flags = {}) {
    s.make_dir("alice");
    s.make_dir("bob");
    EXPECT_EQ(alice({"init", "--identity", "alice"}).status, 0);
    EXPECT_EQ(bob({"init", "--identity", "bob"}).status, 0);
    forge.emplace(
        forge_double_beside(varn_binary()), s.home() / "forge", std::move(flags),
        std::vector<std::pair<std::string, std::string>>{{"VARN_CLOCK", std::string(kFixedClock)}});
    EXPECT_NE(forge->port(), 0) << forge->line();
    url = forge->repo_url(identity_key_hex(s.work() / "alice"));
    EXPECT_EQ(alice({"remote", "add", "origin", url}).status, 0);
    EXPECT_EQ(bob({"remote", "add", "origin", url}).status, 0);
  }

  Result alice(const std::vector<std::string>& args) const { return s.run(args, {}, "alice"); }
  Result bob(const std::vector<std::string>& args) const { return s.run(args, {}, "bob"); }
  void record(const std::string& who, const std::string& path, const std::string& content,
              const std::string& subject) const {
    s.write_file(fs::path(who) / path, content);
    const Result recorded = s.run({"new", "-m", subject}, {}, who);
    EXPECT_EQ(recorded.status, 0) << recorded.err;
  }
};

TEST(ForgeDoubleLaunch, ASecondDoubleOnTheSameDirectoryIsRefused) {
  const ForgePeers p;
  ForgeDoubleProcess second(forge_double_beside(varn_binary()), p.s.home() / "forge");
  EXPECT_EQ(second.port(), 0);
  const ForgeDoubleProcess::Exit exit = second.wait_exit();
  EXPECT_EQ(exit.status, 1);
  EXPECT_EQ(exit.err, "forge-double: " + (p.s.home() / "forge").string() +
                          " is already served by another forge double — one per directory; stop "
                          "that one first\n");
  EXPECT_EQ(p.url.size(), p.forge->base_url().size() + 3 + 64 + 5);
}


TEST(ForgePush, Probe) {
  ForgePeers p;
  p.record("alice", "a.txt", "hello\n", "first");
  const Result pushed = p.alice({"push"});
  std::cerr << "OUT[" << pushed.out << "]ERR[" << pushed.err << "]" << pushed.status << "\n";
  p.record("alice", "b.txt", "more\n", "second");
  const Result again = p.alice({"push"});
  std::cerr << "OUT[" << again.out << "]ERR[" << again.err << "]" << again.status << "\n";
  const Result cloned = p.s.run({"clone", p.url, "carol", "--identity", "carol"});
  std::cerr << p.s.read_file("carol/a.txt");
  std::cerr << "OUT[" << cloned.out << "]ERR[" << cloned.err << "]" << cloned.status << "\n";
}

}  // namespace
}  // namespace varn::test
