// What `varn ferry` will not put its name to: a commit it cannot sign, a git identity that would
// plant another key among git's allowed signers, and the mirror's own files when the mirror is
// bound inside the working tree.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

std::string trust_git_out(const Session& s, const std::string& args) {
  const Result r = s.run_shell("git -C mirror.git " + args, s.work());
  EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
  return r.out;
}

struct OneChange {
  Session s;
  OneChange() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "one\n");
    EXPECT_EQ(s.run({"new", "-m", "first"}).status, 0);
  }
};

TEST(FerryTrust, AMissingPrivateKeyRefusesRatherThanWritingAnUnsignedCommit) {
  OneChange f;
  Session& s = f.s;
  std::filesystem::rename(s.work() / ".varn" / "id", s.work() / "id.aside");
  const Result r = s.run({"ferry", "--git-dir", "mirror.git"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("no identity keypair — run `varn keygen` to generate one"),
            std::string::npos)
      << r.err;
  // Nor is a change finalized without it: it would be recorded with no author.
  s.write_file("a.txt", "unsigned?\n");
  const Result keyless_new = s.run({"new", "-m", "keyless"});
  EXPECT_NE(keyless_new.status, 0);
  EXPECT_NE(keyless_new.err.find("no identity keypair — run `varn keygen` to generate one"),
            std::string::npos)
      << keyless_new.err;
  s.write_file("a.txt", "one\n");
  // Nothing was marked, so the key's return projects the change signed.
  std::filesystem::rename(s.work() / "id.aside", s.work() / ".varn" / "id");
  const Result again = s.run({"ferry", "--git-dir", "mirror.git"});
  EXPECT_EQ(again.status, 0) << again.err;
  const Result verified = s.run_shell(
      "git -C mirror.git -c gpg.ssh.allowedSignersFile=" +
          (std::filesystem::canonical(s.work()) / ".varn/git-mirror/allowed-signers").string() +
          " verify-commit main",
      s.work());
  EXPECT_EQ(verified.status, 0) << verified.err;
}

TEST(FerryTrust, AGitEmailThatWouldPlantAnotherSignerIsRefused) {
  OneChange f;
  Session& s = f.s;
  ASSERT_EQ(s.run_shell("git init -q --bare mirror.git && git -C mirror.git config user.email "
                        "'alice@x namespaces=\"git\" ssh-ed25519 AAAA'",
                        s.work())
                .status,
            0);
  const Result r = s.run({"ferry", "--git-dir", "mirror.git"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("holds a control character or an e-mail with a blank"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(s.work() / ".varn" / "git-mirror" / "identity"));
  EXPECT_FALSE(std::filesystem::exists(s.work() / ".varn" / "git-mirror" / "allowed-signers"));
}

TEST(FerryTrust, AMirrorInsideTheTreeIsNeverCapturedNorProjected) {
  OneChange f;
  Session& s = f.s;
  ASSERT_EQ(s.run({"ferry", "--git-dir", "mirror.git"}).status, 0);
  s.write_file("b.txt", "two\n");
  ASSERT_EQ(s.run({"new", "-m", "second"}).status, 0);
  ASSERT_EQ(s.run({"ferry"}).status, 0);
  EXPECT_EQ(trust_git_out(s, "ls-tree -r --name-only main"), "a.txt\nb.txt\n");
  const Result status = s.run({"status"});
  EXPECT_EQ(status.out.find("mirror.git"), std::string::npos) << status.out;
}

// History older than the git history a first run adopts as its baseline is not projected: a
// commit for it would hang from no reference while the run reported it projected.
TEST(FerryTrust, HistoryBelowAnAdoptedBaselineMakesNoCommits) {
  OneChange f;
  Session& s = f.s;
  s.write_file("a.txt", "two\n");
  ASSERT_EQ(s.run({"new", "-m", "second"}).status, 0);
  ASSERT_EQ(s.run_shell("git init -q --bare mirror.git && t=$(git -C mirror.git mktree </dev/null) "
                        "&& c=$(git -C mirror.git -c user.name=g -c user.email=g@x commit-tree "
                        "$t -m base) && git -C mirror.git update-ref refs/heads/main $c",
                        s.work())
                .status,
            0);
  const Result first = s.run({"ferry", "--git-dir", "mirror.git"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("as the pre-bridge baseline (not ingested)"), std::string::npos);
  EXPECT_NE(first.out.find("ferry: up to date (nothing to ingest or project)"), std::string::npos)
      << first.out;
  EXPECT_EQ(trust_git_out(s, "fsck --unreachable --no-reflogs"), "");
  s.write_file("a.txt", "three\n");
  ASSERT_EQ(s.run({"new", "-m", "third"}).status, 0);
  const Result next = s.run({"ferry"});
  EXPECT_NE(next.out.find("projected 1 varn change(s)"), std::string::npos) << next.out;
  EXPECT_EQ(trust_git_out(s, "log --format=%s main"), "third\nbase\n");
}

// A git checkout sharing the tree may have committed a sealed file: its `main` is never fetched
// into the mirror, whose content lands publish.
TEST(FerryTrust, ACheckoutHoldingASealedFileIsNotFetchedIntoTheMirror) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file(".varnattributes", "secret.txt restricted=alice\n");
  s.write_file("a.txt", "one\n");
  s.write_file("secret.txt", "TOPSECRET\n");
  ASSERT_EQ(s.run({"new", "-m", "first"}).status, 0);
  ASSERT_EQ(s.run({"ferry", "--git-dir", "../m.git"}).status, 0);
  const std::string before = s.run_shell("git -C ../m.git rev-parse main", s.work()).out;
  ASSERT_EQ(s.run_shell("printf '.varn\\n' > .gitignore && git init -q -b main && git add -A && "
                        "git -c user.name=a -c user.email=a@x commit -qm mine",
                        s.work())
                .status,
            0);
  const Result r = s.run({"ferry"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(
      r.out.find("holds 1 path(s) this tree's rules seal narrower than internal (secret.txt)"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(s.run_shell("git -C ../m.git rev-parse main", s.work()).out, before);
  const Result leaked = s.run_shell(
      "git -C ../m.git cat-file --batch-all-objects --batch | grep -c TOPSECRET", s.work());
  EXPECT_EQ(leaked.out, "0\n");
}

}  // namespace
}  // namespace varn::test
