/*
 * Exercises the reaping and the renewal of review records against a real git repository and a
 * signed history, both built afresh for each test. The shared fixture holds changes in three
 * states (projected, signed only, still being worked on), one live lane and two commits, so a test
 * can put a review branch at the recorded commit or at a foreign one. The reaping tests call the
 * decision for a single record and compare the verdict, the branch and the exact note. The pass
 * tests save a record list first, run the whole pass and then load the list back from the mirror's
 * directory.
 */
#include "varn-work/ferry/review_pass.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"

#include "varn-core/git_mirror/marks.hpp"
#include "varn-work/testing/lane_store.hpp"
#include "varn-work/testing/mirror_git_repo.hpp"
#include "varn-work/testing/signed_history.hpp"

namespace varn::work {
namespace {

// A well-formed key of 32 lower-case hex digits that no change in the fixture's history bears. A
// record with it therefore passes the field checks and is judged on its change; the notes show its
// first eight digits, 01234567.
constexpr std::string_view kReviewGoneChange = "0123456789abcdef0123456789abcdef";

// A repository with a projected change, a signed change git does not carry, and a working change
// on top; its mirror holds one commit that every review branch of the test names.
struct ReviewReapRepo {
  testing::SignedHistory history;
  testing::MirrorGitRepo git;
  GitMirror mirror;
  git_oid commit{};
  // A commit no review wrote, as a stranger with push rights would leave it.
  git_oid stranger{};
  // Records and notes name a change by its key. `working_version` below is the version id that the
  // working change has at the moment, which a record stores separately.
  std::string projected;
  std::string signed_only;
  std::string working;
  codec::Oid working_version{};

  ReviewReapRepo() {
    git_repository* opened = nullptr;
    // EXPECT rather than ASSERT, because the ASSERT macros return from the enclosing function and
    // cannot be used in a constructor.
    EXPECT_EQ(git_repository_open(&opened, (git.dir.path() / "mirror.git").c_str()), 0);
    // The mirror owns this second handle on the repository that `git` also has open, so branches
    // made through one are seen through the other.
    mirror.repo.reset(opened);
    mirror.dir = git.dir.path() / "state";
    std::filesystem::create_directories(mirror.dir);
    commit = git.commit(git.tree({}), 1, {});
    // Same empty tree as `commit` but other arguments, so the two ids differ and a test can tell
    // whose commit a branch names.
    stranger = git.commit(git.tree({}), 2, {}, "not a review");
    const codec::Oid carried = history.record({{"a.txt", "1"}}, "projected");
    // Only this version gets a mark, and the mark is what makes its change count as projected. The
    // next change is signed without one and so counts as not yet carried.
    core::insert_mark(mirror.marks, testing::MirrorGitRepo::hex(commit), carried,
                      core::MarkOrigin::kVarn);
    projected = change_key(history.handle, carried);
    signed_only = change_key(history.handle, history.record({{"a.txt", "2"}}, "signed only"));
    working_version = history.working({{"a.txt", "3"}}, "wip");
    working = change_key(history.handle, working_version);
    // Makes `lane-bbbbbb` the one live lane. `lane-cccccc` is never registered, which is why its
    // records count as those of a gone lane.
    testing::register_lane(history.dir, history.handle, "lane-bbbbbb", testing::LaneOwner::kNone);
  }

