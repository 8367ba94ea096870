// Two holders of `team/** restricted=alice,bob` working through a relay that `varn serve` runs on
// 127.0.0.1, where one of them cannot open what the other recorded: a merge takes a change it
// cannot read whole, leaves a head standing when deciding it needs what cannot be read, and a
// file whose newer version cannot be opened (no key yet, a key a hard maroon took, a forge that
// carries no internal keys) stays on disk as it was without any capture recording it as an edit.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"
#include "tests/support/forge_double_process.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kTeamRules = "team/** restricted=alice,bob\n";

// alice recorded `team/plan.txt` ("v1") under the team rule and README.md, pushed both and
// granted the plan to bob, who pulled, took the grant and surfaced it. Each knows the other.
struct TeamPeers : RelayPeers {
  TeamPeers() {
    EXPECT_EQ(alice({"peer", "add", "bob", key_line("bob")}).status, 0);
    EXPECT_EQ(bob({"peer", "add", "alice", key_line("alice")}).status, 0);
    s.write_file("alice/.varnattributes", kTeamRules);
    s.write_file("alice/team/plan.txt", "v1\n");
    s.write_file("alice/README.md", "hello\n");
    ok(alice({"new", "-m", "base"}));
    ok(alice({"push"}));
    ok(alice({"grant", "--relay", "origin", "team/plan.txt", "bob"}));
    ok(bob({"pull"}));
    ok(bob({"pull-grants"}));
    ok(bob({"surface"}));
    EXPECT_EQ(s.read_file("bob/team/plan.txt"), "v1\n");
  }

