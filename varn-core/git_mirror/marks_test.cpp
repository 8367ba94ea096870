/*
 * Checks the two-way map between commits and versions through its text form and its lookups. The
 * round-trip cases build the maps with insert_mark, compare the output of format_mirror_marks with
 * the exact lines expected, and parse that text back to the same maps. Line order carries meaning
 * there, because a later line replaces an earlier one in each direction. The other tests cover
 * letter case and how repoint_mark changes the commit direction.
 */
#include "varn-core/git_mirror/marks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::core {
namespace {

codec::Oid mark_id(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

std::string mark_line(std::string_view commit, std::uint8_t fill, std::string_view origin) {
  return std::string(commit) + " " + codec::hex_encode(mark_id(fill)) + " " + std::string(origin) +
         "\n";
}

// Each case is built by marking in order, as the mirror does; the file written from it must
// read back to the same two maps.
TEST(MirrorMarks, WrittenFileReadsBackToBothMaps) {
  struct Mark {
    std::string commit;
    std::uint8_t version;
    MarkOrigin origin;
  };
  struct Case {
    const char* name;
    std::vector<Mark> marks;
    std::string text;
  };
  // The last case needs both order rules at once. Version 0x21 moves from ff to aa, then 0x22
  // takes over aa in by_sha. The ff line must precede the aa line of 0x21, or by_version would
  // read back ff; that line must precede the one of 0x22, or by_sha would give aa to 0x21.
  const std::vector<Case> cases = {
      {"empty", {}, ""},
      {"one commit per version, in commit order",
       {{"c2", 0x02, MarkOrigin::kGit}, {"c1", 0x01, MarkOrigin::kVarn}},
       mark_line("c1", 0x01, "varn") + mark_line("c2", 0x02, "git")},
      {"two versions on one commit: the one by_sha keeps is written last",
       {{"c1", 0xbb, MarkOrigin::kVarn}, {"c1", 0xaa, MarkOrigin::kGit}},
       mark_line("c1", 0xbb, "varn") + mark_line("c1", 0xaa, "git")},
      {"a version moved to a commit that sorts before the one it left",
       {{"ff", 0x21, MarkOrigin::kVarn}, {"aa", 0x21, MarkOrigin::kGit}},
       mark_line("ff", 0x21, "varn") + mark_line("aa", 0x21, "git")},
      {"a moved version whose new commit another version keeps",
       {{"ff", 0x21, MarkOrigin::kVarn},
        {"aa", 0x21, MarkOrigin::kGit},
        {"aa", 0x22, MarkOrigin::kVarn}},
       mark_line("ff", 0x21, "varn") + mark_line("aa", 0x21, "git") +
           mark_line("aa", 0x22, "varn")},
  };
  for (const Case& c : cases) {
    MirrorMarks marks;
    for (const Mark& m : c.marks) insert_mark(marks, m.commit, mark_id(m.version), m.origin);
    const std::string text = format_mirror_marks(marks);
    EXPECT_EQ(text, c.text) << c.name;
    // A parse error fails here too, since an expected that holds an error does not equal a plain
    // value.
    EXPECT_EQ(parse_mirror_marks(text), marks) << c.name;
  }
}

TEST(MirrorMarks, UpperCaseIsReadAndWrittenLower) {
  const auto marks = parse_mirror_marks("C1 " + std::string(64, 'A') + " varn\n");
  ASSERT_TRUE(marks.has_value());
  EXPECT_EQ(format_mirror_marks(*marks), mark_line("c1", 0xaa, "varn"));
  EXPECT_TRUE(has_mark(*marks, "c1"));
}

TEST(MirrorMarks, LookupsAndRepointFollowTheVersion) {
  MirrorMarks marks;
  insert_mark(marks, "c1", mark_id(0x01), MarkOrigin::kGit);
  insert_mark(marks, "c1", mark_id(0x02), MarkOrigin::kVarn);
  EXPECT_EQ(version_for_sha(marks, "c1"), mark_id(0x02));
  EXPECT_TRUE(has_mark(marks, "c1"));
  EXPECT_FALSE(has_mark(marks, "c2"));
  EXPECT_EQ(version_for_sha(marks, "c2"), std::nullopt);
  EXPECT_EQ(mirror_commit_field(marks, mark_id(0x01)), "c1");
  EXPECT_EQ(mirror_commit_field(marks, mark_id(0x03)), std::nullopt);

  // After the second mark by_sha holds 0x02 for c1, while by_version still maps 0x01 to c1 with
  // kGit. Repointing takes the origin from there, so kVarn gives way along with the version.
  repoint_mark(marks, mark_id(0x01));
  EXPECT_EQ(marks.by_sha.at("c1"), (std::pair{mark_id(0x01), MarkOrigin::kGit}));
  const MirrorMarks before = marks;
  repoint_mark(marks, mark_id(0x03));  // unknown: nothing changes
  EXPECT_EQ(marks, before);
}

}  // namespace
}  // namespace varn::core
