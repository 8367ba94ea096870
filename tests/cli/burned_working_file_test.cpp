// A burn destroys recorded bytes and leaves the working file: that file is kept out of every
// later capture while it stays as it is, on the burner's machine and on a receiver's that honours
// the burn, so no unrelated `varn new` seals the plaintext again and pushes it back to everyone.
// Any change to the file ends that, which is the deliberate way to record those bytes again.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

std::string burned_status_line(std::string_view path) {
  return "  burned  " + std::string(path) +
         " — still holds bytes a burn destroyed; no capture records them while the file stays as "
         "it is. Delete or rewrite it (any change to the file, even a touch, lets the next "
         "capture record what it then holds)\n";
}

std::set<std::string> burned_file_objects(const fs::path& repo) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(repo / ".varn" / "objects")) {
    if (entry.is_regular_file()) names.insert(entry.path().filename().string());
  }
  return names;
}

// The paths `show` lists for the newest finalized change.
std::string burned_file_show_tip(const Session& s, const fs::path& cwd = {}) {
  const Result shown = s.run({"show", "HEAD"}, {}, cwd);
  EXPECT_EQ(shown.status, 0) << shown.err;
  return shown.out;
}

TEST(BurnedWorkingFile, AnUnrelatedNewDoesNotRecordTheBurnedBytesAgain) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("leak.txt", "hunter2\n");
  s.write_file("a.txt", "a\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  const Result burned = s.run({"burn", "leak.txt"});
  ASSERT_EQ(burned.status, 0) << burned.err;
  EXPECT_EQ(s.read_file("leak.txt"), "hunter2\n");

  const std::string empty_status = s.run({"status"}).out;
  EXPECT_NE(empty_status.find(burned_status_line("leak.txt")), std::string::npos) << empty_status;
  EXPECT_EQ(empty_status.find("M  leak.txt"), std::string::npos) << empty_status;
  const std::set<std::string> before = burned_file_objects(s.work());

  s.write_file("a.txt", "a, edited\n");
  const Result edited = s.run({"status"});
  EXPECT_NE(edited.out.find("M  a.txt"), std::string::npos) << edited.out;
  EXPECT_EQ(edited.out.find("leak.txt  "), std::string::npos) << edited.out;
  EXPECT_NE(edited.out.find(burned_status_line("leak.txt")), std::string::npos) << edited.out;
  const Result recorded = s.run({"new", "-m", "two"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  // One object more, a.txt's: nothing sealed the burned bytes again.
  EXPECT_EQ(burned_file_objects(s.work()).size(), before.size() + 1);
  const std::string tip = burned_file_show_tip(s);
  EXPECT_NE(tip.find("a.txt"), std::string::npos) << tip;
  EXPECT_EQ(tip.find("leak.txt"), std::string::npos) << tip;

  // A file the user rewrites is theirs again, even with the same bytes: the mark is gone and the
  // next capture records what it holds.
  fs::remove(s.work() / "leak.txt");
  s.write_file("leak.txt", "hunter2\n");
  const Result rewritten = s.run({"status"});
  EXPECT_EQ(rewritten.out.find("burned  leak.txt"), std::string::npos) << rewritten.out;
  EXPECT_NE(rewritten.out.find("leak.txt"), std::string::npos) << rewritten.out;
  ASSERT_EQ(s.run({"new", "-m", "deliberately again"}).status, 0);
  EXPECT_NE(burned_file_show_tip(s).find("leak.txt"), std::string::npos);
}

TEST(BurnedWorkingFile, ADeletedBurnedFileIsADeletionAndLeavesNoMark) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("leak.txt", "hunter2\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  ASSERT_EQ(s.run({"burn", "leak.txt"}).status, 0);
  fs::remove(s.work() / "leak.txt");
  const Result status = s.run({"status"});
  EXPECT_EQ(status.out.find("burned  leak.txt"), std::string::npos) << status.out;
  ASSERT_EQ(s.run({"new", "-m", "gone"}).status, 0);
  // Written again later, the path is an ordinary new file.
  s.write_file("leak.txt", "a new value\n");
  ASSERT_EQ(s.run({"new", "-m", "new value"}).status, 0);
  EXPECT_NE(burned_file_show_tip(s).find("leak.txt"), std::string::npos);
}

// bob holds plan.txt (restricted to alice and bob) when alice burns it; his pull honours her
// signed request, his file stays, and his next unrelated `new` and push carry nothing of it.
TEST(BurnedWorkingFile, AReceiverThatHonoursTheBurnDoesNotRecordItsCopyAgain) {
  RelayPeers p;
  const Result bob_key = p.bob({"whoami", "--pubkey"});
  ASSERT_EQ(p.alice({"peer", "add", "bob", bob_key.out}).status, 0);
  ASSERT_EQ(p.bob({"peer", "add", "alice", p.alice({"whoami", "--pubkey"}).out}).status, 0);
  p.s.write_file("alice/.varnattributes", "plan.txt restricted=alice,bob\n");
  p.s.write_file("alice/plan.txt", "the launch plan\n");
  p.alice_pushes("notes.txt", "notes\n", "plan and notes");
  ASSERT_EQ(p.alice({"grant", "--relay", "origin", "plan.txt", "bob"}).status, 0);
  ASSERT_EQ(p.bob({"pull"}).status, 0);
  ASSERT_EQ(p.bob({"pull-grants"}).status, 0);
  ASSERT_EQ(p.bob({"surface"}).status, 0);
  ASSERT_EQ(p.s.read_file("bob/plan.txt"), "the launch plan\n");

  ASSERT_EQ(p.alice({"burn", "plan.txt"}).status, 0);
  ASSERT_EQ(p.alice({"push"}).status, 0);
  const Result pulled = p.bob({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(p.s.read_file("bob/plan.txt"), "the launch plan\n");
  const Result cat = p.bob({"cat", "plan.txt"});
  EXPECT_NE(cat.err.find("plan.txt was burned at "), std::string::npos) << cat.err;

  const Result status = p.bob({"status"});
  EXPECT_NE(status.out.find(burned_status_line("plan.txt")), std::string::npos) << status.out;
  p.s.write_file("bob/bob.txt", "bob's work\n");
  const Result recorded = p.bob({"new", "-m", "bob's work"});
  ASSERT_EQ(recorded.status, 0) << recorded.err;
  const std::string tip = burned_file_show_tip(p.s, "bob");
  EXPECT_NE(tip.find("bob.txt"), std::string::npos) << tip;
  EXPECT_EQ(tip.find("plan.txt"), std::string::npos) << tip;
  ASSERT_EQ(p.bob({"push"}).status, 0);
  // alice's pull brings bob's work and no readable plan.txt back.
  ASSERT_EQ(p.alice({"pull"}).status, 0);
  EXPECT_EQ(p.s.read_file("alice/bob.txt"), "bob's work\n");
  const Result alice_cat = p.alice({"cat", "plan.txt"});
  EXPECT_EQ(alice_cat.status, 1) << alice_cat.out;
}

}  // namespace
}  // namespace varn::test
