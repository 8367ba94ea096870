// `varn ferry` taking in the forge's ticket changes when git `main` moves: a ticket filed on
// another machine of the same identity and pushed to the forge (`forge-double` on 127.0.0.1 port
// 0) is folded onto landed main, so the position carries it, and git never sees it.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/forge_double_process.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

std::string forge_git_sh(const Session& s, const std::string& line) {
  const Result r = s.run_shell(line, s.work());
  EXPECT_EQ(r.status, 0) << line << "\n" << r.out << r.err;
  return r.out;
}

TEST(FerryForge, APassFoldsTheForgesTicketChangeOntoLandedMain) {
  Session s;
  s.make_dir("alice");
  const auto alice = [&](const std::vector<std::string>& args) { return s.run(args, {}, "alice"); };
  ASSERT_EQ(alice({"init", "--identity", "alice"}).status, 0);
  s.write_file("alice/README", "hello\n");
  ASSERT_EQ(alice({"new", "-m", "base"}).status, 0);
  ForgeDoubleProcess forge(
      forge_double_beside(varn_binary()), s.home() / "forge", std::vector<std::string>{},
      std::vector<std::pair<std::string, std::string>>{{"VARN_CLOCK", std::string(kFixedClock)}});
  ASSERT_NE(forge.port(), 0) << forge.line();
  ASSERT_EQ(alice({"remote", "add", "origin", forge.repo_url(identity_key_hex(s.work() / "alice"))})
                .status,
            0);
  const Result pushed = alice({"push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  const Result bound = alice({"ferry", "--git-dir", "../mirror.git"});
  ASSERT_EQ(bound.status, 0) << bound.err;

  // Another machine of the same identity files a ticket and pushes it to the forge; its next
  // change gets an id of its own.
  fs::copy(s.work() / "alice", s.work() / "web", fs::copy_options::recursive);
  fs::remove(s.work() / "web/.varn/next-change");
  const Result filed = s.run({"ticket", "new", "--title", "Filed on the web"}, {}, "web");
  ASSERT_EQ(filed.status, 0) << filed.err;
  const std::string ticket = filed.out.substr(0, filed.out.find('\n'));
  ASSERT_EQ(s.run({"new", "-m", "web ticket"}, {}, "web").status, 0);
  const Result web_push = s.run({"push"}, {}, "web");
  ASSERT_EQ(web_push.status, 0) << web_push.err;

  // alice works on, takes in the forge's change and its key, and reads the ticket off the forge.
  s.write_file("alice/a.txt", "mine\n");
  ASSERT_EQ(alice({"new", "-m", "alice work"}).status, 0);
  ASSERT_EQ(alice({"fetch"}).status, 0);
  ASSERT_EQ(alice({"pull-grants"}).status, 0);
  ASSERT_EQ(alice({"ticket", "show", ticket}).status, 0);
  ASSERT_FALSE(fs::exists(s.work() / "alice/tickets" / ticket));

  // git `main` moves, and the pass folds the ticket change onto it.
  forge_git_sh(s,
               "git clone -q mirror.git clone && cd clone && printf 'more\\n' >> README && git -c "
               "user.name=Bob -c user.email=bob@example.invalid commit -q -a -m 'git edit' && "
               "git push -q");
  const Result ferried = alice({"ferry"});
  ASSERT_EQ(ferried.status, 0) << ferried.err;
  EXPECT_TRUE(ferried.out.starts_with("ferry: ingested 1 git commit(s), projected "))
      << ferried.out;
  EXPECT_NE(ferried.out.find("  tickets/" + ticket + "/meta "), std::string::npos) << ferried.out;
  EXPECT_NE(alice({"log", "--oneline"}).out.find(" fold 1 ticket changes from the forge\n"),
            std::string::npos);
  EXPECT_EQ(text_lines(alice({"heads", "--porcelain"}).out).size(), 1U);
  EXPECT_EQ(s.read_file("alice/README"), "hello\nmore\n");
  EXPECT_EQ(s.read_file("alice/a.txt"), "mine\n");
  EXPECT_TRUE(fs::exists(s.work() / "alice/tickets" / ticket / "meta"));
  const Result offline = alice({"ticket", "show", ticket, "--offline"});
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_TRUE(offline.out.starts_with("Filed on the web\n")) << offline.out;
  // Tickets never reach git.
  EXPECT_EQ(forge_git_sh(s, "git --git-dir=mirror.git ls-tree -r --name-only main"),
            "README\na.txt\n");
}

}  // namespace
}  // namespace varn::test
