// `varn ticket`: its words checked before any repository is opened, and `new` and `edit` writing
// ticket files into the working tree and nothing else.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/ticket_repo.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

const std::string kTicketSynopses =
    "usage:\n"
    "  varn ticket new --title <title> [--kind <kind>] [--parent <ticket-id>] [--on "
    "<ticket-id>[,<ticket-id>]] [--body-file <file>|-] [--restricted-to <group> | --published] "
    "[--offline]\n"
    "  varn ticket show <ticket-id> [--json] [--offline]\n"
    "  varn ticket comment <ticket-id> --body-file <file>|- [--offline]\n"
    "  varn ticket resolve <ticket-id> --body-file <file>|- --gist <line> [--offline]\n"
    "  varn ticket label <ticket-id> <label> [--remove] [--offline]\n"
    "  varn ticket wait <ticket-id> --on <ticket-id> | --clear <ticket-id> [--offline]\n"
    "  varn ticket edit <ticket-id> [--title <title>] [--kind <kind>] [--parent <ticket-id>|-] "
    "[--body-file <file>|-] [--offline]\n"
    "  varn ticket frontier <map-id> [--porcelain] [--offline]\n"
    "  varn ticket move <ticket-id> (--internal | --published | --restricted-to <group>) "
    "[--allow-demote] [--offline]\n"
    "  varn ticket attach <ticket-id> <file> [--allow-reveal] [--offline]";

