// Reading tickets: `varn tickets`, `varn ticket show` and `varn ticket frontier` over tickets
// filed by `ticket new`, recorded by separate changes, and events written by hand in the ticket
// file grammar.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/ticket_repo.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Ends with its line break, so tests can compare it with the whole of stderr. Any extra warning
// from a reading verb would then fail them.
const std::string kNoForge =
    "read locally: this repo's default remote is not a forge, so no web ticket write is read\n";

// The shared ticket repository, with the hand-written event files the reading verbs are shown.
struct ReadRepo : TicketRepo {
  // Shared by all tickets and event kinds in one repository, so no two hand-written events get the
  // same name.
  int event = 0;

  // Each call makes one change. Tests call it between filings because the listing follows the
  // order in which tickets were recorded.
  void record(const std::string& message) const {
    const Result r = s.run({"new", "-m", message});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Writes one event file of the ticket by hand, under a fresh name.
  void add_event(const std::string& dir, char letter, const std::string& text) {
    // Fifteen zeros and one digit taken from the literal make a 16-character name: the first event
    // is 0000000000000001, the second 0000000000000002. Names therefore sort in the order written.
    // The literal has 15 digits, so one repository can take at most 15 events.
    s.write_file(dir + "/" + letter + "/" + std::string(15, '0') + "123456789abcdef"[event++],
                 text);
  }
  // Builds the path from the id alone, so it serves internal tickets only; `resolve` takes the
  // directory instead.
  void label(const std::string& id, const std::string& word) {
    add_event("tickets/" + id, 'l', "author " + author() + "\nlabel " + word + "\nop add\n");
  }
  // A blank line separates the header lines from the body. One such event is enough to close a
  // ticket, and the tests use it for that without any further command.
  void resolve(const std::string& dir, const std::string& gist, const std::string& body) {
    add_event(
        dir, 'r',
        "author " + author() + "\ncreated-at 1970-01-02T00:00:00Z\ngist " + gist + "\n\n" + body);
  }
};

// Runs in a session with no repository. The last command has valid words and fails for lack of
// one, which shows that the earlier messages came from checks made before that search.
TEST(TicketsListing, WordsAreCheckedBeforeAnyRepositoryIsOpened) {
  Session s;
  // The listing has no --json flag, yet the refusal is still written as JSON, and to stderr, so
  // that stdout stays empty for a caller that parses it.
  const Result json = s.run({"tickets", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_NE(json.err.find("\"code\":\"unknown_flag\""), std::string::npos) << json.err;
  // The state words are matched by exact case: `open` is accepted and `Open` is not.
  expect_refused(s.run({"tickets", "--state", "Open"}),
                 refusal("--state is open, closed or all, not 'Open'"));
  expect_refused(s.run({"tickets", "--map", "x"}),
                 refusal("--map 'x' is not a ticket id (8 letters of k-z)"));
  // A missing value gets its own message, distinct from the one for a value of the wrong form.
  expect_refused(s.run({"tickets", "--map"}), refusal("--map was given without a value"));
  expect_refused(
      s.run({"tickets"}),
      refusal("not a varn repo at . or any parent directory (no .varn/). Run `varn init` first."));
}

TEST(TicketsListing, AnEmptyPosition) {
  ReadRepo repo;
  const Result open = repo.s.run({"tickets"});
  EXPECT_EQ(open.status, 0);
  EXPECT_EQ(open.out, "0 open tickets\n");
  EXPECT_EQ(open.err, kNoForge);
  // Porcelain output has rows only and no count line, so an empty result is empty output, not a
  // zero.
  const Result all = repo.s.run({"tickets", "--state", "all", "--porcelain"});
  EXPECT_EQ(all.out, "");
  // With all states selected the count line drops the state word: "0 tickets" in place of "0 open
  // tickets".
  EXPECT_EQ(repo.s.run({"tickets", "--state", "all"}).out, "0 tickets\n");
  // The flag changes the reason given on stderr: the forge is left out by request, not because the
  // remote is something else.
  const Result offline = repo.s.run({"tickets", "--offline"});
  EXPECT_EQ(offline.err,
            "read locally (--offline): ticket changes on the forge that have not landed are not "
            "read\n");
}

// Files four tickets so that each filter has something to leave out: a map, its labelled child, a
// closed research ticket and a published one. Separate changes fix the order of the first three.
TEST(TicketsListing, RowsStatesAndFilters) {
  ReadRepo repo;
  repo.s.write_file(".varnattributes", "tickets/public/** published\n");
  const std::string m = repo.file({"--title", "Plan", "--kind", "map"});
  repo.record("map");
  const std::string a = repo.file({"--title", "Build it", "--parent", m});
  // Labels appear in the order they were added, ux before p1. Sorted by word they would come the
  // other way round.
  repo.label(a, "ux");
  repo.label(a, "p1");
  repo.record("a");
  const std::string done = repo.file({"--title", "Done already", "--kind", "research"});
  // The resolution closes the ticket, so the default listing below shows three tickets and not
  // four.
  repo.resolve("tickets/" + done, "went left", "We went left.\n");
  repo.record("done");
  // Published and not yet recorded: it reads from disk and sorts after every recorded ticket.
  const std::string pub = repo.file({"--title", "Readme", "--published"});

  const Result human = repo.s.run({"tickets"});
  EXPECT_EQ(human.status, 0) << human.err;
  EXPECT_EQ(human.out, m + "  open    map        Plan\n" + a +
                           "  open    task       Build it  [ux, p1]  (map " + m + ")\n" + pub +
                           "  open    task       Readme  (public)\n3 open tickets\n");
  EXPECT_EQ(human.err, kNoForge);
  // The columns are a row mark, id, kind, state, parent, labels and title, with "-" for an empty
  // one. The public mark of the human listing has no column here.
  EXPECT_EQ(repo.s.run({"tickets", "--porcelain"}).out,
            "T\t" + m + "\tmap\topen\t-\t-\tPlan\nT\t" + a + "\ttask\topen\t" + m +
                "\tux,p1\tBuild it\nT\t" + pub + "\ttask\topen\t-\t-\tReadme\n");
  EXPECT_EQ(repo.s.run({"tickets", "--state", "closed"}).out,
            done + "  closed  research   Done already\n1 closed ticket\n");
  // Filters add up: every state is allowed, but only tickets of kind research remain.
  EXPECT_EQ(repo.s.run({"tickets", "--state", "all", "--kind", "research", "--porcelain"}).out,
            "T\t" + done + "\tresearch\tclosed\t-\t-\tDone already\n");
  EXPECT_EQ(repo.s.run({"tickets", "--label", "p1"}).out,
            a + "  open    task       Build it  [ux, p1]  (map " + m + ")\n1 open ticket\n");
  // Lists the children of the map; the map itself is not a row in its own listing.
  EXPECT_EQ(repo.s.run({"tickets", "--map", m, "--porcelain"}).out,
            "T\t" + a + "\ttask\topen\t" + m + "\tux,p1\tBuild it\n");
}

TEST(TicketsListing, OutsideTextIsCagedForPeopleAndDashedForMachines) {
  ReadRepo repo;
  const std::string id = repo.file({"--title", "placeholder"});
  const std::string meta_path = "tickets/" + id + "/meta";
  std::string meta = repo.s.read_file(meta_path);
  // Writes a terminal control sequence into the title by hand. The 11 is the length of
  // "placeholder". The `[` ends the \x1b escape, since it is not a hex digit.
  meta.replace(meta.find("placeholder"), 11, "a\x1b[2Jb");
  repo.s.write_file(meta_path, meta);
  // For people the escape byte becomes the visible sign U+241B and the rest of the title is kept,
  // so the terminal receives no command.
  EXPECT_EQ(repo.s.run({"tickets"}).out, id + "  open    task       a\u241b[2Jb\n1 open ticket\n");
  // Porcelain gives up the whole title and prints "-", where the human listing keeps it readable.
  EXPECT_EQ(repo.s.run({"tickets", "--porcelain"}).out, "T\t" + id + "\ttask\topen\t-\t-\t-\n");
  const Result show = repo.s.run({"ticket", "show", id});
  EXPECT_EQ(show.out.substr(0, show.out.find('\n')), "a\u241b[2Jb");
  EXPECT_NE(repo.s.run({"ticket", "show", id, "--json"}).out.find("\"title\":\"a\\u001b[2Jb\""),
            std::string::npos);
}

// Follows the frontier as it shifts: b waits on a, so a alone can be started at first. Closing a
// puts b in its place, and a lane on a changes what can be taken but not what is listed.
TEST(TicketFrontier, AMapWithTwoChildren) {
  ReadRepo repo;
  const std::string m = repo.file({"--title", "M", "--kind", "map"});
  repo.record("map");
  const std::string a = repo.file({"--title", "A", "--parent", m});
  repo.record("a");
  const std::string b = repo.file({"--title", "B", "--parent", m, "--on", a});
  repo.record("b");

  const Result human = repo.s.run({"ticket", "frontier", m});
  EXPECT_EQ(human.status, 0) << human.err;
  // The file count can be checked by hand: three `meta` files, for the map, a and b, and one file
  // under w/ for b waiting on a, 4 in all.
  EXPECT_EQ(human.out, a + "  open    task       A  (map " + m + ")\n1 on the frontier of " + m +
                           "'s 2 children; 1 takeable (the frontier less the tickets a live lane "
                           "holds, from `varn lanes`); 4 file opens (meta 3, w/ 1)\n");
  EXPECT_EQ(human.err, kNoForge);
  EXPECT_EQ(repo.s.run({"ticket", "frontier", m, "--porcelain"}).out,
            "T\t" + a + "\ttask\topen\t" + m + "\t-\tA\n");

  // Resolving a moves the frontier on to b.
  repo.resolve("tickets/" + a, "done", "It is done.\n");
  // a has left because it is closed, and b has entered because its only wait is now met.
  EXPECT_EQ(repo.s.run({"ticket", "frontier", m, "--porcelain"}).out,
            "T\t" + b + "\ttask\topen\t" + m + "\t-\tB\n");
  // Deleting the resolution reopens a, since it was never recorded and exists only on disk. The
  // lane check below needs a back on the frontier.
  fs::remove_all(repo.s.work() / "tickets" / a / "r");

  // A live lane named after a holds it: still on the frontier, no longer takeable.
  const Result lane = repo.s.run({"lane", "new", "--ticket", a});
  ASSERT_EQ(lane.status, 0) << lane.err;
  // The row stays and gains the lane's name, while the takeable count falls from 1 to 0: one
  // ticket on the frontier less the one that is held.
  EXPECT_EQ(repo.s.run({"ticket", "frontier", m}).out,
            a + "  open    task       A  (map " + m + ")  (lane " + a + ")\n1 on the frontier of " +
                m +
                "'s 2 children; 0 takeable (the frontier less the tickets a live lane holds, from "
                "`varn lanes`); 4 file opens (meta 3, w/ 1)\n");
}

TEST(TicketFrontier, Refusals) {
  ReadRepo repo;
  expect_refused(repo.s.run({"ticket", "frontier", "MAP"}),
                 refusal("'MAP' is not a ticket id (8 letters of k-z)"));
  expect_refused(repo.s.run({"ticket", "frontier", "kkkkkkkk"}),
                 refusal("no ticket kkkkkkkk at this position"));
  // The same missing id gets a longer message when offline, because a ticket filed on the web
  // could exist without having been looked for.
  expect_refused(repo.s.run({"ticket", "frontier", "kkkkkkkk", "--offline"}),
                 refusal("no ticket kkkkkkkk at this position, and the forge was not read "
                         "(--offline), which a ticket filed on the web is read from until it "
                         "lands"));
}

TEST(TicketShow, AChildAndAMap) {
  ReadRepo repo;
  // Has Windows line ends and a blank last line. The map's page below must show just the one line
  // of text, with neither of them.
  repo.s.write_file("body.txt", "Why we map.\r\n\r\n");
  const std::string m = repo.file({"--title", "M", "--kind", "map", "--body-file", "body.txt"});
  repo.record("map");
  const std::string a = repo.file({"--title", "A", "--parent", m});
  repo.record("a");
  const std::string b = repo.file({"--title", "B", "--parent", m, "--on", a});
  repo.label(b, "ux");
  // The second event of this repository, after the label, so its file is named 0000000000000002.
  // The JSON below must give that name as the comment's id.
  repo.add_event("tickets/" + b, 'c',
                 "author " + repo.author() + "\ncreated-at 1970-01-02T00:00:00Z\n\nLooks right.\n");
  repo.record("b");
  // Two answers to the same ticket, under rising names. Both appear on the ticket's own page, but
  // the map lists only the first, "went left".
  repo.resolve("tickets/" + a, "went left", "We went left.\n");
  repo.resolve("tickets/" + a, "second thoughts", "Or right.\n");
  const std::string filed = " \u00b7 filed by alice \u00b7 1970-01-02T00:00:00Z\n";

  const Result child = repo.s.run({"ticket", "show", b});
  EXPECT_EQ(child.status, 0) << child.err;
  // Empty parts are left out for people: b has no body and no resolution, so no headings for them
  // appear.
  EXPECT_EQ(child.out, "B\n" + b + " \u00b7 task \u00b7 open \u00b7 map " + m + filed +
                           "labels    ux\nwaits on  " + a +
                           "\n\nalice commented 1970-01-02T00:00:00Z\n  Looks right.\n");
  EXPECT_EQ(child.err, kNoForge);
  // The first resolution is headed "resolved" and later ones are numbered, so the second becomes
  // "answer 2".
  EXPECT_EQ(repo.s.run({"ticket", "show", a}).out,
            "A\n" + a + " \u00b7 task \u00b7 closed \u00b7 map " + m + filed +
                "\nresolved: went left (alice 1970-01-02T00:00:00Z)\n  We went left.\n"
                "\nanswer 2: second thoughts (alice 1970-01-02T00:00:00Z)\n  Or right.\n");

  // The map gathers from its children: a is closed and supplies a decision, and closing it frees b
  // for the frontier list.
  EXPECT_EQ(repo.s.run({"ticket", "show", m}).out,
            "M\n" + m + " \u00b7 map \u00b7 open" + filed + "\n  Why we map.\n" +
                "\nDecisions so far (the first answer of each closed child, in causal order)\n  " +
                a + "  went left\n" +
                "\nFrontier (open children whose waits-on targets are all closed)\n  " + b +
                "  open    task       B  [ux]  (map " + m + ")\n");

  const Result json = repo.s.run({"ticket", "show", b, "--json"});
  EXPECT_EQ(json.status, 0);
  // Unlike the page for people, JSON keeps empty fields, as "" or [], so a reader finds the same
  // keys on each ticket it can open. The author is the full identity, not the short name alice,
  // and the comment keeps its final line break.
  EXPECT_EQ(json.out, "{\"contract\":14,\"id\":\"" + b +
                          "\",\"title\":\"B\",\"kind\":\"task\",\"parent\":\"" + m +
                          "\",\"author\":\"" + repo.author() +
                          "\",\"created_at\":\"1970-01-02T00:00:00Z\",\"state\":\"open\","
                          "\"labels\":[\"ux\"],\"waits_on\":[\"" +
                          a +
                          "\"],\"body\":\"\",\"comments\":[{\"id\":\"0000000000000002\","
                          "\"author\":\"" +
                          repo.author() +
                          "\",\"created_at\":\"1970-01-02T00:00:00Z\",\"body\":\"Looks "
                          "right.\\n\"}],\"resolutions\":[],\"attachments\":[]}\n");
  EXPECT_EQ(json.err, kNoForge);
}

TEST(TicketShow, Refusals) {
  ReadRepo repo;
  expect_refused(repo.s.run({"ticket", "show", "abc"}),
                 refusal("'abc' is not a ticket id (8 letters of k-z)"));
  expect_refused(repo.s.run({"ticket", "show", "kkkkkkkk"}),
                 refusal("no ticket kkkkkkkk at this position"));
  // With --json a refusal is a single JSON object that carries the contract number too, so a
  // caller can parse failures the same way as results.
  expect_refused(repo.s.run({"ticket", "show", "kkkkkkkk", "--json"}),
                 "{\"contract\":14,\"error\":{\"code\":\"error\",\"message\":\"no ticket kkkkkkkk "
                 "at this position\"}}\n");
}

// Covers a ticket the reader has no key for. It must still be counted and listed, with what can be
// known from paths alone, and every verb has to say plainly that the rest is withheld.
TEST(SealedTicket, IsListedAndShownAsWithheld) {
  ReadRepo repo;
  repo.s.write_file(".varnattributes", "tickets/** embargoed=4000000000\n");
  const std::string id = repo.file({"--title", "Secret"});
  repo.record("file a ticket");
  // The plain files are deleted after recording, so the ticket can be read only from the sealed
  // record.
  fs::remove_all(repo.s.work() / "tickets");

  const Result human = repo.s.run({"tickets"});
  EXPECT_EQ(human.status, 0) << human.err;
  // The sealed ticket counts as an open one and is also counted apart, so the total still matches
  // the number of rows.
  EXPECT_EQ(human.out, id +
                           "  open    sealed (internal): its fields are withheld\n1 open ticket, 1 "
                           "sealed (fields withheld)\n");
  // The row starts with S instead of T but has the same seven columns, so a script can split both
  // kinds alike. The state column reads "sealed".
  EXPECT_EQ(repo.s.run({"tickets", "--porcelain"}).out, "S\t" + id + "\t-\tsealed\t-\t-\t-\n");
  // A filter keeps it: its fields cannot be judged.
  EXPECT_EQ(repo.s.run({"tickets", "--kind", "map", "--porcelain"}).out,
            "S\t" + id + "\t-\tsealed\t-\t-\t-\n");

  const Result show = repo.s.run({"ticket", "show", id});
  EXPECT_EQ(show.status, 0);
  // The word "open" is still given, because whether a resolution exists can be seen from the paths
  // without a key.
  EXPECT_EQ(show.out, id + "  sealed (internal)  open\nthis identity holds no key for it: its "
                           "title, body and events are withheld, and whether it is closed is a "
                           "path fact, readable without one\n");
  const Result json = repo.s.run({"ticket", "show", id, "--json"});
  EXPECT_EQ(json.status, 0);
  // Withheld fields are absent, not empty, so a caller must look at `sealed` before reading a
  // title or body.
  EXPECT_EQ(json.out, "{\"contract\":14,\"id\":\"" + id + "\",\"sealed\":true}\n");
  // Writing is refused as well as reading: an edit would need the fields this identity cannot
  // open.
  expect_refused(repo.s.run({"ticket", "edit", id, "--title", "x"}),
                 refusal(id + " is sealed (internal): this identity holds no key for it, so it "
                              "cannot write to it"));
}

}  // namespace
}  // namespace varn::test
