#include "varn-work/ticket/move.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-ticket/files.hpp"

namespace varn::work::move_tables {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;

constexpr std::string_view kId = "kkkkkkkk";

// A working tree with some of one ticket's files on disk, the rest only in recorded versions or
// on the forge, loaded as the loader would hand them over.
struct MoveTree {
  TempDir dir;
  ticket::LoadedTickets loaded;
  std::string rules_text = "tickets/public/** published\n";

  void on_disk(const std::string& path, std::string_view text) {
    const fs::path full = dir.path() / path;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << text;
    add(path, ticket::OnDisk{full}, false);
  }
  void stored(const std::string& path, bool from_forge) { add(path, ticket::Stored{}, from_forge); }
  void add(const std::string& path, ticket::TicketSource source, bool from_forge) {
    auto file = ticket::classify_ticket_path(path);
    ASSERT_TRUE(file) << path;
    ticket::insert_ticket_file(loaded.files,
                               ticket::LoadedTicketFile{*file, std::move(source), from_forge});
  }
  std::expected<TicketMoveOutcome, CliError> move(const ticket::TicketSpace& from,
                                                  const ticket::TicketSpace& to,
                                                  bool allow_demote = false) const {
    return move_loaded_ticket(
        dir.path(), loaded, *ticket::TicketId::parse(kId), from, to, allow_demote,
        [this]() -> std::expected<ticket::SpaceRules, CliError> {
          return ticket::SpaceRules{codec::parse_attributes(rules_text), "alice"};
        });
  }
  std::set<std::string> disk() const {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), dir.path()).string());
    }
    return out;
  }
  std::string text_at(const std::string& path) const {
    std::ifstream in(dir.path() / path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

TEST(MoveLoadedTicket, AHalfMovedTicketMovesOnlyTheRest) {
  MoveTree tree;
  tree.on_disk("tickets/kkkkkkkk/meta", "id x\ntitle T\n");
  tree.on_disk("tickets/kkkkkkkk/body", "body\n");
  // Already under the destination from a move that stopped half-way.
  tree.on_disk("tickets/public/kkkkkkkk/c/0000000000000001", "author a\n\ncomment\n");
  auto moved = tree.move(ticket::TicketSpace::internal(), ticket::TicketSpace::published());
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(moved->text, "moved kkkkkkkk to public\n");
  EXPECT_TRUE(moved->note.starts_with(
      "moved tickets/kkkkkkkk to tickets/public/kkkkkkkk: wrote tickets/public/kkkkkkkk/body, "
      "tickets/public/kkkkkkkk/meta\n"))
      << moved->note;
  EXPECT_EQ(tree.disk(), (std::set<std::string>{"tickets/public/kkkkkkkk/body",
                                                "tickets/public/kkkkkkkk/c/0000000000000001",
                                                "tickets/public/kkkkkkkk/meta"}));
  EXPECT_EQ(tree.text_at("tickets/public/kkkkkkkk/meta"), "id x\ntitle T\n");
  EXPECT_EQ(tree.text_at("tickets/public/kkkkkkkk/c/0000000000000001"), "author a\n\ncomment\n");
  EXPECT_FALSE(fs::exists(tree.dir.path() / "tickets/kkkkkkkk"));
}

TEST(MoveLoadedTicket, RefusesFilesThisWorkingTreeDoesNotHold) {
  const std::string forge =
      "1 of kkkkkkkk's files are on the forge and have not landed: a move deletes the old paths, "
      "and a file this position does not hold would stay behind in tickets/kkkkkkkk. In the "
      "primary `varn pull` takes them in, and in a lane `varn adopt` does once a land has folded "
      "them into main";
  const std::string landed =
      "2 of kkkkkkkk's files are not in this working tree, as a ticket landed after this "
      "position was taken is not: a move deletes the old paths, and a file this position does "
      "not hold would stay behind in tickets/kkkkkkkk. Run `varn adopt` first";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> stored;  // path, from the forge
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a comment filed on the web", {{"tickets/kkkkkkkk/c/0000000000000001", true}}, forge},
      {"files of landed versions",
       {{"tickets/kkkkkkkk/c/0000000000000001", false},
        {"tickets/kkkkkkkk/l/0000000000000002", false}},
       landed},
      {"both: the forge wins",
       {{"tickets/kkkkkkkk/c/0000000000000001", false},
        {"tickets/kkkkkkkk/c/0000000000000002", true},
        {"tickets/kkkkkkkk/l/0000000000000003", false}},
       forge},
  };
  for (const Case& c : cases) {
    MoveTree tree;
    tree.on_disk("tickets/kkkkkkkk/meta", "id x\n");
    for (const auto& [path, from_forge] : c.stored) tree.stored(path, from_forge);
    auto moved = tree.move(ticket::TicketSpace::internal(), ticket::TicketSpace::published());
    ASSERT_FALSE(moved) << c.name;
    EXPECT_EQ(moved.error().message, c.message) << c.name;
    EXPECT_EQ(tree.disk(), std::set<std::string>{"tickets/kkkkkkkk/meta"}) << c.name;
  }
}

TEST(MoveLoadedTicket, WritesNothingWhenOneDestinationPathIsTaken) {
  MoveTree tree;
  tree.on_disk("tickets/kkkkkkkk/meta", "id x\n");
  tree.on_disk("tickets/kkkkkkkk/body", "body\n");
  // Not a loaded file (an unreadable name, say), but it stands where the body would go.
  fs::create_directories(tree.dir.path() / "tickets/public/kkkkkkkk/body");
  auto moved = tree.move(ticket::TicketSpace::internal(), ticket::TicketSpace::published());
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message,
            "tickets/public/kkkkkkkk/body is already on disk, so moving kkkkkkkk there would "
            "overwrite it");
  EXPECT_EQ(tree.disk(), (std::set<std::string>{"tickets/kkkkkkkk/body", "tickets/kkkkkkkk/meta"}));
  EXPECT_FALSE(fs::exists(tree.dir.path() / "tickets/public/kkkkkkkk/meta"));
}