TEST(TicketWords, AreCheckedBeforeAnyRepositoryIsOpened) {
  Session s;  // no repository anywhere above
  s.write_file("latin1.txt", "caf\xe9\n");
  s.write_file("note.txt", "a note\n");
  const std::string wait_usage =
      "usage: varn ticket wait <ticket-id> --on <ticket-id> | --clear <ticket-id>";
  const std::string move_usage =
      "usage: varn ticket move <ticket-id> (--internal | --published | --restricted-to <group>) "
      "[--allow-demote]";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"ticket"}, "varn ticket takes a subcommand\n\n" + kTicketSynopses},
      {{"ticket", "bogus"}, "unknown ticket subcommand 'bogus'\n\n" + kTicketSynopses},
      {{"ticket", "comment", "kkkkkkkk", "--gist", "x"},
       "unknown flag '--gist' — `varn ticket comment` accepts: --body-file, --offline; `--gist` "
       "belongs to `varn ticket resolve`\n\nrun `varn --help` for usage"},
      {{"ticket", "new", "--title", "t", "--internal"},
       "unknown flag '--internal' — `varn ticket new` accepts: --body-file, --kind, --offline, "
       "--on, --parent, --published, --restricted-to, --title; `--internal` belongs to `varn "
       "ticket move`\n\nrun `varn --help` for usage"},
      // A flag no leaf takes is answered by the leaf the words name, wherever it stands.
      {{"ticket", "new", "--title", "t", "--bogus"},
       "unknown flag '--bogus' — `varn ticket new` accepts: --body-file, --kind, --offline, --on, "
       "--parent, --published, --restricted-to, --title\n\nrun `varn --help` for usage"},
      {{"ticket", "--bogus", "show", "kkkkkkkk"},
       "unknown flag '--bogus' — `varn ticket show` accepts: --json, --offline\n\nrun `varn "
       "--help` for usage"},
      // Words typed back in a refusal cannot start a line of their own.
      {{"ticket", "new", "--title", "t", "--x\nvarn: forged"},
       "unknown flag '--x\u240avarn: forged' — `varn ticket new` accepts: --body-file, --kind, "
       "--offline, --on, --parent, --published, --restricted-to, --title\n\nrun `varn --help` "
       "for usage"},
      {{"ticket", "bo\ngus"}, "unknown ticket subcommand 'bo\u240agus'\n\n" + kTicketSynopses},
      {{"ticket", "show", "kkkkkkkk", "x\ny"},
       "unexpected argument 'x\u240ay' — `varn ticket show` takes 1 positional argument\n\nrun "
       "`varn --help` for usage"},
      {{"ticket", "new", "--title", "t", "--restricted-to", "o\nps"},
       "--restricted-to 'o\u240aps' is not a group name: a group is a directory, named with a "
       "lowercase letter or digit and then lowercase letters, digits, - and _, since a filesystem "
       "that ignores case would read two names differing in case as one directory"},
      {{"ticket", "new"}, "varn ticket new needs --title <title>"},
      {{"ticket", "new", "--title"}, "varn ticket new needs --title <title>"},
      {{"ticket", "show"}, "usage: varn ticket show <ticket-id> [--json]"},
      {{"ticket", "comment"}, "usage: varn ticket comment <ticket-id> --body-file <file>|-"},
      {{"ticket", "comment", "kkkkkkkk"},
       "varn ticket comment needs --body-file <file>, or - for stdin: its text is never an "
       "argument"},
      {{"ticket", "resolve"},
       "usage: varn ticket resolve <ticket-id> --body-file <file>|- --gist <line>"},
      // The gist is asked for before the missing body file is read.
      {{"ticket", "resolve", "kkkkkkkk", "--body-file", "missing.txt"},
       "varn ticket resolve needs --gist <line>: the one line a map's index shows for it"},
      {{"ticket", "resolve", "kkkkkkkk", "--gist", "g"},
       "varn ticket resolve needs --body-file <file>, or - for stdin: the answer itself"},
      {{"ticket", "label", "kkkkkkkk"}, "usage: varn ticket label <ticket-id> <label> [--remove]"},
      {{"ticket", "wait"}, wait_usage},
      {{"ticket", "wait", "kkkkkkkk"},
       "varn ticket wait takes one --on or one --clear\n" + wait_usage},
      {{"ticket", "wait", "kkkkkkkk", "--on", "llllllll", "--clear", "mmmmmmmm"},
       "varn ticket wait takes one --on or one --clear\n" + wait_usage},
      {{"ticket", "wait", "kkkkkkkk", "--on", "llllllll", "--on", "mmmmmmmm"},
       "varn ticket wait takes one --on or one --clear\n" + wait_usage},
      {{"ticket", "edit"},
       "usage: varn ticket edit <ticket-id> [--title <title>] [--kind <kind>] [--parent "
       "<ticket-id>|-] [--body-file <file>|-]"},
      {{"ticket", "frontier"}, "usage: varn ticket frontier <map-id> [--porcelain]"},
      {{"ticket", "move"}, move_usage},
      {{"ticket", "move", "kkkkkkkk"}, "varn ticket move needs a space\n" + move_usage},
      {{"ticket", "move", "kkkkkkkk", "--internal", "--published"},
       "a ticket is in one space: give one of --internal, --published and --restricted-to "
       "<group>"},
      {{"ticket", "attach", "kkkkkkkk"},
       "usage: varn ticket attach <ticket-id> <file> [--allow-reveal]"},
      {{"ticket", "attach", "kkkkkkkk", "./"}, "'./' names no file"},
      {{"ticket", "attach", "kkkkkkkk", "missing.bin"}, "missing.bin: No such file or directory"},
      // The group name is checked before the two flags are found to conflict.
      {{"ticket", "new", "--title", "t", "--restricted-to", "Team", "--published"},
       "--restricted-to 'Team' is not a group name: a group is a directory, named with a "
       "lowercase letter or digit and then lowercase letters, digits, - and _, since a filesystem "
       "that ignores case would read two names differing in case as one directory"},
      {{"ticket", "new", "--title", "t", "--restricted-to", "public"},
       "--restricted-to public names the published space: use --published"},
      {{"ticket", "new", "--title", "t", "--restricted-to", "kkkkkkkk"},
       "--restricted-to 'kkkkkkkk' is 8 letters of k-z, which is a ticket id: a directory so "
       "named reads as a ticket and never as a group (spec §1.5)"},
      {{"ticket", "new", "--title", "t", "--published", "--restricted-to", "ops"},
       "a ticket is in one space: give --published or --restricted-to <group>, not both"},
      {{"ticket", "new", "--title", "t", "--body-file", "missing.txt"},
       "--body-file missing.txt: No such file or directory"},
      {{"ticket", "new", "--title", "t", "--body-file", "latin1.txt"},
       "the body is not UTF-8 text"},
      // Words that pass reach the handler, which looks for its repo.
      {{"ticket", "show", "kkkkkkkk"},
       "not a varn repo at . or any parent directory (no .varn/). Run `varn init` first."},
      {{"ticket", "comment", "kkkkkkkk", "--body-file", "note.txt", "--offline"},
       "not a varn repo at . or any parent directory (no .varn/). Run `varn init` first."},
      {{"ticket", "new", "--title", "t", "--body-file", "note.txt"},
       "not a varn repo at . or any parent directory (no .varn/). Run `varn init` first."},
  };
  for (const Case& c : cases) {
    expect_refused(s.run(c.args), refusal(c.message));
  }
  // A body read from standard input is consumed even when the command then fails for its repo.
  expect_refused(s.run({"ticket", "new", "--title", "t", "--body-file", "-"}, "\xff"),
                 refusal("the body is not UTF-8 text"));
}

