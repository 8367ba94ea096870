/*
 * Checks how ticket files become rows, row text and listings. A test adds files by path, text and
 * position number to a LoadedTicketsFixture, then loads one row through rows_row_of or filters the
 * whole set through list_tickets. Withholding a file leaves its path known but its content
 * unreadable, which is how the sealed cases are made. Expected rows are written out in full, so a
 * change in padding, field order or wording fails here.
 */
#include "varn-work/ticket/ticket_rows.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/ticket/loaded_tickets_fixture.hpp"

namespace varn::work {
namespace {

using testing::LoadedTicketsFixture;
using testing::meta_text;

// The listing tests file m before k and l, so an order taken from the positions differs from one
// sorted by id.
const std::string kRowsK = "kkkkkkkk";
const std::string kRowsL = "llllllll";
const std::string kRowsM = "mmmmmmmm";

// Text of a label event file: three header lines and no body. The op is "add" or "remove", and the
// last one for a label decides whether it is on.
std::string rows_label_event(std::string_view label, std::string_view op) {
  return "author a\nlabel " + std::string(label) + "\nop " + std::string(op) + "\n";
}

// Unwraps both layers of the result, the expected and the optional inside it, so the id must parse
// and must have a `meta` file in the fixture. A withheld `meta` is fine: it comes back as a sealed
// row. Refusals and missing tickets are tested by calling load_ticket_row directly.
TicketRow rows_row_of(const LoadedTicketsFixture& f, const std::string& id, bool full = false) {
  auto row = load_ticket_row(f.tickets, f.opener(), *ticket::TicketId::parse(id), full);
  EXPECT_TRUE(row) << row.error().message;
  EXPECT_TRUE(*row) << id;
  return **row;
}

// Human columns are separated by two spaces, with the state padded to 6 and the kind to 9. So
// "open" is followed by 2 + 2 spaces and "task" by 5 + 2.
TEST(TicketRows, HumanAndPorcelainShapes) {
  struct Case {
    const char* name;
    std::string path;  // of the meta file
    std::string meta;
    std::vector<std::string> labels;
    std::string human;
    std::string porcelain;
  };
  // Porcelain fields are the mark, id, kind, state, parent, labels joined by commas, and title,
  // with "-" for an absent one. The space is not among them: the public and the ops rows show it
  // in the human text alone. A control character is replaced by its visible symbol in a human row,
  // but turns the whole porcelain field into "-", so a script never receives an altered value.
  const std::vector<Case> cases = {
      {"internal, no labels",
       "tickets/" + kRowsK + "/meta",
       meta_text("Fix login"),
       {},
       kRowsK + "  open    task       Fix login",
       "T\t" + kRowsK + "\ttask\topen\t-\t-\tFix login"},
      {"no kind header: '-' padded to 9",
       "tickets/" + kRowsK + "/meta",
       "id 00\ntitle Plain\n",
       {},
       kRowsK + "  open    -          Plain",
       "T\t" + kRowsK + "\t-\topen\t-\t-\tPlain"},
      {"a kind longer than 9 pushes the title",
       "tickets/" + kRowsK + "/meta",
       meta_text("T", "extraordinary"),
       {},
       kRowsK + "  open    extraordinary  T",
       "T\t" + kRowsK + "\textraordinary\topen\t-\t-\tT"},
      {"labels, a parent, published",
       "tickets/public/" + kRowsK + "/meta",
       meta_text("Docs", "research", "parent " + kRowsM + "\n"),
       {"ux", "p1"},
       kRowsK + "  open    research   Docs  [ux, p1]  (map " + kRowsM + ")  (public)",
       "T\t" + kRowsK + "\tresearch\topen\t" + kRowsM + "\tux,p1\tDocs"},
      {"restricted to a group",
       "tickets/ops/" + kRowsK + "/meta",
       meta_text("Keys"),
       {},
       kRowsK + "  open    task       Keys  (ops)",
       "T\t" + kRowsK + "\ttask\topen\t-\t-\tKeys"},
      {"ESC in the title and a label",
       "tickets/" + kRowsK + "/meta",
       meta_text("a\x1b[2Jb"),
       {"x\x1by"},
       kRowsK + "  open    task       a\u241b[2Jb  [x\u241by]",
       "T\t" + kRowsK + "\ttask\topen\t-\t-\t-"},
  };
  for (const Case& c : cases) {
    LoadedTicketsFixture f;
    f.add(c.path, c.meta, 1);
    // The label files lie directly under the ticket's id even when its `meta` is under public/ or
    // ops/, so labels have to be gathered by id. The index supplies the last digit of the name,
    // and the expected "ux, p1" follows that order, not the alphabet.
    for (std::size_t i = 0; i < c.labels.size(); ++i) {
      f.add("tickets/" + kRowsK + "/l/000000000000000" + std::to_string(i),
            rows_label_event(c.labels[i], "add"), 2);
    }
    const TicketRow row = rows_row_of(f, kRowsK);
    EXPECT_EQ(human_ticket_row(row), c.human) << c.name;
    EXPECT_EQ(porcelain_ticket_row(row), c.porcelain) << c.name;
  }
}

// The full view is requested, yet the row stays sealed because the `meta` cannot be read. The
// group name comes from the path.
TEST(TicketRows, ASealedRowShowsOnlyItsPathFacts) {
  LoadedTicketsFixture f;
  f.add("tickets/team-a/" + kRowsK + "/meta", meta_text("secret"), 1);
  f.add("tickets/team-a/" + kRowsK + "/r/0000000000000001", "author a\ngist g\n\nanswer\n", 2);
  f.withhold("tickets/team-a/" + kRowsK + "/meta");
  // The answer is withheld as well, so "closed" in the human row can come from nothing but the
  // existence of its path.
  f.withhold("tickets/team-a/" + kRowsK + "/r/0000000000000001");
  const TicketRow row = rows_row_of(f, kRowsK, true);
  ASSERT_TRUE(ticket_row_sealed(row));
  EXPECT_EQ(human_ticket_row(row), kRowsK + "  closed  sealed (team-a): its fields are withheld");
  // Machine rows never say whether a sealed ticket is open.
  EXPECT_EQ(porcelain_ticket_rows(std::vector<TicketRow>{row}),
            "S\t" + kRowsK + "\t-\tsealed\t-\t-\t-\n");
}

// Adds one file of several kinds, then compares what the two views open and fill in.
TEST(TicketRows, TheLightViewOpensMetaAndLabelsOnly) {
  LoadedTicketsFixture f;
  const std::string dir = "tickets/" + kRowsK + "/";
  f.add(dir + "meta", meta_text("t"), 1);
  f.add(dir + "body", "the body\n", 1);
  f.add(dir + "l/0000000000000001", rows_label_event("a", "add"), 1);
  f.add(dir + "w/0000000000000001", "author a\non " + kRowsL + "\nop add\n", 1);
  f.add(dir + "c/0000000000000001", "author a\n\nhi\n", 1);
  f.add(dir + "a/0000000000000001", "author a\nname f\n\nxyz", 1);
  const TicketRow light = rows_row_of(f, kRowsK);
  // Counts are kept by file kind. They are compared before the full load below, which opens
  // further files of the same fixture and would disturb an exact match.
  EXPECT_EQ((std::map<std::string, std::uint64_t, std::less<>>(f.tickets.open_counts)),
            (std::map<std::string, std::uint64_t, std::less<>>{{"l", 1}, {"meta", 1}}));
  const auto& view = std::get<TicketView>(light);
  EXPECT_TRUE(view.waits_on.empty() && view.body.empty() && view.comments.empty());

  const TicketRow full_row = rows_row_of(f, kRowsK, true);
  const auto& full = std::get<TicketView>(full_row);
  // The waits-on list holds the id from the event's `on` header, not the event's file name.
  EXPECT_EQ(full.waits_on, std::vector<std::string>{kRowsL});
  EXPECT_EQ(full.body, "the body\n");
  EXPECT_EQ(full.comments.size(), 1u);
  EXPECT_EQ(full.attachments.size(), 1u);
}

// Two kinds of unusable content are errors naming the file, while an id without files is a success
// holding nothing. Callers can therefore tell a damaged ticket from an unknown one.
TEST(TicketRows, LoadRefusals) {
  LoadedTicketsFixture f;
  f.add("tickets/" + kRowsK + "/meta", "id 00\r\ntitle t\n", 1);
  f.add("tickets/" + kRowsL + "/meta", meta_text("t"), 1);
  f.add("tickets/" + kRowsL + "/body", "caf\xe9\n", 1);
  // The light view is enough to hit this error, since it reads the `meta`. The carriage return
  // before the line feed is not stripped: it counts as part of the id header's value and is
  // refused.
  auto bad_meta = load_ticket_row(f.tickets, f.opener(), *ticket::TicketId::parse(kRowsK), false);
  ASSERT_FALSE(bad_meta);
  EXPECT_EQ(bad_meta.error().message,
            "tickets/" + kRowsK +
                "/meta is not in the ticket file format: header id holds a tab or a "
                "line break");
  // This needs the full view, because the light one leaves the body unopened. The byte 0xE9 starts
  // a three-byte UTF-8 sequence, but a line feed follows it.
  auto bad_body = load_ticket_row(f.tickets, f.opener(), *ticket::TicketId::parse(kRowsL), true);
  ASSERT_FALSE(bad_body);
  EXPECT_EQ(bad_body.error().message, "tickets/" + kRowsL + "/body is not UTF-8 text");
  auto none = load_ticket_row(f.tickets, f.opener(), *ticket::TicketId::parse(kRowsM), true);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Positions 1, 2, 3 and 4 give the order m, k, n, l, where sorting by id would give k, l, m, n.
TEST(TicketListing, StateAndFiltersInCausalOrder) {
  LoadedTicketsFixture f;
  // Filed in the order m, k, l; k is closed only by an answer this identity cannot read; a sealed
  // open ticket n sits among them.
  f.add("tickets/" + kRowsM + "/meta", meta_text("Map", "map"), 1);
  f.add("tickets/" + kRowsK + "/meta", meta_text("Kid", "task", "parent " + kRowsM + "\n"), 2);
  f.add("tickets/" + kRowsK + "/r/0000000000000001", "author a\ngist g\n\nanswer\n", 3);
  f.withhold("tickets/" + kRowsK + "/r/0000000000000001");
  // Shares position 3 with k's answer, which makes no row of its own, so n still falls between k
  // and l.
  f.add("tickets/nnnnnnnn/meta", meta_text("hidden"), 3);
  f.withhold("tickets/nnnnnnnn/meta");
  f.add("tickets/" + kRowsL + "/meta", meta_text("Lab", "research", "parent " + kRowsM + "\n"), 4);
  // Removed and added again: on. Added and then removed: off.
  f.add("tickets/" + kRowsL + "/l/0000000000000001", rows_label_event("ux", "add"), 4);
  // The events for ux run add, remove, add at positions 4, 5 and 6, leaving it on. Those for old
  // run add, remove at 6 and 7, leaving it off.
  f.add("tickets/" + kRowsL + "/l/0000000000000002", rows_label_event("ux", "remove"), 5);
  f.add("tickets/" + kRowsL + "/l/0000000000000003", rows_label_event("ux", "add"), 6);
  f.add("tickets/" + kRowsL + "/l/0000000000000004", rows_label_event("old", "add"), 6);
  f.add("tickets/" + kRowsL + "/l/0000000000000005", rows_label_event("old", "remove"), 7);

  struct Case {
    const char* name;
    TicketFilter filter;
    std::vector<std::string> ids;
    std::string summary;
  };
  const auto map = ticket::TicketId::parse(kRowsM);
  // The sealed ticket passes the map, kind and label tests and is included in the leading count:
  // "3 open tickets, 1 sealed" means three rows, not four. The map filter keeps children and drops
  // the map itself, as m has no parent header naming m. "Map" matches nothing readable because
  // kinds are compared with case, so n alone remains.
  const std::vector<Case> cases = {
      {"open by default",
       {},
       {kRowsM, "nnnnnnnn", kRowsL},
       "3 open tickets, 1 sealed (fields withheld)"},
      {"closed", {.state = StateFilter::kClosed}, {kRowsK}, "1 closed ticket"},
      {"all",
       {.state = StateFilter::kAll},
       {kRowsM, kRowsK, "nnnnnnnn", kRowsL},
       "4 tickets, 1 sealed (fields withheld)"},
      {"map keeps the sealed row",
       {.map = map, .state = StateFilter::kAll},
       {kRowsK, "nnnnnnnn", kRowsL},
       "3 tickets, 1 sealed (fields withheld)"},
      {"kind",
       {.kind = "research"},
       {"nnnnnnnn", kRowsL},
       "2 open tickets, 1 sealed (fields withheld)"},
      {"a label on again",
       {.label = "ux"},
       {"nnnnnnnn", kRowsL},
       "2 open tickets, 1 sealed (fields withheld)"},
      {"a label removed last",
       {.label = "old"},
       {"nnnnnnnn"},
       "1 open ticket, 1 sealed (fields withheld)"},
      {"an unknown kind",
       {.kind = "Map"},
       {"nnnnnnnn"},
       "1 open ticket, 1 sealed (fields withheld)"},
  };
  for (const Case& c : cases) {
    auto listing = list_tickets(f.tickets, f.opener(), c.filter);
    ASSERT_TRUE(listing) << c.name << ": " << listing.error().message;
    std::vector<std::string> ids;
    for (const TicketRow& row : listing->rows) ids.push_back(ticket_row_id(row).text());
    EXPECT_EQ(ids, c.ids) << c.name;
    const std::string human = render_ticket_listing(*listing, OutputMode::kHuman);
    // Cuts out the last line. The search starts at size - 2 to skip the final line feed: in
    // "a\nb\n" it starts at index 2, finds the line feed at 1 and leaves "b\n". With a single line
    // nothing is found, and npos + 1 wraps to 0, which keeps the whole text.
    EXPECT_EQ(human.substr(human.rfind('\n', human.size() - 2) + 1), c.summary + "\n") << c.name;
  }
}

// An empty listing still has a human summary naming its state, while porcelain output is empty so
// that a script reads zero rows.
TEST(TicketListing, SummaryOfNoRowsAndTheForgeMark) {
  LoadedTicketsFixture f;
  for (const auto& [state, summary] : {std::pair{StateFilter::kOpen, "0 open tickets\n"},
                                       std::pair{StateFilter::kClosed, "0 closed tickets\n"},
                                       std::pair{StateFilter::kAll, "0 tickets\n"}}) {
    auto listing = list_tickets(f.tickets, f.opener(), {.state = state});
    ASSERT_TRUE(listing);
    EXPECT_EQ(render_ticket_listing(*listing, OutputMode::kHuman), summary);
    EXPECT_EQ(render_ticket_listing(*listing, OutputMode::kPorcelain), "");
  }

  // The last argument marks this `meta` as coming from a forge change that has not landed. The
  // ticket is still listed at its position and counted as open.
  f.add("tickets/" + kRowsK + "/meta", meta_text("web"), 1, true);
  f.add("tickets/" + kRowsL + "/meta", meta_text("here"), 2);
  auto listing = list_tickets(f.tickets, f.opener(), {});
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->forge_only, std::set<std::string>{kRowsK});
  EXPECT_EQ(render_ticket_listing(*listing, OutputMode::kHuman),
            kRowsK + "  open    task       web  (on the forge, not landed)\n" + kRowsL +
                "  open    task       here\n2 open tickets\n");
  // Machine rows carry no mark.
  EXPECT_EQ(
      render_ticket_listing(*listing, OutputMode::kPorcelain),
      "T\t" + kRowsK + "\ttask\topen\t-\t-\tweb\nT\t" + kRowsL + "\ttask\topen\t-\t-\there\n");
}

// The refused words are near misses: other case, an empty text and a leading space. The text is
// neither trimmed nor case-folded, and the message quotes it as given.
TEST(TicketListing, StateFilterWords) {
  EXPECT_EQ(parse_state_filter("open"), StateFilter::kOpen);
  EXPECT_EQ(parse_state_filter("closed"), StateFilter::kClosed);
  EXPECT_EQ(parse_state_filter("all"), StateFilter::kAll);
  for (const char* bad : {"Open", "ALL", "", " open"}) {
    EXPECT_EQ(parse_state_filter(bad).error(),
              "--state is open, closed or all, not '" + std::string(bad) + "'");
  }
}

}  // namespace
}  // namespace varn::work
