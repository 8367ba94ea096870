// `varn bisect` by hand: a session started, marked down to the first bad change, shown, logged
// and reset, on five changes in a line.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/bisect_fixture.hpp"
#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// Each message must come from the words alone. If the repository were looked up first, these
// commands would fail with a different message.
TEST(BisectVerb, WordsRefusedOutsideARepositoryBeforeItIsNeeded) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"bisect", "frobnicate"},
       refusal("unknown bisect subcommand 'frobnicate' — use start | good | bad | skip | reset | "
               "status | run | log | replay | terms")},
      {{"bisect", "run"}, refusal("usage: varn bisect run <cmd> [args...]")},
      {{"bisect", "terms", "old"},
       refusal("usage: varn bisect terms [<good-word> <bad-word>] — both words or neither")},
      {{"bisect", "good", "--json"},
       refusal("unknown flag '--json' — `varn bisect good` takes no flags\n\nrun `varn --help` "
               "for usage")},
  };
  // No `init` is run in this session, so there is no repository for the commands to find.
  Session s;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args[1]);
    expect_refused(s.run(tc.args), tc.err);
  }
}

// A mark without a selector applies to the change checked out at that moment, so each step relies
// on the tree the step before it left.
TEST(BisectVerb, AHandSearchFindsTheFirstBadChangeAndResetRestoresTheStart) {
  BisectLine b;
  const Session& s = b.s;
  expect_ok(s.run({"bisect"}), "no bisect in progress — `varn bisect start` to begin\n");

  expect_ok(s.run({"bisect", "start"}),
            "bisect started — now mark the two bounds:\n"
            "  varn bisect bad <selector>   a change that HAS the regression\n"
            "  varn bisect good <selector>  a change that does NOT\n");
  // The hand-built session file further down shows the layout: 12 bytes without any id, plus 32
  // for the id of the change the search started from, make 44.
  EXPECT_EQ(b.session_bytes(), 44U);
  EXPECT_EQ(b.v(), "5\n");

  // Nothing has been checked out for testing yet, so a bare mark has no change to fall back on.
  expect_refused(s.run({"bisect", "good"}),
                 refusal("no change to mark — pass a selector, e.g. `varn bisect bad HEAD`"));
  expect_ok(s.run({"bisect", "bad", "HEAD"}),
            "recorded — mark the other bound (`varn bisect good`/`bad`) to begin the search\n");
  // The bad bound adds one id of 32 bytes: 44 + 32 = 76.
  EXPECT_EQ(b.session_bytes(), 76U);
  // One bound alone does not start the search, so the tree must not have moved.
  EXPECT_EQ(b.v(), "5\n");

  // With c1 good and c5 bad the suspects are c2 to c5, four changes, and the tree moves to c3.
  expect_ok(s.run({"bisect", "good", "HEAD~4"}),
            "testing " + b.hex8(3) +
                " — 4 change(s) in range, ~2 step(s) left\n"
                "  run your test, then `varn bisect good` or `varn bisect bad`\n");
  EXPECT_EQ(b.v(), "3\n");
  // Marking c3 bad leaves c2 and c3 as suspects, so c2 is the one left to test.
  expect_ok(s.run({"bisect", "bad"}),
            "testing " + b.hex8(2) +
                " — 2 change(s) in range, ~1 step(s) left\n"
                "  run your test, then `varn bisect good` or `varn bisect bad`\n");
  EXPECT_EQ(b.v(), "2\n");
  // With c2 good, c3 is the only suspect left. The tree moves forward again to show it.
  expect_ok(s.run({"bisect", "good"}),
            b.hex8(3) +
                " is the first bad change\n"
                "  its tree is checked out for inspection; `varn bisect reset` restores your "
                "starting tree\n");
  EXPECT_EQ(b.v(), "3\n");

  // Finding the answer does not end the session. The bad bound has moved from c5 to c3, while the
  // good changes have accumulated.
  expect_ok(s.run({"bisect", "status"}),
            "bisect in progress\n"
            "  bad:     " +
                b.hex8(3) + "\n" + "  good:    " + b.hex8(1) + ", " + b.hex8(2) + "\n" +
                "  testing: " + b.hex8(3) + " (checked out)\n");
  expect_ok(s.run({"bisect"}), s.run({"bisect", "status"}).out);
  // The log spells ids in full because a replay accepts no prefix, and it gives the bounds as they
  // now stand instead of each mark made.
  expect_ok(s.run({"bisect", "log"}),
            "# varn bisect log — replay with `varn bisect replay <file>`\n"
            "varn bisect start\n"
            "varn bisect bad " +
                b.hex.at(3) + "\n" + "varn bisect good " + b.hex.at(1) + "\n" +
                "varn bisect good " + b.hex.at(2) + "\n");

  expect_ok(s.run({"bisect", "reset"}),
            "bisect reset — working tree restored to " + b.hex8(5) + "\n");
  EXPECT_FALSE(b.in_session());
  EXPECT_EQ(b.v(), "5\n");
  expect_ok(s.run({"bisect"}), "no bisect in progress — `varn bisect start` to begin\n");
  // The operations keep what the log dropped, such as the first bad mark on c5. The refused `good`
  // and the calls that only print add nothing.
  EXPECT_EQ(b.bisect_ops(),
            (std::vector<std::string>{"start", "bad " + b.hex8(5), "good " + b.hex8(1),
                                      "bad " + b.hex8(3), "good " + b.hex8(2), "reset"}));
}

