/*
 * Drives move_loaded_ticket against real files in a temporary directory and checks the message,
 * the files left on disk and their bytes. MoveTree keeps two views of a ticket in step: on_disk
 * writes a file and lists it as loaded, while stored lists one that has no bytes here. Its move
 * passes both on, with callbacks that serve the tree's own rules_text and recorded, so a test sets
 * those before it calls move. A move changes the disk but not the loaded listing, so a second call
 * on the same tree starts from the listing as first registered.
 */
#include "varn-work/ticket/move.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "varn-codec/attributes.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-ticket/files.hpp"

namespace varn::work::move_tables {
namespace {

namespace fs = std::filesystem;
using core::testing::TempDir;

// The test paths spell this id out as literal text, so changing it means changing them too. It has
// to parse as a ticket id, because the parse result is dereferenced without a check.
constexpr std::string_view kId = "kkkkkkkk";

// A working tree with some of one ticket's files on disk, the rest only in recorded versions or
// on the forge, loaded as the loader would hand them over.
struct MoveTree {
  TempDir dir;
  // Filled through add and passed to the move by const reference. Nothing takes entries out, so
  // after a move it still lists the old paths.
  ticket::LoadedTickets loaded;
  // The default has no line for the internal space: a path that no rule covers is sealed internal
  // by default, as one of the expected refusals below spells out.
  std::string rules_text = "tickets/public/** published\n";
  // Empty stands for a working tree with no recorded version yet, which leaves the rules as the
  // only source of a file's old seal.
  std::optional<codec::ManifestMap> recorded;