TEST(MoveLoadedTicket, AWriteThatFailsKeepsEveryOldFile) {
  MoveTree tree;
  tree.rules_text = "";  // the published space has no rule: the write path refuses it
  tree.on_disk("tickets/kkkkkkkk/meta", "id x\n");
  auto moved = tree.move(ticket::TicketSpace::internal(), ticket::TicketSpace::published());
  ASSERT_FALSE(moved);
  EXPECT_TRUE(
      moved.error().message.starts_with("tickets/public/kkkkkkkk/meta would not be published"))
      << moved.error().message;
  EXPECT_EQ(tree.disk(), std::set<std::string>{"tickets/kkkkkkkk/meta"});
}

TEST(MoveLoadedTicket, RestrictedToPublishedIsADemotion) {
  MoveTree tree;
  tree.rules_text = "tickets/ops/** restricted=alice\ntickets/public/** published\n";
  tree.on_disk("tickets/ops/kkkkkkkk/meta", "id x\n");
  const auto ops = ticket::TicketSpace::restricted("ops");
  auto refused = tree.move(ops, ticket::TicketSpace::published());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "kkkkkkkk is restricted to ops, and moving it to public makes it readable by anyone "
            "once it is published: a demotion. The capture's demotion guard compares a path with "
            "its own history, and a move gives every file a new path, so it would not ask; "
            "consent here with --allow-demote");
  EXPECT_EQ(tree.disk(), std::set<std::string>{"tickets/ops/kkkkkkkk/meta"});
  auto moved = tree.move(ops, ticket::TicketSpace::published(), true);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(tree.disk(), std::set<std::string>{"tickets/public/kkkkkkkk/meta"});
  EXPECT_FALSE(fs::exists(tree.dir.path() / "tickets/ops"));
}

}  // namespace
}  // namespace varn::work::move_tables
