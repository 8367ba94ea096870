#include "varn-work/tree/ignore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/testing/scratch_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

TEST(IgnoreRules, ParsingKeepsLineNumbersTextAndTheSubtreeRewrite) {
  const IgnoreRules rules =
      parse_ignore_rules("# note\n\n  dist/  \nbuild\\out\\\r\n#x\n  a#b\n!keep.txt\n\\\\\nlast");
  const IgnoreRules want = {
      {"dist/**", "dist/", 3}, {"build/out/**", "build\\out\\", 4},
      {"a#b", "a#b", 6},       {"!keep.txt", "!keep.txt", 7},
      {"//**", "\\\\", 8},     {"last", "last", 9},
  };
  EXPECT_EQ(rules, want);
  EXPECT_TRUE(parse_ignore_rules("").empty());
  EXPECT_TRUE(parse_ignore_rules("\n \t\n# only comments\n").empty());
}

TEST(IgnoreRules, MatchingTable) {
  struct Case {
    const char* rules;
    const char* path;
    RuleMatch::Kind want;
    std::size_t line;  // of the deciding rule, when matched
  };
  using K = RuleMatch::Kind;
  const Case cases[] = {
      {"target/", "target/a/b.o", K::kMatched, 1},
      {"target/", "target", K::kUnmatched, 0},
      {"target", "target", K::kMatched, 1},
      {"target", "target/a.o", K::kUnmatched, 0},
      {"*.tmp", "x.tmp", K::kMatched, 1},
      {"*.tmp", "src/x.tmp", K::kUnmatched, 0},
      {"**/*.tmp", "src/x.tmp", K::kMatched, 1},
      {"**/*.tmp", "x.tmp", K::kUnmatched, 0},
      {"build\\out\\", "build/out/x", K::kMatched, 1},
      {"build/out/", "build\\out\\x", K::kMatched, 1},
      // First match wins for the report.
      {"*.log\n**\n", "a.log", K::kMatched, 1},
      {"x\n**\n", "a.log", K::kMatched, 2},
      // The root's control files are never ignored; deeper files of the same name are ordinary.
      {"*", ".varnignore", K::kControlFile, 0},
      {"*", ".varnattributes", K::kControlFile, 0},
      {"*", "top", K::kMatched, 1},
      {"*", "docs/.varnignore", K::kUnmatched, 0},
      {"**", "docs/.varnignore", K::kMatched, 1},
      {"!keep.txt", "!keep.txt", K::kMatched, 1},
      {"!keep.txt", "keep.txt", K::kUnmatched, 0},
      {"", "anything", K::kUnmatched, 0},
  };
  for (const Case& c : cases) {
    const IgnoreRules rules = parse_ignore_rules(c.rules);
    const RuleMatch got = match_path_rules(rules, c.path);
    EXPECT_EQ(got.kind, c.want) << c.rules << " vs " << c.path;
    if (got.kind == K::kMatched) {
      ASSERT_NE(got.rule, nullptr);
      EXPECT_EQ(got.rule->line, c.line) << c.rules << " vs " << c.path;
    }
  }
}

TEST(IgnoreRules, OnlySubtreeRulesPruneADirectory) {
  struct Case {
    const char* rules;
    const char* dir;
    bool pruned;
  };
  const Case cases[] = {
      {"build/", "build", true},   {"build/**", "build", true},    {"build", "build", false},
      {"build/*", "build", false}, {"build/", "src/build", false}, {"**/build/", "src/build", true},
      {"*/", "anything", true},    {"*/", "a/b", false},           {"build\\", "build", true},
      {"a/b/", "a\\b", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dir_pruned_by_rules(parse_ignore_rules(c.rules), c.dir), c.pruned)
        << c.rules << " vs " << c.dir;
  }
  const IgnoreRules rules = parse_ignore_rules("target/\n");
  const IgnoreWalkFilter filter(rules);
  EXPECT_FALSE(filter.descend("target"));
  EXPECT_TRUE(filter.descend("src"));
  EXPECT_FALSE(filter.keep_file("target/x"));
  EXPECT_TRUE(filter.keep_file(".varnignore"));
  // What a killed writer left beside a file, at any depth; a like-named user file stays.
  EXPECT_FALSE(filter.keep_file(".a.txt.4242.0.varn-tmp"));
  EXPECT_FALSE(filter.keep_file("src/deep/.b.rs.7.1.varn-tmp"));
  EXPECT_TRUE(filter.keep_file("src/a.txt.4242.0.varn-tmp"));
}

