// `varn ferry --with-wip` projecting the working change to its review branch, round after round,
// and every ferry run reaping the review branches whose lane or change is gone; read back with git
// itself.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// The mirror lies beside the working tree, so no capture takes the commits written into it in.
fs::path review_mirror(const Session& s) {
  // An absolute path with symlinks resolved does not depend on the directory a command runs in, so
  // it serves the primary and a lane alike. canonical needs the working tree to exist already.
  return fs::canonical(s.work()).parent_path() / "mirror.git";
}

// Git reading the mirror; a failing command fails the test.
std::string review_git(const Session& s, const std::string& args) {
  // Only the mirror's path is quoted. `args` reaches the shell as written, so a caller must quote
  // a format that holds parentheses, as the trailer query does.
  const Result r = s.run_shell("git -C " + shell_word(review_mirror(s)) + " " + args, s.work());
  EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
  return r.out;
}

// Use this for a ref that may be absent: `--verify -q` answers a missing ref with a non-zero exit
// and no message, where review_git would fail the test.
bool review_ref_exists(const Session& s, const std::string& ref) {
  return s.run_shell("git -C " + shell_word(review_mirror(s)) + " rev-parse --verify -q " + ref,
                     s.work())
             .status == 0;
}

// A primary of alice with "base" (a.txt) finalized and projected to the mirror's `main`.
struct FerryReviewRepo {
  Session s;

  FerryReviewRepo() {
    s.set_env("VARN_SESSION", "agent-1");
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "one\n");
    // The rule is part of "base", so it is in force before a test writes secret.txt, and
    // .varnattributes itself appears in the mirror's trees.
    s.write_file(".varnattributes", "secret.txt restricted=alice\n");
    EXPECT_EQ(s.run({"new", "-m", "base"}).status, 0);
    // This run makes the binding, which is why later runs in these tests pass no `--git-dir`. It
    // also gives `main` the commit that a first review round takes as its parent.
    const Result bound = s.run({"ferry", "--git-dir", review_mirror(s).string()});
    EXPECT_EQ(bound.status, 0) << bound.err;
  }

  std::string head(const std::string& ref) const {
    const std::string out = review_git(s, "rev-parse " + ref);
    // Git ends the id with a newline and a record's field has none, so the cut makes the two
    // comparable.
    return out.substr(0, out.find('\n'));
  }
  // The `wip` file's records, each cut into its six fields.
  std::vector<std::vector<std::string>> wip() const {
    std::vector<std::vector<std::string>> records;
    for (const std::string& line : text_lines(s.read_file(".varn/git-mirror/wip"))) {
      std::vector<std::string> fields;
      std::size_t from = 0;
      // Each pass takes the text from `from` up to the next space, and the text after the last
      // space is added below the loop. Five spaces therefore give six fields; two spaces in a row
      // would give an empty one.
      for (std::size_t at = line.find(' '); at != std::string::npos; at = line.find(' ', from)) {
        fields.push_back(line.substr(from, at - from));
        from = at + 1;
      }
      fields.push_back(line.substr(from));
      records.push_back(fields);
    }
    return records;
  }
};

// The line is built from the record: field 0 is the change, 2 the commit, 3 the version (cut to 8
// digits) and 4 the round. Comparing ferry's output with it shows that the output and the `wip`
// file agree, not that the values are right; those need checks of their own.
std::string expected_review_line(const std::string& owner, const std::string& branch,
                                 const std::vector<std::string>& record, const std::string& op) {
  return "review: dock=main owner=" + owner + " branch=review/" + branch + " sha=" + record[2] +
         " change=" + record[0] + " version=" + record[3].substr(0, 8) + " round=" + record[4] +
         " op=" + op + "\n";
}