  // The path is relative to the tree's root and has to be one that classify_ticket_path accepts,
  // since the file is also listed as loaded.
  void on_disk(const std::string& path, std::string_view text) {
    const fs::path full = dir.path() / path;
    fs::create_directories(full.parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before it is listed. Binary mode keeps the bytes exactly as given, which the byte
    // comparisons rely on.
    std::ofstream(full, std::ios::binary) << text;
    add(path, ticket::OnDisk{full}, false);
  }
  // Lists a file the ticket has but this tree does not hold. The flag decides which of the two
  // refusals a move gives: still on the forge, or landed after this position was taken.
  void stored(const std::string& path, bool from_forge) { add(path, ticket::Stored{}, from_forge); }
  void add(const std::string& path, ticket::TicketSource source, bool from_forge) {
    auto file = ticket::classify_ticket_path(path);
    // ASSERT_TRUE returns from this helper only, so after a bad path the test is marked failed but
    // its body runs on. It also needs a function returning void, which is why add and its callers
    // give nothing back.
    ASSERT_TRUE(file) << path;
    ticket::insert_ticket_file(loaded.files,
                               ticket::LoadedTicketFile{*file, std::move(source), from_forge});
  }
  // Being const, it can be called again on the same tree, as the tests do to go from a refusal to
  // a consented move or from a stopped move to its retry.
  std::expected<TicketMoveOutcome, CliError> move(const ticket::TicketSpace& from,
                                                  const ticket::TicketSpace& to,
                                                  bool allow_demote = false) const {
    return move_loaded_ticket(
        dir.path(), loaded, *ticket::TicketId::parse(kId), from, to, allow_demote,
        [this]() -> std::expected<ticket::SpaceRules, CliError> {
          // The text is parsed when the callback runs, so whatever rules_text holds at the time of
          // the move is what counts.
          return ticket::SpaceRules{codec::parse_attributes(rules_text), "alice"};
        },
        [this]() -> std::expected<std::optional<codec::ManifestMap>, CliError> {
          // An empty optional is returned as a success here: having no recorded version is an
          // answer, not an error.
          return recorded;
        });
  }
  // Lists regular files only, so an empty directory left behind does not show; tests that care
  // about one ask fs::exists as well. The set makes the result independent of the order in which
  // the directory is walked.
  std::set<std::string> disk() const {
    std::set<std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
      if (entry.is_regular_file()) out.insert(fs::relative(entry.path(), dir.path()).string());
    }
    return out;
  }
  // A file that is missing reads as an empty string, so comparing with non-empty text also proves
  // that the file exists.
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
  // The published space is called "public" in messages and in paths, so the text is not built from
  // the name of the TicketSpace factory.
  EXPECT_EQ(moved->text, "moved kkkkkkkk to public\n");
  // Only the two files written by this run are named, in path order although meta was registered
  // first; the comment already in place is left out. The check is on the beginning because further
  // notes may follow.
  EXPECT_TRUE(moved->note.starts_with(
      "moved tickets/kkkkkkkk to tickets/public/kkkkkkkk: wrote tickets/public/kkkkkkkk/body, "
      "tickets/public/kkkkkkkk/meta\n"))
      << moved->note;
  EXPECT_EQ(tree.disk(), (std::set<std::string>{"tickets/public/kkkkkkkk/body",
                                                "tickets/public/kkkkkkkk/c/0000000000000001",
                                                "tickets/public/kkkkkkkk/meta"}));
  EXPECT_EQ(tree.text_at("tickets/public/kkkkkkkk/meta"), "id x\ntitle T\n");
  EXPECT_EQ(tree.text_at("tickets/public/kkkkkkkk/c/0000000000000001"), "author a\n\ncomment\n");
  // disk() would not reveal an empty directory, so the removal of the old ticket directory is
  // checked on its own.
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
  // The number in a message counts files of one kind only. In the last case three files are
  // missing, one of them from the forge, and the message says 1, not 3: the forge refusal is given
  // first and leaves the two landed ones out.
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
    // The file that is held stays where it was and gets no copy at the destination, so the refusal
    // comes before the first write.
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
  // The directory standing in the way of body is not a regular file, so it does not appear in this
  // listing.
  EXPECT_EQ(tree.disk(), (std::set<std::string>{"tickets/kkkkkkkk/body", "tickets/kkkkkkkk/meta"}));
  // The destination of meta was free, yet it was not written: each destination is checked before
  // the first file goes out, so one taken path stops the whole move.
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
  // Old files go only after the writes have succeeded, so a failed write leaves the ticket
  // readable at its old path.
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
  // The same tree serves again with consent given, which works because the refusal left the disk
  // as it was.
  auto moved = tree.move(ops, ticket::TicketSpace::published(), true);
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(tree.disk(), std::set<std::string>{"tickets/public/kkkkkkkk/meta"});
  // Not only the ticket's directory but also the space directory above it is gone, once the move
  // has emptied it.
  EXPECT_FALSE(fs::exists(tree.dir.path() / "tickets/ops"));
}

// Each file is judged by its own old path's rule, or its recorded seal, whatever the ticket's
// space.
TEST(MoveLoadedTicket, AsksWhenAnyFilesReadersWiden) {
  const std::string attachment = "a/00000000000000a1";
  const std::string comment = "c/00000000000000c1";
  struct Case {
    const char* name;
    std::string rules;
    std::vector<std::string> files;                                            // on disk
    std::optional<std::pair<std::string, std::vector<std::string>>> recorded;  // path, holders
    ticket::TicketSpace from;
    ticket::TicketSpace to;
    std::string refusal;  // empty: moves without consent
  };
  const auto ops = ticket::TicketSpace::restricted("ops");
  const std::string consent =
      ": an identity may read it that could not before. The capture's demotion guard compares a "
      "path with its own history, and a move gives every file a new path, so it would not ask; "
      "consent here with --allow-demote";
  const std::vector<Case> cases = {
      {"a rule of its own keeps a file narrower than the destination space",
       "tickets/*/a/** restricted=alice\ntickets/ops/** restricted=alice,bob\n",
       {"tickets/kkkkkkkk/meta", "tickets/kkkkkkkk/" + attachment},
       std::nullopt,
       ticket::TicketSpace::internal(),
       ops,
       "tickets/kkkkkkkk/" + attachment +
           " is sealed restricted=alice by line 1 of .varnattributes (`tickets/*/a/** "
           "restricted=alice`), and moving kkkkkkkk puts it at tickets/ops/kkkkkkkk/" +
           attachment +
           ", sealed restricted=alice,bob by line 2 of .varnattributes (`tickets/ops/** "
           "restricted=alice,bob`)" +
           consent},
      {"a file left in a restricted space by hand",
       "tickets/ops/** restricted=alice\ntickets/public/** published\n",
       {"tickets/public/kkkkkkkk/meta", "tickets/ops/kkkkkkkk/" + comment},
       std::nullopt,
       ticket::TicketSpace::published(),
       ticket::TicketSpace::internal(),
       "tickets/ops/kkkkkkkk/" + comment +
           " is sealed restricted=alice by line 1 of .varnattributes (`tickets/ops/** "
           "restricted=alice`), and moving kkkkkkkk puts it at tickets/kkkkkkkk/" +
           comment + ", sealed internal by default" + consent},
      {"recorded narrower than its rule says now",
       "tickets/ops/** restricted=alice,bob\n",
       {"tickets/kkkkkkkk/meta", "tickets/kkkkkkkk/body"},
       std::pair{std::string("tickets/kkkkkkkk/body"), std::vector<std::string>{"alice"}},
       ticket::TicketSpace::internal(),
       ops,
       "tickets/kkkkkkkk/body is sealed restricted=alice as recorded, and moving kkkkkkkk puts "
       "it at tickets/ops/kkkkkkkk/body, sealed restricted=alice,bob by line 1 of "
       ".varnattributes (`tickets/ops/** restricted=alice,bob`)" +
           consent},
      {"narrowing needs no consent",
       "tickets/*/a/** restricted=alice,bob\ntickets/ops/** restricted=alice\n",
       {"tickets/kkkkkkkk/meta", "tickets/kkkkkkkk/" + attachment},
       std::pair{std::string("tickets/kkkkkkkk/meta"), std::vector<std::string>{"alice", "bob"}},
       ticket::TicketSpace::internal(),
       ops,
       ""},
      {"published to internal keeps every identity's reach",
       "tickets/public/** published\n",
       {"tickets/public/kkkkkkkk/meta"},
       std::nullopt,
       ticket::TicketSpace::published(),
       ticket::TicketSpace::internal(),
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MoveTree tree;
    tree.rules_text = c.rules;
    for (const std::string& path : c.files) tree.on_disk(path, "bytes of " + path + "\n");
    // Only the one named file gets a recorded seal; the others are judged by the rules. In the
    // third case no rule covers the old path of body, so by the rules it would go from internal to
    // alice and bob, a narrowing. The recorded seal of alice alone turns that into a widening,
    // because bob gains access.
    if (c.recorded) {
      tree.recorded = codec::ManifestMap{};
      (*tree.recorded)[c.recorded->first] =
          codec::ManifestEntry{{}, codec::Visibility::restricted(c.recorded->second)};
    }
    // Taken before the first attempt, so the refusal can be shown to have changed nothing and the
    // consented move starts from the same files.
    const std::set<std::string> before = tree.disk();
    auto moved = tree.move(c.from, c.to);
    if (c.refusal.empty()) {
      ASSERT_TRUE(moved) << moved.error().message;
      continue;
    }
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, c.refusal);
    EXPECT_EQ(tree.disk(), before);
    auto consented = tree.move(c.from, c.to, true);
    ASSERT_TRUE(consented) << consented.error().message;
    // Files from more than one old directory have to end up here: in the second case meta comes
    // from tickets/public and the comment from tickets/ops.
    const std::string new_dir = ticket::ticket_dir(c.to, *ticket::TicketId::parse(kId));
    for (const std::string& path : tree.disk())
      EXPECT_TRUE(path.starts_with(new_dir + "/")) << path;
  }
}

// A move that stopped half-way (killed, or the disk full) is finished by running it again.
TEST(MoveLoadedTicket, ARetryFinishesAStoppedMove) {
  const auto ops = ticket::TicketSpace::restricted("ops");
  const std::string rules = "tickets/ops/** restricted=alice\n";
  {
    SCOPED_TRACE("meta reached the new space first, the old one still there");
    MoveTree tree;
    tree.rules_text = rules;
    tree.on_disk("tickets/kkkkkkkk/meta", "id x\n");
    tree.on_disk("tickets/kkkkkkkk/body", "body\n");
    tree.on_disk("tickets/ops/kkkkkkkk/meta", "id x\n");
    // The guard finds `meta` where the loader kept it: in the new space.
    auto moved = tree.move(ops, ops);
    // `from` and `to` are the same space here, and that alone is no reason to refuse: body still
    // lies outside the destination, so there is work left.
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(moved->text, "moved kkkkkkkk to ops\n");
    EXPECT_TRUE(
        moved->note.starts_with("moved tickets/kkkkkkkk to tickets/ops/kkkkkkkk: wrote "
                                "tickets/ops/kkkkkkkk/body\n"))
        << moved->note;
    EXPECT_EQ(tree.disk(),
              (std::set<std::string>{"tickets/ops/kkkkkkkk/body", "tickets/ops/kkkkkkkk/meta"}));
    // The listing still names the old body, and both calls get the same arguments. The answer
    // differs only because the disk does, so whether a ticket is already there is judged by the
    // files that exist.
    EXPECT_EQ(tree.move(ops, ops).error().message, "kkkkkkkk is already ops");
  }
  {
    SCOPED_TRACE("every file written, none removed");
    MoveTree tree;
    tree.rules_text = rules;
    for (const std::string dir : {"tickets/kkkkkkkk/", "tickets/ops/kkkkkkkk/"}) {
      tree.on_disk(dir + "meta", "id x\n");
    }
    // There is nothing to write, but the old copy still has to go, so this counts as a move and
    // not as "already ops".
    auto moved = tree.move(ops, ops);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_TRUE(
        moved->note.starts_with("moved tickets/kkkkkkkk to tickets/ops/kkkkkkkk: wrote "
                                "nothing new, every file was there already\n"))
        << moved->note;
    EXPECT_EQ(tree.disk(), std::set<std::string>{"tickets/ops/kkkkkkkk/meta"});
  }
  {
    SCOPED_TRACE("a copy that differs is refused, naming both");
    MoveTree tree;
    tree.rules_text = rules;
    tree.on_disk("tickets/kkkkkkkk/meta", "id x\n");
    tree.on_disk("tickets/kkkkkkkk/body", "old body\n");
    tree.on_disk("tickets/ops/kkkkkkkk/body", "new body\n");
    const std::set<std::string> before = tree.disk();
    // meta exists only at its old path, so this time the ticket is found in the internal space and
    // `from` differs from `to`.
    auto moved = tree.move(ticket::TicketSpace::internal(), ops);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message,
              "tickets/kkkkkkkk/body and tickets/ops/kkkkkkkk/body both hold the same file of "
              "kkkkkkkk, and their bytes differ, so finishing the move would lose one of them: "
              "keep the one meant, remove the other, and run it again");
    EXPECT_EQ(tree.disk(), before);
  }
}

// While it lives, every file this process writes stops growing at `bytes`, as on a full disk.
class MoveFileSizeLimit {
 public:
  explicit MoveFileSizeLimit(rlim_t bytes) {
    // Writing past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with an error instead, and the code under test gets to report it.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limited = old_;
    // Only the soft limit is lowered. The hard limit stays, because an unprivileged process could
    // not raise it again and the destructor would be unable to restore the old value.
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  // Undoes the constructor in reverse: the limit is lifted before the signal handler comes back,
  // so at no point is the low limit in force with the default action.
  ~MoveFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  // The limit and the handler belong to the whole process, so a single object has to own restoring
  // them; a copy would restore them early.
  MoveFileSizeLimit(const MoveFileSizeLimit&) = delete;
  MoveFileSizeLimit& operator=(const MoveFileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(MoveLoadedTicket, AFullDiskMidWriteThenARetry) {
  MoveTree tree;
  tree.on_disk("tickets/kkkkkkkk/meta", "id x\n");
  tree.on_disk("tickets/kkkkkkkk/body", std::string(200, 'b'));
  {
    // The 5 bytes of meta fit under 64 and the 200 of body do not, so the move breaks on a write
    // and not on a check made beforehand. The inner scope lifts the limit before the retry.
    const MoveFileSizeLimit limit(64);
    auto moved = tree.move(ticket::TicketSpace::internal(), ticket::TicketSpace::published());
    ASSERT_FALSE(moved);
    EXPECT_TRUE(moved.error().message.starts_with("write ")) << moved.error().message;
  }
  // Neither a cut-off body nor a finished meta is left at the destination. A partial body there
  // would make the retry refuse, since its bytes would differ from the old ones.
  EXPECT_EQ(tree.disk(), (std::set<std::string>{"tickets/kkkkkkkk/body", "tickets/kkkkkkkk/meta"}));
  auto moved = tree.move(ticket::TicketSpace::internal(), ticket::TicketSpace::published());
  ASSERT_TRUE(moved) << moved.error().message;
  EXPECT_EQ(tree.disk(), (std::set<std::string>{"tickets/public/kkkkkkkk/body",
                                                "tickets/public/kkkkkkkk/meta"}));
  // The full 200 bytes show that the retry wrote the file afresh and did not settle for a piece of
  // 64.
  EXPECT_EQ(tree.text_at("tickets/public/kkkkkkkk/body"), std::string(200, 'b'));
}

}  // namespace
}  // namespace varn::work::move_tables