// The last check turns the rule round: once a session exists, it is `start` that refuses.
TEST(BisectVerb, SubCommandsThatNeedASessionRefuseWithoutOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"bisect", "bad", "HEAD"}, "no bisect in progress — `varn bisect start` first"},
      {{"bisect", "skip"}, "no bisect in progress — `varn bisect start` first"},
      {{"bisect", "terms"}, "no bisect in progress — `varn bisect start` first"},
      {{"bisect", "terms", "old", "new"}, "no bisect in progress — `varn bisect start` first"},
      {{"bisect", "reset"}, "no bisect in progress"},
      {{"bisect", "log"},
       "no bisect in progress — nothing to transcribe (`varn bisect start` to begin)"},
  };
  BisectLine b;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.args[1]);
    expect_refused(b.s.run(tc.args), refusal(tc.err));
    // A refused command must not create the session it found missing.
    EXPECT_FALSE(b.in_session());
  }
  b.s.run({"bisect", "start"});
  expect_refused(b.s.run({"bisect", "start"}),
                 refusal("a bisect is already in progress — `varn bisect reset` to end it first"));
}

// Before anything is recorded there is nothing to search, but a file already in the tree is
// still an edit the search would move over: that refusal comes first.
TEST(BisectVerb, NothingRecordedYetRefusesAfterTheEditsCheck) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // The tree is still empty here, so the lack of recorded changes is the first thing found.
  expect_refused(s.run({"bisect", "start"}),
                 refusal("nothing to bisect yet — no finalized changes recorded"));
  s.write_file("f", "1\n");
  const std::string edits =
      "refusing to materialize over uncaptured working-tree edits — capture them first (`varn "
      "describe -m \"<subject>\"`), then retry";
  expect_refused(s.run({"bisect", "start"}), refusal(edits));
  // This transcript lies outside the tree and `f` is the real edit. The note about transcripts is
  // still printed, as a replay adds it to this refusal whichever file caused it.
  const std::string transcript = (s.work().parent_path() / "t.log").string();
  s.write_file(transcript, "varn bisect start\n");
  expect_refused(
      s.run({"bisect", "replay", transcript}),
      refusal(edits + "\n  (a transcript saved inside the working tree is one of those edits — "
                      "keep it outside the repo, or list it in `.varnignore`)"));
  // The session is kept in this file, so its absence shows that neither `start` nor `replay` began
  // one.
  EXPECT_FALSE(std::filesystem::exists(s.work() / ".varn/bisect"));
}

// A file no change records, standing where the next change puts one, is the user's: the move
// that would write over it is refused, and so is the reset. The recorded bytes lose nothing.
TEST(BisectVerb, AMoveNeverWritesOverAFileNoChangeRecords) {
  // Here c4 is the change that brings the file `f`; at c3 it does not exist yet.
  BisectLine b(4);
  b.s.run({"bisect", "start"});
  b.s.run({"bisect", "bad", "HEAD"});
  ASSERT_EQ(b.s.run({"bisect", "good", "HEAD~4"}).status, 0);
  ASSERT_EQ(b.v(), "3\n");
  // If `f` were already recorded at c3, writing to it would be an edit of a tracked file, which
  // meets a different refusal.
  ASSERT_FALSE(std::filesystem::exists(b.s.work() / "f"));
  b.s.write_file("f", "precious\n");
  const auto before = b.store_state();
  // The argument is the number of the change the command would move to. Marking c3 good leads to
  // c4, while a reset leads back to c5, which holds `f` too.
  const auto refused = [&](int n) {
    return refusal(
        "refusing to move the working tree: 1 file that no change records stands "
        "where checking out " +
        b.hex8(n) +
        " would write\n  f\nmove them outside the repo and re-run — nothing was "
        "changed");
  };
  expect_refused(b.s.run({"bisect", "good"}), refused(4));
  expect_refused(b.s.run({"bisect", "reset"}), refused(5));
  EXPECT_EQ(b.s.read_file("f"), "precious\n");
  EXPECT_EQ(b.v(), "3\n");
  // The refused `good` was not recorded either, so the same command can be given again once the
  // way is clear.
  EXPECT_EQ(b.store_state(), before);

  // These are the bytes c4 records for `f`, so checking it out loses nothing and the move is
  // allowed.
  b.s.write_file("f", "tracked\n");
  ASSERT_EQ(b.s.run({"bisect", "good"}).status, 0);
  EXPECT_EQ(b.v(), "4\n");
}

