/*
 * Checks the landing checks at two levels. Cases about text alone build a walk in memory, while
 * cases about links, about which files are walked and about sharing a walk write a temporary tree
 * and walk it from disk. Whole messages are compared in several places, so a change to the
 * wording, the order of findings or the line numbers in landing_checks.cpp must be matched here.
 * Many inputs sit right at a rule's edge, with a near miss beside the case that is reported.
 */
#include "varn-hygiene/landing_checks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-hygiene/landing_test_tree.hpp"

namespace varn::hygiene {
namespace {

using test_support::LandingTestTree;

// A walk over files given in memory, sorted and classified as the disk walk would.
LandingWalk walk_of(std::vector<WalkedFile> files, std::filesystem::path root = {}) {
  LandingWalk walk;
  walk.root = std::move(root);
  walk.files = std::move(files);
  // Sorting has to come before the loop below, which records positions in `files`; sorting later
  // would leave those indexes naming the wrong files.
  std::sort(walk.files.begin(), walk.files.end(),
            [](const WalkedFile& a, const WalkedFile& b) { return a.path < b.path; });
  for (std::size_t i = 0; i < walk.files.size(); ++i) {
    const WalkedFileClass kind = classify_walked_file(walk.files[i].path);
    if (kind.runbook) walk.runbooks.push_back(i);
    if (kind.document) walk.documents.push_back(i);
  }
  return walk;
}

// Counts copies of the piece, not bytes: a two-byte letter repeated 60 times gives 120 bytes.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(LandingChecks, AnEmptyOrUnrelatedTreePassesEveryCheck) {
  LandingTestTree tree;
  // This file holds a home directory, a CRLF and a dead link, so the checks can pass only because
  // the walk leaves it out. The same goes for the CRLF in notes.txt.
  tree.write("other/bad.md", "C:\\Users\\me\r\n[x](missing.md)\n");
  tree.write("notes.txt", "a\r\n");
  const LandingWalk walk = walk_landing_corpus(tree.root());
  for (const CorpusCheck& check : CORPUS_CHECKS) {
    EXPECT_EQ(check.check(walk), std::nullopt) << check.name;
  }
}

TEST(LandingChecks, CrlfPairsAreCounted) {
  const struct {
    std::string text;
    std::size_t count;
  } cases[] = {
      {"a\nb\r\nc\n", 1},  // one pair among LF lines
      {"a\rb\n", 0},       // a lone CR
      {"\r", 0},           // one byte
      {"\n", 0},          {"\r\n", 1}, {"a\r\n\r\nb\r\n", 3}, {"\r\r\n\n", 1}, {"", 0},
  };
  // A file without pairs must produce no entry at all, rather than an entry with a count of zero.
  for (const auto& c : cases) {
    const auto findings = crlf_findings(walk_of({{"docs/f.md", c.text}}));
    if (c.count == 0) {
      EXPECT_TRUE(findings.empty()) << ::testing::PrintToString(c.text);
    } else {
      ASSERT_EQ(findings.size(), 1u);
      EXPECT_EQ(findings[0].count, c.count) << ::testing::PrintToString(c.text);
    }
  }
}

TEST(LandingChecks, LineEndingReportsCrlfThenNul) {
  // The explicit lengths keep the NUL bytes, since building a string from a plain literal would
  // stop at the first one. The 7 bytes are a, CR, LF, b, NUL, CR, LF, which makes two pairs and
  // one NUL, so docs/z.md appears in both parts. The one-byte src.rs is too short for a pair but
  // still counts for NUL.
  const LandingWalk walk = walk_of({
      {"docs/z.md", std::string("a\r\nb\0\r\n", 7)},
      {"README.md", "one\r\n"},
      {"src.rs", std::string("\0", 1)},
      {"clean.md", "fine\n"},
  });
  // README.md comes before docs/z.md although it was given second: paths sort by byte, and
  // capitals precede small letters.
  EXPECT_EQ(check_line_endings(walk),
            "CRLF in tracked text — not landing (#521, #1082). This repo is LF-only (`.ps1` "
            "excepted), and a flip is invisible in review: it surfaces as a whole-file rewrite in "
            "the next projection, after it has landed.\n"
            "  README.md — 1 CRLF line ending(s)\n"
            "  docs/z.md — 2 CRLF line ending(s)\n"
            "A whole-file count usually means an editing step wrote `\\r\\n` — a heredoc, a "
            "PowerShell text pipe, or `git apply` in a lane, which sits outside the repo and so "
            "uses the GLOBAL `autocrlf` rather than this repo's `false`.\n"
            "Rewrite the file(s) with LF and re-land.\n"
            "NUL byte in tracked text — not landing (#1988). git can read a file holding one as "
            "binary and show no diff for it, so the edit drops out of review.\n"
            "  docs/z.md\n"
            "  src.rs\n"
            "Write the byte as an escape (`\\0` in Rust or TypeScript source) and re-land.");
  // With no CRLF part before it, the NUL part must open the text, without the newline that
  // otherwise separates the two.
  const auto nul_only = check_line_endings(walk_of({{"a.md", std::string("x\0", 2)}}));
  ASSERT_TRUE(nul_only);
  EXPECT_TRUE(nul_only->starts_with("NUL byte in tracked text")) << *nul_only;
  EXPECT_EQ(check_line_endings(walk_of({{"a.md", "x\ny\n"}})), std::nullopt);
}

TEST(LandingChecks, RunbookHomeDirectories) {
  // Longer than an excerpt, so the cut at 60 characters shows in the last finding.
  const std::string long_tail(100, 'x');
  const LandingWalk walk = walk_of({
      {"AGENTS.md",
       "intro\nsee /home/me and C:\\Users\\me\\x\r\nthen /Users/bob/a\n/home/" + long_tail + "\n"},
      // Characters, not bytes: the excerpt of a line of two-byte letters.
      {".claude/skills/s.md", "c:\\Users\\" + repeated("é", 60)},
      {"docs/guide.md", "/home/not-a-runbook\n"},
      {"docs/agents/ok.md", "relative/path only\n"},
  });
  const std::vector<LineFinding> findings = runbook_findings(walk);
  // Three findings come from AGENTS.md and one from the skill file. The guide has a mark but is
  // not a runbook, and docs/agents/ok.md has no mark.
  ASSERT_EQ(findings.size(), 4u);
  EXPECT_EQ(findings[0].path, ".claude/skills/s.md");
  EXPECT_EQ(findings[0].line, 1u);
  // The mark takes 9 of the 60 characters, leaving 51 letters. A cut at 60 bytes would keep 25
  // letters and half of another.
  EXPECT_EQ(findings[0].text, "c:\\Users\\" + repeated("é", 51));
  // Searched in the table's order, so "C:\Users\" wins over an earlier "/home/".
  EXPECT_EQ(findings[1].line, 2u);
  // The excerpt ends at the "x" because the CR before the LF is not part of the line.
  EXPECT_EQ(findings[1].text, "C:\\Users\\me\\x");
  EXPECT_EQ(findings[2].line, 3u);
  EXPECT_EQ(findings[2].text, "/Users/bob/a");
  EXPECT_EQ(findings[3].line, 4u);
  // "/home/" is 6 characters, so 54 of the 100 remain.
  EXPECT_EQ(findings[3].text, "/home/" + std::string(54, 'x'));

  EXPECT_EQ(check_runbook_portability(walk_of({{"docs/agents/run.md", "ok\ncd /home/al\n"}})),
            "a runbook names one machine's home directory — not landing (#1006, #1082). An agent "
            "reads these as procedure, and it will be on a different machine:\n"
            "  docs/agents/run.md:2 — /home/al\n"
            "Write the path relative to the repo, or name the variable that holds it.");
  // The same text that fails in a runbook passes in an ordinary document.
  EXPECT_EQ(check_runbook_portability(walk_of({{"docs/x.md", "/home/al\n"}})), std::nullopt);
}

TEST(LandingChecks, MarkdownLinksAreReadOutsideFencesOnly) {
  const struct {
    const char* text;
    std::vector<std::pair<std::size_t, std::string>> links;
  } cases[] = {
      {"[a](x.md) and [b](y/z.md)\n", {{1, "x.md"}, {1, "y/z.md"}}},
      {"[a](x.md#part)\n[b](#only-anchor)\n", {{1, "x.md"}}},
      {"[w](http://e.org) [s](https://e.org/a) [m](mailto:a@b) [r](/abs.md)\n", {}},
      {"[t](  spaced.md \t)\n[e]( )\n", {{1, "spaced.md"}}},
      {"[n](\u00a0nbsp.md\u3000)\n", {{1, "nbsp.md"}}},
      {"```\n[in](fence.md)\n```\n[out](after.md)\n", {{4, "after.md"}}},
      {"  ~~~ text\n[in](fence.md)\n~~~\n", {}},
      {"```[fence](line.md)\n```\n", {}},
      {"[broken](next\nline.md)\n", {}},
      {"[a](b](c.md) [d](e.md)\n", {{1, "b](c.md"}, {1, "e.md"}}},
      {"no link ]( here\r\n[x](y.md)\r\n", {{2, "y.md"}}},
      {"```\nnever closed [x](y.md)\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::size_t, std::string>> got;
    // Copied into pairs because MarkdownLink declares no comparison of its own.
    for (const MarkdownLink& link : markdown_links(c.text))
      got.emplace_back(link.line, link.target);
    EXPECT_EQ(got, c.links) << c.text;
  }
}

TEST(LandingChecks, DocLinksResolveInsideTheTreeOnly) {
  LandingTestTree tree;
  // This file really exists, so the link through docs/out fails for where it lands and not for
  // being absent.
  LandingTestTree::write_at(tree.outside() / "beside.md", "x\n");
  tree.write("README.md", "[ok](docs/guide.md) [gone](docs/gone.md)\n");
  tree.write("docs/guide.md",
             "[root](../README.md#top)\n"
             "[dir](adr/)\n"
             "[self](./guide.md)\n"
             "[missing](adr/0001-x.md)\n"
             "```\n[fenced](nowhere.md)\n```\n"
             "[beside](../../beside.md)\n"
             "[through](out/beside.md)\n"
             "[web](https://example.org/x.md) [anchor](#x)\n");
  tree.write("docs/adr/0002-y.md", "x\n");
  // A dead link in a file that is walked for no links must stay out of the message.
  tree.write("crates/a/README.md", "[not a document](nowhere.md)\n");
  // Seen from docs, out/beside.md looks like a path inside the tree, but its real path lies
  // outside the root, and the real path decides.
  tree.link("docs/out", tree.outside());

  const LandingWalk walk = walk_landing_corpus(tree.root());
  EXPECT_EQ(check_doc_links(walk),
            "a markdown link points at a file that is not in this tree — not landing. A citation "
            "that does not resolve is worse than none: it reads as evidence that the target says "
            "something.\n"
            "  README.md:1 -> docs/gone.md\n"
            "  docs/guide.md:4 -> adr/0001-x.md\n"
            "  docs/guide.md:8 -> ../../beside.md\n"
            "  docs/guide.md:9 -> out/beside.md\n"
            "Check the real filename (`ls docs/adr/`) rather than the slug you remember.");

  LandingTestTree clean;
  clean.write("README.md", "[a](docs/a.md)\n");
  clean.write("docs/a.md", "[up](../README.md)\n");
  // Links in both directions between the root and a folder pass, so a tree with sound links gives
  // no text at all.
  EXPECT_EQ(check_doc_links(walk_landing_corpus(clean.root())), std::nullopt);
}

// The same link text from another folder, or asked again, is answered for where it lands from
// there: a verdict remembered from one document never stands for another folder's.
TEST(LandingChecks, DocLinkVerdictsFollowTheLinkingFolder) {
  LandingTestTree tree;
  LandingTestTree::write_at(tree.outside() / "beside.md", "x\n");
  tree.write("README.md", "[g](guide.md)\n[up](../beside.md)\n[g again](guide.md)\n");
  tree.write("beside.md", "x\n");
  // Both links hold from docs, with the same text that fails in README.md: guide.md is this file
  // and ../beside.md is the one at the root.
  tree.write("docs/guide.md", "[self](guide.md)\n[up](../beside.md)\n");
  // One folder deeper, the same two texts mean docs/sub/guide.md and docs/beside.md, and neither
  // exists. The third link reaches docs/guide.md and passes.
  tree.write("docs/sub/a.md", "[g](guide.md)\n[up](../beside.md)\n[ok](../guide.md)\n");

  EXPECT_EQ(check_doc_links(walk_landing_corpus(tree.root())),
            "a markdown link points at a file that is not in this tree — not landing. A citation "
            "that does not resolve is worse than none: it reads as evidence that the target says "
            "something.\n"
            "  README.md:1 -> guide.md\n"
            "  README.md:2 -> ../beside.md\n"
            "  README.md:3 -> guide.md\n"
            "  docs/sub/a.md:1 -> guide.md\n"
            "  docs/sub/a.md:2 -> ../beside.md\n"
            "Check the real filename (`ls docs/adr/`) rather than the slug you remember.");
}

TEST(LandingChecks, NamesAndLookup) {
  EXPECT_EQ(corpus_check_names(), "`line-ending`, `runbook-portability`, `doc-link`");
  for (const CorpusCheck& check : CORPUS_CHECKS) {
    // Compares addresses, so the lookup must return the table's own entry and not a copy.
    EXPECT_EQ(find_corpus_check(check.name), &check);
  }
  // The match is exact: a different case, an added letter, a trailing space and an empty name all
  // find nothing.
  for (const char* name : {"Line-ending", "line-endings", "doc-link ", "", "vacuous-walk"}) {
    EXPECT_EQ(find_corpus_check(name), nullptr) << name;
  }
}

TEST(LandingChecks, CheckStepsShareOneWalk) {
  LandingTestTree tree;
  tree.write("docs/a.md", "[b](b.md)\n");
  std::optional<LandingWalk> walk;

  const CheckRun unknown = run_corpus_check("spelling", tree.root(), walk);
  EXPECT_EQ(unknown.result, CheckRun::Result::kUnknown);
  EXPECT_EQ(unknown.text,
            "no varn-native check is named `spelling`; the set is `line-ending`, "
            "`runbook-portability`, `doc-link`");
  // An unknown name is refused before the tree is read, so the shared walk is still empty for the
  // next step.
  EXPECT_FALSE(walk.has_value());

  const CheckRun links = run_corpus_check("doc-link", tree.root(), walk);
  EXPECT_EQ(links.result, CheckRun::Result::kFailed);
  EXPECT_TRUE(links.text.find("  docs/a.md:1 -> b.md\n") != std::string::npos) << links.text;
  // The first step with a known name fills the caller's walk, and a failed check leaves it filled.
  ASSERT_TRUE(walk.has_value());

  // A file written after the first check step is not seen by the second: it reads the same walk.
  tree.write("docs/late.md", "crlf\r\n");
  const CheckRun endings = run_corpus_check("line-ending", tree.root(), walk);
  EXPECT_EQ(endings.result, CheckRun::Result::kPassed);
  EXPECT_EQ(endings.text, "");
  // Still just docs/a.md, which shows that the second step did not walk again.
  EXPECT_EQ(walk->files.size(), 1u);

  // An empty walk makes the same check read the disk again, and now the CRLF in docs/late.md is
  // found. This proves that the pass above came from the shared walk.
  std::optional<LandingWalk> fresh;
  EXPECT_EQ(run_corpus_check("line-ending", tree.root(), fresh).result, CheckRun::Result::kFailed);
}

}  // namespace
}  // namespace varn::hygiene
