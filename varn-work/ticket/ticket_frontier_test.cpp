/*
 * Pins down the frontier, decision, lane-holder and report functions of the ticket map. The first
 * two are driven through LoadedTicketsFixture: files are added with a rank, some are withheld, and
 * the function runs over the fixture's tickets and opener. Holder and report cases skip loading
 * and build their rows, lanes and counts by hand, so they check matching and wording alone. The
 * small builders below write record text as header lines, then a blank line and a body where there
 * is one, and every map scenario shares a single map id.
 */
#include "varn-work/ticket/ticket_frontier.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-work/ticket/loaded_tickets_fixture.hpp"

namespace varn::work {
namespace {

using testing::LoadedTicketsFixture;
using testing::meta_text;

// The children are tied to the map by this id in their `parent` header, so the map needs no files
// of its own: several cases never add its `meta`.
const std::string kFrontierMap = "mmmmmmmm";

// The third argument of meta_text is raw header text, so the `parent` line has to bring its own
// newline.
std::string frontier_child_meta(std::string_view title) {
  return meta_text(title, "task", "parent " + kFrontierMap + "\n");
}
// A wait is an event, not a state: "add" starts it, and a later "remove" on the same target ends
// it.
std::string frontier_wait_event(std::string_view on, std::string_view op = "add") {
  return "author a\non " + std::string(on) + "\nop " + std::string(op) + "\n";
}
// Takes the whole header line, key included: "gist g" gives an answer whose gist is "g". The blank
// line after it ends the headers, and "answer" is the body.
std::string frontier_answer(std::string_view gist_line) {
  return "author a\ncreated-at 1970-01-02T00:00:00Z\n" + std::string(gist_line) + "\n\nanswer\n";
}

// Flattens rows to ids in their given order, with "S:" before a sealed one, so a single vector
// comparison checks membership, order and sealing together.
std::vector<std::string> frontier_row_ids(const std::vector<TicketRow>& rows) {
  std::vector<std::string> ids;
  for (const TicketRow& row : rows) {
    ids.push_back((ticket_row_sealed(row) ? "S:" : "") + ticket_row_id(row).text());
  }
  return ids;
}

// One scenario for map_frontier: what is recorded, what is then withheld, and the rows and child
// count expected back.
struct MapFrontierCase {
  const char* name;
  // Files in the order they were recorded, each at its own rank.
  std::vector<std::pair<std::string, std::string>> files;
  // Full paths from `files` whose content cannot be read; the paths themselves stay known, which
  // is why a withheld answer still closes its ticket.
  std::vector<std::string> withheld;
  // In the notation of frontier_row_ids, so "S:nnnnnnnn" expects a sealed row.
  std::vector<std::string> rows;
  // Counts readable children, open or closed, so it can exceed the number of rows: a blocked or
  // closed child adds one here and no row.
  std::uint64_t children = 0;
};

// A table of blocking, closing and sealing rules, run through a fresh fixture per case so that no
// file or open count carries over.
TEST(MapFrontier, Cases) {
  const std::string kid = "tickets/kkkkkkkk/";
  const std::string lad = "tickets/llllllll/";
  const std::string nob = "tickets/nnnnnnnn/";
  // Blocking follows from the target's resolution paths. The unknown zzzzzzzz has none, so it
  // blocks; llllllll with a withheld answer has one, so it does not. In the fourth case K waits on
  // the open L and drops out, while N added and then removed the same wait and stays, giving two
  // rows from three children. In the last case K is closed but readable and counts as 1, N is
  // closed and sealed and counts nowhere, and L belongs to another parent.
  const std::vector<MapFrontierCase> cases = {
      {"no children", {{"tickets/" + kFrontierMap + "/meta", meta_text("M", "map")}}, {}, {}, 0},
      {"a target with no files here blocks",
       {{kid + "meta", frontier_child_meta("K")},
        {kid + "w/0000000000000001", frontier_wait_event("zzzzzzzz")}},
       {},
       {},
       1},
      {"a target closed only by a withheld answer unblocks",
       {{lad + "meta", meta_text("L")},
        {lad + "r/0000000000000001", frontier_answer("gist g")},
        {kid + "meta", frontier_child_meta("K")},
        {kid + "w/0000000000000001", frontier_wait_event("llllllll")}},
       {lad + "r/0000000000000001"},
       {"kkkkkkkk"},
       1},
      {"an open target blocks, and a removed wait no longer does",
       {{lad + "meta", frontier_child_meta("L")},
        {kid + "meta", frontier_child_meta("K")},
        {kid + "w/0000000000000001", frontier_wait_event("llllllll")},
        {nob + "meta", frontier_child_meta("N")},
        {nob + "w/0000000000000001", frontier_wait_event("llllllll")},
        {nob + "w/0000000000000002", frontier_wait_event("llllllll", "remove")}},
       {},
       {"llllllll", "nnnnnnnn"},
       3},
      {"the map's own withheld meta is no row; another open withheld ticket is, in order",
       {{"tickets/" + kFrontierMap + "/meta", meta_text("M", "map")},
        {kid + "meta", frontier_child_meta("K")},
        {nob + "meta", meta_text("N")},
        {lad + "meta", frontier_child_meta("L")}},
       {"tickets/" + kFrontierMap + "/meta", nob + "meta"},
       {"kkkkkkkk", "S:nnnnnnnn", "llllllll"},
       2},
      {"a closed child counts but is no row; a closed sealed ticket is neither",
       {{kid + "meta", frontier_child_meta("K")},
        {kid + "r/0000000000000001", frontier_answer("gist done")},
        {nob + "meta", frontier_child_meta("N")},
        {nob + "r/0000000000000001", frontier_answer("gist done")},
        {lad + "meta", meta_text("L", "task", "parent zzzzzzzz\n")}},
       {nob + "meta"},
       {},
       1},
  };
  for (const MapFrontierCase& c : cases) {
    LoadedTicketsFixture f;
    std::uint8_t rank = 0;
    // The rank rises before use, so the first file gets 1. In the case with the map's own withheld
    // meta, K, N and L get ranks 2, 3 and 4, which puts the sealed nnnnnnnn before llllllll: rows
    // follow the recorded order, not the id order.
    for (const auto& [path, text] : c.files) f.add(path, text, ++rank);
    for (const std::string& path : c.withheld) f.withhold(path);
    auto frontier = map_frontier(f.tickets, f.opener(), *ticket::TicketId::parse(kFrontierMap));
    // Stops the test here on failure, because the lines below dereference the result.
    ASSERT_TRUE(frontier) << c.name << ": " << frontier.error().message;
    EXPECT_EQ(frontier_row_ids(frontier->rows), c.rows) << c.name;
    EXPECT_EQ(frontier->children, c.children) << c.name;
  }
}

// Guards the cost of a frontier read: the fixture holds a body, a comment, an attachment and an
// answer beside the files that are needed, and the open counts at the end show which were touched.
TEST(MapFrontier, OpensMetasAndTheOpenChildrensWaitsAndLabelsOnly) {
  LoadedTicketsFixture f;
  const std::string kid = "tickets/kkkkkkkk/";
  f.add("tickets/" + kFrontierMap + "/meta", meta_text("M", "map"), 1);
  f.add("tickets/" + kFrontierMap + "/body", "map body\n", 1);
  f.add(kid + "meta", frontier_child_meta("K"), 2);
  f.add(kid + "body", "body\n", 2);
  f.add(kid + "l/0000000000000001", "author a\nlabel ux\nop add\n", 2);
  f.add(kid + "w/0000000000000001", frontier_wait_event("llllllll"), 2);
  f.add(kid + "c/0000000000000001", "author a\n\ncomment\n", 2);
  f.add(kid + "a/0000000000000001", "author a\nname f\n\nbytes", 2);
  f.add("tickets/llllllll/meta", frontier_child_meta("L"), 3);
  // Closes llllllll by its path alone. That unblocks kkkkkkkk, and since the answer is never
  // opened there is no "r" among the counts.
  f.add("tickets/llllllll/r/0000000000000001", frontier_answer("gist g"), 3);
  auto frontier = map_frontier(f.tickets, f.opener(), *ticket::TicketId::parse(kFrontierMap));
  ASSERT_TRUE(frontier);
  EXPECT_EQ(frontier_row_ids(frontier->rows), std::vector<std::string>{"kkkkkkkk"});
  // std::get throws if the row is sealed, so this line also checks that the child came back
  // readable.
  const auto& view = std::get<TicketView>(frontier->rows.front());
  EXPECT_EQ(view.labels, std::vector<std::string>{"ux"});
  // The wait is still listed although its target is closed: being satisfied does not remove it
  // from the view.
  EXPECT_EQ(view.waits_on, std::vector<std::string>{"llllllll"});
  EXPECT_FALSE(view.closed);
  // Compares the whole map, so an open of any further kind fails the test. The three metas are
  // those of the map, kkkkkkkk and llllllll; the one label and one wait belong to kkkkkkkk, the
  // sole open child.
  EXPECT_EQ((std::map<std::string, std::uint64_t, std::less<>>(f.tickets.open_counts)),
            (std::map<std::string, std::uint64_t, std::less<>>{{"l", 1}, {"meta", 3}, {"w", 1}}));
}

// An `op` that is neither add nor remove leaves the wait undecided, so the call returns an error
// naming the file instead of dropping the child or guessing that it is free.
TEST(MapFrontier, AMalformedWaitFailsTheWholeAnswer) {
  LoadedTicketsFixture f;
  f.add("tickets/kkkkkkkk/meta", frontier_child_meta("K"), 1);
  f.add("tickets/kkkkkkkk/w/0000000000000001", "author a\non llllllll\nop maybe\n", 2);
  auto frontier = map_frontier(f.tickets, f.opener(), *ticket::TicketId::parse(kFrontierMap));
  ASSERT_FALSE(frontier);
  EXPECT_EQ(frontier.error().message,
            "tickets/kkkkkkkk/w/0000000000000001 has no op of add or remove");
}

// Walks the choice of answer: K has three with the first withheld, so the second is taken and the
// third ignored. L is closed by an answer without a gist and still gives a decision.
TEST(MapDecisions, TheFirstReadableAnswerOfEachClosedReadableChild) {
  LoadedTicketsFixture f;
  const std::string kid = "tickets/kkkkkkkk/";
  const std::string lad = "tickets/llllllll/";
  const std::string nob = "tickets/nnnnnnnn/";
  const std::string oak = "tickets/oooooooo/";
  f.add(kid + "meta", frontier_child_meta("K"), 1);
  f.add(kid + "r/0000000000000001", frontier_answer("gist withheld first"), 2);
  f.add(kid + "r/0000000000000002", frontier_answer("gist the answer"), 3);
  f.add(kid + "r/0000000000000003", frontier_answer("gist a later one"), 4);
  f.withhold(kid + "r/0000000000000001");
  f.add(lad + "meta", frontier_child_meta("L"), 2);
  // The blank line comes straight after the author, so "no gist" is body text and the gist falls
  // back to "-".
  f.add(lad + "r/0000000000000001", "author a\n\nno gist\n", 3);
  // Every answer withheld: no decision. An open child and a stranger: none either.
  f.add(nob + "meta", frontier_child_meta("N"), 3);
  f.add(nob + "r/0000000000000001", frontier_answer("gist hidden"), 4);
  f.withhold(nob + "r/0000000000000001");
  f.add(oak + "meta", frontier_child_meta("O"), 4);
  // Closed and readable, but its meta names no parent, so its answer belongs to no decision of
  // this map.
  f.add("tickets/pppppppp/meta", meta_text("P"), 5);
  f.add("tickets/pppppppp/r/0000000000000001", frontier_answer("gist elsewhere"), 6);
  auto decisions = map_decisions(f.tickets, f.opener(), *ticket::TicketId::parse(kFrontierMap));
  ASSERT_TRUE(decisions) << decisions.error().message;
  // Must hold before the indexing below, which would otherwise read past the end.
  ASSERT_EQ(decisions->size(), 2u);
  EXPECT_EQ((*decisions)[0].child, "kkkkkkkk");
  EXPECT_EQ((*decisions)[0].gist, "the answer");
  EXPECT_EQ((*decisions)[1].child, "llllllll");
  EXPECT_EQ((*decisions)[1].gist, "-");
}

// Sets the two fields these cases depend on, the lane's name and whether it has landed; the rest
// keep their defaults.
core::LaneRecord frontier_lane(std::string id, bool landed = false) {
  core::LaneRecord record;
  record.id = std::move(id);
  record.landed = landed;
  return record;
}

// Covers the naming rule from both sides: the bare id, or the id, a dash and digits to the end.
TEST(FrontierHolders, LanesNamedAfterTheTicket) {
  // Sealed rows are enough here, since a holder is found by ticket id and no other field is
  // needed.
  const auto row = [](const std::string& id) -> TicketRow {
    return SealedTicket{*ticket::TicketId::parse(id), {}, false};
  };
  const std::vector<TicketRow> rows = {row("kkkkkkkk"), row("llllllll"), row("nnnnnnnn"),
                                       row("oooooooo"), row("pppppppp")};
  // "kkkkkkkk-" has no digits, so the first match for that ticket is "kkkkkkkk-2", and "-3" comes
  // too late. For llllllll one lane has landed and the other ends in a letter. "oooooooo-12a" has
  // a letter after its digits, and "ppppppppp" is a longer name, not the id followed by a dash.
  const std::vector<core::LaneRecord> lanes = {
      frontier_lane("kkkkkkkk-"),      frontier_lane("kkkkkkkk-2"), frontier_lane("kkkkkkkk-3"),
      frontier_lane("llllllll", true), frontier_lane("llllllll-x"), frontier_lane("nnnnnnnn"),
      frontier_lane("oooooooo-12a"),   frontier_lane("ppppppppp"),
  };
  EXPECT_EQ(
      frontier_holders(rows, lanes),
      (std::map<std::string, std::string>{{"kkkkkkkk", "kkkkkkkk-2"}, {"nnnnnnnn", "nnnnnnnn"}}));
}

// Fixes the exact human text, including singular and plural forms, from hand-made reports.
TEST(FrontierReportText, SummaryAndRows) {
  const auto view = [](const std::string& id, const std::string& title) -> TicketRow {
    TicketView v{.id = *ticket::TicketId::parse(id)};
    v.meta.headers = {{"title", title}, {"kind", "task"}, {"parent", kFrontierMap}};
    return v;
  };
  struct Case {
    const char* name;
    FrontierReport report;
    std::string human;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"nothing opened, no children",
       {.map = kFrontierMap},
       "0 on the frontier of " + kFrontierMap +
           "'s 0 children; 0 takeable (the frontier less the tickets a live lane holds, from "
           "`varn lanes`); 0 file opens (none)\n"});
  // Three rows less one sealed leave 2 on the frontier; the lane on kkkkkkkk leaves 1 takeable.
  // The opens add up to 2 + 1 + 3 + 4 = 10, and the event folders `l` and `w` are shown with a
  // slash while `body` and `meta` are not.
  cases.push_back(
      {"one child held by a lane, one from the forge, one sealed",
       {.map = kFrontierMap,
        .rows = {view("kkkkkkkk", "A"), view("llllllll", "B"),
                 SealedTicket{*ticket::TicketId::parse("nnnnnnnn"), {}, false}},
        .children = 1,
        .opens = {{"body", 2}, {"l", 1}, {"meta", 3}, {"w", 4}},
        .holders = {{"kkkkkkkk", "kkkkkkkk-2"}},
        .forge_only = {"llllllll"}},
       "kkkkkkkk  open    task       A  (map " + kFrontierMap +
           ")  (lane kkkkkkkk-2)\n"
           "llllllll  open    task       B  (map " +
           kFrontierMap +
           ")  (on the forge, not landed)\n"
           "nnnnnnnn  open    sealed (internal): its fields are withheld\n"
           "2 on the frontier of " +
           kFrontierMap +
           "'s 1 child, and 1 sealed ticket whose parent is withheld, "
           "so whether it is a child cannot be told; 1 takeable (the frontier less the tickets a "
           "live "
           "lane holds, from `varn lanes`); 10 file opens (body 2, l/ 1, meta 3, w/ 4)\n"});
  // Sealed rows are listed but count neither as frontier nor as takeable, so two of them still
  // give 0 and 0, with the plural wording.
  cases.push_back(
      {"two sealed",
       {.map = kFrontierMap,
        .rows = {SealedTicket{*ticket::TicketId::parse("nnnnnnnn"), {}, false},
                 SealedTicket{*ticket::TicketId::parse("oooooooo"), {}, false}},
        .opens = {{"meta", 2}}},
       "nnnnnnnn  open    sealed (internal): its fields are withheld\n"
       "oooooooo  open    sealed (internal): its fields are withheld\n"
       "0 on the frontier of " +
           kFrontierMap +
           "'s 0 children, and 2 sealed tickets whose parent is "
           "withheld, so whether each is a child cannot be told; 0 takeable (the frontier less the "
           "tickets a live lane holds, from `varn lanes`); 2 file opens (meta 2)\n"});
  for (const Case& c : cases) {
    EXPECT_EQ(render_frontier_report(c.report, OutputMode::kHuman), c.human) << c.name;
    // Machine rows only: no summary, no lane or forge mark.
    EXPECT_EQ(render_frontier_report(c.report, OutputMode::kPorcelain),
              porcelain_ticket_rows(c.report.rows))
        << c.name;
  }
}

}  // namespace
}  // namespace varn::work