// Well-formed words of every other sub-verb get as far as looking for a repository, and finding
// none, make none.
TEST(TicketWords, WellFormedSubVerbsLookForARepositoryAndMakeNone) {
  Session s;  // no repository anywhere above
  s.write_file("note.txt", "a note\n");
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"show", {"kkkkkkkk", "--offline"}},
      {"comment", {"kkkkkkkk", "--body-file", "-"}},
      {"resolve", {"kkkkkkkk", "--gist", "done", "--body-file", "note.txt"}},
      {"label", {"kkkkkkkk", "bug", "--remove"}},
      {"wait", {"kkkkkkkk", "--clear", "llllllll"}},
      {"frontier", {"kkkkkkkk", "--porcelain"}},
      {"move", {"kkkkkkkk", "--published", "--allow-demote"}},
      {"attach", {"kkkkkkkk", "note.txt", "--allow-reveal", "--offline"}},
  };
  for (const auto& [leaf, words] : cases) {
    std::vector<std::string> args = {"ticket", leaf};
    args.insert(args.end(), words.begin(), words.end());
    expect_refused(s.run(args, "from stdin\n"),
                   refusal("not a varn repo at . or any parent directory (no .varn/). Run `varn "
                           "init` first."));
  }
  EXPECT_FALSE(fs::exists(s.work() / ".varn"));
}

// The id is the first 8 hex digits of the `id` header, each digit d as the letter k + d.
std::string id_from_hex(const std::string& hex) {
  std::string id;
  for (const char c : hex.substr(0, 8)) {
    id += static_cast<char>('k' + (c <= '9' ? c - '0' : c - 'a' + 10));
  }
  return id;
}

TEST(TicketNew, PrintsTheIdAloneAndWritesItsMeta) {
  TicketRepo repo;
  const std::map<std::string, std::string> store = store_file_bytes(repo.s.work());
  const Result r = repo.ticket({"new", "--title", " Fix login "});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(r.out.size(), 9u) << r.out;
  const std::string id = r.out.substr(0, 8);
  EXPECT_EQ(r.out, id + "\n");
  EXPECT_EQ(r.err, "filed " + id + ": wrote tickets/" + id +
                       "/meta\nit rides along in the open change, like any file you write\n");
  const std::string meta = repo.s.read_file("tickets/" + id + "/meta");
  const std::string hex = word_after(meta, "id ", 32);
  EXPECT_EQ(meta, "id " + hex + "\ntitle Fix login\nkind task\nauthor " + repo.author() +
                      "\ncreated-at 1970-01-02T00:00:00Z\n");
  EXPECT_EQ(id_from_hex(hex), id);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  // Nothing is captured, persisted or logged: the store is as it was.
  EXPECT_EQ(store_file_bytes(repo.s.work()), store);
}