  static void ok(const Result& r) { EXPECT_EQ(r.status, 0) << r.out << r.err; }
  std::string key_line(const std::string& who) const {
    std::string line = s.read_file(fs::path(who) / ".varn/id.pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  Result as(const std::string& who, const std::vector<std::string>& args) const {
    return s.run(args, {}, who);
  }
  // The user records the file as a change of its own.
  void record(const std::string& who, std::string_view path, std::string_view content,
              const std::string& subject) const {
    s.write_file(fs::path(who) / path, content);
    ok(as(who, {"new", "-m", subject}));
  }
  // The 64 hex digits of the finalized version with the subject, as the user's log lists it.
  std::string version(const std::string& who, std::string_view subject) const {
    for (const std::string& line : text_lines(as(who, {"log", "--porcelain"}).out)) {
      const std::vector<std::string> fields = tab_fields(line);
      if (fields.size() > 3 && fields[0] == "*" && fields.back() == subject) return fields[1];
    }
    ADD_FAILURE() << who << " has no version '" << subject << "'";
    return std::string(64, '0');
  }
  // The rows `diff --porcelain` gives from one version to another, each as its mark and its path
  // ("-" for a path this identity cannot read): what changed, sealed content included.
  std::vector<std::string> changes(const std::string& who, const std::string& from,
                                   const std::string& to) const {
    std::vector<std::string> rows;
    for (const std::string& line : text_lines(as(who, {"diff", "--porcelain", from, to}).out)) {
      const std::vector<std::string> fields = tab_fields(line);
      if (fields.size() < 2 || fields[0] == "%") continue;
      rows.push_back(fields[0] + " " + fields.back());
    }
    return rows;
  }
  std::vector<std::string> heads(const std::string& who) const {
    return text_lines(as(who, {"heads", "--porcelain"}).out);
  }
  // A working change with nothing in it: no capture took a file for an edit.
  void expect_clean(const std::string& who) const {
    const Result status = as(who, {"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_THAT(status.out, HasSubstr("is empty (no changes since the last `new`)")) << who;
  }
};

constexpr std::string_view kLeftPlan =
    "1 path(s) left on disk as they were — their newer version cannot be opened here, so no "
    "capture records their bytes: team/plan.txt\n";

TEST(SealedCollaboration, AMergeTakesAChangeItCannotReadWhole) {
  TeamPeers p;
  p.record("bob", "team/plan.txt", "bob v2\n", "bob's plan");
  TeamPeers::ok(p.bob({"push"}));

  // alice holds no key for bob's new plan. Her side never touched the plan, so the merge she
  // signs takes bob's entry as it is, unread.
  p.record("alice", "other.txt", "other\n", "other");
  const Result pulled = p.alice({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(pulled.out, HasSubstr("  team/plan.txt            merged\n"));
  EXPECT_THAT(pulled.out, HasSubstr("converged onto one line:\n"));
  EXPECT_THAT(pulled.out, HasSubstr(kLeftPlan));
  EXPECT_EQ(p.heads("alice").size(), 1u);
  // Her disk keeps the copy she had, and nothing she records reads it as her edit.
  EXPECT_EQ(p.s.read_file("alice/team/plan.txt"), "v1\n");
  p.expect_clean("alice");
  p.record("alice", "more.txt", "more\n", "more");
  const std::string more = p.version("alice", "more");
  const std::string bobs = p.version("alice", "bob's plan");
  EXPECT_EQ(p.changes("alice", bobs, more),
            (std::vector<std::string>{"+ more.txt", "+ other.txt"}));
  TeamPeers::ok(p.alice({"push"}));

  // What travels back to bob holds his edit.
  const Result back = p.bob({"pull"});
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(p.s.read_file("bob/team/plan.txt"), "bob v2\n");
  EXPECT_EQ(p.s.read_file("bob/more.txt"), "more\n");
  EXPECT_EQ(p.changes("bob", p.version("bob", "bob's plan"), more),
            (std::vector<std::string>{"+ more.txt", "+ other.txt"}));
  p.expect_clean("bob");
}

TEST(SealedCollaboration, ARevertOverAStaleCopyIsRecorded) {
  TeamPeers p;
  p.record("bob", "team/plan.txt", "bob v2\n", "bob's plan");
  TeamPeers::ok(p.bob({"push"}));
  p.record("alice", "other.txt", "other\n", "other");
  const Result pulled = p.alice({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(pulled.out, HasSubstr(kLeftPlan));

  // The revert puts back the plan alice's disk still shows: that copy is now what the revert
  // wrote, and the working change records it in place of bob's unread entry.
  const Result reverted = p.alice({"revert", p.version("alice", "bob's plan")});
  ASSERT_EQ(reverted.status, 0) << reverted.out << reverted.err;
  const Result status = p.alice({"status"});
  EXPECT_THAT(status.out, HasSubstr("M  team/plan.txt")) << status.out;
  TeamPeers::ok(p.alice({"new"}));
  const std::string revert = p.version("alice", "revert: bob's plan");
  EXPECT_EQ(p.changes("alice", p.version("alice", "converge diverged head into 'main'"), revert),
            (std::vector<std::string>{"M team/plan.txt"}));
  TeamPeers::ok(p.alice({"push"}));

  // The plan the revert sealed reaches bob with its grant.
  TeamPeers::ok(p.alice({"grant", "--relay", "origin", "team/plan.txt", "bob"}));
  TeamPeers::ok(p.bob({"pull"}));
  TeamPeers::ok(p.bob({"pull-grants"}));
  TeamPeers::ok(p.bob({"surface"}));
  EXPECT_EQ(p.s.read_file("bob/team/plan.txt"), "v1\n");
  p.expect_clean("bob");
}

TEST(SealedCollaboration, AnEditOnAStaleCopyConflictsAgainstThatCopy) {
  TeamPeers p;
  p.record("alice", "team/plan.txt", "l1\nl2\nl3\n", "lines");
  TeamPeers::ok(p.alice({"push"}));
  TeamPeers::ok(p.alice({"grant", "--relay", "origin", "team/plan.txt", "bob"}));
  TeamPeers::ok(p.bob({"pull"}));
  TeamPeers::ok(p.bob({"pull-grants"}));
  TeamPeers::ok(p.bob({"surface"}));
  p.record("bob", "team/plan.txt", "l1\nl2\nl3 BOB\n", "bob's line");
  TeamPeers::ok(p.bob({"push"}));

  // alice cannot open bob's plan yet, and edits the copy her disk keeps.
  const Result pulled = p.alice({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(pulled.out, HasSubstr(kLeftPlan));
  p.s.write_file("alice/team/plan.txt", "l1 ALICE\nl2\nl3\n");
  TeamPeers::ok(p.bob({"grant", "--relay", "origin", "team/plan.txt", "alice"}));
  TeamPeers::ok(p.alice({"pull-grants"}));
  const Result described = p.alice({"describe", "-m", "alice's line"});
  ASSERT_EQ(described.status, 0) << described.err;
  EXPECT_THAT(described.out, HasSubstr("conflict at team/plan.txt — your edit was made on the "
                                       "copy from before a pull"));

  // Merged three ways from the copy she edited, both lines stand.
  const Result resolved =
      p.alice({"resolve", "--tool", R"(git merge-file -p "$LOCAL" "$BASE" "$REMOTE" > "$MERGED")",
               "team/plan.txt"});
  ASSERT_EQ(resolved.status, 0) << resolved.out << resolved.err;
  EXPECT_EQ(p.s.read_file("alice/team/plan.txt"), "l1 ALICE\nl2\nl3 BOB\n");
}

TEST(SealedCollaboration, AHeadBothSidesChangedUnreadStaysStanding) {
  TeamPeers p;
  p.record("bob", "team/plan.txt", "bob v2\n", "bob's plan");
  TeamPeers::ok(p.bob({"push"}));
  p.record("alice", "team/plan.txt", "alice v2\n", "alice's plan");
  const std::string bobs = p.version("bob", "bob's plan").substr(0, 8);

  const std::string held =
      "head " + bobs +
      " left unconverged: both sides changed team/plan.txt and this identity cannot read what "
      "deciding needs — bob can fold it, or a grant of its key to this identity (`varn "
      "pull-grants`, then `varn converge`)\n";
  const Result pulled = p.alice({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(pulled.out,
              HasSubstr("  team/plan.txt            relayed (sealed — you lack the key)\n" + held));
  EXPECT_THAT(pulled.out, Not(HasSubstr("converged onto one line")));
  EXPECT_EQ(p.heads("alice").size(), 2u);
  EXPECT_EQ(p.s.read_file("alice/team/plan.txt"), "alice v2\n");
  p.expect_clean("alice");

  expect_ok(p.alice({"converge"}),
            "converging local heads as alice:\n"
            "  team/plan.txt            relayed (sealed — you lack the key)\n" +
                held);

  // Naming the head is refused with the same facts, and records nothing.
  const std::string ops = p.alice({"op", "log"}).out;
  auto before = store_file_bytes(p.s.work() / "alice");
  expect_refused(p.alice({"merge", bobs}),
                 refusal("cannot merge head " + bobs +
                         ": both sides changed team/plan.txt and this identity cannot read what "
                         "deciding needs — bob can fold it, or a grant of its key to this "
                         "identity (`varn pull-grants`, then `varn converge`); nothing was "
                         "recorded"));
  EXPECT_EQ(p.alice({"op", "log"}).out, ops);
  auto after = store_file_bytes(p.s.work() / "alice");
  before.erase(".varn/stat-cache");
  after.erase(".varn/stat-cache");
  EXPECT_EQ(after, before);

  // alice goes on working on her line, and bob's head still stands beside it.
  p.record("alice", "more.txt", "more\n", "more");
  EXPECT_EQ(p.heads("alice").size(), 2u);
  EXPECT_EQ(p.s.read_file("alice/team/plan.txt"), "alice v2\n");
}

// Beside bob's head, which stands for a path alice cannot decide, the relay holds another
// history (zed's): the pull names both, and what bob's head brings beyond that path gets no row
// that calls it merged or converged, for none of it reached alice's line.
TEST(SealedCollaboration, AStandingHeadAndAnotherHistoryAreBothNamed) {
  TeamPeers p;
  p.s.write_file("bob/notes.txt", "bob's notes\n");
  p.record("bob", "team/plan.txt", "bob v2\n", "bob's plan");
  TeamPeers::ok(p.bob({"push"}));
  p.record("alice", "team/plan.txt", "alice v2\n", "alice's plan");
  p.s.write_file("zed/zed.txt", "zed's\n");
  TeamPeers::ok(p.as("zed", {"init", "--identity", "zed"}));
  TeamPeers::ok(p.as("zed", {"remote", "add", "origin", p.url}));
  TeamPeers::ok(p.as("zed", {"new", "-m", "zed's start"}));
  TeamPeers::ok(p.as("zed", {"push"}));
  const std::string bobs = p.version("bob", "bob's plan").substr(0, 8);
  const std::string zeds = p.version("zed", "zed's start").substr(0, 8);

  const Result pulled = p.alice({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(pulled.out,
              HasSubstr("head " + bobs +
                        " left unconverged: both sides changed team/plan.txt and this identity "
                        "cannot read what deciding needs — bob can fold it, or a grant of its key "
                        "to this identity (`varn pull-grants`, then `varn converge`)\nhead " +
                        zeds +
                        " shares no ancestor with this line, so it was left standing — "
                        "`varn merge " +
                        zeds + "` folds it in if that history belongs here\n"));
  EXPECT_THAT(pulled.out, Not(HasSubstr("notes.txt")));
  EXPECT_THAT(pulled.out, Not(HasSubstr("zed.txt")));
  EXPECT_EQ(p.heads("alice").size(), 3u);
  EXPECT_FALSE(fs::exists(p.s.work() / "alice" / "notes.txt"));
  EXPECT_FALSE(fs::exists(p.s.work() / "alice" / "zed.txt"));
  EXPECT_EQ(p.s.read_file("alice/README.md"), "hello\n");
  EXPECT_EQ(p.s.read_file("alice/team/plan.txt"), "alice v2\n");
  const Result status = p.alice({"status"});
  EXPECT_THAT(status.out, Not(HasSubstr("unresolved conflict")));
}

TEST(SealedCollaboration, ASurfacedGrantLeavesTheNextPullClean) {
  TeamPeers p;
  p.expect_clean("bob");
  p.record("alice", "other.txt", "other\n", "other");
  TeamPeers::ok(p.alice({"push"}));

  const Result pulled = p.bob({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(pulled.out, HasSubstr("  team/plan.txt            converged\n"));
  EXPECT_THAT(pulled.out, HasSubstr("converged onto one line:\n"));
  EXPECT_THAT(pulled.out, Not(HasSubstr("captured working change")));
  EXPECT_EQ(p.heads("bob").size(), 1u);
  EXPECT_EQ(p.s.read_file("bob/other.txt"), "other\n");
  EXPECT_EQ(p.s.read_file("bob/team/plan.txt"), "v1\n");
  p.expect_clean("bob");

  // bob's next change records his file alone: the plan keeps alice's object, which she reads.
  p.record("bob", "b.txt", "b\n", "bob's");
  const std::vector<std::string> only_b{"+ b.txt"};
  EXPECT_EQ(p.changes("bob", p.version("bob", "other"), p.version("bob", "bob's")), only_b);
  TeamPeers::ok(p.bob({"push"}));
  TeamPeers::ok(p.alice({"pull"}));
  EXPECT_EQ(p.changes("alice", p.version("alice", "other"), p.version("alice", "bob's")), only_b);
}

TEST(SealedCollaboration, AnUnchangedSealedFileKeepsItsObjectAfterAPull) {
  TeamPeers p;
  p.record("bob", "b.txt", "b\n", "bob's");
  TeamPeers::ok(p.bob({"push"}));
  TeamPeers::ok(p.alice({"pull"}));
  p.record("alice", "a.txt", "a\n", "alice's");

  // Neither holder's next change seals the plan again: each keeps the object alice sealed,
  // though it came to bob, and back to alice, through bundles, which name no holders.
  const std::string base = p.version("alice", "base");
  EXPECT_EQ(p.changes("bob", base, p.version("bob", "bob's")),
            (std::vector<std::string>{"+ b.txt"}));
  EXPECT_EQ(p.changes("alice", base, p.version("alice", "bob's")),
            (std::vector<std::string>{"+ b.txt"}));
  EXPECT_EQ(p.changes("alice", p.version("alice", "bob's"), p.version("alice", "alice's")),
            (std::vector<std::string>{"+ a.txt"}));
  p.expect_clean("alice");
}

TEST(SealedCollaboration, AHardMaroonLeavesTheOldCopyOutOfEveryCapture) {
  TeamPeers p;
  TeamPeers::ok(p.alice({"maroon", "--hard", "team/plan.txt", "bob"}));
  TeamPeers::ok(p.alice({"push"}));

  const Result pulled = p.bob({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(pulled.out, HasSubstr(kLeftPlan));
  EXPECT_EQ(p.s.read_file("bob/team/plan.txt"), "v1\n");
  p.expect_clean("bob");

  p.record("alice", "other.txt", "other\n", "other");
  TeamPeers::ok(p.alice({"push"}));
  const Result again = p.bob({"pull"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(p.heads("bob").size(), 1u);
  EXPECT_EQ(p.s.read_file("bob/other.txt"), "other\n");

  // bob's next change records his file alone, asked for no consent: his copy of the plan is not
  // sealed again to anyone.
  p.record("bob", "b.txt", "b\n", "bob's");
  EXPECT_EQ(p.changes("bob", p.version("bob", "other"), p.version("bob", "bob's")),
            (std::vector<std::string>{"+ b.txt"}));
  TeamPeers::ok(p.bob({"push"}));
  TeamPeers::ok(p.alice({"pull"}));
  EXPECT_EQ(p.s.read_file("alice/team/plan.txt"), "v1\n");
  EXPECT_EQ(p.s.read_file("alice/b.txt"), "b\n");
}

TEST(SealedCollaboration, AForgePullLeavesFilesItCannotOpen) {
  TeamPeers p;
  ForgeDoubleProcess forge(forge_double_beside(varn_binary()), p.s.home() / "forge", {},
                           {{"VARN_CLOCK", std::string(kFixedClock)}});
  ASSERT_NE(forge.port(), 0) << forge.line();
  const std::string url = forge.repo_url(identity_key_hex(p.s.work() / "alice"));
  TeamPeers::ok(p.alice({"remote", "add", "forge", url}));
  TeamPeers::ok(p.bob({"remote", "add", "forge", url}));
  p.record("alice", "src/util.c", "int f;\n", "util");
  TeamPeers::ok(p.alice({"push"}));
  TeamPeers::ok(p.bob({"pull"}));
  EXPECT_EQ(p.s.read_file("bob/src/util.c"), "int f;\n");

  // The forge carries no internal key: bob cannot open the newer versions it brings.
  p.s.write_file("alice/README.md", "hello again\n");
  p.record("alice", "src/util.c", "int g;\n", "newer");
  TeamPeers::ok(p.alice({"push", "forge"}));
  const Result pulled = p.bob({"pull", "forge"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_THAT(pulled.out,
              HasSubstr("2 path(s) left on disk as they were — their newer version cannot be "
                        "opened here, so no capture records their bytes: README.md, src/util.c\n"));
  EXPECT_EQ(p.s.read_file("bob/README.md"), "hello\n");
  EXPECT_EQ(p.s.read_file("bob/src/util.c"), "int f;\n");
  p.expect_clean("bob");

  p.record("bob", "b.txt", "b\n", "bob's");
  EXPECT_EQ(p.changes("bob", p.version("bob", "newer"), p.version("bob", "bob's")),
            (std::vector<std::string>{"+ b.txt"}));
  EXPECT_EQ(p.s.read_file("bob/README.md"), "hello\n");
}

}  // namespace
}  // namespace varn::test