  void branch(const std::string& name) { branch(name, commit); }
  void branch(const std::string& name, const git_oid& at) {
    git_reference* ref = nullptr;
    // The 1 forces the creation, so a branch that already exists is moved instead of causing a
    // failure. Tables that use `main` in several rows rely on this.
    ASSERT_EQ(git_reference_create(&ref, git.repo.get(), ("refs/heads/review/" + name).c_str(), &at,
                                   1, "t"),
              0);
    git_reference_free(ref);
  }
  // A missing branch is no error here, so a test can call this without knowing what the pass
  // before it left behind.
  void drop_branch(const std::string& name) {
    git_reference* ref = nullptr;
    if (git_reference_lookup(&ref, git.repo.get(), ("refs/heads/review/" + name).c_str()) == 0) {
      // Deleting removes the branch from the repository but does not free the handle, so the free
      // below is still needed.
      EXPECT_EQ(git_reference_delete(ref), 0);
      git_reference_free(ref);
    }
  }
  bool has_branch(const std::string& name) { return !branch_target(name).empty(); }
  // The commit the branch names, empty when there is none.
  std::string branch_target(const std::string& name) {
    git_reference* ref = nullptr;
    if (git_reference_lookup(&ref, git.repo.get(), ("refs/heads/review/" + name).c_str()) != 0) {
      return {};
    }
    // The id belongs to the reference, so it is turned into text before the reference is freed. A
    // symbolic reference has no target and reads as no branch.
    const git_oid* target = git_reference_target(ref);
    std::string text = target == nullptr ? std::string() : testing::MirrorGitRepo::hex(*target);
    git_reference_free(ref);
    return text;
  }
  // Fills in what passes the field checks: a full sha, a version of 64 digits and round 1. The
  // version is a filler that is not the working change's, so a test that wants an unchanged review
  // has to set the real one. With an empty lane the branch is named after the dock, otherwise
  // after the lane.
  WipRecord record(std::string change, std::string dock, std::string lane) const {
    return WipRecord{std::move(change),
                     std::move(dock),
                     testing::MirrorGitRepo::hex(commit),
                     std::string(64, 'e'),
                     1,
                     std::move(lane)};
  }
};

// Ownership is judged before the change. The primary's record stays when seen from a lane although
// its change is nowhere in the history, while the gone lane's record falls although it names the
// working change.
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
    // Rows share one repository and the row before may have deleted this branch or kept it, so it
    // is put at the recorded commit again.
    r.branch(row.branch);
    FerryReport report;
    const bool stays =
        reap_review_record(row.position_lane, r.history.handle, r.mirror, report, row.record);
    // One field drives the three checks: an empty note means that the record stays, its branch
    // survives and the report is silent, and a filled one means the reverse.
    EXPECT_EQ(stays, row.note.empty()) << row.name;
    EXPECT_EQ(r.has_branch(row.branch), row.note.empty()) << row.name;
    EXPECT_EQ(report.notes,
              row.note.empty() ? std::vector<std::string>{} : std::vector<std::string>{row.note})
        << row.name;
  }
}

// Of the four records the first stays for its live lane and the third for its working change. The
// second falls because its change is unknown, the fourth because its lane is not registered.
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
  // `lane-cccccc` gets no branch, so one of the two records is reaped with nothing to delete.
  r.branch("main");
  FerryReport report;
  ASSERT_TRUE(review_pass(r.history.handle, r.mirror, false, std::nullopt, report).has_value());
  // Vectors compare element by element, so this also checks that the survivors keep their order.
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

