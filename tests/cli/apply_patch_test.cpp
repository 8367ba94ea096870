// `varn apply-patch` as a contributor runs it: a patch `format-patch` wrote in one repository
// applied in another, checked, applied, stopped on a conflict and backed out, and refused.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// Alice's repository records c.txt ("hello"), then "add world" appends a line; the patch of that
// change, as format-patch writes it.
std::string apply_test_patch() {
  Session a;
  a.set_env("VARN_CLOCK", "1700000000");
  EXPECT_EQ(a.run({"init", "--identity", "alice"}).status, 0);
  a.write_file("c.txt", "hello\n");
  EXPECT_EQ(a.run({"new", "-m", "base"}).status, 0);
  a.write_file("c.txt", "hello\nworld\n");
  EXPECT_EQ(a.run({"new", "-m", "add world"}).status, 0);
  const Result exported = a.run({"format-patch", "HEAD", "--stdout"});
  EXPECT_EQ(exported.status, 0) << exported.err;
  return exported.out;
}

// Bob's repository with c.txt recorded as `content`.
void apply_test_repo(Session& b, const std::string& content) {
  b.set_env("VARN_CLOCK", "1700000000");
  EXPECT_EQ(b.run({"init", "--identity", "bob"}).status, 0);
  b.write_file("c.txt", content);
  EXPECT_EQ(b.run({"new", "-m", "base"}).status, 0);
}

