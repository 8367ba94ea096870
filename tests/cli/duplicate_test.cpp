// `varn duplicate <selector> [--after <selector>]` as a user runs it: the one-line report with no
// line feed, where the copy goes with and without `--after`, a copy that would be its source
// again, the working-tree guard running before any selector is read, and `undo`.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Version ids (64 hex digits, or the first 8) by message, as `varn log --porcelain` lists the
// finalized ones.
std::map<std::string, std::string> dup_versions(const Session& s, std::size_t width = 8) {
  std::map<std::string, std::string> versions;
  for (const auto& [subject, logged] : logged_versions(s)) {
    versions[subject] = logged.version.substr(0, width);
  }
  return versions;
}

// "base" (a.txt) and its child "second" (b.txt), both finalized.
struct DupRepo {
  Session s;
  std::string base;
  std::string second;
  DupRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
    EXPECT_EQ(s.run({"new", "-m", "base"}).status, 0);
    s.write_file("b.txt", "b\n");
    EXPECT_EQ(s.run({"new", "-m", "second"}).status, 0);
    const auto versions = dup_versions(s);
    base = versions.at("base");
    second = versions.at("second");
  }
  // The copy's 8 hex digits from the report "duplicate X as Y...".
  static std::string copy_of(const Result& r) { return word_after(r.out, " as ", 8); }
};

TEST(Duplicate, UsageComesBeforeTheRepository) {
  Session s;  // no repository here
  expect_refused(s.run({"duplicate"}),
                 refusal("usage: varn duplicate <selector> [--after <selector>]"));
  expect_refused(s.run({"duplicate", "--after", "HEAD"}),
                 refusal("usage: varn duplicate <selector> [--after <selector>]"));
}

TEST(Duplicate, CopiesOntoTheAnchorOrAfterTheNamedVersion) {
  DupRepo r;
  // Without `--after` the copy goes on the first head; the report ends without a line feed.
  const Result on_head = r.s.run({"duplicate", r.base});
  ASSERT_EQ(on_head.status, 0) << on_head.err;
  const std::string copy = DupRepo::copy_of(on_head);
  EXPECT_EQ(on_head.out, "duplicate " + r.base + " as " + copy + " (on " + r.second + ")");
  EXPECT_EQ(on_head.err, "");
  EXPECT_NE(copy, r.base);
  // The copy holds the source's tree, not its parent's.
  expect_ok(r.s.run({"cat", "a.txt", copy}), "a\n");
  EXPECT_EQ(r.s.run({"cat", "b.txt", copy}).status, 1);
  const std::string log = r.s.run({"op", "log"}).out;
  EXPECT_TRUE(log.starts_with("op 4    duplicate   duplicate " + r.base + " as " + copy +
                              "  heads {" + copy + "}\n"))
      << log;

  // `--after` names the parent instead of the anchor (which is now the first copy).
  const Result after = r.s.run({"duplicate", copy, "--after", r.base});
  ASSERT_EQ(after.status, 0) << after.err;
  const std::string second_copy = DupRepo::copy_of(after);
  EXPECT_EQ(after.out, "duplicate " + copy + " as " + second_copy + " (on " + r.base + ")");
  expect_ok(r.s.run({"cat", "a.txt", second_copy}), "a\n");
  // The working tree is not touched.
  EXPECT_EQ(r.s.read_file("b.txt"), "b\n");

  // `undo` takes the copy away again.
  ASSERT_EQ(r.s.run({"undo"}).status, 0);
  EXPECT_EQ(r.s.run({"cat", "a.txt", second_copy}).status, 1);
  expect_ok(r.s.run({"cat", "a.txt", copy}), "a\n");
}

TEST(Duplicate, ARecordedTipIsTheAnchorBeforeTheHeads) {
  DupRepo r;
  r.s.pin_tip(dup_versions(r.s, 64).at("base"));
  fs::remove(r.s.work() / "b.txt");
  const Result copied = r.s.run({"duplicate", r.base});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.out,
            "duplicate " + r.base + " as " + DupRepo::copy_of(copied) + " (on " + r.base + ")");
}

TEST(Duplicate, AnIdenticalCopyAtTheSameParentIsRefused) {
  DupRepo r;
  const auto before = store_file_bytes(r.s.work());
  expect_refused(
      r.s.run({"duplicate", r.second, "--after", r.base}),
      refusal("duplicating " + r.second +
              " at this parent would reproduce it exactly — a varn version id is "
              "content-addressed, so an identical tree at the same parent is the same change. "
              "Give a different `--after` insertion point."));
  EXPECT_EQ(store_file_bytes(r.s.work()), before);
}

TEST(Duplicate, AWorkingChangeOnARootGivesACopyWithNoParent) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "a\n");
  ASSERT_EQ(s.run({"new", "-m", "base"}).status, 0);
  // Reopened, the root is the working change: the position stands on no version. The log's
  // first row after its header is base, its change's letters first.
  const std::vector<std::string> rows = text_lines(s.run({"log"}).out);
  ASSERT_GE(rows.size(), 2u);
  const Result edited = s.run({"edit", rows[1].substr(0, 8)});
  ASSERT_EQ(edited.status, 0) << edited.err;
  s.write_file("a.txt", "a2\n");
  const Result described = s.run({"describe", "-m", "base v2"});
  ASSERT_EQ(described.status, 0) << described.err;
  const std::string working = word_after(described.out, "described working change ", 8);

  const Result copied = s.run({"duplicate", "@"});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(copied.out, "duplicate " + working + " as " + DupRepo::copy_of(copied));
  expect_ok(s.run({"cat", "a.txt", DupRepo::copy_of(copied)}), "a2\n");
}

TEST(Duplicate, TheWorkingTreeGuardRunsBeforeAnySelector) {
  DupRepo r;
  r.s.write_file("a.txt", "edited\n");
  const std::string guard = refusal(
      "refusing to move the working tree: 1 path holds edits no change records, and "
      "re-materializing would destroy them\n  a.txt\ncapture them first (`varn describe -m "
      "\"<subject>\"`) and the move becomes reversible — `varn op restore` walks back to them. To "
      "discard them deliberately, re-run with --force.");
  const auto before = store_file_bytes(r.s.work());
  expect_refused(r.s.run({"duplicate", "nosuchthing"}), guard);
  expect_refused(r.s.run({"duplicate", r.base, "--after", "nosuchthing"}), guard);
  expect_refused(r.s.run({"duplicate", r.base}), guard);
  EXPECT_EQ(store_file_bytes(r.s.work()), before);
  EXPECT_EQ(r.s.read_file("a.txt"), "edited\n");
}

}  // namespace
}  // namespace varn::test
