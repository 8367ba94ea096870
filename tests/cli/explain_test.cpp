// `varn explain` as a user runs it: which `.varnattributes` line decides a path, what was passed
// over on the way, whether `.varnignore` keeps it out, in all three shapes; the paths a peer's
// rule file or a typed argument could use to repaint the terminal; and the two refusals.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Runs the `varn explain` command in temporary repositories and compares what it prints, byte for
// byte in most cases, as human text, tab-separated rows and JSON. The constants here are fragments
// that the tests join into whole expected outputs, so they are tied to the three rules below:
// changing, adding or reordering a rule means changing the line numbers, patterns and lists in
// them too. Tests that need other rules build a fresh session per row. The later tests check
// explain against `status` for links, and check that explaining leaves the store's bytes
// unchanged.
constexpr std::string_view kExplainAttributes =
    "docs/** internal\n*.txt restricted=alice,bob\nsite/** published\n";

// A repository with three rules and one ignore line, and an ignored object file on disk.
struct ExplainRepo {
  Session s;
  // Uses EXPECT because googletest's ASSERT macros return from the enclosing function and do not
  // compile in a constructor. A failed init therefore does not stop the test, and the checks that
  // follow run against a broken repository.
  ExplainRepo() {
    EXPECT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file(".varnattributes", kExplainAttributes);
    s.write_file(".varnignore", "*.o\n");
    // Only this file and the two policy files exist on disk, so `x.o` can show both the `ignored`
    // and `exists` flags, while `notes.txt` and `site/a.html` are explained as paths with nothing
    // at them.
    s.write_file("x.o", "object\n");
  }
};

// Expected when no rule decides, whether every rule missed or there is no rule file. The dash is a
// multi-byte UTF-8 character, so the source encoding matters to the comparison.
const std::string kExplainDefaultTierLine =
    "  no rule in .varnattributes matches it, so it takes the default tier: internal (ADR 0069). "
    "Internal is the ANYONE-granted tier — a host you push to holds the key.\n";
const std::string kExplainNotIgnoredLine = "  not ignored: no line in .varnignore matches it.\n";
const std::string kExplainPolicyFileLine =
    "  not ignored: policy files are never ignorable (#62) — they stay versioned so the rules "
    "travel to peers and clones.\n";
// Comes last in the human text, after the ignore verdict, and only when nothing exists at the
// path.
const std::string kExplainNothingYetLine =
    "  nothing is at this path yet — this is what it would get. Which is the question worth "
    "asking before the file exists rather than after.\n";
const std::string kExplainPassedOver =
    "  passed over on the way (first match wins, so nothing below the rule above was "
    "consulted):\n";
// Takes the place of the passed-over heading when nothing matched: it lists the whole file in
// order, since the search ran to the end.
const std::string kExplainEveryRuleTried =
    "  every rule in the file was tried and none matched:\n"
    "    line 1: `docs/** internal` — no match\n"
    "    line 2: `*.txt restricted=alice,bob` — no match\n"
    "    line 3: `site/** published` — no match\n";

// The same object serves as `matched` when the rule decides and as an element of `skipped` when it
// was passed over, so the tests can put it in either place.
const std::string kExplainRule1Json =
    "{\"file\":\".varnattributes\",\"line\":1,\"pattern\":\"docs/**\",\"spec\":\"internal\","
    "\"visibility\":\"internal\",\"published\":false}";
// `spec` is the text written in the file and `visibility` is the tier it resolves to. They are
// equal for these rules but not for an embargo, where `embargoed=1800000000` becomes
// `embargoed@1800000000`.
const std::string kExplainRule2Json =
    "{\"file\":\".varnattributes\",\"line\":2,\"pattern\":\"*.txt\","
    "\"spec\":\"restricted=alice,bob\",\"visibility\":\"restricted=alice,bob\","
    "\"published\":false}";
const std::string kExplainRule3Json =
    "{\"file\":\".varnattributes\",\"line\":3,\"pattern\":\"site/**\",\"spec\":\"published\","
    "\"visibility\":\"published\",\"published\":true}";

