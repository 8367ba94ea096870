/*
 * Exercises the refusals for copied bytes and the search for the repository paths behind a typed
 * one. The seal tests work on rule text and path strings alone, with nothing on disk. The others
 * build files, symbolic links and hard links under a temporary directory and open the typed path
 * as a reader would. They hand the descriptor to locate_copied_source before closing it, because
 * that call asks the descriptor which file was opened.
 */
#include "varn-work/ticket/copied_source.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "varn-core/testing/temp_dir.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;

// Judges one source path against one destination per case, under a single rule text. No rule names
// tickets/kkkkkkkk, so it stands for the default seal, which is stricter than published and looser
// than restricted.
TEST(CopiedTierRefusal, RefusesATicketFileThatLetsInAReaderTheSourceKeepsOut) {
  const char* rules =
      "secret/** restricted=alice\n"
      "pair/** restricted=alice,bob\n"
      "later/** embargoed=4000000000\n"
      "docs/** published\n"
      "tickets/public/** published\n"
      "tickets/ops/** restricted=alice\n"
      "tickets/both/** restricted=bob,alice\n"
      "tickets/wide/** restricted=alice,carol\n"
      "tickets/held/** embargoed=4000000000\n";
  struct Case {
    const char* source;
    const char* destination;
    bool refused;
  };
  // Two rows read in full: secret/plan.md is for alice alone, so tickets/ops, also for alice
  // alone, may hold it, while tickets/wide would add carol and is refused. pair/x, for alice and
  // bob, may go into tickets/ops because dropping bob lets nobody new in.
  const std::vector<Case> cases = {
      {"notes.md", "tickets/kkkkkkkk/body", false},
      {"docs/a.md", "tickets/kkkkkkkk/body", false},
      {"secret/plan.md", "tickets/kkkkkkkk/body", true},
      {"secret/plan.md", "tickets/public/kkkkkkkk/a/0011223344556677", true},
      {"secret/plan.md", "tickets/ops/kkkkkkkk/body", false},
      // The same readers, written in another order.
      {"pair/x", "tickets/both/kkkkkkkk/body", false},
      // Fewer readers than the source's is stricter; another one besides is not.
      {"pair/x", "tickets/ops/kkkkkkkk/body", false},
      {"secret/plan.md", "tickets/wide/kkkkkkkk/body", true},
      {"notes.md", "tickets/public/kkkkkkkk/body", true},
      {"docs/a.md", "tickets/public/kkkkkkkk/body", false},
      {"later/x", "tickets/kkkkkkkk/body", true},
      // Before its reveal the embargo keeps out the group's readers; after it, the group keeps
      // out everyone else.
      {"later/x", "tickets/ops/kkkkkkkk/body", true},
      {"later/x", "tickets/held/kkkkkkkk/body", false},
      {"notes.md", "tickets/held/kkkkkkkk/body", false},
  };
  const codec::AttributeRules parsed = codec::parse_attributes(rules);
  for (const Case& c : cases) {
    // A single path with both flags at their defaults, so the seals alone decide the case.
    const std::vector<CopiedTreePath> from = {{c.source}};
    EXPECT_EQ(
        copied_tier_refusal(parsed, "x", from, c.destination, CopiedInto::kTicketBody).has_value(),
        c.refused)
        << c.source << " into " << c.destination;
  }
  // Outside the tree nothing is judged.
  EXPECT_FALSE(copied_tier_refusal(parsed, "x", {}, "tickets/public/kkkkkkkk/body",
                                   CopiedInto::kTicketBody));
}

