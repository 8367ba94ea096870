/*
 * Puts rule files into a scratch directory and checks what the lenient and the checked policy
 * readers make of them. Each test fills in only the root of a Workspace and asks both readers
 * about the same paths. With a good file they must give the same rows. With a file that cannot be
 * taken, the checked reader must refuse with the exact message, while the lenient one still
 * returns a row.
 */
#include "varn-work/position/path_policy.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Visibility;

TEST(PathPolicyInTree, TheRootsRulesOnDiskDecideEachPathInOrder) {
  const testing::ScratchDir dir;
  Workspace workspace;
  workspace.root = dir.path();
  const std::vector<std::string> paths = {"docs/a.md", "b.key", "sub/c.txt"};
  // docs/a.md meets the first rule and b.key the second; sub/c.txt meets neither and stays
  // internal. It would come out restricted to bob if the nested file were read.
  dir.write(".varnattributes", "docs/** published\n*.key restricted=alice\n");
  dir.write("sub/.varnattributes", "* restricted=bob\n");  // only the root's file counts

  // A fatal assertion inside a lambda returns from the lambda alone, so a wrong row count skips
  // the indexing below it but not the rest of the test.
  const auto expect_rules = [&](const std::vector<PathPolicy>& rows) {
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_TRUE(rows[0].published);
    EXPECT_EQ(rows[1].visibility, Visibility::restricted({"alice"}));
    EXPECT_FALSE(rows[1].published);
    EXPECT_EQ(rows[2].visibility, Visibility::internal());
  };
  expect_rules(path_policy_in_tree(workspace, paths));
  auto checked = path_policy_in_tree_checked(workspace, paths);
  ASSERT_TRUE(checked) << checked.error().message;
  expect_rules(*checked);

  // No file: no rule, for both forms.
  std::filesystem::remove(dir.path() / ".varnattributes");
  checked = path_policy_in_tree_checked(workspace, paths);
  ASSERT_TRUE(checked);
  for (const PathPolicy& row : *checked) {
    EXPECT_EQ(row.visibility, Visibility::internal());
    EXPECT_FALSE(row.published);
  }
}

TEST(PathPolicyInTree, ARuleFileThatCannotBeReadStopsOnlyTheCheckedForm) {
  const testing::ScratchDir dir;
  Workspace workspace;
  workspace.root = dir.path();
  const std::vector<std::string> paths = {"a.key"};
  const std::string file = (dir.path() / ".varnattributes").string();
  const auto put_text = [&](const std::string& text) { dir.write(".varnattributes", text); };
  // The text is ignored; the parameter is there so that all the put functions fit one table
  // column.
  const auto put_dir = [&](const std::string&) { dir.mkdir(".varnattributes"); };
  const auto put_locked = [&](const std::string& text) {
    dir.write(".varnattributes", text);
    ::chmod(file.c_str(), 0);
  };
  // The oversized text is (16 << 20) + 1 = 16777217 bytes, one byte past 16 MiB.
  const struct {
    const char* name;
    std::function<void(const std::string&)> put;
    std::string text;
    std::string why;
  } cases[] = {
      {"not UTF-8", put_text, "*.key restricted=alice\n\xc3\x28\n", "is not valid UTF-8 text"},
      {"a directory", put_dir, "", "is not a regular file"},
      {"too large", put_text, std::string((16u << 20) + 1, '#'),
       "is larger than a rule file may be"},
      {"unreadable", put_locked, "*.key restricted=alice\n", "cannot be read (Permission denied)"},
  };
  for (const auto& c : cases) {
    if (std::string(c.name) == "unreadable" && ::geteuid() == 0) continue;  // root reads it
    // The case before may have left a directory under this name, which a plain write could not
    // replace; on the first pass there is nothing to remove.
    std::filesystem::remove_all(file);
    c.put(c.text);
    auto checked = path_policy_in_tree_checked(workspace, paths);
    ASSERT_FALSE(checked) << c.name;
    EXPECT_EQ(checked.error().message, "cannot decide the visibility of a.key: .varnattributes " +
                                           c.why + " — mend it, then apply the patch again")
        << c.name;
    // The report form reads it as no rule, except that a line which is not UTF-8 takes only
    // itself out: the rules around it still decide.
    const std::vector<PathPolicy> lenient = path_policy_in_tree(workspace, paths);
    ASSERT_EQ(lenient.size(), 1u);
    // In the not UTF-8 case the first line is sound and restricts a.key to alice, and only the
    // second line drops out. The unreadable case holds that same rule but yields internal, as none
    // of its text can be had.
    EXPECT_EQ(lenient[0].visibility, std::string(c.name) == "not UTF-8"
                                         ? Visibility::restricted({"alice"})
                                         : Visibility::internal())
        << c.name;
    // With nothing to decide, nothing is read.
    EXPECT_TRUE(path_policy_in_tree_checked(workspace, {})) << c.name;
  }
  ::chmod(file.c_str(), 0600);
}

}  // namespace
}  // namespace varn::work
