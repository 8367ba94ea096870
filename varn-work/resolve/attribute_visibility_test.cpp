/*
 * Runs path_visibility_from_attributes against real files in a scratch directory, first for the
 * visibility it answers and then for the exact text of each refusal. A Workspace with nothing but
 * its root set is enough here.
 */
#include "varn-work/resolve/attribute_visibility.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

using codec::Visibility;

TEST(PathVisibilityFromAttributes, TheRootsRulesOnDiskDecide) {
  const testing::ScratchDir dir;
  Workspace workspace;
  workspace.root = dir.path();
  // No file: no rule.
  EXPECT_EQ(path_visibility_from_attributes(workspace, "a.txt"), Visibility::internal());
  dir.write(".varnattributes", "*.key restricted=alice\n");
  // A file in a subdirectory is not read.
  dir.write("sub/.varnattributes", "* restricted=bob\n");
  EXPECT_EQ(path_visibility_from_attributes(workspace, "a.key"), Visibility::restricted({"alice"}));
  // With the nested file counted, `sub/a.txt` would come out restricted to bob.
  EXPECT_EQ(path_visibility_from_attributes(workspace, "sub/a.txt"), Visibility::internal());
}

TEST(PathVisibilityFromAttributes, AFileThatCannotBeReadAsRulesIsRefusedByName) {
  const testing::ScratchDir dir;
  Workspace workspace;
  workspace.root = dir.path();
  // Folds answer and error into one string, so a case that is wrongly answered fails the
  // comparison instead of reading an error that is not there.
  const auto refusal = [&] {
    auto answer = path_visibility_from_attributes(workspace, "a.key");
    return answer ? std::string("answered") : answer.error().message;
  };
  // 0xC3 opens a two-byte UTF-8 sequence and 0x28 cannot continue it, so the good first line does
  // not save the file.
  dir.write(".varnattributes", "*.key restricted=alice\n\xc3\x28\n");
  EXPECT_EQ(refusal(),
            "cannot decide the visibility of a.key: .varnattributes is not valid UTF-8 text — "
            "mend it, then resolve again");
  std::filesystem::remove(dir.path() / ".varnattributes");
  dir.mkdir(".varnattributes");
  EXPECT_EQ(refusal(),
            "cannot decide the visibility of a.key: .varnattributes is not a regular file — mend "
            "it, then resolve again");
  std::filesystem::remove(dir.path() / ".varnattributes");
  // Root can read a file whatever its mode bits say, so mode 0 would cause no refusal there.
  if (::geteuid() != 0) {
    dir.write(".varnattributes", "*.key restricted=alice\n");
    ::chmod((dir.path() / ".varnattributes").c_str(), 0);
    EXPECT_EQ(refusal(),
              "cannot decide the visibility of a.key: .varnattributes cannot be read (Permission "
              "denied) — mend it, then resolve again");
  }
}

}  // namespace
}  // namespace varn::work