// The state of the branch decides what is deleted and what the note adds, never whether the record
// stays: both rows are dropped with the branch moved and again with it missing.
TEST(ReapReviewRecord, LeavesABranchThatNoLongerNamesTheRecordsCommit) {
  ReviewReapRepo r;
  const std::string gone = std::string(kReviewGoneChange);
  const std::string mine = testing::MirrorGitRepo::hex(r.commit);
  const std::string theirs = testing::MirrorGitRepo::hex(r.stranger);
  struct Row {
    const char* name;
    WipRecord record;
    std::string branch;
    std::string reason;  // the reaping note's own text
  };
  const std::vector<Row> rows = {
      {"a gone lane", r.record(gone, "main", "lane-cccccc"), "lane-cccccc",
       "reaped review/lane-cccccc (change 01234567 — lane 'lane-cccccc' is gone)"},
      {"this position's old change", r.record(gone, "main", ""), "main",
       "reaped review/main (change 01234567 abandoned or superseded)"},
  };
  for (const Row& row : rows) {
    // Moved by someone else: the branch stays where they put it.
    r.branch(row.branch, r.stranger);
    FerryReport moved;
    EXPECT_FALSE(reap_review_record("", r.history.handle, r.mirror, moved, row.record)) << row.name;
    EXPECT_EQ(r.branch_target(row.branch), theirs) << row.name;
    // The remark about the branch is joined to the reason in a single note, with the recorded sha
    // cut to twelve digits.
    EXPECT_EQ(moved.notes,
              std::vector<std::string>{row.reason + " — left review/" + row.branch +
                                       " alone: it no longer names " + mine.substr(0, 12)})
        << row.name;

    // Already gone: nothing to leave, nothing said about it.
    r.drop_branch(row.branch);
    FerryReport absent;
    EXPECT_FALSE(reap_review_record("", r.history.handle, r.mirror, absent, row.record))
        << row.name;
    EXPECT_FALSE(r.has_branch(row.branch)) << row.name;
    EXPECT_EQ(absent.notes, std::vector<std::string>{row.reason}) << row.name;
  }
}

TEST(ReapReviewRecord, DropsARecordNoReviewWroteWithoutTouchingABranch) {
  ReviewReapRepo r;
  // Spoils one field of a sound record, so the rejection can only come from that field. Left
  // intact, this record would be reaped on the primary and take `main` with it, so the surviving
  // branch shows that the fields are checked first.
  const auto with = [&r](auto change) {
    WipRecord record = r.record(r.signed_only, "main", "");
    change(record);
    return record;
  };
  struct Row {
    const char* name;
    WipRecord record;
    std::string shown;  // "{field} '{caged value}'"
  };
  // The note shows control characters as visible symbols: 0x1b becomes U+241B and 0x07 becomes
  // U+2407, while the lone byte 0x9b, which is not valid UTF-8, becomes U+FFFD. The short values
  // miss by one digit (31 of 32, 39 of 40, 63 of 64); the sha ending in 0x9b has its full 40 bytes
  // and fails on content alone.
  const std::vector<Row> rows = {
      {"a lane that steers the terminal", with([](WipRecord& w) { w.lane = "\x1b]0;PWNED\x07x"; }),
       "lane '\u241b]0;PWNED\u2407x'"},
      {"a lane that climbs out of refs", with([](WipRecord& w) { w.lane = "../../HEAD"; }),
       "lane '../../HEAD'"},
      {"a dock with a slash", with([](WipRecord& w) { w.dock = "review/x"; }), "dock 'review/x'"},
      {"an upper-case change", with([](WipRecord& w) { w.change = std::string(32, 'A'); }),
       "change '" + std::string(32, 'A') + "'"},
      {"a change of 31 digits", with([](WipRecord& w) { w.change = std::string(31, 'a'); }),
       "change '" + std::string(31, 'a') + "'"},
      {"a short sha", with([](WipRecord& w) { w.sha.pop_back(); }),
       "sha '" + testing::MirrorGitRepo::hex(r.commit).substr(0, 39) + "'"},
      {"a sha with a control character",
       with([](WipRecord& w) { w.sha = std::string(39, 'a') + "\x9b"; }),
       "sha '" + std::string(39, 'a') + "\ufffd'"},
      {"a version of 63 digits", with([](WipRecord& w) { w.version = std::string(63, 'e'); }),
       "version '" + std::string(63, 'e') + "'"},
      {"round 0", with([](WipRecord& w) { w.round = 0; }), "round '0'"},
  };
  r.branch("main");
  r.branch("lane-bbbbbb");
  for (const Row& row : rows) {
    // Seen from the lane, a sound record of the primary would stay. Dropping it here as well shows
    // that malformed fields are caught before ownership is looked at.
    for (const std::string position : {"", "lane-bbbbbb"}) {
      FerryReport report;
      EXPECT_FALSE(reap_review_record(position, r.history.handle, r.mirror, report, row.record))
          << row.name;
      EXPECT_EQ(report.notes, std::vector<std::string>{"reaped a wip record whose " + row.shown +
                                                       " is not what a review writes — no "
                                                       "review branch touched"})
          << row.name;
      EXPECT_TRUE(r.has_branch("main")) << row.name;
      EXPECT_TRUE(r.has_branch("lane-bbbbbb")) << row.name;
    }
  }
}