// A file where the next change needs a directory is in the way as much.
TEST(BisectVerb, AFileWhereTheNextChangeNeedsADirectoryIsInTheWay) {
  // This time c4 records `d/y`, so `d` has to become a directory.
  BisectLine b(4, "d/y");
  b.s.run({"bisect", "start"});
  b.s.run({"bisect", "bad", "HEAD"});
  ASSERT_EQ(b.s.run({"bisect", "good", "HEAD~4"}).status, 0);
  b.s.write_file("d", "mine\n");
  const auto before = b.store_state();
  // The refusal names `d`, the file in the way, and not the path `d/y` that the change would
  // write.
  expect_refused(b.s.run({"bisect", "good"}),
                 refusal("refusing to move the working tree: 1 file that no change records "
                         "stands where checking out " +
                         b.hex8(4) +
                         " would write\n  d\nmove them outside the repo and re-run — nothing "
                         "was changed"));
  EXPECT_EQ(b.store_state(), before);
  EXPECT_EQ(b.s.read_file("d"), "mine\n");
}

// A session file made elsewhere need not say where the search began. Reset then brings the tree
// to what the working copy shows without a session, never to an empty tree.
TEST(BisectVerb, ResetOfASessionWithoutAStartKeepsTheWorkingCopysVersion) {
  BisectLine b;
  // This is a quick way to get c3 into the tree; the session it makes is overwritten below.
  b.start_and_mark();
  ASSERT_EQ(b.v(), "3\n");
  b.s.write_file("b.txt", "kept\n");  // untracked: a reset must leave it
  std::string bytes(1, '\x01');
  bytes += std::string(8, '\0');  // no goods, no skips
  bytes += '\0';                  // no bad
  bytes += '\x01';                // checked out: c3
  // Two hex digits make one byte, so 64 digits become the 32 bytes of the id.
  for (std::size_t i = 0; i < 64; i += 2) {
    bytes += static_cast<char>(std::stoi(b.hex.at(3).substr(i, 2), nullptr, 16));
  }
  bytes += '\0';  // no started_from
  b.s.write_file(".varn/bisect", bytes);
  // This shows that the handmade bytes are read as meant: c3 checked out and both bounds unset.
  // Only then does the reset prove anything.
  expect_ok(b.s.run({"bisect", "status"}),
            "bisect in progress\n"
            "  bad:     (unset — `varn bisect bad <selector>`)\n"
            "  good:    (unset — `varn bisect good <selector>`)\n"
            "  testing: " +
                b.hex8(3) + " (checked out)\n");
  // With no start recorded, the message names no change, yet the tree still goes from c3 back to
  // c5.
  expect_ok(b.s.run({"bisect", "reset"}), "bisect reset\n");
  EXPECT_FALSE(b.in_session());
  EXPECT_EQ(b.v(), "5\n");
  EXPECT_EQ(b.s.read_file("b.txt"), "kept\n");
}

TEST(BisectVerb, ResetAndMarksStopAtTheMoveGuard) {
  BisectLine b;
  b.start_and_mark();
  b.s.write_file("v", "edited\n");
  const auto before = b.store_state();
  // Both words would replace `v`: the reset with the version of c5, the mark with that of c2.
  for (const char* word : {"reset", "bad"}) {
    SCOPED_TRACE(word);
    const Result r = b.s.run({"bisect", word});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("varn: refusing to move the working tree: 1 path holds edits"))
        << r.err;
    EXPECT_NE(r.err.find("\n  v\n"), std::string::npos) << r.err;
  }
  // The bad mark was not kept although only the move was in the way: mark and move succeed or fail
  // together.
  EXPECT_EQ(b.store_state(), before);
  EXPECT_EQ(b.v(), "edited\n");
}

}  // namespace
}  // namespace varn::test
