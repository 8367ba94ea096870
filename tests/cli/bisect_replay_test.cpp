// `varn bisect replay`: a session rebuilt from the transcript `varn bisect log` printed, whole or
// not at all.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/bisect_fixture.hpp"
#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// The refusal of a transcript naming changes this store does not hold: one here, of `total`.
std::string missing_refusal(int total, const std::string& rows) {
  // `total` counts marks, repeats included, while the fixed 1 counts distinct missing ids, so this
  // text fits only a transcript with a single unknown change. `rows` comes without a line end; the
  // literal after it supplies one.
  return "replay refused — this store does not hold 1 of the " + std::to_string(total) +
         " change(s) the transcript names:\n" + rows +
         "\nnothing was written. A session is created only once every change in the transcript "
         "resolves, so a replay is never partly applied and a partial result can never be "
         "mistaken for a whole one.\n`varn pull` if the history is on a relay, or edit the "
         "transcript.\n";
}

// A search taken to its end by hand, logged to a file outside the tree, then reset.
std::string logged_search(const BisectLine& b) {
  // This leaves c1 good, c5 bad and c3 checked out. The two bare marks then apply to whatever is
  // checked out: c3 becomes bad, the tree moves to c2, c2 becomes good, and the search ends on c3.
  b.start_and_mark();
  b.s.run({"bisect", "bad"});
  b.s.run({"bisect", "good"});
  // The log has to be taken before the reset, because `bisect log` refuses once the session is
  // gone.
  const Result log = b.s.run({"bisect", "log"});
  // An `ASSERT_` macro returns without a value and so cannot be used in a function that returns a
  // string.
  EXPECT_EQ(log.status, 0) << log.err;
  b.s.run({"bisect", "reset"});
  return log.out;
}

TEST(BisectReplay, TheLogOfASearchReplaysToTheSameEnd) {
  BisectLine b;
  // Inside the working tree the transcript would itself be an uncaptured edit, and the replay
  // would be refused.
  const std::string transcript = b.outside("search.log").string();
  // The argument is evaluated before the write, so the session has been reset by the time the file
  // exists.
  b.s.write_file(transcript, logged_search(b));
  ASSERT_FALSE(b.in_session());
  ASSERT_EQ(b.v(), "5\n");

  // Four marks were made by hand but three are replayed: the log holds the narrowed bad bound c3
  // and the goods c1 and c2, and no longer c5.
  expect_ok(b.s.run({"bisect", "replay", transcript}),
            "replayed 3 mark(s) from " + transcript + "\n" + b.hex8(3) +
                " is the first bad change\n"
                "  its tree is checked out for inspection; `varn bisect reset` restores your "
                "starting tree\n");
  EXPECT_EQ(b.v(), "3\n");
  EXPECT_EQ(b.s.run({"bisect", "log"}).out, b.s.read_file(transcript));
  // The last operation stands for the whole replay, with the number of marks in its name.
  EXPECT_EQ(b.bisect_ops().back(), "replay 3 mark(s)");
  expect_ok(b.s.run({"bisect", "reset"}),
            "bisect reset — working tree restored to " + b.hex8(5) + "\n");
  EXPECT_EQ(b.v(), "5\n");
}

