// A git checkout sharing the working tree's root, as verbs other than `ferry` notice it: `status`
// warns that pending paths already hold what git's `main` landed, and `adopt` warns that the git
// bridge has not seen the checkout's `main` yet.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"

namespace varn::test {
namespace {

// Runs git in the working tree (or in the directory under it), as the user beside varn would.
std::string git_in_tree(const Session& s, const std::string& args,
                        const std::filesystem::path& under = {}) {
  const Result r = s.run_shell(
      "git -c user.name=Bob -c user.email=bob@example.invalid -c init.defaultBranch=main " + args,
      s.work() / under);
  EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
  return r.out;
}

std::string checkout_main(const Session& s, const std::filesystem::path& under = {}) {
  std::string sha = git_in_tree(s, "rev-parse refs/heads/main", under);
  while (!sha.empty() && sha.back() == '\n') sha.pop_back();
  return sha;
}

TEST(CheckoutProbes, StatusWarnsOfPendingPathsGitMainAlreadyHolds) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "one\n");
  s.write_file("b.txt", "two\n");
  ASSERT_EQ(s.run({"new", "-m", "base"}).status, 0);
  // Git's `main` lands an edit of a.txt; the working tree holds it, and an edit of its own.
  git_in_tree(s, "init -q");
  s.write_file("a.txt", "landed\n");
  git_in_tree(s, "add a.txt");
  git_in_tree(s, "commit -q -m landed");
  s.write_file("b.txt", "mine\n");

  const std::string warning = "  ⚠ 1 of 2 pending path(s) already match the checkout's git main (" +
                              checkout_main(s).substr(0, 12) +
                              ") — that is landed content, not your edits.\n";
  const Result status = s.run({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_NE(status.out.find(warning), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\n    `varn ferry` takes it properly: it carries those commits "
                            "across the bridge, drops the capture as redundant instead of "
                            "signing it, and folds the heads (#1010).\n"),
            std::string::npos)
      << status.out;

  // Without the checkout there is nothing to compare with.
  std::filesystem::remove_all(s.work() / ".git");
  const Result plain = s.run({"status"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out.find("⚠"), std::string::npos) << plain.out;
}

TEST(CheckoutProbes, AdoptWarnsWhenTheMirrorLagsTheCheckoutMain) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  const Result ferried = s.run({"ferry", "--git-dir", "mirror.git"});
  ASSERT_EQ(ferried.status, 0) << ferried.err;
  const Result caught_up = s.run({"adopt"});
  ASSERT_EQ(caught_up.status, 0) << caught_up.err;
  const std::string first_line = text_lines(caught_up.out).at(0);
  ASSERT_TRUE(first_line.starts_with("already caught up to landed main (")) << caught_up.out;
  // No checkout: the caught-up line alone.
  EXPECT_EQ(caught_up.out, first_line + "\n");

  // A git checkout at the root whose `main` the mirror has never seen.
  git_in_tree(s, "init -q");
  git_in_tree(s, "commit -q --allow-empty -m elsewhere");
  const Result lagging = s.run({"adopt"});
  ASSERT_EQ(lagging.status, 0) << lagging.err;
  EXPECT_EQ(lagging.out, first_line + "\n  ⚠ the git bridge is behind this checkout's main (" +
                             checkout_main(s).substr(0, 12) +
                             ") — the mirror advances only where a land runs, so on a second "
                             "machine this answer can be several lands stale.\n    run `varn "
                             "ferry` first (it catches the mirror up from the checkout), then "
                             "re-run.\n");
}

// With two heads standing, `log` and the deferred `converge` capture the working tree themselves
// to find what git's `main` already holds.
TEST(CheckoutProbes, LogAndADeferredConvergeWarnOfLandedContent) {
  RelayPeers p;
  p.alice_pushes("a.txt", "one\n", "base");
  ASSERT_EQ(p.bob({"pull"}).status, 0);
  p.s.write_file("bob/b.txt", "bob's\n");
  ASSERT_EQ(p.bob({"new", "-m", "bob's"}).status, 0);
  p.alice_pushes("c.txt", "alice's\n", "next");
  ASSERT_EQ(p.bob({"fetch"}).status, 0);

  git_in_tree(p.s, "init -q", "bob");
  p.s.write_file("bob/a.txt", "landed\n");
  git_in_tree(p.s, "add a.txt", "bob");
  git_in_tree(p.s, "commit -q -m landed", "bob");
  const std::string warning = "  ⚠ 1 of 1 pending path(s) already match the checkout's git main (" +
                              checkout_main(p.s, "bob").substr(0, 12) +
                              ") — that is landed content, not your edits.";
  ASSERT_EQ(p.bob({"describe", "-m", "wip"}).status, 0);

  const Result log = p.bob({"log"});
  ASSERT_EQ(log.status, 0) << log.err;
  EXPECT_NE(log.out.find(warning), std::string::npos) << log.out;
  // A remote is configured here, so the advice names `varn pull` first.
  EXPECT_NE(log.out.find("`varn pull` then `varn ferry` takes it properly"), std::string::npos)
      << log.out;

  const Result converge = p.bob({"converge"});
  ASSERT_EQ(converge.status, 0) << converge.err;
  EXPECT_NE(converge.out.find(warning), std::string::npos) << converge.out;
}

}  // namespace
}  // namespace varn::test
