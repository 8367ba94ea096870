// `.varnattributes` lines that can never decide a path: each used to leave the files it was
// written for at Internal without a word. The capture refuses naming the line, `explain` names it
// and says the capture will refuse, and `status` warns once.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

// Feeds `.varnattributes` content that cannot be applied to the command line, and checks exit
// codes, message wording and whether a capture was left behind. A table pairs whole rule files
// with the opening of the diagnosis each should draw, and one loop runs every row through
// describe, new, explain and status, so a single expected string is held against all the message
// layouts. A further test compares explain's text, porcelain and JSON answers for a file with two
// bad lines. The last two put a symbolic link where the rule file belongs, and there the commands
// they run must fail.
struct Malformed {
  // Only labels a failing row; it is never compared with any output.
  const char* what;
  std::string rules;  // the whole file
  // Stops partway through the sentence, so it can only be matched as a prefix or a substring. The
  // quoted text is the offending part, not necessarily the whole line: a misspelt spec quotes just
  // `restriced=bob`.
  std::string named;  // how the refusal names the line: "line {n} (`{text}`): {first words}"
};

std::vector<Malformed> malformed_files() {
  // Two rows differ between what is written and what is quoted back. The three byte-order-mark
  // bytes are left out of the quoted text, and the lone byte E9 comes back as EF BF BD, the UTF-8
  // form of U+FFFD. That second row also shows that a comment line is still checked for valid
  // UTF-8.
  return {
      {"a pattern from the root", "/secret/** restricted=bob\n",
       "line 1 (`/secret/**`): a pattern that starts with `/`"},
      {"a pattern from the current directory", "# rules\n./secret/** restricted=bob\n",
       "line 2 (`./secret/**`): a pattern that starts with `/`"},
      {"a `..` segment", "secret/../secret/** restricted=bob\n",
       "line 1 (`secret/../secret/**`): a pattern that starts with `/`"},
      {"a `.` segment", "secret/./** restricted=bob\n",
       "line 1 (`secret/./**`): a pattern that starts with `/`"},
      {"a rule missing its blank", "secret/**restricted=bob\n",
       "line 1 (`secret/**restricted=bob`): a pattern and a visibility spec with no blank"},
      {"a byte-order mark", "\xEF\xBB\xBFsecret/** restricted=bob\n",
       "line 1 (`secret/** restricted=bob`): the file starts with a UTF-8 byte-order mark"},
      {"one byte that is not UTF-8", "# r\xE9gles\nsecret/** restricted=bob\n",
       "line 1 (`# r\xEF\xBF\xBDgles`): not valid UTF-8"},
      {"a misspelt spec", "secret/** restriced=bob\n",
       "line 1 (`restriced=bob`): not one of the legal visibility specs"},
      {"a seal after an open spec", "secret/** internal restricted=bob\n",
       "line 1 (`restricted=bob`): a further visibility spec after the line's first"},
      {"an embargo after the holders", "# r\nsecret/** restricted=bob embargoed=1\n",
       "line 2 (`embargoed=1`): a further visibility spec after the line's first"},
  };
}