// Compares the whole text, since the wording is what tells the user which path, rule and seal
// caused the refusal and what to do instead.
TEST(CopiedTierRefusal, NamesThePathTheRuleAndBothSeals) {
  const codec::AttributeRules rules =
      codec::parse_attributes("secret/** restricted=alice\ntickets/public/** published\n");
  // The first path has the same default seal as the destination, so the loop passes over it. The
  // second is the one refused, and its through_link flag turns the wording into "leads to".
  const std::vector<CopiedTreePath> link = {{"notes.md"}, {"secret/plan.md", true}};
  EXPECT_EQ(
      copied_tier_refusal(rules, "notes.md", link, "tickets/kkkkkkkk/body",
                          CopiedInto::kNewTicketBody),
      "notes.md leads to secret/plan.md in the working tree, sealed restricted=alice by line 1 of "
      ".varnattributes (`secret/** restricted=alice`), and tickets/kkkkkkkk/body would hold its "
      "bytes sealed internal: a ticket file never lets in a reader whom the file its bytes were "
      "read from keeps out. File the ticket in a space sealed at least as strictly, or, if the "
      "text is meant to be shared, give it from a file outside the working tree or piped to "
      "standard "
      "input (--body-file -)");
  // No rule names this source, so the message has to give the default as the reason instead of a
  // rule line. The typed ../notes.md and the repository path notes.md both appear, each in its own
  // place.
  const std::vector<CopiedTreePath> plain = {{"notes.md"}};
  EXPECT_EQ(
      copied_tier_refusal(rules, "../notes.md", plain, "tickets/public/kkkkkkkk/a/0011223344556677",
                          CopiedInto::kAttachment),
      "../notes.md is notes.md in the working tree, sealed internal by default, as no rule in "
      ".varnattributes names it, and tickets/public/kkkkkkkk/a/0011223344556677 would hold its "
      "bytes sealed published: a ticket file never lets in a reader whom the file its bytes were "
      "read from keeps out. Move the ticket to a space sealed at least as strictly first (`varn "
      "ticket move`), or, if the file is meant to be shared, attach a copy of it kept outside the "
      "working tree");
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so the text is written out before a
  // test links to the file or opens it.
  std::ofstream(path, std::ios::binary) << text;
}

