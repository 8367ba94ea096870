#include "varn-work/sync/git_mirror_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

codec::Oid marks_version(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

TEST(MirrorMarks, ParsesEachLineAndTheFirstBadLineEndsTheReading) {
  const std::string v1(64, 'a');
  const std::string v2(64, 'B');  // upper case is accepted
  struct Case {
    const char* name;
    std::string text;
    std::expected<MirrorMarks, std::string> expected;
  };
  MirrorMarks two_versions_one_commit;
  two_versions_one_commit.by_sha = {{"c1", {marks_version(0xbb), MarkOrigin::kGit}}};
  two_versions_one_commit.by_version = {{marks_version(0xaa), {"c1", MarkOrigin::kVarn}},
                                        {marks_version(0xbb), {"c1", MarkOrigin::kGit}}};
  MirrorMarks later_wins;
  later_wins.by_sha = {{"c1", {marks_version(0xaa), MarkOrigin::kVarn}},
                       {"c2", {marks_version(0xaa), MarkOrigin::kVarn}}};
  later_wins.by_version = {{marks_version(0xaa), {"c2", MarkOrigin::kVarn}}};
  const std::vector<Case> cases = {
      {"empty", "", MirrorMarks{}},
      {"two versions on one commit, blank lines and CRLF, a fourth word ignored",
       "\n  c1 " + v1 + " varn\r\n\nc1 " + v2 + " git extra\n", two_versions_one_commit},
      {"a later line for the same version wins", "c1 " + v1 + " varn\nc2 " + v1 + " varn\n",
       later_wins},
      {"two words", "c1 " + v1 + " varn\n\nc2 " + v1 + "\n",
       std::unexpected(std::string("marks line 3: expected `<sha> <change-id> <origin>`"))},
      {"the origin is checked before the id", "c1 short hg\n",
       std::unexpected(std::string("marks line 1: unknown origin 'hg'"))},
      {"a short id", "c1 " + v1.substr(1) + " git\n",
       std::unexpected(std::string("marks line 1: bad change id"))},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_mirror_marks(c.text), c.expected) << c.name;
  EXPECT_EQ(mirror_commit_field(two_versions_one_commit, marks_version(0xaa)), "c1");
  EXPECT_EQ(mirror_commit_field(two_versions_one_commit, marks_version(0xcc)), std::nullopt);
}

TEST(MirrorMarks, AMissingOrMalformedFileIsNoMarks) {
  testing::ScratchDir dir;
  const std::filesystem::path store = dir.path() / ".varn";
  EXPECT_EQ(load_mirror_marks(store), std::nullopt);
  dir.write(".varn/git-mirror/marks", "c1 nothing\n");
  EXPECT_EQ(load_mirror_marks(store), std::nullopt);
  dir.write(".varn/git-mirror/marks", "c1 " + std::string(64, 'a') + " varn\n");
  ASSERT_TRUE(load_mirror_marks(store).has_value());
  EXPECT_EQ(mirror_commit_field(*load_mirror_marks(store), marks_version(0xaa)), "c1");
}

}  // namespace
}  // namespace varn::work
