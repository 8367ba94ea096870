/*
 * Compares the text of `ticket show` with complete expected strings. show_of loads the ticket
 * kShowId from a fixture in the full view and renders it with a fixed set of author names, while
 * the map tests also hand in decisions and a frontier built by hand. The last test calls the
 * loader and the renderer separately to show which of them reports a bad comment.
 */
#include "varn-work/ticket/ticket_show.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/ticket/loaded_tickets_fixture.hpp"

namespace varn::work {
namespace {

using testing::LoadedTicketsFixture;
using testing::meta_text;

// As hex this is 32 bytes of 0xaa, the same key show_author_names gives to alice. The two must
// change together, or the tests show a different name.
const std::string kShowAuthorHex(64, 'a');
const std::string kShowId = "kkkkkkkk";
const std::string kShowDir = "tickets/" + kShowId + "/";

TEST(IndentLines, Cases) {
  struct Case {
    std::string text;
    std::string indented;
  };
  // The boundary cases are the empty text, which gives no line, and a lone line feed, which gives
  // one empty indented line. In "end\r" the carriage return stays because no line feed follows it.
  const std::vector<Case> cases = {
      {"", ""},
      {"one", "  one\n"},
      {"one\n", "  one\n"},
      {"one\ntwo\n", "  one\n  two\n"},
      {"a\r\nb\r\n", "  a\n  b\n"},
      {"a\rb\n", "  a\rb\n"},
      {"\n", "  \n"},
      {"a\n\nb", "  a\n  \n  b\n"},
      {"end\r", "  end\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(indent_lines(c.text), c.indented) << c.text;
}

AuthorNames show_author_names() {
  AuthorNames names;
  names.identity_name = "alice";
  names.identity_key = codec::PublicKey{};
  names.identity_key->bytes.fill(0xaa);
  return names;
}

// The events are needed, so the row is loaded with full set. The ticket must exist in the fixture,
// since the row is unwrapped without a fallback.
std::string show_of(const LoadedTicketsFixture& f, std::optional<MapSections> map = {}) {
  auto row = load_ticket_row(f.tickets, f.opener(), *ticket::TicketId::parse(kShowId), true);
  EXPECT_TRUE(row && *row);
  auto text = ticket_show_human(**row, show_author_names(), map);
  EXPECT_TRUE(text) << text.error().message;
  return text ? *text : std::string();
}

// One ticket with every section except the map's. The `meta` and body lie under public/ and the
// events directly under the id, and they still form one ticket.
TEST(TicketShowHuman, AWholeTicket) {
  LoadedTicketsFixture f;
  f.add("tickets/public/" + kShowId + "/meta",
        meta_text(
            "Fix \x1b login", "task",
            "parent mmmmmmmm\nauthor " + kShowAuthorHex + "\ncreated-at 1970-01-02T00:00:00Z\n"),
        1);
  // Covers both clean-ups of a body: CRLF endings are dropped, and the trailing blank and
  // space-only lines disappear, leaving two lines.
  f.add("tickets/public/" + kShowId + "/body", "first\r\nsecond\r\n\r\n  \n", 1);
  f.add(kShowDir + "l/0000000000000001", "author x\nlabel ux\nop add\n", 2);
  f.add(kShowDir + "l/0000000000000002", "author x\nlabel p1\nop add\n", 2);
  f.add(kShowDir + "w/0000000000000001", "author x\non llllllll\nop add\n", 2);
  // "bob" is not a hex key, so it appears as written. The BEL character in the text is shown as
  // its visible symbol.
  f.add(kShowDir + "c/0000000000000001",
        "author bob\ncreated-at 1970-01-03T00:00:00Z\n\nlooks \x07 ok\n\n", 3);
  f.add(kShowDir + "c/0000000000000002", "\nno author\n", 4);
  f.add(kShowDir + "r/0000000000000001", "author " + kShowAuthorHex + "\ngist hidden\n\nwithheld\n",
        4);
  // The earliest answer is unreadable and leaves no trace in the text. The second file therefore
  // becomes "resolved" and the third "answer 2".
  f.withhold(kShowDir + "r/0000000000000001");
  f.add(kShowDir + "r/0000000000000002", "author " + kShowAuthorHex + "\ngist done\n\nthe answer\n",
        5);
  f.add(kShowDir + "r/0000000000000003", "author " + kShowAuthorHex + "\n\nagain\n", 6);
  f.add(kShowDir + "a/0000000000000001", "author x\nname log.txt\n\n12345", 6);
  // With no name header and an empty body, the attachment is shown by its file name and as 0
  // bytes.
  f.add(kShowDir + "a/00000000000000ff", "author x\n\n", 7);
  EXPECT_EQ(show_of(f),
            "Fix \u241b login\n"
            "kkkkkkkk \u00b7 task \u00b7 closed \u00b7 public \u00b7 map mmmmmmmm \u00b7 filed by "
            "alice \u00b7 1970-01-02T00:00:00Z\n"
            "labels    ux, p1\n"
            "waits on  llllllll\n"
            "\n  first\n  second\n"
            "\nbob commented 1970-01-03T00:00:00Z\n  looks \u2407 ok\n"
            "\n- commented\n  no author\n"
            "\nresolved: done (alice)\n  the answer\n"
            "\nanswer 2: - (alice)\n  again\n"
            "\nattachment log.txt (5 bytes)\n"
            "\nattachment 00000000000000ff (0 bytes)\n");
}

// Kind and author are shown as "-" when absent, but the internal space, the parent and the date
// take no place in the line.
TEST(TicketShowHuman, FieldLineOfAPlainInternalTicket) {
  LoadedTicketsFixture f;
  f.add(kShowDir + "meta", "id 00\ntitle t\n", 1);
  EXPECT_EQ(show_of(f), "t\nkkkkkkkk \u00b7 - \u00b7 open \u00b7 filed by -\n");
}

// First the empty texts of both sections, then filled ones. The longer frontier heading is
// expected in the second part alone, where a sealed row is present.
TEST(TicketShowHuman, AMapsDecisionsAndFrontier) {
  LoadedTicketsFixture f;
  f.add(kShowDir + "meta", meta_text("Map", "map"), 1);
  const MapFrontier empty;
  EXPECT_EQ(show_of(f, MapSections{{}, &empty}),
            "Map\nkkkkkkkk \u00b7 map \u00b7 open \u00b7 filed by -\n"
            "\nDecisions so far (the first answer of each closed child, in causal order)\n"
            "  none yet\n"
            "\nFrontier (open children whose waits-on targets are all closed)\n  none\n");

  // Rows put straight into the frontier need no files in the fixture, as rendering reads just the
  // fields set here. The sealed row's default space is the internal one.
  TicketView child{.id = *ticket::TicketId::parse("llllllll")};
  child.meta.headers = {{"title", "Child"}, {"kind", "task"}, {"parent", kShowId}};
  MapFrontier frontier;
  frontier.rows = {child, SealedTicket{*ticket::TicketId::parse("nnnnnnnn"), {}, false}};
  // MapSections holds a span over this vector, so it has to be a named variable that outlives the
  // call. The gist "-" is printed as given.
  const std::vector<MapDecision> decisions = {{"oooooooo", "went left"}, {"pppppppp", "-"}};
  EXPECT_EQ(show_of(f, MapSections{decisions, &frontier}),
            "Map\nkkkkkkkk \u00b7 map \u00b7 open \u00b7 filed by -\n"
            "\nDecisions so far (the first answer of each closed child, in causal order)\n"
            "  oooooooo  went left\n  pppppppp  -\n"
            "\nFrontier (open children whose waits-on targets are all closed, and each open "
            "sealed ticket, whose parent is withheld)\n"
            "  llllllll  open    task       Child  (map kkkkkkkk)\n"
            "  nnnnnnnn  open    sealed (internal): its fields are withheld\n");
}

// No resolution file exists, so the ticket is open, which is known although its `meta` is
// withheld.
TEST(TicketShowHuman, ASealedTicket) {
  LoadedTicketsFixture f;
  f.add("tickets/ops/" + kShowId + "/meta", meta_text("t"), 1);
  f.withhold("tickets/ops/" + kShowId + "/meta");
  EXPECT_EQ(show_of(f),
            "kkkkkkkk  sealed (ops)  open\nthis identity holds no key for it: its title, body and "
            "events are withheld, and whether it is closed is a path fact, readable without one\n");
}

// Loading succeeds and rendering fails: a comment's bytes are checked when its text is needed,
// unlike the ticket's own body, which is refused at load.
TEST(TicketShowHuman, ACommentThatIsNotText) {
  LoadedTicketsFixture f;
  f.add(kShowDir + "meta", meta_text("t"), 1);
  f.add(kShowDir + "c/0000000000000001", "author x\n\ncaf\xe9\n", 2);
  auto row = load_ticket_row(f.tickets, f.opener(), *ticket::TicketId::parse(kShowId), true);
  ASSERT_TRUE(row && *row);
  auto text = ticket_show_human(**row, show_author_names(), std::nullopt);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, "tickets/kkkkkkkk/c/0000000000000001 is not UTF-8 text");
}

}  // namespace
}  // namespace varn::work
