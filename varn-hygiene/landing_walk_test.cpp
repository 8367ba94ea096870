/*
 * Exercises the landing walk against real directories on disk, and its two name-based rules
 * directly. The disk tests build a LandingTestTree, run walk_landing_corpus on its root and
 * compare the resulting paths with an exact list, so an extra file fails a test just as a missing
 * one does. Links, a fifo, permission bits and sparse files are created for real, because the
 * behaviour under test comes from how the system calls answer them. The classification and
 * extension tests are plain tables that touch no files.
 */
#include "varn-hygiene/landing_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "varn-hygiene/landing_test_tree.hpp"

namespace varn::hygiene {
namespace {

using test_support::LandingTestTree;

// Keeps the order of the walk's files, so comparing the result also checks the sorting.
std::vector<std::string> walked_paths(const LandingWalk& walk) {
  std::vector<std::string> paths;
  for (const WalkedFile& file : walk.files) paths.push_back(file.path);
  return paths;
}

TEST(LandingWalk, ReadsTheFiveDirectoriesAndTheRootFilesOnly) {
  LandingTestTree tree;
  const char* const read[] = {
      "README.md",           "Cargo.toml",          "docs/a.md",         "docs/sub/deep/b.rs",
      "crates/c/lib.rs",     ".claude/skills/s.md", ".github/ci.yml",    "site/index.html",
      "site/src/wasmx/z.ts", "docs/nul.md",         "docs/both.md.json", "docs/..rs",
  };
  for (const char* path : read) tree.write(path, "text\n");
  const char* const passed_over[] = {
      "notes.txt",               // an extension not read
      "run.ps1",                 // never read, however full of CRLF
      "other/x.md",              // a root directory other than the five
      "docs/node_modules/x.md",  // skipped by name, at any depth
      "docs/sub/target/t.md",    //
      "crates/.git/k.md",        //
      "site/dist/x.ts",          //
      "site/src/wasm/y.ts",      // skipped by its exact path
      "docs/.md",                // a dot that leads the name is no extension
      "docs/upper.MD",           // compared exactly
  };
  for (const char* path : passed_over) tree.write(path, "a\r\nb\r\n");
  // The extension is accepted, but 0xFF can start no UTF-8 character, so the file is dropped after
  // it has been read.
  tree.write("docs/bad.md", "\xff\xfe not UTF-8\n");
  // Replaces the text written by the loop above. The explicit length of 4 is needed because a
  // string built from the bare literal would stop at the NUL and hold only "a".
  tree.write("docs/nul.md", std::string("a\0b\n", 4));

  const LandingWalk walk = walk_landing_corpus(tree.root());
  EXPECT_EQ(walk.root, tree.root());
  // Byte order puts "." before capitals and capitals before small letters, hence ".github" ahead
  // of "Cargo.toml" and "docs/..rs" ahead of "docs/a.md".
  const std::vector<std::string> expected = {
      ".claude/skills/s.md", ".github/ci.yml",     "Cargo.toml",      "README.md",
      "crates/c/lib.rs",     "docs/..rs",          "docs/a.md",       "docs/both.md.json",
      "docs/nul.md",         "docs/sub/deep/b.rs", "site/index.html", "site/src/wasmx/z.ts",
  };
  EXPECT_EQ(walked_paths(walk), expected);
  // Index 8 is docs/nul.md in the sorted list above, so adding a path that sorts before it shifts
  // this number. A NUL byte is valid UTF-8 and must survive the read.
  EXPECT_EQ(walk.files[8].text, std::string("a\0b\n", 4));
}

TEST(LandingWalk, PassesOverLinksFifosAndWhatLiesOutside) {
  LandingTestTree tree;
  LandingTestTree::write_at(tree.outside() / "secret.md", "outside\r\n");
  LandingTestTree::write_at(tree.outside() / "elsewhere/inner.md", "outside\r\n");
  tree.write("docs/real.md", "inside\n");
  tree.link("docs/loop", ".");                                           // a loop
  tree.link("docs/up", "..");                                            // the tree again
  tree.link("docs/secret.md", tree.outside() / "secret.md");             // a file outside
  tree.link("docs/elsewhere", tree.outside() / "elsewhere");             // a directory outside
  tree.link("docs/alias.md", "real.md");                                 // even inside the tree
  tree.link("AGENTS.md", tree.outside() / "secret.md");                  // in the root
  tree.link("site", tree.outside() / "elsewhere");                       // one of the five
  // Nothing ever writes to this fifo, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((tree.root() / "docs/pipe.md").c_str(), 0600), 0);  // never waited on

  const LandingWalk walk = walk_landing_corpus(tree.root());
  EXPECT_EQ(walked_paths(walk), std::vector<std::string>{"docs/real.md"});
}

TEST(LandingWalk, UnreadableAndMissingAreLeftOut) {
  LandingTestTree tree;
  tree.write("docs/ok.md", "fine\n");
  tree.write("docs/locked/x.md", "hidden\n");
  tree.write("docs/closed.md", "hidden\n");
  std::filesystem::permissions(tree.root() / "docs/locked", std::filesystem::perms::none);
  std::filesystem::permissions(tree.root() / "docs/closed.md", std::filesystem::perms::none);
  const LandingWalk walk = walk_landing_corpus(tree.root());
  // Restored before any check so that the tree's destructor can list the directory and delete
  // x.md. closed.md can stay at mode none, since deleting a file needs permission on its
  // directory, not on the file.
  std::filesystem::permissions(tree.root() / "docs/locked", std::filesystem::perms::owner_all);
  // The superuser reads through any mode; everyone else gets the readable file alone.
  if (::geteuid() != 0) {
    EXPECT_EQ(walked_paths(walk), std::vector<std::string>{"docs/ok.md"});
  }

  // The root cannot be opened, so the walk returns empty lists rather than throwing.
  const LandingWalk none = walk_landing_corpus(tree.root() / "absent");
  EXPECT_TRUE(none.files.empty());
}

TEST(LandingWalk, AFileLargerThanTheCapIsPassedOver) {
  // A sparse file claiming far more than memory holds is never sized into memory.
  LandingTestTree tree;
  tree.write("docs/ok.md", "fine\n");
  tree.write("docs/big.md", "");
  // 8 << 40 bytes is 8 TiB, claimed without writing any data.
  std::filesystem::resize_file(tree.root() / "docs/big.md", std::uint64_t{8} << 40);
  tree.write("docs/edge.md", "");
  // One byte over the cap, 67108865, is the smallest size refused, because the walk compares with
  // "greater than".
  std::filesystem::resize_file(tree.root() / "docs/edge.md", kLandingFileCap + 1);
  const LandingWalk walk = walk_landing_corpus(tree.root());
  EXPECT_EQ(walked_paths(walk), std::vector<std::string>{"docs/ok.md"});
}

TEST(LandingWalk, ClassifiesMarkdownIntoRunbooksAndDocuments) {
  // The two flags are independent: docs/agents/setup.md sets both and .claude/notes.md neither.
  // AGENTS.md counts as a runbook only as the whole path, so docs/AGENTS.md is just a document.
  const struct {
    const char* path;
    bool runbook;
    bool document;
  } cases[] = {
      {"AGENTS.md", true, true},
      {"README.md", false, true},
      {"docs/AGENTS.md", false, true},
      {"docs/agents/setup.md", true, true},
      {".claude/skills/x/SKILL.md", true, false},
      {".claude/notes.md", false, false},
      {"crates/a/README.md", false, false},
      {"docs/agents/setup.rs", false, false},
      {"docs/x.json", false, false},
  };
  for (const auto& c : cases) {
    const WalkedFileClass kind = classify_walked_file(c.path);
    EXPECT_EQ(kind.runbook, c.runbook) << c.path;
    EXPECT_EQ(kind.document, c.document) << c.path;
  }
}

TEST(LandingWalk, ListsHoldIndicesOfTheSortedFiles) {
  LandingTestTree tree;
  for (const char* path :
       {"docs/agents/b.md", "AGENTS.md", ".claude/skills/a.md", "docs/z.md", "docs/a.rs"}) {
    tree.write(path, "x\n");
  }
  // Sorted, the files are .claude/skills/a.md, AGENTS.md, docs/a.rs, docs/agents/b.md and
  // docs/z.md, so the runbooks are indices 0, 1 and 3 and the documents 1, 3 and 4. The .rs file
  // takes an index but joins neither list.
  const LandingWalk walk = walk_landing_corpus(tree.root());
  const auto paths_of = [&](const std::vector<std::size_t>& indices) {
    std::vector<std::string> paths;
    for (const std::size_t i : indices) paths.push_back(walk.files[i].path);
    return paths;
  };
  EXPECT_EQ(paths_of(walk.runbooks),
            (std::vector<std::string>{".claude/skills/a.md", "AGENTS.md", "docs/agents/b.md"}));
  EXPECT_EQ(paths_of(walk.documents),
            (std::vector<std::string>{"AGENTS.md", "docs/agents/b.md", "docs/z.md"}));
}

// What follows the last dot decides, provided that dot is not the first character: "..md" passes
// because its last dot is at position 1, while ".md" has it at 0. "a." leaves an empty extension,
// which matches nothing.
TEST(LandingWalk, ExtensionsAreComparedExactly) {
  for (const char* name : {"a.rs", "a.md", "a.ts", "a.py", "a.sql", "a.yml", "a.tsx", "a.mjs",
                           "a.css", "a.toml", "a.yaml", "a.json", "a.html", "a.b.md", "..md"}) {
    EXPECT_TRUE(landing_extension_accepted(name)) << name;
  }
  for (const char* name : {"a.ps1", "a.MD", "a.txt", "md", ".md", "a.", "a.md~", "a.htm", ""}) {
    EXPECT_FALSE(landing_extension_accepted(name)) << name;
  }
}

}  // namespace
}  // namespace varn::hygiene