TEST(TicketNew, WritesKindParentBodyAndOneWaitPerTarget) {
  TicketRepo repo;
  repo.s.write_file("body.txt",
                    "\xef\xbb\xbf"
                    "first\r\nsecond\r\n");
  const Result r =
      repo.ticket({"new", "--title", "Map", "--kind", "map", "--parent", "kkkkkkkk", "--on",
                   "llllllll,,mmmmmmmm", "--on", " nnnnnnnn ", "--body-file", "body.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string id = r.out.substr(0, 8);
  const std::string dir = "tickets/" + id;
  const std::string meta = repo.s.read_file(dir + "/meta");
  EXPECT_EQ(meta, "id " + word_after(meta, "id ", 32) +
                      "\ntitle Map\nkind map\nparent kkkkkkkk\nauthor " + repo.author() +
                      "\ncreated-at 1970-01-02T00:00:00Z\n");
  EXPECT_EQ(repo.s.read_file(dir + "/body"), "first\nsecond\n");

  // The wait files, in the order the note lists them, each waiting on the next target.
  std::vector<std::string> waits;
  for (std::size_t at = r.err.find(dir + "/w/"); at != std::string::npos;
       at = r.err.find(dir + "/w/", at + 1)) {
    waits.push_back(r.err.substr(at, dir.size() + 19));
  }
  ASSERT_EQ(waits.size(), 3u) << r.err;
  const std::vector<std::string> targets = {"llllllll", "mmmmmmmm", "nnnnnnnn"};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    EXPECT_EQ(repo.s.read_file(waits[i]),
              "author " + repo.author() + "\non " + targets[i] + "\nop add\n");
  }
  EXPECT_EQ(r.err, "filed " + id + ": wrote " + dir + "/meta, " + dir + "/body, " + waits[0] +
                       ", " + waits[1] + ", " + waits[2] +
                       "\nit rides along in the open change, like any file you write\n"
                       "note: kkkkkkkk is not a ticket at this position yet\n"
                       "note: llllllll is not a ticket at this position yet\n"
                       "note: mmmmmmmm is not a ticket at this position yet\n"
                       "note: nnnnnnnn is not a ticket at this position yet\n");

  // A parent that is a ticket here by now draws no note.
  const Result child = repo.ticket({"new", "--title", "Child", "--parent", id});
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.err.find("note:"), std::string::npos) << child.err;
}

TEST(TicketNew, RefusesBadFieldsBeforeWritingAnything) {
  TicketRepo repo;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"new", "--title", "t", "--kind", "Task"},
       "--kind is one of map, research, grilling, prototype, task, not 'Task'"},
      {{"new", "--title", "a\tb"},
       "--title may not hold a tab or a line break: it would split the ticket's porcelain row "
       "(spec §1.5)"},
      {{"new", "--title", "   "}, "--title may not be empty"},
      {{"new", "--title", "t", "--parent", "abc"},
       "--parent 'abc' is not a ticket id (8 letters of k-z)"},
  };
  for (const Case& c : cases) {
    expect_refused(repo.ticket(c.args), refusal(c.message));
  }
  EXPECT_FALSE(repo.exists("tickets"));
}

