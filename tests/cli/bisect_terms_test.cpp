// `varn bisect terms`: a session that searches for something other than a regression renames its
// verdicts; every line it prints uses the new words, and the old ones keep working.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/bisect_fixture.hpp"
#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// The steps form one session and depend on their order: the sizes, bounds and operations checked
// later result from the commands before them.
TEST(BisectTermsSession, RenamedWordsMarkAndWordTheSession) {
  BisectLine b;
  const Session& s = b.s;
  s.run({"bisect", "start"});
  expect_ok(s.run({"bisect", "terms"}),
            "terms: `good` is the change that does NOT have it, `bad` is the change that does\n");
  expect_ok(s.run({"bisect", "terms", "old", "new"}),
            "terms: `old` is the change that does NOT have it, `new` is the change that does\n"
            "  renamed, not retired: `varn bisect good` still means `varn bisect old`\n");
  // The 44 bytes are a session that holds only its start; the two words add the other 14.
  EXPECT_EQ(b.session_bytes(), 44U + 14U);
  expect_ok(s.run({"bisect", "terms"}),
            "terms: `old` is the change that does NOT have it, `new` is the change that does\n");

  expect_ok(s.run({"bisect", "new", "HEAD"}),
            "recorded — mark the other bound (`varn bisect old`/`new`) to begin the search\n");
  // `HEAD~4` is c1, so c2 to c5 remain in range and the middle one, c3, is checked out.
  expect_ok(s.run({"bisect", "old", "HEAD~4"}),
            "testing " + b.hex8(3) +
                " — 4 change(s) in range, ~2 step(s) left\n"
                "  run your test, then `varn bisect old` or `varn bisect new`\n");
  EXPECT_EQ(b.v(), "3\n");
  // The canonical words still mark, and the answer is still worded old/new.
  expect_ok(s.run({"bisect", "bad"}),
            "testing " + b.hex8(2) +
                " — 2 change(s) in range, ~1 step(s) left\n"
                "  run your test, then `varn bisect old` or `varn bisect new`\n");
  // The last mark replaced c5 by c3 as the bad bound, and c2 is now under test.
  expect_ok(s.run({"bisect", "status"}),
            "bisect in progress\n"
            "  new:     " +
                b.hex8(3) + "\n" + "  old:     " + b.hex8(1) + "\n" + "  testing: " + b.hex8(2) +
                " (checked out)\n");
  // The `terms` line must come ahead of the marks, since a replay reads `new` and `old` as marks
  // only after it. The search is for a part of the output because a comment line precedes `start`.
  const std::string log = s.run({"bisect", "log"}).out;
  EXPECT_NE(log.find("varn bisect start\nvarn bisect terms old new\nvarn bisect new " +
                     b.hex.at(3) + "\nvarn bisect old " + b.hex.at(1) + "\n"),
            std::string::npos)
      << log;

  // The second line of the refusal appears only in a session with renamed words; the next test
  // shows the same refusal without it.
  expect_refused(s.run({"bisect", "neww"}),
                 refusal("unknown bisect subcommand 'neww' — use start | good | bad | skip | "
                         "reset | status | run | log | replay | terms\n"
                         "  this session renamed its verdicts to `old`/`new`"));
  // A renamed word takes the leaf check of the verdict it names.
  const Result extra = s.run({"bisect", "old", "HEAD", "HEAD~1"});
  // The message names `varn bisect good` although `old` was typed, because the word is turned into
  // its verdict before the arguments are checked.
  EXPECT_EQ(extra.status, 1);
  EXPECT_TRUE(extra.err.starts_with(
      "varn: unexpected argument 'HEAD~1' — `varn bisect good` takes 1 positional argument"))
      << extra.err;

  // Operations are recorded under the canonical words whichever word was typed, and the refused
  // commands leave none. The first bad mark, c5, stays in this history although the session itself
  // now holds only c3.
  EXPECT_EQ(b.bisect_ops(), (std::vector<std::string>{"start", "terms old new", "bad " + b.hex8(5),
                                                      "good " + b.hex8(1), "bad " + b.hex8(3)}));
}

TEST(BisectTermsSession, UnusableWordsAreRefusedAndTheSessionKept) {
  struct Case {
    std::string good, bad, err;
  };
  // The cases break one rule each: a word that is already a subcommand, a word with a capital, and
  // two equal words.
  const Case cases[] = {
      {"good", "x",
       "'good' is already `bisect good` — a term may not shadow a subcommand, which is what keeps "
       "`varn bisect good` meaning good in every session"},
      {"Old", "new",
       "'Old' is not usable as a term — a term is a lowercase letter followed by letters and "
       "inner hyphens, so it can never be read as a flag"},
      {"same", "same", "the two terms must differ — 'same' cannot name both verdicts"},
  };
  BisectLine b;
  // Without a session `terms` would be refused for that reason, and the words would not be what is
  // tested.
  b.s.run({"bisect", "start"});
  const auto before = b.store_state();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.good);
    expect_refused(b.s.run({"bisect", "terms", tc.good, tc.bad}), refusal(tc.err));
  }
  // One comparison after the loop covers all the refusals, as the snapshot was taken before the
  // first.
  EXPECT_EQ(b.store_state(), before);
  // Without a renamed session an unknown word says nothing about terms.
  expect_refused(b.s.run({"bisect", "old"}),
                 refusal("unknown bisect subcommand 'old' — use start | good | bad | skip | reset "
                         "| status | run | log | replay | terms"));
}

}  // namespace
}  // namespace varn::test