TEST(FerryReview, RoundsOpenAppendAndStayUpToDateWithoutMovingMain) {
  FerryReviewRepo r;
  Session& s = r.s;
  const std::string main = r.head("main");
  const std::string state = s.read_file(".varn/git-mirror/state");
  const std::string marks = s.read_file(".varn/git-mirror/marks");
  ASSERT_EQ(s.run({"describe", "-m", "review me"}).status, 0);
  s.write_file("a.txt", "two\n");

  const Result opened = s.run({"ferry", "--with-wip"});
  ASSERT_EQ(opened.status, 0) << opened.err;
  auto wip = r.wip();
  ASSERT_EQ(wip.size(), 1U);
  ASSERT_EQ(wip[0].size(), 6U);
  EXPECT_EQ(wip[0][0].size(), 32U);
  EXPECT_EQ(wip[0][1], "main");
  EXPECT_EQ(wip[0][3].size(), 64U);
  EXPECT_EQ(wip[0][4], "1");
  // "-" in the last field stands for the primary. A lane's record holds the lane's name there, as
  // the lane test shows.
  EXPECT_EQ(wip[0][5], "-");
  expect_ok(opened, expected_review_line("-", "main", wip[0], "opened"));
  const std::string round1 = r.head("refs/heads/review/main");
  EXPECT_EQ(wip[0][2], round1);
  // `^@` lists all parents of the commit, so equality with one line also shows that the round is
  // not a merge.
  EXPECT_EQ(review_git(s, "rev-parse review/main^@"), main + "\n");
  EXPECT_EQ(review_git(s, "show review/main:a.txt"), "two\n");
  EXPECT_EQ(review_git(s, "log -1 --format=%s review/main"), "review me\n");
  const std::vector<std::string> trailers =
      text_lines(review_git(s, "log -1 '--format=%(trailers:only,unfold)' review/main"));
  ASSERT_GE(trailers.size(), 3U);
  EXPECT_EQ(trailers[0], "Varn-Change-Id: " + wip[0][3]);
  EXPECT_EQ(trailers[1], "Varn-Provisional: true");
  EXPECT_TRUE(trailers[2].starts_with("Varn-Author: ")) << trailers[2];
  EXPECT_EQ(trailers[2].size(), std::string("Varn-Author: ").size() + 64);
  // A review projection neither moves `main` nor saves the mirror's state and marks.
  EXPECT_EQ(r.head("main"), main);
  EXPECT_EQ(s.read_file(".varn/git-mirror/state"), state);
  EXPECT_EQ(s.read_file(".varn/git-mirror/marks"), marks);

  expect_ok(s.run({"ferry", "--with-wip"}),
            expected_review_line("-", "main", wip[0], "up-to-date"));
  EXPECT_EQ(r.head("refs/heads/review/main"), round1);
  // `--all` counts the commits reachable from refs, here "base" and round 1, so the repeated run
  // must not have added a third.
  EXPECT_EQ(review_git(s, "rev-list --count --all"), "2\n");

  s.write_file("a.txt", "three\n");
  const Result appended = s.run({"ferry", "--with-wip"});
  wip = r.wip();
  ASSERT_EQ(wip.size(), 1U);
  EXPECT_EQ(wip[0][4], "2");
  expect_ok(appended, expected_review_line("-", "main", wip[0], "appended"));
  // Round 2 has round 1 as its parent, not `main`, so the earlier round stays in the branch's
  // history.
  EXPECT_EQ(review_git(s, "rev-parse review/main^@"), round1 + "\n");
  EXPECT_EQ(review_git(s, "show review/main:a.txt"), "three\n");

  // Back to what the anchor holds: the next round shows the anchor's bytes again and no file a
  // round before it added.
  s.write_file("a.txt", "one\n");
  // With this file the tree makes round 3, and removing it makes round 4, hence the "4" expected
  // below.
  s.write_file("extra.txt", "added\n");
  ASSERT_EQ(s.run({"ferry", "--with-wip"}).status, 0);
  fs::remove(s.work() / "extra.txt");
  const Result restored = s.run({"ferry", "--with-wip"});
  wip = r.wip();
  ASSERT_EQ(wip.size(), 1U);
  EXPECT_EQ(wip[0][4], "4");
  expect_ok(restored, expected_review_line("-", "main", wip[0], "appended"));
  // Equal tree ids mean equal names, modes and bytes at once: a.txt is back to "one" and extra.txt
  // is gone. The round is still appended although the tree matches the anchor; with no review
  // open, such a tree gives op=none.
  EXPECT_EQ(review_git(s, "rev-parse review/main^{tree}"), review_git(s, "rev-parse main^{tree}"));

  // Finalized and projected by a plain ferry: the record and its branch go.
  s.write_file("a.txt", "final\n");
  ASSERT_EQ(s.run({"new", "-m", "reviewed"}).status, 0);
  // Reaping does not need `--with-wip`. The zero ingested commits also show that the review's own
  // commits are not taken for git work to bring in.
  expect_ok(s.run({"ferry"}), "note: reaped review/main (change " + wip[0][0].substr(0, 8) +
                                  " projected)\n"
                                  "ferry: ingested 0 git commit(s), projected 1 varn change(s)\n");
  EXPECT_FALSE(review_ref_exists(s, "refs/heads/review/main"));
  EXPECT_TRUE(fs::exists(s.work() / ".varn/git-mirror/wip"));
  EXPECT_EQ(s.read_file(".varn/git-mirror/wip"), "");
  EXPECT_EQ(review_git(s, "log -1 --format=%s main"), "reviewed\n");
}

