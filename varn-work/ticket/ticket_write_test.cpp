/*
 * Runs write_ticket_files and walk_ticket_tree on real temporary directories. Writes that fail
 * partway are produced by FileSizeLimit, which lowers the process's own file size limit for one
 * block. The tests then compare the complete listing from files_under with what should remain, so
 * a leftover staging file or directory shows up as an extra entry.
 */
#include "varn-work/ticket/ticket_write.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "varn-core/testing/temp_dir.hpp"
#include "varn-work/ticket/ticket_load.hpp"

namespace varn::work {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;

// While it lives, every file this process writes stops growing at `bytes`: a write past it
// fails with "File too large", as on a full disk, partway through the file.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // By default SIGXFSZ ends the process; ignored, it lets the write return an error that the
    // code under test can handle.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    // Restored after the limit, so the low limit never applies while the signal could still end
    // the process.
    std::signal(SIGXFSZ, old_handler_);
  }
  // A copy would restore the old limit when it was destroyed, ending the restriction while the
  // original still lives.
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

// A file that cannot be opened reads as empty text, which still fails a comparison with the
// contents a test expects.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Paths are relative to the root and directories end in `/`, so an empty directory left behind is
// visible too. An empty root gives an empty set.
std::set<std::string> files_under(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    out.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  }
  return out;
}

ticket::TicketFileBytes ticket_file(std::string name, std::size_t size, char fill) {
  return {std::move(name), codec::Bytes(size, static_cast<std::uint8_t>(fill))};
}

const ticket::TicketId kId = *ticket::TicketId::parse("kkkkkkkk");
// With no attribute rules, internal paths pass the space check and published ones are refused; the
// tests below use both outcomes.
const ticket::SpaceRules kNoRules{{}, "alice"};

TEST(WriteTicketFiles, ANewTicketThatFailsLeavesNothingItMade) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // directories that exist first
    std::set<std::string> after;      // what is left under the root
  };
  const std::vector<Case> cases = {
      {"nothing existed", {}, {}},
      {"the tickets directory stays", {"tickets"}, {"tickets/"}},
      {"so does the space's", {"tickets/public"}, {"tickets/", "tickets/public/"}},
  };
  // In each case `after` equals what stood there before, since undo may remove only directories
  // the call made itself.
  for (const Case& c : cases) {
    TempDir root;
    for (const std::string& dir : c.before) fs::create_directories(root / dir);
    // Only the last case writes to the published space, so that `tickets/public` is a parent
    // already there and must survive.
    const ticket::TicketSpace space = c.before.size() == 1 && c.before[0] == "tickets/public"
                                          ? ticket::TicketSpace::published()
                                          : ticket::TicketSpace::internal();
    // Without this rule the published case would be refused by the space check and never reach the
    // disk.
    const ticket::SpaceRules rules{codec::parse_attributes("tickets/public/** published\n"),
                                   "alice"};
    // Declared outside the block so that the limit is lifted before the checks run and report.
    std::expected<std::vector<std::string>, CliError> wrote;
    {
      // `meta` fits; `body` is cut off partway.
      const FileSizeLimit limit(1024);
      // `meta` is complete and in place when `body` passes 1024 bytes, so undo has a finished file
      // to remove. The `w/` file is never reached.
      wrote = write_ticket_files(root.path(), rules, space, kId,
                                 {ticket_file("meta", 200, 'm'), ticket_file("body", 4096, 'b'),
                                  ticket_file("w/0123456789abcdef", 10, 'w')},
                                 true);
    }
    ASSERT_FALSE(wrote) << c.name;
    const std::string body_path = (root / ticket::ticket_dir(space, kId) / "body").string();
    EXPECT_EQ(wrote.error().message, "write " + body_path + ": File too large") << c.name;
    EXPECT_EQ(files_under(root.path()), c.after) << c.name;
  }
}

TEST(WriteTicketFiles, AnExclusiveWriteKeepsAFileThatWasThere) {
  TempDir root;
  core::testing::write_bytes(root / "tickets/kkkkkkkk/body", "theirs");
  // `meta` is written first and then `body` is found to exist, so `meta` has to be taken back
  // while the directory, which was there before, stays.
  const auto wrote =
      write_ticket_files(root.path(), kNoRules, ticket::TicketSpace::internal(), kId,
                         {ticket_file("meta", 10, 'm'), ticket_file("body", 10, 'b')}, true);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message,
            "write " + (root / "tickets/kkkkkkkk/body").string() + ": File exists");
  EXPECT_EQ(files_under(root.path()),
            (std::set<std::string>{"tickets/", "tickets/kkkkkkkk/", "tickets/kkkkkkkk/body"}));
  EXPECT_EQ(read_text(root / "tickets/kkkkkkkk/body"), "theirs");
}