// The fields are row kind, file, line, pattern, spec and resolved visibility. `S` marks a rule
// that was tried and missed; the deciding rule has the same fields under `A`, and an ignore line
// is an `I` row without the last two.
const std::string kExplainRowS1 = "S\t.varnattributes\t1\tdocs/**\tinternal\tinternal\n";
const std::string kExplainRowS2 =
    "S\t.varnattributes\t2\t*.txt\trestricted=alice,bob\trestricted=alice,bob\n";
const std::string kExplainRowS3 = "S\t.varnattributes\t3\tsite/**\tpublished\tpublished\n";

// Each path of the shared repository in every shape.
TEST(Explain, EachPathInEveryShape) {
  // One repository serves all the cases, so no case may depend on a file that another one creates.
  ExplainRepo h;
  struct Case {
    std::string path;
    std::string human;
    std::string porcelain;
    std::string json;
  };
  const Case cases[] = {
      {"notes.txt",
       "notes.txt — restricted=alice,bob\n"
       "  decided by .varnattributes line 2: `*.txt restricted=alice,bob`\n" +
           kExplainPassedOver + "    line 1: `docs/** internal` — no match\n" +
           kExplainNotIgnoredLine + kExplainNothingYetLine,
       "=\tnotes.txt\trestricted=alice,bob\trule\t-\n"
       "A\t.varnattributes\t2\t*.txt\trestricted=alice,bob\trestricted=alice,bob\n" +
           kExplainRowS1,
       "{\"contract\":14,\"path\":\"notes.txt\",\"visibility\":\"restricted=alice,bob\","
       "\"published\":false,\"source\":\"rule\",\"default_tier\":\"internal\",\"exists\":false,"
       "\"matched\":" +
           kExplainRule2Json + ",\"skipped\":[" + kExplainRule1Json +
           "],\"ignored\":null,\"policy_file\":false}\n"},
      {"x.o",
       "x.o — internal\n" + kExplainDefaultTierLine + kExplainEveryRuleTried +
           "  ignored: .varnignore line 1 (`*.o`) — it is not snapshotted at all, so the "
           "visibility above is what it WOULD get once that line stops covering it.\n",
       "=\tx.o\tinternal\tdefault\tignored,exists\n" + kExplainRowS1 + kExplainRowS2 +
           kExplainRowS3 + "I\t.varnignore\t1\t*.o\n",
       "{\"contract\":14,\"path\":\"x.o\",\"visibility\":\"internal\",\"published\":false,"
       "\"source\":\"default\",\"default_tier\":\"internal\",\"exists\":true,\"matched\":null,"
       "\"skipped\":[" +
           kExplainRule1Json + "," + kExplainRule2Json + "," + kExplainRule3Json +
           "],\"ignored\":{\"file\":\".varnignore\",\"line\":1,\"pattern\":\"*.o\"},"
           "\"policy_file\":false}\n"},
      {"site/a.html",
       "site/a.html — published\n"
       "  decided by .varnattributes line 3: `site/** published`\n" +
           kExplainPassedOver +
           "    line 1: `docs/** internal` — no match\n"
           "    line 2: `*.txt restricted=alice,bob` — no match\n" +
           kExplainNotIgnoredLine + kExplainNothingYetLine,
       "=\tsite/a.html\tpublished\trule\t-\n"
       "A\t.varnattributes\t3\tsite/**\tpublished\tpublished\n" +
           kExplainRowS1 + kExplainRowS2,
       "{\"contract\":14,\"path\":\"site/a.html\",\"visibility\":\"published\","
       "\"published\":true,\"source\":\"rule\",\"default_tier\":\"internal\",\"exists\":false,"
       "\"matched\":" +
           kExplainRule3Json + ",\"skipped\":[" + kExplainRule1Json + "," + kExplainRule2Json +
           "],\"ignored\":null,\"policy_file\":false}\n"},
      {".varnattributes",
       ".varnattributes — internal\n" + kExplainDefaultTierLine + kExplainEveryRuleTried +
           kExplainPolicyFileLine,
       "=\t.varnattributes\tinternal\tdefault\tpolicy-file,exists\n" + kExplainRowS1 +
           kExplainRowS2 + kExplainRowS3,
       "{\"contract\":14,\"path\":\".varnattributes\",\"visibility\":\"internal\","
       "\"published\":false,\"source\":\"default\",\"default_tier\":\"internal\","
       "\"exists\":true,\"matched\":null,\"skipped\":[" +
           kExplainRule1Json + "," + kExplainRule2Json + "," + kExplainRule3Json +
           "],\"ignored\":null,\"policy_file\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    expect_ok(h.s.run({"explain", c.path}), c.human);
    expect_ok(h.s.run({"explain", c.path, "--porcelain"}), c.porcelain);
    expect_ok(h.s.run({"explain", c.path, "--json"}), c.json);
    // --json wins over --porcelain.
    expect_ok(h.s.run({"explain", "--porcelain", c.path, "--json"}), c.json);
  }
}

// The rule positions and tiers the fixture does not reach, each from its own rule file: the
// first rule deciding, no rule file at all, an embargo, a holder list, a policy file an ignore
// line would match, and a path typed from a subdirectory.
TEST(Explain, RulePositionsAndTiers) {
  struct Case {
    const char* name;
    const char* attributes;  // none written when null
    const char* ignore;      // none written when null
    std::vector<std::string> args;
    // The directory the command runs in, below the working tree; an empty string is used for paths
    // typed from the root.
    const char* cwd;
    std::string out;
  };
  const Case cases[] = {
      {"the first rule decides, typed from a subdirectory",
       "docs/** internal\n*.md restricted=carol\n",
       nullptr,
       {"explain", "guide.md", "--json"},
       "docs",
       "{\"contract\":14,\"path\":\"docs/guide.md\",\"visibility\":\"internal\","
       "\"published\":false,\"source\":\"rule\",\"default_tier\":\"internal\",\"exists\":true,"
       "\"matched\":{\"file\":\".varnattributes\",\"line\":1,\"pattern\":\"docs/**\","
       "\"spec\":\"internal\",\"visibility\":\"internal\",\"published\":false},\"skipped\":[],"
       "\"ignored\":null,\"policy_file\":false}\n"},
      {"the first rule decides, in words",
       "docs/** internal\n*.md restricted=carol\n",
       nullptr,
       {"explain", "docs/guide.md"},
       "",
       "docs/guide.md — internal\n"
       "  decided by .varnattributes line 1: `docs/** internal`\n"
       "  no earlier rule was passed over: it is the first one.\n" +
           kExplainNotIgnoredLine},
      {"no rule file at all",
       nullptr,
       nullptr,
       {"explain", "docs/guide.md"},
       "",
       "docs/guide.md — internal\n" + kExplainDefaultTierLine + kExplainNotIgnoredLine},
      {"no rule file at all, as rows",
       nullptr,
       nullptr,
       {"explain", "docs/guide.md", "--porcelain"},
       "",
       "=\tdocs/guide.md\tinternal\tdefault\texists\n"},
      {"an embargo, after comments and a blank line",
       "# embargoes\n\nlaunch/** embargoed=1800000000\n",
       nullptr,
       {"explain", "launch/plan.md", "--porcelain"},
       "",
       "=\tlaunch/plan.md\tembargoed@1800000000\trule\t-\n"
       "A\t.varnattributes\t3\tlaunch/**\tembargoed=1800000000\tembargoed@1800000000\n"},
      {"an embargo, in words",
       "# embargoes\n\nlaunch/** embargoed=1800000000\n",
       nullptr,
       {"explain", "launch/plan.md"},
       "",
       "launch/plan.md — embargoed@1800000000\n"
       "  decided by .varnattributes line 3: `launch/** embargoed=1800000000`\n"
       "  no earlier rule was passed over: it is the first one.\n" +
           kExplainNotIgnoredLine + kExplainNothingYetLine},
      {"an ignore line that would match a policy file does not",
       "* restricted=alice,bob,carol\n",
       ".varn*\n",
       {"explain", ".varnignore", "--porcelain"},
       "",
       "=\t.varnignore\trestricted=alice,bob,carol\trule\tpolicy-file,exists\n"
       "A\t.varnattributes\t1\t*\trestricted=alice,bob,carol\trestricted=alice,bob,carol\n"},
      {"the same line does ignore a policy file's namesake deeper down",
       nullptr,
       "**.varn*\n",
       {"explain", "sub/.varnignore", "--porcelain"},
       "",
       "=\tsub/.varnignore\tinternal\tdefault\tignored\n"
       "I\t.varnignore\t1\t**.varn*\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per row keeps one row's rule or ignore file from deciding the next row's path.
    Session s;
    ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    // Null means the file is not created, which differs from an empty one: the rows without a rule
    // file depend on its absence.
    if (c.attributes) s.write_file(".varnattributes", c.attributes);
    if (c.ignore) s.write_file(".varnignore", c.ignore);
    // Also creates the `docs` directory, which the first row needs as its working directory, so it
    // has to come before the run.
    s.write_file("docs/guide.md", "guide\n");
    const Result r = s.run(c.args, {}, c.cwd);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

// A typed path, a rule's pattern and an ignore line can all carry control characters: the human
// text shows them as pictures, porcelain writes "-" for the field, JSON escapes them.
TEST(Explain, ControlCharactersNeverReachTheTerminal) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // ESC `]0;` up to BEL is the terminal sequence that sets the window title, and ESC `[2J` below
  // clears the screen. In C++ a hex escape takes every hex digit that follows it; here `]`, `[`
  // and the space end each one, so a changed string must not put a hex digit straight after an
  // escape.
  s.write_file(".varnattributes", "\x1b]0;pwned\x07 internal\n");
  s.write_file(".varnignore", "a\x1b[2J*\n");
  // Carries the same raw bytes as the ignore line `a`, ESC, `[2J*`, so it is ignored: matching
  // works on the real bytes, and only the printed form is replaced.
  const std::string path = "a\x1b[2J.o";
  const std::string caged = "a\xe2\x90\x9b[2J.o";  // ESC as U+241B
  // ESC is shown as U+241B and BEL as U+2407, in the headline as well as in the quoted rule and
  // ignore line.
  expect_ok(s.run({"explain", path}),
            caged + " — internal\n" + kExplainDefaultTierLine +
                "  every rule in the file was tried and none matched:\n"
                "    line 1: `\xe2\x90\x9b]0;pwned\xe2\x90\x87 internal` — no match\n"
                "  ignored: .varnignore line 1 (`a\xe2\x90\x9b[2J*`) — it is not snapshotted at "
                "all, so the visibility above is what it WOULD get once that line stops covering "
                "it.\n" +
                kExplainNothingYetLine);
  // Only the field that holds control characters becomes `-`; the row kind, line number, spec and
  // flags stay, so a reader can still find the rule by its line.
  expect_ok(s.run({"explain", path, "--porcelain"}),
            "=\t-\tinternal\tdefault\tignored\n"
            "S\t.varnattributes\t1\t-\tinternal\tinternal\n"
            "I\t.varnignore\t1\t-\n");
  expect_ok(s.run({"explain", path, "--json"}),
            "{\"contract\":14,\"path\":\"a\\u001b[2J.o\",\"visibility\":\"internal\","
            "\"published\":false,\"source\":\"default\",\"default_tier\":\"internal\","
            "\"exists\":false,\"matched\":null,\"skipped\":[{\"file\":\".varnattributes\","
            "\"line\":1,\"pattern\":\"\\u001b]0;pwned\\u0007\",\"spec\":\"internal\","
            "\"visibility\":\"internal\",\"published\":false}],\"ignored\":{\"file\":"
            "\".varnignore\",\"line\":1,\"pattern\":\"a\\u001b[2J*\"},\"policy_file\":false}\n");
}

// A link to a file inside the tree is recorded with its target's bytes, so the capture seals it
// by its target's rule as well as its own: explain gives that seal, naming the target and the
// rule that decides it, and says when the two rules leave the capture nothing to do but refuse.
TEST(Explain, ALinkIsSealedAsTheCaptureSealsIt) {
  constexpr std::string_view kRules =
      ".env restricted=alice\nx/** restricted=bob\nplain/own restricted=alice\n"
      "plain/clash restricted=carol\n";
  struct Case {
    const char* link;
    // Relative to the link's own directory, as symbolic links resolve: `../.env` in `plain/` is
    // the root's `.env`, which is how explain names it.
    const char* target;
    std::string verdict;    // the headline's seal, which a capture gives the link
    std::string link_line;  // what explain says of the link
    // The `L` row holds the target, the target's seal, the line that decides it or `-` for the
    // default tier, and `sealed` or `refused`.
    std::string porcelain_row;
  };
  const std::string records =
      ": a capture records the target's bytes at this path and seals them at the stricter of the "
      "two paths' seals: ";
  // The stricter seal wins from either side: internal against restricted=alice gives
  // restricted=alice, whether the target or the link holds the restriction. In `plain/clash`,
  // carol's seal keeps bob out and bob's keeps carol out, so neither is stricter and the outcome
  // is `refused`; the headline then still shows the link's own seal.
  const Case cases[] = {
      {"plain/l3", "../.env", "restricted=alice",
       "  a symbolic link to .env, which is restricted=alice (decided by .varnattributes line 1: "
       "`.env restricted=alice`)" +
           records + "restricted=alice\n  the link's own path, by itself, is internal:\n",
       "L\t.env\trestricted=alice\t1\tsealed\n"},
      {"plain/own", "../pub.txt", "restricted=alice",
       "  a symbolic link to pub.txt, which is internal (no rule in .varnattributes matches it)" +
           records + "restricted=alice\n  the link's own path, by itself, is restricted=alice:\n",
       "L\tpub.txt\tinternal\t-\tsealed\n"},
      {"plain/clash", "../x/y.txt", "restricted=carol",
       "  a symbolic link to x/y.txt, which is restricted=bob (decided by .varnattributes line 2: "
       "`x/** restricted=bob`): a capture records the target's bytes at this path, and the link's "
       "own seal and its target's each admit a reader the other keeps out, so the capture refuses "
       "it — give the link a rule at least as strict as its target's, or replace it by a copy of "
       "what it should hold\n  the link's own path, by itself, is restricted=carol:\n",
       "L\tx/y.txt\trestricted=bob\t2\trefused\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    Session s;
    ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    s.write_file(".varnattributes", kRules);
    s.write_file(".env", "SECRET=1\n");
    s.write_file("pub.txt", "public\n");
    s.write_file("x/y.txt", "bob's\n");
    // The directory must exist before the link is made, since `create_symlink` does not create
    // parents and this overload throws on failure.
    s.make_dir("plain");
    fs::create_symlink(c.target, s.work() / c.link);

    const Result human = s.run({"explain", c.link});
    ASSERT_EQ(human.status, 0) << human.err;
    // Checks only the beginning: the text after the link's own seal, which explains that path's
    // own rule, is not pinned here.
    EXPECT_TRUE(human.out.starts_with(std::string(c.link) + " — " + c.verdict + "\n" + c.link_line))
        << human.out;
    const Result porcelain = s.run({"explain", c.link, "--porcelain"});
    ASSERT_EQ(porcelain.status, 0) << porcelain.err;
    EXPECT_TRUE(porcelain.out.starts_with("=\t" + std::string(c.link) + "\t" + c.verdict + "\t"))
        << porcelain.out;
    // Also fixes the position of the `L` row, which must be the last one.
    EXPECT_TRUE(porcelain.out.ends_with(c.porcelain_row)) << porcelain.out;
    const Result json = s.run({"explain", c.link, "--json"});
    ASSERT_EQ(json.status, 0) << json.err;
    EXPECT_NE(json.out.find("\"visibility\":\"" + c.verdict + "\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find(",\"link\":{\"target\":"), std::string::npos) << json.out;

    // What the capture does with the link is what explain said.
    const Result status = s.run({"status", "--json"});
    // The last field of the expected row picks the branch. For a refused link, explain itself
    // succeeds with status 0, while `status`, which captures the tree, must fail with 1.
    if (c.porcelain_row.ends_with("refused\n")) {
      EXPECT_EQ(status.status, 1);
    } else {
      ASSERT_EQ(status.status, 0) << status.err;
      // Searches for the link's whole entry, path and seal together, so the same seal on another
      // path cannot satisfy the check.
      EXPECT_NE(status.out.find("{\"path\":\"" + std::string(c.link) + "\",\"visibility\":\"" +
                                c.verdict + "\"}"),
                std::string::npos)
          << status.out;
    }
  }
}

// Every file below `.varn`, with its bytes.
std::map<std::string, std::string> explain_store_files(const Session& s) {
  // A sorted map makes two snapshots comparable, because directory iteration has no fixed order.
  // Equality then covers added, removed and changed files alike.
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(s.work() / ".varn")) {
    // Directories are skipped, so a new empty directory would not show up as a difference.
    if (!entry.is_regular_file()) continue;
    // The path is made relative to the working tree because `read_file` is given paths in that
    // form; the map's keys therefore begin with `.varn`.
    const fs::path rel = fs::relative(entry.path(), s.work());
    files[rel.string()] = s.read_file(rel);
  }
  return files;
}

TEST(Explain, RefusalsAndNothingWritten) {
  ExplainRepo h;
  h.s.write_file("notes.txt", "an edit no change records\n");
  h.s.make_dir("site");
  // Taken after the setup and before the first explain, so the comparison at the end covers the
  // refused runs as well as the successful one.
  const auto before = explain_store_files(h.s);

  expect_refused(h.s.run({"explain"}), refusal("explain requires <path>"));
  const std::string root_refusal =
      refusal("explain needs a path to explain — `.` is the repo root, not a path in it");
  expect_refused(h.s.run({"explain", "."}), root_refusal);
  // `./` is reduced to the root before the check, so the message names `.`, and with `--json` the
  // refusal is an error object instead of plain text.
  expect_refused(h.s.run({"explain", "--json", "./"}),
                 "{\"contract\":14,\"error\":{\"code\":\"error\",\"message\":\"explain needs a "
                 "path to explain — `.` is the repo root, not a path in it\"}}\n");
  // From `site`, `..` resolves to the repository root, so the refusal applies to the resolved path
  // and not just to a typed `.`. Only the end of the error text is compared, which allows for
  // output before it.
  const Result from_sub = h.s.run({"explain", ".."}, {}, "site");
  EXPECT_EQ(from_sub.out, "");
  EXPECT_TRUE(from_sub.err.ends_with(root_refusal)) << from_sub.err;
  EXPECT_EQ(from_sub.status, 1);

  // Explaining a file with an unrecorded edit captures nothing and records no operation.
  const Result r = h.s.run({"explain", "notes.txt", "--porcelain"});
  // The flag is `exists` here, where the shared table has `-` for the same path, because this test
  // wrote the file first.
  EXPECT_EQ(r.out,
            "=\tnotes.txt\trestricted=alice,bob\trule\texists\n"
            "A\t.varnattributes\t2\t*.txt\trestricted=alice,bob\trestricted=alice,bob\n" +
                kExplainRowS1);
  EXPECT_EQ(explain_store_files(h.s), before);
}

// A policy file that holds no regular file is refused by name, as every capture refuses it,
// rather than read as no rule and answered with the default tier.
TEST(Explain, PolicyFileThatIsNoFileIsRefused) {
  for (const char* policy : {".varnattributes", ".varnignore"}) {
    SCOPED_TRACE(policy);
    Session s;
    ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
    // A directory under the policy file's name exists but cannot be read as a file, which
    // separates this case from a missing file, where the default tier is the right answer.
    s.make_dir(policy);
    const Result r = s.run({"explain", "a.txt"});
    EXPECT_EQ(r.out, "");
    // Pins the prefix and the policy file's name but not the rest of the message. The explained
    // path `a.txt` plays no part in the failure.
    EXPECT_TRUE(r.err.starts_with("varn: read ")) << r.err;
    EXPECT_NE(r.err.find(policy), std::string::npos) << r.err;
    EXPECT_EQ(r.status, 1);
  }
}

}  // namespace
}  // namespace varn::test