TEST(MalformedRules, TheCaptureRefusesNamingTheLine) {
  for (const Malformed& m : malformed_files()) {
    Session s;
    // A failed ASSERT ends the whole test, so the rows after it go unrun; the EXPECT checks let
    // the loop carry on.
    ASSERT_EQ(s.run({"init", "--identity", "bob"}).status, 0);
    s.write_file(".varnattributes", m.rules);
    s.write_file("secret/k.txt", "only bob\n");
    // Both verbs run in one session, so the second also shows that a refused capture does not turn
    // into an accepted one when tried again.
    for (const char* verb : {"describe", "new"}) {
      const Result r = s.run({verb, "-m", "x"});
      EXPECT_EQ(r.status, 1) << m.what << ", " << verb;
      EXPECT_TRUE(r.err.starts_with(
          "varn: refusing to capture: .varnattributes has a rule varn cannot apply at " + m.named))
          << m.what << ", " << verb << ": " << r.err;
    }
    // Checked after both verbs: neither refusal may leave a working change on disk.
    EXPECT_FALSE(std::filesystem::exists(s.work() / ".varn/working")) << m.what;

    // explain reports the bad line but still answers, hence status 0 where the capture gives 1.
    const Result explained = s.run({"explain", "secret/k.txt"});
    ASSERT_EQ(explained.status, 0) << m.what << ": " << explained.err;
    // Searched for rather than matched at the start, because explain prints its verdict on the
    // path first.
    EXPECT_NE(explained.out.find("  .varnattributes has 1 line varn cannot apply, so every capture "
                                 "(`varn new`, `varn describe`) refuses until it is mended — the "
                                 "verdict here is what the other rules give:\n    " +
                                 m.named),
              std::string::npos)
        << m.what << ": " << explained.out;

    // status also succeeds, and its warning goes to stderr.
    const Result status = s.run({"status"});
    ASSERT_EQ(status.status, 0) << m.what << ": " << status.err;
    EXPECT_TRUE(status.err.starts_with(
        "warning: .varnattributes has 1 line varn cannot apply, so `varn new` and `varn describe` "
        "refuse to capture until it is mended (`varn explain <path>` shows what the other rules "
        "give):\n  " +
        m.named))
        << m.what << ": " << status.err;
  }
}

