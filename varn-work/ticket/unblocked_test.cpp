/*
 * Checks the unblocking rule against ticket files held in memory. A WaitWorld collects files,
 * their texts and their recorded order under one shared key, and its opener serves the texts back
 * or reports a file as withheld. The first test runs a table of small worlds around the same three
 * tickets and compares the whole returned list; the second plants malformed wait files and expects
 * the call to fail with a message naming the file.
 */
#include "varn-work/ticket/unblocked.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace varn::work::unblocked_tables {
namespace {

codec::Oid version_byte(std::uint8_t byte) {
  codec::Oid oid{};
  oid[0] = byte;
  return oid;
}

// The parse result is dereferenced unchecked, so the text must be a valid ticket id.
ticket::TicketId ticket_of(std::string_view text) {
  return *ticket::TicketId::parse(text);
}

// Loaded ticket files with their bytes; some withheld from this identity.
struct WaitWorld {
  ticket::LoadedTickets tickets;
  std::map<std::string, std::string, std::less<>> contents;
  std::set<std::string, std::less<>> withheld;
  // Shared by waits and answers, so no two event files of one world get the same number.
  int next_event = 0;

  // A ticket whose `meta` was first recorded at `rank`.
  void ticket(std::string_view id, std::string_view title, std::uint8_t rank) {
    add(fmt::format("tickets/{}/meta", id), fmt::format("id x\ntitle {}\nkind task\n", title),
        rank);
  }
  void wait(std::string_view id, std::string_view on, std::string_view op, std::uint8_t rank) {
    add(fmt::format("tickets/{}/w/{:016x}", id, next_event++),
        fmt::format("author a\non {}\nop {}\n", on, op), rank);
  }
  std::string resolve(std::string_view id) {
    std::string path = fmt::format("tickets/{}/r/{:016x}", id, next_event++);
    // Rank 9 places an answer after everything the cases record, whose highest rank is 6.
    add(path, "author a\ngist g\n\nanswer\n", 9);
    return path;
  }
  void add(const std::string& path, std::string text, std::uint8_t rank) {
    auto file = ticket::classify_ticket_path(path);
    // A failed assertion leaves only this function, so the caller goes on with the file absent
    // from all three tables.
    ASSERT_TRUE(file) << path;
    const std::string key = ticket::ticket_file_key(*file);
    ticket::insert_ticket_file(tickets.files,
                               ticket::LoadedTicketFile{*file, ticket::Stored{}, false});
    contents[key] = std::move(text);
    // The rank fills both parts of the order, so a higher rank is recorded later: a removal at 4
    // follows an add at 3.
    tickets.order[key] = ticket::RecordedAt{rank, version_byte(rank)};
  }
  // The lambda holds a pointer to this world, so the world must outlive the opener and sees later
  // changes to it.
  ticket::TicketFileOpener opener() const {
    return [this](const ticket::LoadedTicketFile& file)
               -> std::expected<std::optional<codec::Bytes>, ticket::TicketReadError> {
      const std::string key = ticket::ticket_file_key(file.file);
      // Withheld is a success without bytes, distinct from a read error, which would fail the
      // whole call.
      if (withheld.contains(key)) return std::nullopt;
      const std::string& text = contents.at(key);
      return codec::Bytes(text.begin(), text.end());
    };
  }
  std::vector<UnblockedTicket> unblocked(std::string_view resolved) const {
    auto found = unblocked_by_resolution(tickets, opener(), ticket_of(resolved));
    EXPECT_TRUE(found) << found.error().message;
    // The expectation above does not stop the test, so a failed call yields an empty list instead
    // of dereferencing an error.
    return found ? *found : std::vector<UnblockedTicket>{};
  }
};

constexpr std::string_view kX = "kkkkkkkk";
constexpr std::string_view kClosed = "llllllll";
constexpr std::string_view kOpen = "mmmmmmmm";

TEST(UnblockedByResolution, Cases) {
  struct Case {
    const char* name;
    void (*build)(WaitWorld&);
    std::vector<UnblockedTicket> expected;
  };
  const std::vector<Case> cases = {
      {"waits on X and on a closed ticket",
       [](WaitWorld& w) {
         w.ticket("nnnnnnnn", "N", 3);
         w.wait("nnnnnnnn", kX, "add", 3);
         w.wait("nnnnnnnn", kClosed, "add", 3);
       },
       {{"nnnnnnnn", "N"}}},
      {"also waits on an open ticket",
       [](WaitWorld& w) {
         w.ticket("nnnnnnnn", "N", 3);
         w.wait("nnnnnnnn", kX, "add", 3);
         w.wait("nnnnnnnn", kOpen, "add", 3);
       },
       {}},
      {"also waits on an id no ticket has",
       [](WaitWorld& w) {
         w.ticket("nnnnnnnn", "N", 3);
         w.wait("nnnnnnnn", kX, "add", 3);
         // No file is ever added for this id, so nothing can count as its answer and it goes on
         // blocking.
         w.wait("nnnnnnnn", "zzzzzzzz", "add", 3);
       },
       {}},
      {"its last wait event on X was a removal",
       [](WaitWorld& w) {
         w.ticket("nnnnnnnn", "N", 3);
         w.wait("nnnnnnnn", kX, "add", 3);
         w.wait("nnnnnnnn", kX, "remove", 4);
       },
       {}},
      {"removed, then added again",
       [](WaitWorld& w) {
         w.ticket("nnnnnnnn", "N", 3);
         w.wait("nnnnnnnn", kX, "remove", 3);
         w.wait("nnnnnnnn", kX, "add", 4);
       },
       {{"nnnnnnnn", "N"}}},
      {"the edge on the open ticket was cleared",
       [](WaitWorld& w) {
         w.ticket("nnnnnnnn", "N", 3);
         w.wait("nnnnnnnn", kOpen, "add", 3);
         w.wait("nnnnnnnn", kX, "add", 3);
         // The removal at rank 4 outlasts the add at 3, which leaves X as the only target.
         w.wait("nnnnnnnn", kOpen, "remove", 4);
       },
       {{"nnnnnnnn", "N"}}},
      {"a waiting ticket already answered",
       [](WaitWorld& w) {
         w.ticket("nnnnnnnn", "N", 3);
         w.wait("nnnnnnnn", kX, "add", 3);
         w.resolve("nnnnnnnn");
       },
       {}},
      {"a withheld wait file is passed over",
       [](WaitWorld& w) {
         w.ticket("nnnnnnnn", "N", 3);
         w.wait("nnnnnnnn", kX, "add", 3);
         w.wait("nnnnnnnn", kOpen, "add", 3);
         // Names the wait just added: the closed ticket's answer took number 0 and the two waits 1
         // and 2, so the file ending in 2, the one on the open ticket, is withheld.
         w.withheld.insert(fmt::format("tickets/nnnnnnnn/w/{:016x}", w.next_event - 1));
       },
       {{"nnnnnnnn", "N"}}},
      {"the blocker is closed by a withheld answer",
       [](WaitWorld& w) {
         w.ticket("nnnnnnnn", "N", 3);
         w.wait("nnnnnnnn", kX, "add", 3);
         w.wait("nnnnnnnn", kOpen, "add", 3);
         // The answer's path alone closes the ticket, so withholding its text changes nothing.
         w.withheld.insert(w.resolve(kOpen));
       },
       {{"nnnnnnnn", "N"}}},
      {"a withheld meta gives the title -",
       [](WaitWorld& w) {
         w.ticket("nnnnnnnn", "N", 3);
         w.wait("nnnnnnnn", kX, "add", 3);
         w.withheld.insert("tickets/nnnnnnnn/meta");
       },
       {{"nnnnnnnn", "-"}}},
      {"X answered already is still treated as answered",
       [](WaitWorld& w) {
         w.resolve(kX);
         w.ticket("nnnnnnnn", "N", 3);
         w.wait("nnnnnnnn", kX, "add", 3);
       },
       {{"nnnnnnnn", "N"}}},
      {"in causal order of the meta files",
       [](WaitWorld& w) {
         // Added first but recorded at rank 6, after the other's 5, so it must come second in the
         // result.
         w.ticket("pppppppp", "Later", 6);
         w.wait("pppppppp", kX, "add", 6);
         w.ticket("oooooooo", "Earlier", 5);
         w.wait("oooooooo", kX, "add", 5);
       },
       {{"oooooooo", "Earlier"}, {"pppppppp", "Later"}}},
  };
  // Each case gets a fresh world whose fixed tickets take ranks 0 to 2, which is why the cases
  // start at 3. Those tickets wait on nothing, so they never show up in an expected list.
  for (const Case& c : cases) {
    WaitWorld w;
    w.ticket(kX, "X", 0);
    w.ticket(kClosed, "Closed", 1);
    w.resolve(kClosed);
    w.ticket(kOpen, "Open", 2);
    c.build(w);
    EXPECT_EQ(w.unblocked(kX), c.expected) << c.name;
  }
}

TEST(UnblockedByResolution, AFaultyWaitFileFailsTheAnswer) {
  struct Case {
    const char* text;
    std::string message;
  };
  // Spelled out in full because the expected messages begin with this key.
  const std::string key = "tickets/nnnnnnnn/w/0000000000000000";
  const std::vector<Case> cases = {
      {"author a\nop add\n", key + " names no on"},
      {"author a\non kkkkkkkk\nop toggle\n", key + " has no op of add or remove"},
      {"author a\nauthor b\n",
       key + " is not in the ticket file format: header author is given twice"},
  };
  for (const Case& c : cases) {
    WaitWorld w;
    w.ticket(kX, "X", 0);
    w.ticket("nnnnnnnn", "N", 1);
    // Goes past the wait helper, which can only write a file with all three headers, to plant the
    // malformed text.
    w.add(key, c.text, 1);
    auto found = unblocked_by_resolution(w.tickets, w.opener(), ticket_of(kX));
    // Must stop the test here, as reading the error of a successful result is undefined.
    ASSERT_FALSE(found) << c.text;
    EXPECT_TRUE(found.error().message.starts_with(c.message)) << found.error().message;
  }
}

}  // namespace
}  // namespace varn::work::unblocked_tables