TEST(IgnoreFile, ABadByteSpoilsOnlyItsLineAndWhatIsNoRuleFileIsRefused) {
  ScratchDir dir;
  const auto file = dir.path() / ".varnignore";
  EXPECT_TRUE(load_ignore_file(file).value().empty());
  // Not UTF-8: the bad byte reads as U+FFFD, so its line matches nothing real and the others
  // still hold.
  dir.write(".varnignore", "build/\n\xff\nsecret.key\n");
  const IgnoreRules lossy = load_ignore_file(file).value();
  EXPECT_EQ(lossy, (IgnoreRules{{"build/**", "build/", 1},
                                {"\xef\xbf\xbd", "\xef\xbf\xbd", 2},
                                {"secret.key", "secret.key", 3}}));
  EXPECT_EQ(match_path_rules(lossy, "secret.key").rule->line, 3u);
  EXPECT_EQ(match_path_rules(lossy, "\xff").kind, RuleMatch::Kind::kUnmatched);
  // A FIFO is never waited on, nor a device drained; read as no rule, either would let a
  // capture record what the rules were meant to keep out.
  const std::string refusal = "read " + file.string() + ": not a regular file";
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
  EXPECT_EQ(load_ignore_file(file).error(), refusal);
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(load_ignore_file(file).error(), refusal);
}

// The warning is built from the first `!` line; printing it once per process is the command
// line's to check, since every run there is a fresh process.
TEST(IgnoreFile, ANegationLineWarnsAndStaysALiteralRule) {
  ScratchDir dir;
  dir.write(".varnignore", "x\n  !keep.txt \n!other\n");
  const auto file = dir.path() / ".varnignore";
  const IgnoreFile read = read_ignore_file(file).value();
  ASSERT_TRUE(read.warning.has_value());
  EXPECT_EQ(*read.warning, negation_warning(file, "!keep.txt"));
  EXPECT_TRUE(read.warning->starts_with(file.string() + ": warning: `!keep.txt` does nothing — "));
  EXPECT_NE(read.warning->find("`keep.txt` is ignored anyway if a broader glob matches it."),
            std::string::npos);
  EXPECT_EQ(match_path_rules(read.rules, "!keep.txt").rule->line, 2u);
  dir.write(".varnignore", "x\n");
  EXPECT_FALSE(read_ignore_file(file)->warning.has_value());
}

// A git mirror bound inside the tree is its own bookkeeping: no capture records it and `clean`
// never sweeps it, whatever `.varnignore` says; one bound outside the tree adds no rule.
TEST(IgnoreFile, AMirrorBoundInsideTheTreeIsLeftAlone) {
  struct Case {
    const char* gitdir;
    const char* inside;  // a path under the mirror, or "" when no rule is expected
  };
  const Case cases[] = {
      {"mirror.git", "mirror.git/objects/ab/cdef"},
      {"./deep/m.git/", "deep/m.git/HEAD"},
      {"../outside.git", ""},
      {"/elsewhere/m.git", ""},
      {"glob*.git", ""},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write(".varnignore", "build/\n");
    dir.write(".varn/git-mirror/config", std::string("gitdir = ") + c.gitdir + "\n");
    const IgnoreRules rules = load_ignore_file(dir.path() / ".varnignore").value();
    EXPECT_EQ(match_path_rules(rules, "build/x").kind, RuleMatch::Kind::kMatched) << c.gitdir;
    if (*c.inside == '\0') {
      EXPECT_EQ(rules.size(), 1u) << c.gitdir;
      continue;
    }
    ASSERT_EQ(rules.size(), 2u) << c.gitdir;
    EXPECT_EQ(match_path_rules(rules, c.inside).rule, &rules.back()) << c.gitdir;
    EXPECT_EQ(match_path_rules(rules, "mirror.gitx").kind, RuleMatch::Kind::kUnmatched);
  }
}

}  // namespace
}  // namespace varn::work