TEST(ApplyPatch, ChecksThenAppliesAndRecordsTheWorkingChange) {
  const std::string patch = apply_test_patch();
  Session b;
  apply_test_repo(b, "hello\n");
  b.write_file("fix.patch", patch);
  const std::string ops_before = b.run({"op", "log"}).out;
  expect_ok(b.run({"apply-patch", "fix.patch", "--check"}),
            "fix.patch applies to this tree as:\n"
            "  clean    c.txt\n"
            "nothing was written — `--check` decides and reports, and that is all\n");
  EXPECT_EQ(b.read_file("c.txt"), "hello\n");
  EXPECT_EQ(b.run({"op", "log"}).out, ops_before);

  const Result applied = b.run({"apply-patch", "fix.patch"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  const std::vector<std::string> lines = text_lines(applied.out);
  ASSERT_EQ(lines.size(), 4u) << applied.out;
  EXPECT_EQ(lines[0], "applied fix.patch:");
  EXPECT_EQ(lines[1], "  clean    c.txt  internal");
  EXPECT_EQ(lines[2],
            "1 path(s) sealed under THIS repo's .varnattributes, never the patch author's — a "
            "patch carries no tier, so the policy that applied is today's here");
  ASSERT_TRUE(lines[3].starts_with("recorded change ")) << lines[3];
  EXPECT_EQ(lines[3].size(), std::string("recorded change ").size() + 8);
  EXPECT_EQ(b.read_file("c.txt"), "hello\nworld\n");
  expect_ok(b.run({"cat", "c.txt", "@"}), "hello\nworld\n");
  EXPECT_NE(b.run({"op", "log"}).out.find("apply-patch fix.patch (1 path(s))"), std::string::npos);
  EXPECT_NE(b.run({"log"}).out.find("add world"), std::string::npos);
}

// A patch exported, walked back with `undo`, then applied over a local edit above its hunk: the
// parent is held here, so the shifted hunk merges three-way; additions and deletions land as such.
TEST(ApplyPatch, AddsDeletesAndMergesOverALocalEdit) {
  Session a;
  a.set_env("VARN_CLOCK", "1700000000");
  ASSERT_EQ(a.run({"init", "--identity", "alice"}).status, 0);
  const std::string nine = "1\n2\n3\n4\n5\n6\n7\n8\n9\n";
  a.write_file("d.txt", "d\n");
  a.write_file("m.txt", nine);
  ASSERT_EQ(a.run({"new", "-m", "base"}).status, 0);
  a.write_file("n.txt", "n\n");
  std::filesystem::remove(a.work() / "d.txt");
  a.write_file("m.txt", "1\n2\n3\n4\n5\n6\n7\n8\nNINE\n");
  ASSERT_EQ(a.run({"new", "-m", "rework"}).status, 0);
  const Result exported = a.run({"format-patch", "HEAD", "--stdout"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  a.write_file("../rework.patch", exported.out);
  ASSERT_EQ(a.run({"undo"}).status, 0);
  a.write_file("m.txt", "zero\n" + nine);
  ASSERT_EQ(a.run({"new", "-m", "local"}).status, 0);

  const Result applied = a.run({"apply-patch", "../rework.patch"});
  ASSERT_EQ(applied.status, 0) << applied.err;
  const std::vector<std::string> lines = text_lines(applied.out);
  ASSERT_EQ(lines.size(), 6u) << applied.out;
  EXPECT_EQ(lines[1], "  delete   d.txt");
  EXPECT_EQ(lines[2], "  merged   m.txt  internal");
  EXPECT_EQ(lines[3], "  clean    n.txt  internal");
  EXPECT_TRUE(lines[4].starts_with("3 path(s) sealed under THIS repo's .varnattributes")) << lines[4];
  EXPECT_FALSE(std::filesystem::exists(a.work() / "d.txt"));
  EXPECT_EQ(a.read_file("m.txt"), "zero\n1\n2\n3\n4\n5\n6\n7\n8\nNINE\n");
  EXPECT_EQ(a.read_file("n.txt"), "n\n");
  expect_ok(a.run({"cat", "m.txt", "@"}), "zero\n1\n2\n3\n4\n5\n6\n7\n8\nNINE\n");
}

TEST(ApplyPatch, AConflictStopsWithTheTreeUntouchedAndAbortBacksOut) {
  const std::string patch = apply_test_patch();
  Session b;
  apply_test_repo(b, "hola\n");
  b.write_file("fix.patch", patch);
  const Result checked = b.run({"apply-patch", "fix.patch", "--check"});
  ASSERT_EQ(checked.status, 0) << checked.err;
  EXPECT_TRUE(checked.out.starts_with("fix.patch applies to this tree as:\n  conflict c.txt\n"))
      << checked.out;
  EXPECT_NE(checked.out.find("1 path(s) would conflict, so a real run would record them and "
                             "stop without writing\n"),
            std::string::npos);

  const Result stopped = b.run({"apply-patch", "fix.patch"});
  ASSERT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_TRUE(stopped.out.starts_with("stopped applying fix.patch: 1 path(s) need resolution and "
                                      "the working tree was left untouched\n  c.txt — "))
      << stopped.out;
  EXPECT_NE(stopped.out.find("resolve them (`varn resolve <path> <file>`), then "),
            std::string::npos);
  EXPECT_EQ(b.read_file("c.txt"), "hola\n");
  EXPECT_NE(b.run({"conflicts"}).out.find("conflict at c.txt"), std::string::npos);

  const Result aborted = b.run({"apply-patch", "--abort"});
  EXPECT_EQ(aborted.status, 0) << aborted.err;
  expect_ok(b.run({"conflicts"}), "no conflicts\n");
  EXPECT_EQ(b.read_file("c.txt"), "hola\n");
  EXPECT_EQ(b.run({"apply-patch", "--continue"}).status, 1);
  EXPECT_EQ(b.run({"apply-patch", "--abort", "--continue"}).status, 1);
}

TEST(ApplyPatch, Refusals) {
  const std::string patch = apply_test_patch();
  Session b;
  apply_test_repo(b, "hello\n");
  std::string crlf = patch;
  crlf.replace(crlf.find("lossy: none"), 11, "lossy: none crlf-normalized");
  b.write_file("crlf.patch", crlf);
  std::string evil = patch;
  for (std::size_t at = evil.find("c.txt"); at != std::string::npos; at = evil.find("c.txt", at)) {
    evil.replace(at, 5, "../evil");
    at += 7;
  }
  b.write_file("evil.patch", evil);
  b.write_file("hello.patch", "hello\n");
  const std::string version = patch.substr(std::string("varn-patch 1 ").size(), 8);
  struct Case {
    std::vector<std::string> args;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {{"apply-patch"}, "varn: usage: varn apply-patch <file> [--check]"},
      {{"apply-patch", "crlf.patch"},
       "varn: crlf.patch declares `lossy: crlf-normalized`: its author's content used CRLF line "
       "endings and a patch's line space is LF-only, so this text cannot reconstruct the bytes "
       "the change at " +
           version + " recorded."},
      {{"apply-patch", "evil.patch"}, "varn: "},
      {{"apply-patch", "hello.patch"}, "varn: "},
      {{"apply-patch", "missing.patch"}, "varn: "},
  };
  for (const Case& c : cases) {
    const Result r = b.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_TRUE(r.err.starts_with(c.starts)) << c.args.back() << ": " << r.err;
    EXPECT_EQ(b.read_file("c.txt"), "hello\n");
  }
}

}  // namespace
}  // namespace varn::test
