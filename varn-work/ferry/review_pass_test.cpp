#include "varn-work/ferry/review_pass.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "varn-core/git_mirror/marks.hpp"
#include "varn-work/testing/lane_store.hpp"
#include "varn-work/testing/mirror_git_repo.hpp"
#include "varn-work/testing/signed_history.hpp"

namespace varn::work {
namespace {

constexpr std::string_view kReviewGoneChange = "0123456789abcdef0123456789abcdef";

// A repository with a projected change, a signed change git does not carry, and a working change
// on top; its mirror holds one commit that every review branch of the test names.
struct ReviewReapRepo {
  testing::SignedHistory history;
  testing::MirrorGitRepo git;
  GitMirror mirror;
  git_oid commit{};
  std::string projected;
  std::string signed_only;
  std::string working;

  ReviewReapRepo() {
    git_repository* opened = nullptr;
    EXPECT_EQ(git_repository_open(&opened, (git.dir.path() / "mirror.git").c_str()), 0);
    mirror.repo.reset(opened);
    mirror.dir = git.dir.path() / "state";
    std::filesystem::create_directories(mirror.dir);
    commit = git.commit(git.tree({}), 1, {});
    const codec::Oid carried = history.record({{"a.txt", "1"}}, "projected");
    core::insert_mark(mirror.marks, testing::MirrorGitRepo::hex(commit), carried,
                      core::MarkOrigin::kVarn);
    projected = change_key(history.handle, carried);
    signed_only = change_key(history.handle, history.record({{"a.txt", "2"}}, "signed only"));
    working = change_key(history.handle, history.working({{"a.txt", "3"}}, "wip"));
    testing::register_lane(history.dir, history.handle, "lane-bbbbbb", testing::LaneOwner::kNone);
  }

  void branch(const std::string& name) {
    git_reference* ref = nullptr;
    ASSERT_EQ(git_reference_create(&ref, git.repo.get(), ("refs/heads/review/" + name).c_str(),
                                   &commit, 1, "t"),
              0);
    git_reference_free(ref);
  }
  bool has_branch(const std::string& name) {
    git_reference* ref = nullptr;
    if (git_reference_lookup(&ref, git.repo.get(), ("refs/heads/review/" + name).c_str()) != 0) {
      return false;
    }
    git_reference_free(ref);
    return true;
  }
  WipRecord record(std::string change, std::string dock, std::string lane) const {
    return WipRecord{std::move(change),
                     std::move(dock),
                     testing::MirrorGitRepo::hex(commit),
                     std::string(64, 'e'),
                     1,
                     std::move(lane)};
  }
};

TEST(ReapReviewRecord, KeepsOrReapsWithTheReason) {
  ReviewReapRepo r;
  struct Row {
    const char* name;
    std::string position_lane;
    WipRecord record;
    std::string branch;  // the review branch the record names
    std::string note;    // empty: the record stays
  };
  const std::string gone = std::string(kReviewGoneChange);
  const std::vector<Row> rows = {
      {"the primary's record, seen from a lane", "lane-aaaaaa", r.record(gone, "main", ""), "main",
       ""},
      {"another live lane's record", "lane-aaaaaa", r.record(gone, "main", "lane-bbbbbb"),
       "lane-bbbbbb", ""},
      {"a gone lane's record", "", r.record(r.working, "main", "lane-cccccc"), "lane-cccccc",
       "reaped review/lane-cccccc (change " + r.working.substr(0, 8) +
           " — lane 'lane-cccccc' is gone)"},
      {"the working change's record", "", r.record(r.working, "main", ""), "main", ""},
      {"another dock's projected change", "", r.record(r.projected, "other", ""), "other",
       "reaped review/other (change " + r.projected.substr(0, 8) + " projected)"},
      {"a signed change git does not carry", "", r.record(r.signed_only, "main", ""), "main",
       "reaped review/main (change " + r.signed_only.substr(0, 8) +
           " signed, no land has carried it)"},
      {"a change no signed version bears", "", r.record(gone, "main", ""), "main",
       "reaped review/main (change 01234567 abandoned or superseded)"},
      {"this lane's record of another change", "lane-aaaaaa",
       r.record(r.signed_only, "main", "lane-aaaaaa"), "lane-aaaaaa",
       "reaped review/lane-aaaaaa (change " + r.signed_only.substr(0, 8) +
           " signed, no land has carried it)"},
  };
  for (const Row& row : rows) {
    r.branch(row.branch);
    FerryReport report;
    const bool stays =
        reap_review_record(row.position_lane, r.history.handle, r.mirror, report, row.record);
    EXPECT_EQ(stays, row.note.empty()) << row.name;
    EXPECT_EQ(r.has_branch(row.branch), row.note.empty()) << row.name;
    EXPECT_EQ(report.notes,
              row.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.note})
        << row.name;
  }
}

TEST(ReviewPass, WithoutWipReapsInPlaceAndSavesWhatStays) {
  ReviewReapRepo r;
  const std::string gone = std::string(kReviewGoneChange);
  const std::vector<WipRecord> records = {
      r.record(gone, "main", "lane-bbbbbb"),
      r.record(gone, "main", ""),
      r.record(r.working, "main", ""),
      r.record(gone, "main", "lane-cccccc"),
  };
  ASSERT_TRUE(save_wip(r.mirror.dir, records).has_value());
  r.branch("main");
  FerryReport report;
  ASSERT_TRUE(review_pass(r.history.handle, r.mirror, false, std::nullopt, report).has_value());
  EXPECT_EQ(load_wip(r.mirror.dir), (std::vector<WipRecord>{records[0], records[2]}));
  EXPECT_EQ(report.notes.size(), 2U);
  EXPECT_FALSE(report.closing_line.has_value());
  // A second run finds nothing to reap and deletes nothing it does not find.
  FerryReport again;
  ASSERT_TRUE(review_pass(r.history.handle, r.mirror, false, std::nullopt, again).has_value());
  EXPECT_TRUE(again.notes.empty());

  // Nothing left to keep still leaves the file, empty.
  ASSERT_TRUE(save_wip(r.mirror.dir, {r.record(gone, "main", "")}).has_value());
  FerryReport emptied;
  ASSERT_TRUE(review_pass(r.history.handle, r.mirror, false, std::nullopt, emptied).has_value());
  EXPECT_TRUE(std::filesystem::exists(r.mirror.dir / "wip"));
  EXPECT_TRUE(load_wip(r.mirror.dir).empty());
}

}  // namespace
}  // namespace varn::work