// The file of the report: a misspelt visibility word, which `explain` answered as if the file were
// sound.
TEST(MalformedRules, ExplainNamesEachLineInEveryShape) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file(".varnattributes", "docs/** restriced=alice\n*.pem restricted=alice\n/x internal\n");
  // This text and the next are pasted unchanged into the JSON expectation below. That works only
  // while they hold no double quote or backslash, which JSON would escape.
  const std::string bad_spec =
      "line 1 (`restriced=alice`): not one of the legal visibility specs, which are `internal`, "
      "`restricted=<id>[,<id>…]` or `embargoed=<unix-seconds>`, with the standing `published` "
      "keyword in the same slot";
  const std::string rooted =
      "line 3 (`/x`): a pattern that starts with `/` or holds an empty, `.` or `..` segment, "
      "which matches no path — patterns are compared with the path relative to the working-tree "
      "root as it is recorded (`docs/a.txt`, never `/docs/a.txt` or `./docs/a.txt`), so drop the "
      "leading `/` or `./` and spell every segment out";
  expect_ok(
      s.run({"explain", "docs/a.md"}),
      "docs/a.md — internal\n"
      "  .varnattributes has 2 lines varn cannot apply, so every capture (`varn new`, `varn "
      "describe`) refuses until they are mended — the verdict here is what the other rules "
      "give:\n"
      "    " +
          bad_spec +
          "\n"
          "    " +
          rooted +
          "\n"
          "  no rule in .varnattributes matches it, so it takes the default tier: internal (ADR "
          "0069). Internal is the ANYONE-granted tier — a host you push to holds the key.\n"
          "  every rule in the file was tried and none matched:\n"
          "    line 2: `*.pem restricted=alice` — no match\n"
          "    line 3: `/x internal` — no match\n"
          "  not ignored: no line in .varnignore matches it.\n"
          "  nothing is at this path yet — this is what it would get. Which is the question "
          "worth asking before the file exists rather than after.\n");
  expect_ok(s.run({"explain", "docs/a.md", "--porcelain"}),
            "=\tdocs/a.md\tinternal\tdefault\t-\n"
            "S\t.varnattributes\t2\t*.pem\trestricted=alice\trestricted=alice\n"
            "S\t.varnattributes\t3\t/x\tinternal\tinternal\n"
            "M\t.varnattributes\t1\trestriced=alice\n"
            "M\t.varnattributes\t3\t/x\n");
  const Result json = s.run({"explain", "docs/a.md", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // Only the tail is compared, so the fields before `policy_file` are not pinned by this test.
  EXPECT_TRUE(json.out.ends_with(
      ",\"policy_file\":false,\"malformed\":[{\"file\":\".varnattributes\",\"line\":1,\"text\":"
      "\"restriced=alice\",\"problem\":\"" +
      bad_spec + "\"},{\"file\":\".varnattributes\",\"line\":3,\"text\":\"/x\",\"problem\":\"" +
      rooted + "\"}]}\n"))
      << json.out;

  // Once per run, whatever the shape; the answer itself is unchanged.
  const Result status = s.run({"status", "--porcelain"});
  ASSERT_EQ(status.status, 0) << status.err;
  // Comparing the whole of stderr proves the warning is printed once and nothing else joins it.
  EXPECT_EQ(status.err,
            "warning: .varnattributes has 2 lines varn cannot apply, so `varn new` and `varn "
            "describe` refuse to capture until they are mended (`varn explain <path>` shows what "
            "the other rules give):\n  " +
                bad_spec + "\n  " + rooted + "\n");
  // Once the file is mended the warning goes at once, so it follows the file's present content.
  s.write_file(".varnattributes", "docs/** restricted=alice\n");
  EXPECT_EQ(s.run({"status"}).err, "");
}

// Only a missing file is no rule: one that is there but cannot be read refuses the capture.
TEST(MalformedRules, AnUnreadableRuleFileRefusesTheCapture) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "bob"}).status, 0);
  s.write_file("secret/k.txt", "only bob\n");
  // The link points at a name that does not exist, so a directory entry is there but opening it
  // fails. A check that followed the link would take the rule file for missing and let the capture
  // through.
  std::filesystem::create_symlink("gone", s.work() / ".varnattributes");
  const Result r = s.run({"new", "-m", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(".varnattributes is there but cannot be read"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(s.work() / ".varn/working"));
}

// A rule file that is a symbolic link is read as the captured files are, without following it:
// otherwise a file outside the tree, which the capture leaves out, would decide the seals. It is
// a rule file that cannot be read, wherever it points.
TEST(MalformedRules, ARuleFileThatIsALinkIsNotFollowed) {
  struct Case {
    const char* what;
    // Used both as the file to write and as the link's text. A relative link resolves from the
    // directory that holds it, here the root of the working tree, so both uses mean the same file.
    std::string target;  // relative to the working tree
  };
  const std::vector<Case> cases = {
      {"a file outside the tree", "../evil"},
      {"a file in the tree", "rules.txt"},
  };
  for (const Case& c : cases) {
    Session s;
    ASSERT_EQ(s.run({"init", "--identity", "bob"}).status, 0);
    s.write_file("secret/n.txt", "only bob\n");
    // The target holds a valid rule that would make the secret internal. If the link were
    // followed, the commands would succeed, and the status checks below would catch it.
    s.write_file(c.target, "secret/n.txt internal\n");
    std::filesystem::create_symlink(c.target, s.work() / ".varnattributes");
    const std::string refusal = "varn: ./.varnattributes is there but cannot be read";
    for (const char* verb : {"new", "describe"}) {
      const Result r = s.run({verb, "-m", "x"});
      EXPECT_EQ(r.status, 1) << c.what << ", " << verb;
      EXPECT_TRUE(r.err.starts_with(refusal)) << c.what << ", " << verb << ": " << r.err;
    }
    EXPECT_FALSE(std::filesystem::exists(s.work() / ".varn/working")) << c.what;
    // Unlike a malformed line, which explain and status report with status 0, a rule file that
    // cannot be read makes both of them fail.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"explain", "secret/n.txt"}, {"status"}}) {
      const Result r = s.run(args);
      EXPECT_EQ(r.status, 1) << c.what << ", " << args[0] << ": " << r.out;
      EXPECT_TRUE(r.err.starts_with(refusal)) << c.what << ", " << args[0] << ": " << r.err;
    }
  }
}

}  // namespace
}  // namespace varn::test