TEST(TicketNew, ChecksEveryPathAgainstTheRulesOfItsSpace) {
  struct Case {
    const char* name;
    const char* rules;  // .varnattributes, or null for none
    std::vector<std::string> args;
    // The refusal with the new ticket's id as {id}; empty when the ticket is filed.
    std::string refused;
    std::string note;  // a line the filed ticket's note carries
  };
  const std::vector<Case> cases = {
      {"published without a rule",
       nullptr,
       {"--published"},
       "tickets/public/{id}/meta would not be published: no rule in .varnattributes matches it. "
       "A ticket under tickets/public/ is published (spec §3), and publishing is the operator's "
       "act, so this verb writes no rule: add the line\n  tickets/public/** published\nto "
       ".varnattributes, and run it again",
       ""},
      {"published, one file",
       "tickets/public/** published\n",
       {"--published"},
       "",
       "note: this file is published, and the capture that records a newly published path "
       "refuses it until it is consented with --allow-publish <path>\n"},
      {"published, several files",
       "tickets/public/** published\n",
       // A body from the tree would be sealed as its own path is; one from outside is the
       // author's to share.
       {"--published", "--body-file", "../body.txt"},
       "",
       "note: these files are published, and the capture that records a newly published path "
       "refuses it until it is consented with --allow-publish <path>\n"},
      {"restricted without a rule",
       "",
       {"--restricted-to", "ops"},
       "tickets/ops/{id}/meta would not be restricted: no rule in .varnattributes matches it. A "
       "ticket under tickets/ops/ is restricted to that group (spec §3), and who may read it is "
       "the operator's to write, once for the group, so this verb writes no rule: add a line such "
       "as\n  tickets/ops/** restricted=alice\nto .varnattributes, naming its readers by identity "
       "name with commas between, and run it again",
       ""},
      {"a broader rule shadows the group's",
       "*.md internal\ntickets/** restricted=alice\ntickets/ops/** restricted=alice\n",
       {"--restricted-to", "ops"},
       "tickets/ops/{id}/meta would be sealed by a rule broader than its group: line 2 of "
       ".varnattributes (`tickets/** restricted=alice`) matches it first and is not scoped to "
       "tickets/ops/, so it names the readers of more than the group, and it shadows line 3 of "
       ".varnattributes (`tickets/ops/** restricted=alice`). A ticket under tickets/ops/ is "
       "restricted by its group's own rule (spec §3), which this verb never writes: move line 3 "
       "above line 2 and run it again",
       ""},
      {"the group's own rule",
       "tickets/ops/** restricted=alice\n",
       {"--restricted-to", "ops"},
       "",
       ""},
      {"internal under a catch-all published rule",
       "** published\n",
       {},
       "tickets/{id}/meta would be published: line 1 of .varnattributes (`** published`) matches "
       "it first. A ticket under tickets/<id>/ is internal (spec §3), so narrow that rule to leave "
       "tickets/ alone, or file or move the ticket --published if it is meant for the world",
       ""},
      {"internal without a rule file", nullptr, {}, "", ""},
  };
  for (const Case& c : cases) {
    TicketRepo repo;
    fs::remove(repo.s.work() / ".varnattributes");
    if (c.rules) repo.s.write_file(".varnattributes", c.rules);
    repo.s.write_file("../body.txt", "the body\n");
    std::vector<std::string> args = {"new", "--title", "t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = repo.ticket(args);
    if (c.refused.empty()) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
      EXPECT_NE(r.err.find(c.note), std::string::npos) << c.name << ": " << r.err;
      continue;
    }
    const std::size_t at = c.refused.find("{id}");
    const std::string id = word_after(r.err, c.refused.substr(0, at), 8);
    std::string expected = c.refused;
    expected.replace(at, 4, id);
    expect_refused(r, refusal(expected));
    // Nothing was made: not the ticket, not its space's directory.
    EXPECT_FALSE(repo.exists("tickets")) << c.name;
  }
}