TEST(FerryReview, AReviewBranchSomeoneElseTouchedIsPutBackOrOpenedAnew) {
  FerryReviewRepo r;
  Session& s = r.s;
  s.write_file("a.txt", "two\n");
  ASSERT_EQ(s.run({"ferry", "--with-wip"}).status, 0);
  const auto wip = r.wip();
  ASSERT_EQ(wip.size(), 1U);
  const std::string round1 = wip[0][2];

  // Deleted, then moved to `main` by hand: an unchanged review puts the branch back.
  review_git(s, "update-ref -d refs/heads/review/main");
  // Just the ref was deleted. Git keeps the commit in its object store until it is pruned, so the
  // branch can point at it again without a new round.
  expect_ok(s.run({"ferry", "--with-wip"}),
            "note: pointed review/main back at " + round1.substr(0, 12) +
                " (round 1): it was gone\n" +
                expected_review_line("-", "main", wip[0], "up-to-date"));
  EXPECT_EQ(r.head("refs/heads/review/main"), round1);
  const std::string main = r.head("main");
  review_git(s, "update-ref refs/heads/review/main " + main);
  expect_ok(s.run({"ferry", "--with-wip"}),
            "note: pointed review/main back at " + round1.substr(0, 12) + " (round 1): it named " +
                main.substr(0, 12) + "\n" +
                expected_review_line("-", "main", wip[0], "up-to-date"));
  EXPECT_EQ(r.head("refs/heads/review/main"), round1);

  // A record naming a commit the mirror does not hold starts the review over at round 1.
  const std::string lost(40, '0');
  std::string text = s.read_file(".varn/git-mirror/wip");
  // The new id has 40 characters like the one it replaces, so the record keeps its shape.
  // `replace` throws when `find` has no match, so the record must still name round 1 after both
  // repairs.
  text.replace(text.find(round1), round1.size(), lost);
  s.write_file(".varn/git-mirror/wip", text);
  const Result anew = s.run({"ferry", "--with-wip"});
  const auto reopened = r.wip();
  ASSERT_EQ(reopened.size(), 1U);
  EXPECT_EQ(reopened[0][4], "1");
  expect_ok(anew, "note: review/main round 1 (" + lost.substr(0, 12) +
                      ") is no longer in the mirror — the review opens anew\n" +
                      expected_review_line("-", "main", reopened[0], "opened"));
  EXPECT_EQ(r.head("refs/heads/review/main"), reopened[0][2]);
  // The reopened round starts from `main` and not from the lost commit, so the old chain is
  // dropped.
  EXPECT_EQ(review_git(s, "rev-parse review/main^@"), main + "\n");
}