TEST(WriteTicketFiles, AnEditThatFailsLeavesTheOldFileWhole) {
  TempDir root;
  const std::string old_meta = "id 00\ntitle old\n";
  core::testing::write_bytes(root / "tickets/kkkkkkkk/meta", old_meta);
  std::expected<std::vector<std::string>, CliError> wrote;
  {
    // Set after the old file is written. The new 500 bytes break off at 64 in the staging file,
    // before the rename that would replace `meta`.
    const FileSizeLimit limit(64);
    wrote = write_ticket_files(root.path(), kNoRules, ticket::TicketSpace::internal(), kId,
                               {ticket_file("meta", 500, 'm')}, false);
  }
  ASSERT_FALSE(wrote);
  EXPECT_EQ(read_text(root / "tickets/kkkkkkkk/meta"), old_meta);
  // No staging file is left beside it.
  EXPECT_EQ(files_under(root.path()),
            (std::set<std::string>{"tickets/", "tickets/kkkkkkkk/", "tickets/kkkkkkkk/meta"}));
}

TEST(WriteTicketFiles, ChecksEveryPathBeforeWritingAny) {
  TempDir root;
  // The link's target lies beside the tree under the same temporary root, so the test can see
  // whether anything was written through the link.
  const fs::path outside = root / "outside";
  fs::create_directories(outside);
  fs::create_directories(root / "tree/tickets");
  fs::create_directory_symlink(outside, root / "tree/tickets/kkkkkkkk");
  const auto through_link =
      write_ticket_files(root / "tree", kNoRules, ticket::TicketSpace::internal(), kId,
                         {ticket_file("meta", 10, 'm')}, true);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().message,
            "tickets/kkkkkkkk/meta passes through the symbolic link tickets/kkkkkkkk, and ticket "
            "files are written only inside the working tree");
  EXPECT_TRUE(fs::is_empty(outside));

  // A refused space writes nothing, not even the directories.
  TempDir other;
  // The published space has no rule that publishes it here, so the refusal comes from the space
  // check, ahead of the first mkdir.
  const auto refused = write_ticket_files(other.path(), kNoRules, ticket::TicketSpace::published(),
                                          kId, {ticket_file("meta", 10, 'm')}, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_empty(other.path()));
}

TEST(WalkTicketTree, ListsFilesAndPassesOverLinks) {
  TempDir root;
  const fs::path tree = root / "tree";
  core::testing::write_bytes(tree / "tickets/kkkkkkkk/meta", "m");
  core::testing::write_bytes(tree / "tickets/ops/llllllll/c/0123456789abcdef", "c");
  core::testing::write_bytes(root / "elsewhere/mmmmmmmm/meta", "m");
  // One linked ticket directory and one linked file inside a real ticket: neither may appear in
  // the listing, though both targets exist.
  fs::create_directory_symlink(root / "elsewhere/mmmmmmmm", tree / "tickets/mmmmmmmm");
  fs::create_symlink(tree / "tickets/kkkkkkkk/meta", tree / "tickets/kkkkkkkk/body");
  auto walked = walk_ticket_tree(tree);
  ASSERT_TRUE(walked);
  std::set<std::string> paths;
  for (const ticket::DiskFile& file : *walked) {
    paths.insert(file.path);
    // `path` is relative to the tree, and full_path must be that same path joined to the tree's
    // root.
    EXPECT_EQ(file.full_path, tree / file.path);
  }
  EXPECT_EQ(paths, (std::set<std::string>{"tickets/kkkkkkkk/meta",
                                          "tickets/ops/llllllll/c/0123456789abcdef"}));

  // A linked `tickets` is passed over whole; a missing one is nothing.
  fs::create_directories(root / "linked");
  fs::create_directory_symlink(tree / "tickets", root / "linked/tickets");
  EXPECT_EQ(walk_ticket_tree(root / "linked").value().size(), 0u);
  // `elsewhere` holds a ticket directory but no `tickets` above it, so nothing is listed and no
  // error is returned.
  EXPECT_EQ(walk_ticket_tree(root / "elsewhere").value().size(), 0u);
}

}  // namespace
}  // namespace varn::work
