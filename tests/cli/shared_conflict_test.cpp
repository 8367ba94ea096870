// One file two holders change at once, through a relay: the conflict each pull may meet, what
// `status` and `pull` say of it while it stands, and a resolution signed by one holder reaching
// the other, who met the conflict too or never did.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"

namespace varn::test {
namespace {

constexpr std::string_view kSharedConflictCount =
    "  1 path(s) need resolution — `varn resolve <path> <file>` (`varn conflicts` lists them)\n";

// alice and bob take the paths from one base and each sign their own line of every one; bob
// pushes first, so alice's pull is the one that meets the conflicts.
struct ConflictingPeers : RelayPeers {
  explicit ConflictingPeers(const std::vector<std::string>& paths = {"README.md"}) {
    for (const std::string& path : paths) s.write_file("alice/" + path, "line\n");
    EXPECT_EQ(alice({"new", "-m", "base"}).status, 0);
    EXPECT_EQ(alice({"push"}).status, 0);
    EXPECT_EQ(bob({"pull"}).status, 0);
    for (const std::string& path : paths) s.write_file("bob/" + path, "bob's line\n");
    EXPECT_EQ(bob({"new", "-m", "bob's line"}).status, 0);
    EXPECT_EQ(bob({"push"}).status, 0);
    for (const std::string& path : paths) s.write_file("alice/" + path, "alice's line\n");
    EXPECT_EQ(alice({"new", "-m", "alice's line"}).status, 0);
  }

  void alice_resolves_and_pushes() {
    s.write_file("merged.txt", "both lines\n");
    const Result resolved = alice({"resolve", "README.md", "../merged.txt"});
    EXPECT_EQ(resolved.status, 0) << resolved.err;
    const Result pushed = alice({"push"});
    EXPECT_EQ(pushed.status, 0) << pushed.err;
  }
};

TEST(SharedConflict, PullEndsWithTheCountAndStatusNamesEachOpenConflict) {
  // The second path's name is one a shell would split.
  ConflictingPeers p({"README.md", "notes/read me.md"});
  const Result pulled = p.alice({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_TRUE(pulled.out.ends_with(
      "  2 path(s) need resolution — `varn resolve <path> <file>` (`varn conflicts` lists "
      "them)\n"))
      << pulled.out;

  const std::string open_lines =
      "unresolved conflict at README.md — settle it with `varn resolve README.md <file>`\n"
      "unresolved conflict at notes/read me.md — settle it with `varn resolve 'notes/read me.md' "
      "<file>`\n";
  const Result human = p.alice({"status"});
  ASSERT_EQ(human.status, 0) << human.err;
  EXPECT_TRUE(human.out.starts_with(open_lines + "working change ")) << human.out;
  // The machine shapes keep to the working change.
  for (const char* shape : {"--porcelain", "--json"}) {
    const Result machine = p.alice({"status", shape});
    EXPECT_EQ(machine.status, 0) << machine.err;
    EXPECT_EQ(machine.out.find("conflict"), std::string::npos) << machine.out;
  }

  // Each resolution takes its line away.
  p.s.write_file("merged.txt", "both\n");
  ASSERT_EQ(p.alice({"resolve", "README.md", "../merged.txt"}).status, 0);
  const Result one_left = p.alice({"status"});
  EXPECT_TRUE(one_left.out.starts_with(
      "unresolved conflict at notes/read me.md — settle it with `varn resolve 'notes/read me.md' "
      "<file>`\nworking change "))
      << one_left.out;
  ASSERT_EQ(p.alice({"resolve", "notes/read me.md", "../merged.txt"}).status, 0);
  EXPECT_EQ(p.alice({"status"}).out.find("conflict"), std::string::npos);
}

// What bob's pull meets once alice has resolved and pushed: nothing to resolve when the
// resolution arrives over the side he signed, and a conflict that still stands when he changed
// the path again after it.
TEST(SharedConflict, AResolutionOneHolderSignedSettlesTheConflictForTheOther) {
  struct Case {
    const char* name;
    // bob pulls alice's merge before she resolves it, and so holds the conflict open.
    bool bob_met_it;
    // bob signs another line of the path before the resolution arrives.
    bool bob_changed_it_again;
  };
  for (const Case& c : {Case{"bob never met the conflict", false, false},
                        Case{"bob holds the conflict open", true, false},
                        Case{"bob changed the path since", false, true}}) {
    SCOPED_TRACE(c.name);
    ConflictingPeers p;
    const Result met = p.alice({"pull"});
    ASSERT_TRUE(met.out.ends_with(kSharedConflictCount)) << met.out;
    if (c.bob_met_it) {
      ASSERT_EQ(p.alice({"push"}).status, 0);
      const Result bob_meets = p.bob({"pull"});
      EXPECT_NE(bob_meets.out.find("  README.md                conflict (needs resolution)\n"),
                std::string::npos)
          << bob_meets.out;
      EXPECT_TRUE(p.bob({"status"}).out.starts_with("unresolved conflict at README.md"));
    }
    if (c.bob_changed_it_again) {
      p.s.write_file("bob/README.md", "bob's second line\n");
      ASSERT_EQ(p.bob({"new", "-m", "bob again"}).status, 0);
    }
    p.alice_resolves_and_pushes();

    const Result pulled = p.bob({"pull"});
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    const Result conflicts = p.bob({"conflicts"});
    if (c.bob_changed_it_again) {
      EXPECT_NE(pulled.out.find("  README.md                conflict (needs resolution)\n"),
                std::string::npos)
          << pulled.out;
      EXPECT_TRUE(pulled.out.ends_with(kSharedConflictCount)) << pulled.out;
      EXPECT_TRUE(conflicts.out.starts_with("conflict at README.md\n")) << conflicts.out;
      EXPECT_EQ(p.s.read_file("bob/README.md"), "bob's second line\n");
      continue;
    }
    EXPECT_NE(pulled.out.find("  README.md                merged\n"), std::string::npos)
        << pulled.out;
    EXPECT_EQ(pulled.out.find("conflict"), std::string::npos) << pulled.out;
    expect_ok(conflicts, "no conflicts\n");
    EXPECT_EQ(p.s.read_file("bob/README.md"), "both lines\n");
    EXPECT_EQ(p.bob({"status"}).out.find("conflict"), std::string::npos);
    // Both stand on alice's resolution, so neither has anything left to sign or send.
    expect_ok(p.bob({"pull"}), "pulled from " + p.url + ": nothing new (already up to date)\n");
    const Result heads = p.bob({"heads"});
    EXPECT_TRUE(heads.out.starts_with("1 head\n")) << heads.out;
  }
}

}  // namespace
}  // namespace varn::test