TEST(TicketNew, WritesNothingThroughALinkedTicketsDirectory) {
  TicketRepo repo;
  const fs::path outside = repo.s.home() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, repo.s.work() / "tickets");
  const Result r = repo.ticket({"new", "--title", "t"});
  const std::string id = word_after(r.err, "varn: tickets/", 8);
  expect_refused(r, refusal("tickets/" + id +
                            "/meta passes through the symbolic link tickets, and ticket files are "
                            "written only inside the working tree"));
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST(TicketEdit, RewritesOnlyWhatItIsGiven) {
  TicketRepo repo;
  const std::string id = repo.file({"--title", "First"});
  const std::string dir = "tickets/" + id;
  const std::string meta = repo.s.read_file(dir + "/meta");
  const std::string wrote_meta =
      "wrote " + dir + "/meta\nit rides along in the open change, like any file you write\n";
  const std::map<std::string, std::string> store = store_file_bytes(repo.s.work());

  EXPECT_EQ(repo.ticket({"edit", id, "--title", "Second"}).out, "edited " + id + ": title\n");
  const Result title = repo.ticket({"edit", id, "--title", "Third"});
  EXPECT_EQ(title.err, wrote_meta);
  std::string expected_meta = meta;
  expected_meta.replace(meta.find("title First"), 11, "title Third");
  EXPECT_EQ(repo.s.read_file(dir + "/meta"), expected_meta);

  // The body alone: `meta` stays byte for byte.
  repo.s.write_file("body.txt", "new body\r\n");
  const Result body = repo.ticket({"edit", id, "--body-file", "body.txt"});
  EXPECT_EQ(body.out, "edited " + id + ": body\n");
  EXPECT_EQ(body.err,
            "wrote " + dir + "/body\nit rides along in the open change, like any file you write\n");
  EXPECT_EQ(repo.s.read_file(dir + "/meta"), expected_meta);
  EXPECT_EQ(repo.s.read_file(dir + "/body"), "new body\n");

  // A parent no file names yet is set with a note; clearing it draws none.
  const Result parent = repo.ticket({"edit", id, "--parent", "kkkkkkkk"});
  EXPECT_EQ(parent.out, "edited " + id + ": parent\n");
  EXPECT_EQ(parent.err, wrote_meta + "note: kkkkkkkk is not a ticket at this position yet\n");
  EXPECT_NE(repo.s.read_file(dir + "/meta").find("kind task\nparent kkkkkkkk\nauthor "),
            std::string::npos);
  const Result cleared = repo.ticket({"edit", id, "--parent", "-"});
  EXPECT_EQ(cleared.out, "edited " + id + ": parent\n");
  EXPECT_EQ(cleared.err, wrote_meta);
  EXPECT_EQ(repo.s.read_file(dir + "/meta"), expected_meta);

  // `--offline` keeps the forge out, and says what that left unchecked.
  const Result offline = repo.ticket({"edit", id, "--kind", "map", "--offline"});
  EXPECT_EQ(offline.err, wrote_meta +
                             "note: the forge was not read (--offline), so a move of this ticket "
                             "by a ticket change on it that has not landed was not checked\n");
  // The graph, the op log and the position are as they were.
  EXPECT_EQ(store_file_bytes(repo.s.work()), store);
}

TEST(TicketEdit, Refusals) {
  TicketRepo repo;
  const std::string id = repo.file({"--title", "t"});
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"edit", id, "--parent", id}, id + " cannot be its own parent"},
      {{"edit", id}, "varn ticket edit needs --title, --kind, --parent or --body-file"},
      {{"edit", "KKKKKKKK", "--title", "x"}, "'KKKKKKKK' is not a ticket id (8 letters of k-z)"},
      {{"edit", "kkkkkkkk", "--title", "x"}, "no ticket kkkkkkkk at this position"},
      {{"edit", "kkkkkkkk", "--title", "x", "--offline"},
       "no ticket kkkkkkkk at this position, and the forge was not read (--offline), which a "
       "ticket filed on the web is read from until it lands"},
  };
  const std::string meta = repo.s.read_file("tickets/" + id + "/meta");
  for (const Case& c : cases) expect_refused(repo.ticket(c.args), refusal(c.message));
  EXPECT_EQ(repo.s.read_file("tickets/" + id + "/meta"), meta);
}

