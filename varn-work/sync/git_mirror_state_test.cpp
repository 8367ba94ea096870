/*
 * Checks the mirror's files by writing their text into scratch directories and reading it back
 * through the loaders, and by saving records and comparing the text on disk. Ids made by repeating
 * one byte let the hex text in a file be matched by eye with the expected id. Table cases carry a
 * name that is printed when one fails.
 */
#include "varn-work/sync/git_mirror_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/testing/history_graph.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

// A fill of 0xaa gives the id whose hex form is 64 times `a`, which is how the file texts below
// spell it.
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
  // Both versions keep their own entry, but the commit can name just one, and the later line's
  // takes it.
  MirrorMarks two_versions_one_commit;
  two_versions_one_commit.by_sha = {{"c1", {marks_version(0xbb), MarkOrigin::kGit}}};
  two_versions_one_commit.by_version = {{marks_version(0xaa), {"c1", MarkOrigin::kVarn}},
                                        {marks_version(0xbb), {"c1", MarkOrigin::kGit}}};
  // The reverse case: the version now points at c2, while c1 stays in by_sha and still resolves to
  // it.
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
  // Goes by version: aa still finds c1 although c1 itself now names bb.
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

TEST(GitMirrorState, LandedMainIsTheVersionMarkedForTheRecordedMain) {
  const std::string marks =
      "c1 " + std::string(64, 'a') + " varn\nc2 " + std::string(64, 'B') + " git\n";
  struct Case {
    const char* name;
    std::optional<std::string> state;
    std::optional<std::string> marks;
    std::optional<codec::Oid> expected;
  };
  // Each malformed file fails as a whole: a sound `git-main` line does not help when `varn-head`
  // is too short, and a sound c1 line is lost to the broken c3 line after it. For the marked main,
  // c2 leads to the id written as 64 `B`s, which is 0xbb in each byte.
  const std::vector<Case> cases = {
      {"no mirror files", std::nullopt, std::nullopt, std::nullopt},
      {"main marked", "varn-head " + std::string(64, 'c') + "\ngit-main c2\n", marks,
       marks_version(0xbb)},
      {"main the marks do not know", "git-main c9\n", marks, std::nullopt},
      {"no recorded main", "varn-head " + std::string(64, 'c') + "\n", marks, std::nullopt},
      {"marks missing", "git-main c1\n", std::nullopt, std::nullopt},
      {"state malformed", "git-main c1\nvarn-head 12\n", marks, std::nullopt},
      {"marks malformed", "git-main c1\n", marks + "c3 x\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh repository per case keeps one case's files from showing up in the next.
    testing::HistoryGraph repo;
    if (c.state) repo.dir.write(".varn/git-mirror/state", *c.state);
    if (c.marks) repo.dir.write(".varn/git-mirror/marks", *c.marks);
    EXPECT_EQ(load_git_mirror_state(repo.handle), c.expected) << c.name;
  }
}

TEST(GitMirrorState, PrNumberGoesByChangeIdElseByVersionId) {
  testing::HistoryGraph repo;
  const codec::Oid with_change = repo.node(testing::vid(0x01), {.change = testing::cid(0x0c)});
  const codec::Oid without = repo.node(testing::vid(0x02), {.parents = {with_change}});
  const codec::Oid unlisted = repo.node(testing::vid(0x03), {.change = testing::cid(0x0d)});
  EXPECT_EQ(pr_number_for(repo.handle, with_change), std::nullopt);  // no pr-map yet
  // The first line is keyed by the version id of a version that has a change id, so its 5 must be
  // passed over. Of the two lines for change 0x0c the first wins, and `+12` reads as 12 despite
  // the sign and the CRLF. `-4` is not accepted as a number, so 0x0d ends up with none.
  repo.dir.write(".varn/git-mirror/pr-map",
                 codec::hex_encode(with_change) + " by-version-id 5\n" +
                     codec::hex_encode(testing::cid(0x0c)) + " review/a +12 open\r\n" +
                     codec::hex_encode(testing::cid(0x0c)) + " review/b 13\n" +
                     codec::hex_encode(testing::cid(0x0d)) + " review/c -4\n" +
                     codec::hex_encode(without) + " review/d 7 merged\n");
  EXPECT_EQ(pr_number_for(repo.handle, with_change), 12u);
  EXPECT_EQ(pr_number_for(repo.handle, without), 7u);
  EXPECT_EQ(pr_number_for(repo.handle, unlisted), std::nullopt);
}

TEST(GitMirrorState, SavesMarksStateAndConfigInThatOrder) {
  testing::ScratchDir dir;
  const std::filesystem::path mirror = dir.path() / "git-mirror";
  std::filesystem::create_directories(mirror);
  MirrorMarks marks;
  core::insert_mark(marks, "c1", marks_version(0xaa), MarkOrigin::kVarn);
  const MirrorState state{{marks_version(0xaa)}, "c1"};
  const codec::KeyValues config{{"gitdir", "../mirror.git"}, {"dock", "main"}};
  ASSERT_TRUE(save_mirror_records(mirror, marks, state, config).has_value());
  EXPECT_EQ(core::read_text_or_empty(mirror / "marks"), core::format_mirror_marks(marks));
  EXPECT_EQ(core::read_text_or_empty(mirror / "state"), core::format_mirror_state(state));
  // Keys come out sorted, dock before gitdir, although the list above gives them the other way
  // round.
  EXPECT_EQ(core::read_text_or_empty(mirror / "config"), "dock = main\ngitdir = ../mirror.git\n");

  // `state` cannot be replaced (a directory stands there): marks are new, config stays old.
  std::filesystem::remove(mirror / "state");
  // With an entry inside, the directory is not empty, so neither a rename over it nor a plain
  // remove can clear the way.
  std::filesystem::create_directories(mirror / "state" / "blocker");
  core::insert_mark(marks, "c2", marks_version(0xbb), MarkOrigin::kGit);
  const auto failed = save_mirror_records(mirror, marks, state, {{"gitdir", "elsewhere"}});
  ASSERT_FALSE(failed.has_value());
  // Only the front of the text is compared, since this test does not fix what follows the path.
  EXPECT_TRUE(failed.error().starts_with("write " + (mirror / "state").string() + ": "))
      << failed.error();
  EXPECT_EQ(core::read_text_or_empty(mirror / "marks"), core::format_mirror_marks(marks));
  EXPECT_EQ(core::read_text_or_empty(mirror / "config"), "dock = main\ngitdir = ../mirror.git\n");
}

TEST(GitMirrorWip, RecordsRoundTripAndUpsertReplacesOneReview) {
  testing::ScratchDir dir;
  const std::string v(64, 'e');
  // Same change and dock but different lanes, so they are two reviews and live side by side.
  const std::vector<WipRecord> records = {
      {"kchange1", "main", "c1", v, 1, ""},
      {"kchange1", "main", "c2", v, 2, "lane-7"},
  };
  auto text = format_wip_records(records);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "kchange1 main c1 " + v + " 1 -\nkchange1 main c2 " + v + " 2 lane-7\n");
  EXPECT_EQ(load_wip(dir.path()), std::vector<WipRecord>{});
  ASSERT_TRUE(save_wip(dir.path(), records).has_value());
  // The `-` written for the empty lane is read back as empty.
  EXPECT_EQ(load_wip(dir.path()), records);
  // A field holding white space would shift the line's fields when read back: refused.
  EXPECT_FALSE(format_wip_records({{"k", "my dock", "c", v, 1, ""}}).has_value());

  struct Case {
    const char* name;
    WipRecord record;
    std::vector<WipRecord> expected;
  };
  // In the first case records[0] goes and the lane-7 record moves up to the front; the round
  // differs too, 2 against 1, and that does not keep the old record.
  const std::vector<Case> cases = {
      {"same change, dock and lane: replaced, moved to the end",
       {"kchange1", "main", "c3", v, 2, ""},
       {records[1], {"kchange1", "main", "c3", v, 2, ""}}},
      {"another lane: appended",
       {"kchange1", "main", "c4", v, 1, "lane-8"},
       {records[0], records[1], {"kchange1", "main", "c4", v, 1, "lane-8"}}},
      {"another dock: appended",
       {"kchange1", "side", "c5", v, 1, ""},
       {records[0], records[1], {"kchange1", "side", "c5", v, 1, ""}}},
  };
  for (const Case& c : cases) {
    std::vector<WipRecord> list = records;
    upsert_wip_record(list, c.record);
    EXPECT_EQ(list, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace varn::work