// All cases share one repository, so each must leave it untouched for the next to start from c5
// with no session.
TEST(BisectReplay, ARefusedReplayLeavesNoSessionAndTheTreeAsItWas) {
  BisectLine b;
  // A full 64 hex digits get past the check on form, so the refusal has to come from looking the
  // change up in the store.
  const std::string zeros(64, '0');
  const std::string outside = b.outside("t.log").string();
  struct Case {
    const char* name;
    std::string file;  // relative: inside the working tree
    std::string text;
    std::string err;
  };
  const Case cases[] = {
      {"a line that does not parse", outside, "# saved\nvarn bisect start\ngood abc\n",
       outside +
           ": line 3: 'abc' is not a full version id — a transcript names changes by their 64 "
           "hex digits, never by a prefix or `HEAD`, because it is read on a machine where "
           "neither means what it meant here\n  good abc"},
      {"a change this store does not hold", outside,
       "varn bisect start\nvarn bisect bad " + b.hex.at(5) + "\nvarn bisect good " + zeros +
           "\nvarn bisect skip " + zeros + "\n",
       missing_refusal(3, "  line 3: " + zeros)},
      {"one missing change named twice", outside,
       "# saved\n\nvarn bisect start\nvarn bisect good " + zeros + "\nvarn bisect bad " +
           b.hex.at(5) + "\nvarn bisect skip " + b.hex.at(3) + "\nvarn bisect skip " + b.hex.at(2) +
           "\n\nvarn bisect skip " + zeros + "\n",
       missing_refusal(5, "  line 4: " + zeros)},
      {"a good change that is not below the bad one", outside,
       "varn bisect start\nvarn bisect bad " + b.hex.at(2) + "\nvarn bisect good " + b.hex.at(4) +
           "\n",
       "good change " + b.hex8(4) +
           " is not an ancestor of the bad change — the two must straddle the regression"},
      {"a transcript inside the tree", "t.log",
       "varn bisect start\nvarn bisect bad " + b.hex.at(5) + "\n",
       "refusing to materialize over uncaptured working-tree edits — capture them first (`varn "
       "describe -m \"<subject>\"`), then retry\n"
       "  (a transcript saved inside the working tree is one of those edits — keep it outside "
       "the repo, or list it in `.varnignore`)"},
      {"a file that is not there", b.outside("none.log").string(), "",
       "bisect replay: cannot read " + b.outside("none.log").string() +
           ": No such file or directory"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The last case needs its file to be absent, and its empty text is what keeps it from being
    // written.
    if (!tc.text.empty()) b.s.write_file(tc.file, tc.text);
    const auto before = b.store_state();
    expect_refused(b.s.run({"bisect", "replay", tc.file}), refusal(tc.err));
    EXPECT_FALSE(b.in_session());
    EXPECT_EQ(b.v(), "5\n");
    EXPECT_EQ(b.store_state(), before);
    // Joining an absolute path yields that path alone, so this one expression removes files inside
    // and outside the tree. A `t.log` left inside would be an uncaptured edit for the next case.
    // Removing a file that is not there is no error.
    std::filesystem::remove(b.s.work() / tc.file);
  }
}

// The transcript is valid and lies outside the tree, which leaves the running session as the only
// reason to refuse.
TEST(BisectReplay, IsRefusedDuringASessionEvenForItsOwnLog) {
  BisectLine b;
  b.start_and_mark();
  const std::string transcript = b.outside("own.log").string();
  b.s.write_file(transcript, b.s.run({"bisect", "log"}).out);
  const auto before = b.store_state();
  expect_refused(b.s.run({"bisect", "replay", transcript}),
                 refusal("a bisect is already in progress — `varn bisect reset` to end it first "
                         "(a replay never folds a transcript into a running search)"));
  EXPECT_EQ(b.store_state(), before);
  EXPECT_EQ(b.v(), "3\n");
}

// Renamed words read as marks after the `terms` line; a replay of only a start records nothing.
TEST(BisectReplay, TermsAndBoundsComeFromTheTranscript) {
  struct Case {
    const char* name;
    std::string text;
    // The `start` and `terms` lines are not marks, so the second case counts only `new` and `old`.
    int marks;
    std::string out;  // after the "replayed" line
    std::string v;
  };
  BisectLine b;
  // The second case also leaves out the leading `varn`, or the whole command prefix, on some
  // lines. Here `new` marks c5 bad and `old` marks c1 good, so c2 to c5 are in range and c3 is
  // tested.
  const Case cases[] = {
      {"start only", "varn bisect start\n", 0,
       "recorded — mark the other bound (`varn bisect good`/`bad`) to begin the search\n", "5\n"},
      {"renamed terms",
       "varn bisect start\nbisect terms old new\nnew " + b.hex.at(5) + "\nold " + b.hex.at(1) +
           "\n",
       2,
       "testing " + b.hex8(3) +
           " — 4 change(s) in range, ~2 step(s) left\n"
           "  run your test, then `varn bisect old` or `varn bisect new`\n",
       "3\n"},
  };
  const std::string file = b.outside("t.log").string();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    b.s.write_file(file, tc.text);
    expect_ok(b.s.run({"bisect", "replay", file}),
              "replayed " + std::to_string(tc.marks) + " mark(s) from " + file + "\n" + tc.out);
    EXPECT_EQ(b.v(), tc.v);
    // A replay is refused while a session runs, so the next case needs this one ended.
    b.s.run({"bisect", "reset"});
  }
}

}  // namespace
}  // namespace varn::test