TEST(TicketEdit, RefusesATicketThisIdentityCannotRead) {
  TicketRepo repo;
  repo.s.write_file(".varnattributes", "tickets/** embargoed=4000000000\n");
  const std::string id = repo.file({"--title", "t"});
  ASSERT_EQ(repo.s.run({"new", "-m", "file a ticket"}).status, 0);
  fs::remove_all(repo.s.work() / "tickets");
  expect_refused(
      repo.ticket({"edit", id, "--title", "x"}),
      refusal(id + " is sealed (internal): this identity holds no key for it, so it cannot write "
                   "to it"));
  EXPECT_FALSE(repo.exists("tickets"));
}

// A body file that is no regular file is read as a stream: a named pipe, standard input by its
// device name, an empty device. An endless device and a file past the cap are refused, the
// file named, and nothing is written.
TEST(TicketNew, ReadsABodyFromAPipeOrADeviceWithABound) {
  TicketRepo repo;
  const fs::path fifo = repo.s.work() / "body.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The writer waits for the reader the verb opens, and gives up after a while.
  std::thread writer([&fifo] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) {
        const std::string text = "from a pipe\r\n";
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  const std::string piped = repo.file({"--title", "t", "--body-file", "body.fifo"});
  writer.join();
  EXPECT_EQ(repo.s.read_file("tickets/" + piped + "/body"), "from a pipe\n");

  const Result from_stdin =
      repo.ticket({"new", "--title", "t", "--body-file", "/dev/stdin"}, "typed\n");
  ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(repo.s.read_file("tickets/" + from_stdin.out.substr(0, 8) + "/body"), "typed\n");

  // An empty device is an empty body: the ticket has no body file.
  const std::string empty = repo.file({"--title", "t", "--body-file", "/dev/null"});
  EXPECT_FALSE(repo.exists("tickets/" + empty + "/body"));

  // Past 64 MiB: /dev/zero never ends, and a sparse file says its size before it is read.
  fs::remove_all(repo.s.work() / "tickets");
  { std::ofstream big(repo.s.work() / "big.txt", std::ios::binary); }
  fs::resize_file(repo.s.work() / "big.txt", 67108865);
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string refused;
  };
  const std::string too_large =
      ": larger than 67108864 bytes (64 MiB), more than a ticket file "
      "holds";
  const std::vector<Case> cases = {
      {{"new", "--title", "t", "--body-file", "/dev/zero"}, "", "--body-file /dev/zero"},
      {{"new", "--title", "t", "--body-file", "big.txt"}, "", "--body-file big.txt"},
      {{"new", "--title", "t", "--body-file", "."}, "", ""},
  };
  for (const Case& c : cases) {
    const Result r = repo.ticket(c.args, c.input);
    if (c.refused.empty()) {
      expect_refused(r, refusal("--body-file .: Is a directory"));
    } else {
      expect_refused(r, refusal(c.refused + too_large));
    }
  }
  EXPECT_FALSE(repo.exists("tickets"));
}

// A ticket file past the cap is refused by name when a verb reads it, never held whole.
TEST(TicketEdit, RefusesATicketFileTooLargeToRead) {
  TicketRepo repo;
  const std::string id = repo.file({"--title", "t"});
  fs::resize_file(repo.s.work() / "tickets" / id / "meta", 67108865);
  expect_refused(repo.ticket({"edit", id, "--title", "x"}),
                 refusal("read ./tickets/" + id +
                         "/meta: larger than 67108864 bytes (64 MiB), more than a ticket file "
                         "holds"));
}

// Words of a ticket's fields typed back in a refusal cannot start a line of their own.
TEST(TicketNew, CagesTheWordsItEchoes) {
  TicketRepo repo;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"new", "--title", "t", "--parent", "kk\nvarn: ok"},
       "--parent 'kk\u240avarn: ok' is not a ticket id (8 letters of k-z)"},
      {{"new", "--title", "t", "--on", "kkkkkkkk,l\x1b[2Jl"},
       "--on 'l\u241b[2Jl' is not a ticket id (8 letters of k-z)"},
      {{"new", "--title", "t", "--kind", "map\nvarn: ok"},
       "--kind is one of map, research, grilling, prototype, task, not 'map\u240avarn: ok'"},
      {{"edit", "kk\nkkkkkk", "--title", "x"},
       "'kk\u240akkkkkk' is not a ticket id (8 letters of k-z)"},
  };
  for (const Case& c : cases) expect_refused(repo.ticket(c.args), refusal(c.message));
  EXPECT_FALSE(repo.exists("tickets"));
}