TEST(ReviewPass, AnUnchangedReviewPutsItsBranchBackWhereTheRecordSays) {
  ReviewReapRepo r;
  const std::string mine = testing::MirrorGitRepo::hex(r.commit);
  const std::string theirs = testing::MirrorGitRepo::hex(r.stranger);
  WipRecord record = r.record(r.working, "main", "");
  // Replaces the filler with the working change's real version. Change and version now both match,
  // so the pass starts no new round and round 3 stands.
  record.version = codec::hex_encode(r.working_version);
  record.round = 3;
  const std::string line = "review: dock=main owner=- branch=review/main sha=" + mine +
                           " change=" + r.working + " version=" + record.version.substr(0, 8) +
                           " round=3 op=up-to-date";
  struct Row {
    const char* name;
    std::optional<git_oid> branch_at;
    std::vector<std::string> notes;
  };
  const std::vector<Row> rows = {
      {"still in place", r.commit, {}},
      {"gone",
       std::nullopt,
       {"pointed review/main back at " + mine.substr(0, 12) + " (round 3): it was gone"}},
      {"moved by a stranger",
       r.stranger,
       {"pointed review/main back at " + mine.substr(0, 12) + " (round 3): it named " +
        theirs.substr(0, 12)}},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(save_wip(r.mirror.dir, {record}).has_value());
    // The pass of the row before leaves `main` in place, so it is dropped first to give the row
    // without a branch its starting state.
    r.drop_branch("main");
    if (row.branch_at) r.branch("main", *row.branch_at);
    FerryReport report;
    auto passed = review_pass(r.history.handle, r.mirror, true, std::nullopt, report);
    ASSERT_TRUE(passed.has_value()) << row.name << ": " << passed.error().message;
    EXPECT_EQ(report.closing_line, line) << row.name;
    EXPECT_EQ(report.notes, row.notes) << row.name;
    // Reaping leaves a branch that was moved by someone else, but a review that is still current
    // takes its name back: even the stranger's commit gives way to the recorded one.
    EXPECT_EQ(r.branch_target("main"), mine) << row.name;
    EXPECT_EQ(load_wip(r.mirror.dir), std::vector<WipRecord>{record}) << row.name;
  }
}

// One more than the largest 64-bit round would wrap to 0, a round the field check rejects. The
// pass must fail instead, with the saved list and the branch as they were.
TEST(ReviewPass, ALastRoundRefusesToWrapAndKeepsTheList) {
  ReviewReapRepo r;
  // The filler version differs from the working one, so the pass wants a further round here rather
  // than finding the review up to date.
  WipRecord record = r.record(r.working, "main", "");
  record.round = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(save_wip(r.mirror.dir, {record}).has_value());
  r.branch("main");
  FerryReport report;
  auto passed = review_pass(r.history.handle, r.mirror, true, std::nullopt, report);
  ASSERT_FALSE(passed.has_value());
  EXPECT_EQ(passed.error().message,
            "review: round 18446744073709551615 of review/main cannot grow");
  EXPECT_EQ(passed.error().code, "error");
  EXPECT_EQ(load_wip(r.mirror.dir), std::vector<WipRecord>{record});
  EXPECT_EQ(r.branch_target("main"), testing::MirrorGitRepo::hex(r.commit));
}

}  // namespace
}  // namespace varn::work