// The tree paths of `typed` as a reader that opened it finds them, rendered "path" or
// "->path" for one reached through the typed path's own link.
std::vector<std::string> tree_paths_of(const fs::path& root, const fs::path& typed) {
  // Opened without O_NOFOLLOW, so a link yields a descriptor of its target.
  const int fd = ::open(typed.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << typed;
  // Must come before the close below, as the descriptor is asked for the opened file's name,
  // device and inode.
  auto source = locate_copied_source(typed.string(), fd);
  ::close(fd);
  EXPECT_TRUE(source) << typed;
  // EXPECT_TRUE records a failure and goes on, so the value is tested again before it is
  // dereferenced.
  if (!source) return {};
  auto paths = copied_tree_paths(root, *source);
  EXPECT_TRUE(paths) << typed;
  std::vector<std::string> out;
  if (!paths) return out;
  for (const CopiedTreePath& p : *paths) {
    // Another name of a hard-linked file is marked with = in front; a path with neither flag stays
    // bare.
    out.push_back((p.through_link ? "->" : p.hard_link ? "=" : "") + p.path);
  }
  return out;
}

TEST(CopiedTreePaths, ResolvesLinksInDirectoriesAndJudgesALinkAndItsTarget) {
  TempDir dir;
  const fs::path root = dir.path() / "tree";
  const fs::path outside = dir.path() / "out";
  write_text(root / "secret/plan.md", "s\n");
  write_text(root / "notes.md", "n\n");
  write_text(outside / "free.md", "f\n");
  fs::create_directory_symlink(root / "secret", outside / "into-secret");
  fs::create_symlink(root / "secret/plan.md", outside / "plan-link");
  // A relative target is resolved from the link's own directory, so this one leads to
  // secret/plan.md under root.
  fs::create_symlink("secret/plan.md", root / "inner-link");
  fs::create_symlink(outside / "free.md", root / "out-link");
  // A second name for the whole tree: files typed through it must still come out as repository
  // paths.
  fs::create_directory_symlink(root, dir.path() / "tree-again");

  struct Case {
    fs::path typed;
    std::vector<std::string> paths;
  };
  // A directory link vanishes when the parent is resolved, so into-secret/plan.md gives a bare
  // path without an arrow. A link in the last place is kept: inner-link gives itself and its
  // target, plan-link only the target because the link lies outside, and out-link only itself
  // because its target does.
  const std::vector<Case> cases = {
      {root / "secret/plan.md", {"secret/plan.md"}},
      {root / "secret/../notes.md", {"notes.md"}},
      {outside / "free.md", {}},
      {outside / "into-secret/plan.md", {"secret/plan.md"}},
      {dir.path() / "tree-again/secret/plan.md", {"secret/plan.md"}},
      {outside / "plan-link", {"->secret/plan.md"}},
      {root / "inner-link", {"inner-link", "->secret/plan.md"}},
      {root / "out-link", {"out-link"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tree_paths_of(root, c.typed), c.paths) << c.typed;
}

// A second name of a file holds the same bytes as the first: every name it has in the tree is
// judged, wherever the typed one lies, and nothing under the repository's own directories.
TEST(CopiedTreePaths, FindsEveryOtherNameOfAHardLinkedFile) {
  TempDir dir;
  const fs::path root = dir.path() / "tree";
  const fs::path outside = dir.path() / "out";
  write_text(root / "secret/plan.md", "s\n");
  write_text(root / "notes.md", "n\n");
  write_text(outside / "free.md", "f\n");
  fs::create_directories(root / "plain");
  fs::create_directories(root / ".varn");
  // After these three calls four names share one inode: the original, another in the tree, one
  // outside it and one under .varn.
  fs::create_hard_link(root / "secret/plan.md", root / "plain/hard.md");
  fs::create_hard_link(root / "secret/plan.md", outside / "hard.md");
  // Holds the same bytes, but the walk does not enter .varn, so this name must be absent from the
  // expected lists.
  fs::create_hard_link(root / "secret/plan.md", root / ".varn/kept.md");
  // Combines both kinds of link: this leads to plain/hard.md, and the walk then adds that file's
  // other name, secret/plan.md.
  fs::create_symlink(root / "plain/hard.md", outside / "soft.md");
  struct Case {
    fs::path typed;
    std::vector<std::string> paths;
  };
  // The typed name comes bare and the rest with =, so the first two rows mirror each other. For
  // the hard link outside the tree, neither name inside was typed and both carry the mark.
  const std::vector<Case> cases = {
      {root / "plain/hard.md", {"plain/hard.md", "=secret/plan.md"}},
      {root / "secret/plan.md", {"secret/plan.md", "=plain/hard.md"}},
      {outside / "hard.md", {"=plain/hard.md", "=secret/plan.md"}},
      {outside / "soft.md", {"->plain/hard.md", "=secret/plan.md"}},
      {root / "notes.md", {"notes.md"}},
      {outside / "free.md", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got = tree_paths_of(root, c.typed);
    // Other names come in walk order, which the file system chooses.
    auto first_other = std::ranges::find_if(got, [](const std::string& p) { return p[0] == '='; });
    // Only the marked tail is sorted, so the places of the typed path and its target are still
    // checked. With no marked name the range is empty and the sort does nothing.
    std::sort(first_other, got.end());
    EXPECT_EQ(got, c.paths) << c.typed;
  }
}

}  // namespace
}  // namespace varn::work

namespace varn::work {
namespace {

// Every working tree over a store is judged, and the store itself wherever it lies.
TEST(CopiedMetadataRefusal, RefusesTheStoreAndEveryTreesMetadataThroughLinks) {
  TempDir dir;
  const fs::path root = dir.path() / "tree";
  const fs::path lane = dir.path() / "lane";
  // Lies beside both trees rather than inside one, so it is recognised only through the store_dir
  // argument.
  const fs::path store = dir.path() / "store";
  const fs::path outside = dir.path() / "out";
  write_text(root / ".varn/id", "k\n");
  write_text(root / "notes.md", "n\n");
  write_text(lane / ".git/config", "g\n");
  write_text(lane / ".varn/position", "p\n");
  write_text(store / "graph", "g\n");
  write_text(outside / "free.md", "f\n");
  // This link and the next lie outside the metadata and lead into it, so they are caught through
  // the opened file. into-store is a directory link and is already resolved in the typed path.
  fs::create_symlink(root / ".varn/id", outside / "key-link");
  fs::create_symlink(store / "graph", root / "graph-link");
  fs::create_symlink(outside / "free.md", root / ".varn/out-link");
  fs::create_directory_symlink(store, outside / "into-store");

  struct Case {
    fs::path typed;
    bool refused;
  };
  const std::vector<Case> cases = {
      {root / ".varn/id", true},
      {lane / ".git/config", true},
      {lane / ".varn/position", true},
      {store / "graph", true},
      {outside / "into-store/graph", true},
      {outside / "key-link", true},
      {root / "graph-link", true},
      // A link inside the metadata is refused by its own place, wherever it leads.
      {root / ".varn/out-link", true},
      {root / "notes.md", false},
      {outside / "free.md", false},
  };
  // The lane's .git and .varn lie outside root, so they are covered only because lane is listed
  // here as well.
  const std::vector<fs::path> trees = {root, lane};
  for (const Case& c : cases) {
    const int fd = ::open(c.typed.c_str(), O_RDONLY | O_CLOEXEC);
    // ASSERT ends the test at this point, because the calls below need an open descriptor.
    ASSERT_GE(fd, 0) << c.typed;
    auto source = locate_copied_source(c.typed.string(), fd);
    ::close(fd);
    ASSERT_TRUE(source) << c.typed;
    const std::optional<std::string> refused = copied_metadata_refusal(trees, store, *source);
    EXPECT_EQ(refused.has_value(), c.refused) << c.typed;
    if (refused) {
      // The message has to begin with the path as typed, even when the refusal is about the file
      // it leads to.
      EXPECT_TRUE(refused->starts_with(c.typed.string() + " ")) << *refused;
    }
  }
}

}  // namespace
}  // namespace varn::work