// The pid of a process that has ended: a staging file named with it was left by a killed write.
std::string ended_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return std::to_string(child);
}

// Every file of a ticket is put in place whole. A staging file that a killed write left in the
// ticket's directory is never read as a ticket file and is swept by the next write there; one a
// running writer holds is left to it.
TEST(TicketEdit, SweepsTheStagingFilesAKilledWriteLeft) {
  TicketRepo repo;
  const std::string id = repo.file({"--title", "t", "--on", "llllllll"});
  const std::string dir = "tickets/" + id;
  const std::string stale = dir + "/.meta." + ended_pid() + ".3.varn-tmp";
  const std::string stale_wait = dir + "/w/.0123456789abcdef." + ended_pid() + ".1.varn-tmp";
  const std::string live = dir + "/.body." + std::to_string(::getpid()) + ".1.varn-tmp";
  for (const std::string& path : {stale, stale_wait, live}) repo.s.write_file(path, "id 01\ntit");
  // The loader reads none of them: the ticket is still the one filed, and a child finds it.
  const Result child = repo.ticket({"new", "--title", "c", "--parent", id});
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.err.find("note:"), std::string::npos) << child.err;

  const Result edited = repo.ticket({"edit", id, "--title", "again"});
  ASSERT_EQ(edited.status, 0) << edited.err;
  EXPECT_FALSE(repo.exists(stale));
  EXPECT_TRUE(repo.exists(stale_wait));  // no write went into w/
  EXPECT_TRUE(repo.exists(live));
  EXPECT_NE(repo.s.read_file(dir + "/meta").find("\ntitle again\n"), std::string::npos);
}

// An edit killed at any of its durable steps leaves the old `meta` or the new one, whole.
TEST(TicketEdit, AKilledEditLeavesAWholeMeta) {
  TicketRepo repo;
  const std::string id = repo.file({"--title", "old"});
  const std::string meta_path = "tickets/" + id + "/meta";
  const std::string old_meta = repo.s.read_file(meta_path);
  const fs::path trace = repo.s.home().parent_path() / "trace";
  repo.s.set_env("VARN_CRASH_TRACE", trace.string());
  ASSERT_EQ(repo.ticket({"edit", id, "--title", "old"}).status, 0);
  repo.s.unset_env("VARN_CRASH_TRACE");
  if (!fs::exists(trace)) GTEST_SKIP() << "this build has no crash points";
  // The staging file written, then renamed over `meta`.
  std::vector<std::size_t> steps;
  std::ifstream in(trace);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> fields = tab_fields(line);
    if (fields.size() == 3 && fields[1].starts_with("ticket: ")) {
      steps.push_back(std::stoul(fields[0]));
    }
  }
  ASSERT_EQ(steps.size(), 2u);
  for (const std::size_t step : steps) {
    SCOPED_TRACE(step);
    repo.s.set_env("VARN_CRASH_AT", std::to_string(step));
    EXPECT_NE(repo.ticket({"edit", id, "--title", "new"}).status, 0);
    repo.s.unset_env("VARN_CRASH_AT");
    EXPECT_EQ(repo.s.read_file(meta_path), old_meta);
  }
  // The next edit goes through, and sweeps what the killed ones left.
  ASSERT_EQ(repo.ticket({"edit", id, "--title", "new"}).status, 0);
  std::string expected = old_meta;
  expected.replace(expected.find("title old"), 9, "title new");
  EXPECT_EQ(repo.s.read_file(meta_path), expected);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(repo.s.work() / "tickets" / id)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"meta"});
}

}  // namespace
}  // namespace varn::test
