// Naming changes on the command line (`@`, `HEAD`, `HEAD~<n>`, id prefixes) and the history reads
// built on them (`show`, `cat`, `evolog`), as a user meets them in a repository that has recorded
// nothing yet.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// Runs `varn` read commands in a newly initialised repository and compares their replies with
// exact expected text. Each test builds its own FreshRepo, whose constructor runs `init` and then
// writes a.txt without recording it, so a file is on disk but no change exists for a selector to
// find. The arguments therefore exercise parsing, lookup and the wording of replies, and since
// nothing gets recorded along the way, one repository serves several commands in a row.
struct FreshRepo {
  Session s;
  FreshRepo() {
    // EXPECT rather than ASSERT, because gtest's fatal macros return from the enclosing function
    // and cannot be used in a constructor.
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file("a.txt", "a\n");
  }
};

TEST(Naming, SelectorRefusalsNameTheFormThatFailed) {
  FreshRepo r;
  struct Case {
    std::string selector;
    std::string message;
  };
  // The spelling decides which message comes back: `abc` is all hex digits, so it is looked up as
  // a version id, `zz` lies in k–z, so it is looked up as a change id, and `Head` fits neither
  // form. `HEAD~5` gets the same reply as `HEAD` because there is no tip to count back from.
  for (const Case& c : std::vector<Case>{
           {"Head",
            "'Head' is not a valid selector — use @ (working change), HEAD, HEAD~<n>, a "
            "version-id prefix (hex digits), or a change-id prefix (letters k–z)"},
           {"HEAD~x", "HEAD~<n>: 'x' is not a number"},
           {"HEAD", "HEAD: this dock has no finalized change yet"},
           {"HEAD~5", "HEAD: this dock has no finalized change yet"},
           {"@",
            "@ names the working change, but there is none (run `varn describe -m "
            "\"<subject>\"` to start one)"},
           {"abc", "no live version matching 'abc'"},
           {"zz", "no change matching 'zz'"},
       }) {
    expect_refused(r.s.run({"show", c.selector}), refusal(c.message));
  }
}

TEST(Naming, ShowWithoutAWorkingChangeExplainsWhatItRenders) {
  FreshRepo r;
  // A bare `show` succeeds with an explanation, whereas `show @` in the test above is refused for
  // the same missing change.
  expect_ok(r.s.run({"show"}),
            "no recorded working change — nothing is captured into one here, so there is no "
            "change for `varn show` to render. `varn status` may still name a working-change "
            "handle: that row is the LIVE one for the tree on disk (ADR 0030), and `show` "
            "renders what a change RECORDS. For the edits on disk use `varn diff` or `varn "
            "status`; for the tip, `varn show HEAD`.\n");
  expect_ok(r.s.run({"show", "--stat"}), r.s.run({"show"}).out);
  // One shape only: the machine flags are refused by the frame.
  expect_refused(r.s.run({"show", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":\"unknown_flag\",\"message\":\"unknown "
                 "flag '--json' — `varn show` accepts: --stat\\n\\nrun `varn --help` for "
                 "usage\"}}\n");
  // Only `--json` turns the refusal into a JSON object; `--porcelain` is just as unknown here but
  // is refused in plain text.
  expect_refused(r.s.run({"show", "--porcelain"}),
                 refusal("unknown flag '--porcelain' — `varn show` accepts: --stat\n\nrun `varn "
                         "--help` for usage"));
}

TEST(Naming, EvologNamesOneChange) {
  FreshRepo r;
  expect_refused(r.s.run({"evolog"}), refusal("usage: varn evolog <change-id>"));
  expect_refused(r.s.run({"evolog", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":\"error\","
                 "\"message\":\"usage: varn evolog "
                 "<change-id>\"}}\n");
  const std::string letters(33, 'k');
  // All 33 letters are in the change-id range, so the argument passes as a prefix and fails at
  // lookup, not as a malformed selector. `KL` below fails on form, since upper case is outside
  // that range.
  expect_refused(r.s.run({"evolog", letters}), refusal("no change matching '" + letters + "'"));
  expect_refused(r.s.run({"evolog", "@"}),
                 refusal("@ names the working change, but there is none (run `varn describe -m "
                         "\"<subject>\"` to start one)"));
  expect_refused(r.s.run({"evolog", "KL"}),
                 refusal("'KL' is not a valid selector — use @ (working change), HEAD, HEAD~<n>, "
                         "a version-id prefix (hex digits), or a change-id prefix (letters k–z)"));
}

TEST(Naming, CatRefusesBeforeAnythingIsRecorded) {
  FreshRepo r;
  expect_refused(r.s.run({"cat"}), refusal("usage: varn cat <path> [<selector>|<revset>]"));
  // a.txt does exist on disk, so this pins that `cat` reads recorded bytes and does not fall back
  // to the working file.
  expect_refused(r.s.run({"cat", "a.txt"}), refusal("nothing to read yet (no changes recorded)"));
  expect_refused(r.s.run({"cat", "a.txt", "HEAD"}),
                 refusal("HEAD: this dock has no finalized change yet"));
}

TEST(Naming, ArgumentsThatAreNoSelectorAreReadAsRevsets) {
  FreshRepo r;
  const std::string help =
      "  a selector is @, HEAD, HEAD~<n>, a version-id prefix (hex) or a change-id prefix (letters "
      "k-z)\n  a revset also spells sets: x..y, x.. (== x..HEAD), ancestors(x), descendants(x), "
      "author(k), description(p), visible(), all(), combined with & | ~\n";
  // Positions count from 0: H, E, A, D and ~ take 0 to 4, so `+` is at 5. The caret line has seven
  // spaces, two for the indent and five for the position.
  expect_refused(r.s.run({"cat", "a.txt", "HEAD~+2"}),
                 "varn: bad revset 'HEAD~+2': unexpected character '+' at position 5\n  "
                 "HEAD~+2\n       ^\n" +
                     help);
  expect_refused(r.s.run({"cat", "a.txt", "main"}),
                 "varn: bad revset 'main': `main` at position 0 is not a valid revset: expected "
                 "`@`, `HEAD`, a hex id-prefix, or a function like `ancestors(...)`\n  main\n  "
                 "^\n" +
                     help);
  // A blank expression has no character to point at, so the echoed text and caret are left out and
  // the help follows directly.
  expect_refused(r.s.run({"cat", "a.txt", "   "}),
                 "varn: bad revset '   ': empty revset expression\n" + help);
  // `all()` parses, so the syntax help is absent; it is refused later, because the set it yields
  // is empty.
  expect_refused(r.s.run({"cat", "a.txt", "all()"}),
                 refusal("revset 'all()' named no change — `varn cat` reads one path's recorded "
                         "bytes at ONE change, and this expression names none. The usual cause is "
                         "a typo in an id prefix, so it is refused rather than answered about "
                         "nothing"));
}

}  // namespace
}  // namespace varn::test