TEST(FerryReview, NothingToProjectStillWritesTheEmptyList) {
  FerryReviewRepo r;
  Session& s = r.s;
  const Result none = s.run({"ferry", "--with-wip"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.err, "");
  EXPECT_TRUE(none.out.ends_with("review: op=none (no working change to project)\n")) << none.out;
  EXPECT_EQ(none.out.find("ferry:"), std::string::npos) << none.out;
  EXPECT_TRUE(fs::exists(s.work() / ".varn/git-mirror/wip"));
  EXPECT_EQ(s.read_file(".varn/git-mirror/wip"), "");

  // `describe` gives the working change a description but no edit, so the reason printed moves
  // from no working change at all to a tree that matches the anchor.
  ASSERT_EQ(s.run({"describe", "-m", "nothing yet"}).status, 0);
  const Result anchored = s.run({"ferry", "--with-wip"});
  EXPECT_EQ(anchored.status, 0) << anchored.err;
  EXPECT_TRUE(anchored.out.ends_with(
      "review: op=none (working tree matches the anchor — nothing to review)\n"))
      << anchored.out;
  EXPECT_FALSE(review_ref_exists(s, "refs/heads/review/main"));
  EXPECT_EQ(s.read_file(".varn/git-mirror/wip"), "");
}

TEST(FerryReview, TicketsOnlyAndSealedEditsSayWhatGitDoesNotCarry) {
  FerryReviewRepo tickets;
  // A ticket alone still opens a round: the commit is made with its parent's tree, and the note
  // explains the empty diff.
  tickets.s.write_file("tickets/t-1", "a ticket\n");
  const Result ticket_round = tickets.s.run({"ferry", "--with-wip"});
  const auto wip = tickets.wip();
  ASSERT_EQ(wip.size(), 1U);
  expect_ok(ticket_round,
            "note: review/main round 1 has no diff against its parent: nothing git carries "
            "changed, and the working change writes under tickets/, which never reaches git "
            "(ADR 0098 §8)\n" +
                expected_review_line("-", "main", wip[0], "opened"));
  EXPECT_EQ(review_git(tickets.s, "rev-parse review/main^{tree}"),
            review_git(tickets.s, "rev-parse main^{tree}"));

  FerryReviewRepo sealed;
  sealed.s.write_file("secret.txt", "classified\n");
  sealed.s.write_file("a.txt", "edited\n");
  const Result sealed_round = sealed.s.run({"ferry", "--with-wip"});
  const auto sealed_wip = sealed.wip();
  ASSERT_EQ(sealed_wip.size(), 1U);
  // A sealed path does not stop the run. It is left out and named in a note, while the a.txt edit
  // beside it is projected.
  expect_ok(sealed_round, "note: review projection omitted 1 sealed path(s): secret.txt\n" +
                              expected_review_line("-", "main", sealed_wip[0], "opened"));
  EXPECT_EQ(review_git(sealed.s, "ls-tree --name-only review/main"), ".varnattributes\na.txt\n");
  EXPECT_EQ(review_git(sealed.s, "show review/main:a.txt"), "edited\n");
}

TEST(FerryReview, UnmirroredParentsRefuseAndLeaveTheListAlone) {
  FerryReviewRepo r;
  Session& s = r.s;
  // "second" is finalized with no ferry after it, so the working change's parent has no commit in
  // the mirror to build a round on.
  s.write_file("a.txt", "second\n");
  ASSERT_EQ(s.run({"new", "-m", "second"}).status, 0);
  const std::string second = logged_versions(s).at("second").version;

  // An edit on a finalized change git does not carry yet.
  s.write_file("a.txt", "third\n");
  expect_refused(s.run({"ferry", "--with-wip"}),
                 refusal("review: working parent " + second.substr(0, 16) +
                         " has no mirrored commit — run a plain `varn ferry` first"));
  EXPECT_EQ(s.read_file(".varn/git-mirror/wip"), "");

  // No edit on it: the finalized change itself is what would be reviewed.
  s.write_file("a.txt", "second\n");
  ASSERT_EQ(s.run({"describe", "-m", "wip"}).status, 0);
  const Result finalized = s.run({"ferry", "--with-wip"});
  EXPECT_EQ(finalized.status, 1);
  EXPECT_EQ(finalized.out, "");
  EXPECT_TRUE(finalized.err.starts_with("varn: review: ")) << finalized.err;
  EXPECT_FALSE(review_ref_exists(s, "refs/heads/review/main"));
}

TEST(FerryReview, ALaneRecordLivesWithItsLaneAndIsReapedFromThePrimary) {
  FerryReviewRepo r;
  Session& s = r.s;
  ASSERT_EQ(s.run({"lane", "new", "--at", "../lane-a"}).status, 0);
  const fs::path lane = fs::canonical(s.work().parent_path() / "lane-a");
  s.write_file(lane / "b.txt", "lane work\n");
  // The run starts in the lane, yet r.wip() reads the primary's `.varn`. Lanes and primary share
  // one list, which is what lets the primary reap a lane's record later.
  const Result projected = s.run({"ferry", "--with-wip"}, {}, lane);
  ASSERT_EQ(projected.status, 0) << projected.err;
  auto wip = r.wip();
  ASSERT_EQ(wip.size(), 1U);
  EXPECT_EQ(wip[0][5], "lane-a");
  EXPECT_NE(projected.out.find(" owner=lane-a branch=review/lane-a sha=" + wip[0][2]),
            std::string::npos)
      << projected.out;
  EXPECT_EQ(r.head("refs/heads/review/lane-a"), wip[0][2]);
  EXPECT_EQ(review_git(s, "rev-parse review/lane-a^@"), r.head("main") + "\n");

  // The primary leaves a live lane's record alone.
  expect_ok(s.run({"ferry"}), "ferry: up to date (nothing to ingest or project)\n");
  EXPECT_EQ(r.wip(), wip);

  ASSERT_EQ(s.run({"lane", "rm", "lane-a"}).status, 0);
  expect_ok(s.run({"ferry"}), "note: reaped review/lane-a (change " + wip[0][0].substr(0, 8) +
                                  " — lane 'lane-a' is gone)\n"
                                  "ferry: up to date (nothing to ingest or project)\n");
  EXPECT_FALSE(review_ref_exists(s, "refs/heads/review/lane-a"));
  EXPECT_EQ(s.read_file(".varn/git-mirror/wip"), "");
}

TEST(FerryReview, ARefusedRunStillReapsAndEndsItsRefusalWithTheNotes) {
  FerryReviewRepo r;
  Session& s = r.s;
  ASSERT_EQ(s.run({"lane", "new", "--at", "../lane-a"}).status, 0);
  const fs::path lane = fs::canonical(s.work().parent_path() / "lane-a");
  s.write_file(lane / "b.txt", "lane work\n");
  ASSERT_EQ(s.run({"ferry", "--with-wip"}, {}, lane).status, 0);
  const std::string change = r.wip().at(0).at(0);
  // Finalizing in the lane ends the reviewed working change while the lane itself stays: a third
  // reason to reap, besides a projected change and a removed lane.
  ASSERT_EQ(s.run({"new", "-m", "lane change"}, {}, lane).status, 0);

  // A plain ferry in a lane refuses to project the lane's line; the review pass runs first.
  const Result refused = s.run({"ferry"}, {}, lane);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.starts_with("varn: ")) << refused.err;
  // On success the reap notes go to stdout. A refusal keeps stdout empty, so the note is carried
  // at the end of the error text.
  EXPECT_TRUE(refused.err.ends_with("\n  note: reaped review/lane-a (change " +
                                    change.substr(0, 8) + " signed, no land has carried it)\n"))
      << refused.err;
  EXPECT_FALSE(review_ref_exists(s, "refs/heads/review/lane-a"));
  EXPECT_EQ(s.read_file(".varn/git-mirror/wip"), "");
}

}  // namespace
}  // namespace varn::test
