/*
 * Tests the ticket reads against loaded files held in memory. Fixture.add classifies a path,
 * stores the file under its key, and keeps its text and optional recording; the opener then serves
 * that text, withholds it or fails, as the fixture's sets say. The tests check causal order, the
 * add and remove fold, skipped and malformed events, and the listing of ticket ids.
 */
#include "varn-ticket/read.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "varn-ticket/ticket_test_util.hpp"

namespace varn::ticket {
namespace {

using test_util::bytes_of;
using test_util::id_of;
using test_util::text_of;

// Fills just the first byte and leaves the rest zero, so two versions made here differ, and sort,
// by that byte alone.
codec::Oid version_of(std::uint8_t byte) {
  codec::Oid oid{};
  oid[0] = byte;
  return oid;
}

// A set of loaded files and the bytes behind each, with some withheld from this identity.
struct Fixture {
  // The four members are tied together by the ticket file key, not the path. For an event path
  // such as those from event_path the two are the same string, which is why tests can put a path
  // straight into withheld or failing.
  LoadedTickets tickets;
  std::map<std::string, std::string, std::less<>> contents;
  std::set<std::string, std::less<>> withheld;
  std::map<std::string, TicketReadError, std::less<>> failing;

  // `path` is a repository path; `at` the recording (rank, version byte), or nothing.
  void add(std::string_view path, std::string_view text,
           std::optional<std::pair<std::uint64_t, std::uint8_t>> at = {}) {
    // A failed assertion returns from add alone, not from the test that called it, so the file is
    // then simply absent.
    auto file = classify_ticket_path(path);
    ASSERT_TRUE(file) << path;
    std::string key = ticket_file_key(*file);
    insert_ticket_file(tickets.files, LoadedTicketFile{*file, Stored{}, false});
    contents[key] = std::string(text);
    // Without a recording the key gets no entry in tickets.order, and the file sorts after the
    // recorded ones.
    if (at) tickets.order[key] = RecordedAt{at->first, version_of(at->second)};
  }

  TicketFileOpener opener() const {
    // The lambda holds a pointer to the fixture, so the fixture must outlive the opener. Changes
    // to withheld or failing made after opener() is called still take effect.
    return [this](const LoadedTicketFile& file)
               -> std::expected<std::optional<codec::Bytes>, TicketReadError> {
      std::string key = ticket_file_key(file.file);
      // Failure is looked up before withholding, so a key present in both sets reports the error.
      if (auto bad = failing.find(key); bad != failing.end()) return std::unexpected(bad->second);
      if (withheld.contains(key)) return std::nullopt;
      // An empty text would still be returned as present bytes, which differs from the withheld
      // case above.
      return bytes_of(contents.at(key));
    };
  }
};

std::string event_path(char letter, std::string_view name) {
  return fmt::format("tickets/kkkkkkkk/{}/{}", letter, name);
}

std::string label_text(std::string_view label, std::string_view op) {
  return fmt::format("author a\nlabel {}\nop {}\n", label, op);
}

// Files are added out of order so that insertion order cannot pass for causal order. Rank decides
// first, then version, then name: bb has rank 0, aa has rank 1 with version byte 0, and names 1
// and 2 share rank 1 and version byte 1. The two unrecorded files follow, 0 before ff.
TEST(TicketReads, EventsInCausalOrder) {
  Fixture f;
  f.add(event_path('c', "00000000000000ff"), "x\n", std::nullopt);        // unrecorded: last
  f.add(event_path('c', "0000000000000002"), "x\n", std::pair{1, 0x01});  // same version: by name
  f.add(event_path('c', "0000000000000001"), "x\n", std::pair{1, 0x01});
  f.add(event_path('c', "00000000000000aa"), "x\n", std::pair{1, 0x00});  // same rank, lower id
  f.add(event_path('c', "00000000000000bb"), "x\n", std::pair{0, 0x09});  // lower rank
  f.add(event_path('c', "0000000000000000"), "x\n", std::nullopt);
  f.add(event_path('l', "0000000000000000"), "x\n", std::pair{0, 0x00});    // another kind
  f.add("tickets/llllllll/c/0000000000000000", "x\n", std::pair{0, 0x00});  // another ticket
  std::vector<std::string> names;
  for (const auto& event : ticket_events(f.tickets, id_of("kkkkkkkk"), EventKind::kComment)) {
    names.push_back(event.name);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"00000000000000bb", "00000000000000aa", "0000000000000001",
                                      "0000000000000002", "0000000000000000", "00000000000000ff"}));
}

TEST(TicketReads, FoldAddRemove) {
  struct Case {
    std::string_view name;
    std::vector<std::pair<std::string, std::string>> events;  // (label, op), oldest first
    std::vector<std::string> want;
  };
  // The early tombstone case shows that a remove leaves no mark behind: removing a from an empty
  // list does nothing, and the add after it counts as usual.
  for (const auto& c : std::vector<Case>{
           {"re-added moves to the end",
            {{"a", "add"}, {"b", "add"}, {"a", "remove"}, {"a", "add"}},
            {"b", "a"}},
           {"removing an absent value changes nothing", {{"a", "add"}, {"c", "remove"}}, {"a"}},
           {"added twice is one", {{"a", "add"}, {"a", "add"}}, {"a"}},
           {"an early tombstone does not stop a later add", {{"a", "remove"}, {"a", "add"}}, {"a"}},
           {"removed", {{"a", "add"}, {"b", "add"}, {"a", "remove"}}, {"b"}},
       }) {
    Fixture f;
    for (std::size_t i = 0; i < c.events.size(); ++i) {
      // The index serves as both rank and name, so the events fold in the order they are listed in
      // the case.
      f.add(event_path('l', fmt::format("{:016x}", i)),
            label_text(c.events[i].first, c.events[i].second), std::pair{i, 0x01});
    }
    auto got =
        fold_add_remove(f.tickets, f.opener(), id_of("kkkkkkkk"), EventKind::kLabel, "label");
    ASSERT_TRUE(got) << c.name << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(TicketReads, FoldSkipsWithheldAndRefusesMalformed) {
  const std::string first = event_path('w', "0000000000000001");
  const std::string second = event_path('w', "0000000000000002");
  {
    // The newer remove is withheld, so the fold sees just the older add and the wait stays in
    // force.
    Fixture f;
    f.add(first, "author a\non llllllll\nop add\n", std::pair{0, 1});
    f.add(second, "author a\non llllllll\nop remove\n", std::pair{1, 1});
    f.withheld.insert(second);
    EXPECT_EQ(fold_add_remove(f.tickets, f.opener(), id_of("kkkkkkkk"), EventKind::kWait, "on"),
              std::vector<std::string>{"llllllll"});
  }
  struct Case {
    std::string_view text;
    std::string want;
  };
  // The first event is valid in each case, so an error shows that one bad event fails the whole
  // fold and the value already gathered is not returned. The op match is exact: Add with a capital
  // is refused.
  for (const auto& c : std::initializer_list<Case>{
           {"author a\non llllllll\n", second + " has no op of add or remove"},
           {"author a\non llllllll\nop Add\n", second + " has no op of add or remove"},
           {"author a\nop add\n", second + " names no on"},
           {"author a\r\n", second + " is not in the ticket file format: header author holds a "
                                     "tab or a line break"},
       }) {
    Fixture f;
    f.add(first, "author a\non llllllll\nop add\n", std::pair{0, 1});
    f.add(second, c.text, std::pair{1, 1});
    auto got = fold_add_remove(f.tickets, f.opener(), id_of("kkkkkkkk"), EventKind::kWait, "on");
    // The comparison covers the code as well, which here is the default, error.
    EXPECT_EQ(got.error(), (TicketReadError{c.want})) << c.text;
  }
}

// Three resolutions are listed but two are read, because listing does not open files. The third
// has no recording, so it comes last and its place equals a default CausalKey.
TEST(TicketReads, EventsReadAndWithheld) {
  Fixture f;
  const std::string sealed = event_path('r', "0000000000000001");
  f.add(sealed, "author a\ngist first\n\nsealed answer\n", std::pair{0, 1});
  f.add(event_path('r', "0000000000000002"), "author b\ngist second\n\nopen answer\n",
        std::pair{1, 1});
  f.add(event_path('r', "0000000000000003"), "author c\ngist third\n\nlater answer\n");
  f.withheld.insert(sealed);
  const auto id = id_of("kkkkkkkk");
  // A sealed answer still closes the ticket, but it is not read.
  EXPECT_EQ(ticket_events(f.tickets, id, EventKind::kResolution).size(), 3u);
  auto events = read_ticket_events(f.tickets, f.opener(), id, EventKind::kResolution);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].name, "0000000000000002");
  EXPECT_EQ(resolution_gist((*events)[0].record), "second");
  EXPECT_EQ(text_of((*events)[0].record.body), "open answer\n");
  EXPECT_EQ((*events)[0].place, (CausalKey{RecordedAt{1, version_of(1)}}));
  EXPECT_EQ((*events)[1].place, CausalKey{});

  // A reader's own failure comes back with its code.
  f.failing[event_path('r', "0000000000000003")] = {"backend error: disk", "backend"};
  // The second event is still readable, yet the failure on the third is what comes back: a partial
  // list is never returned.
  EXPECT_EQ(read_ticket_events(f.tickets, f.opener(), id, EventKind::kResolution).error(),
            (TicketReadError{"backend error: disk", "backend"}));
}

// A ticket's place comes from its meta alone. The body of kkkkkkkk is recorded at rank 0, yet that
// ticket is last because its meta is unrecorded, and oooooooo is missing from the list because it
// has a body and no meta. With equal recordings, llllllll goes before mmmmmmmm by id.
TEST(TicketReads, MetaBodyAndIdsInOrder) {
  Fixture f;
  f.add("tickets/public/nnnnnnnn/meta", "id 0\n", std::pair{2, 0x01});
  f.add("tickets/mmmmmmmm/meta", "id 0\n", std::pair{1, 0x05});
  f.add("tickets/ops/llllllll/meta", "id 0\n", std::pair{1, 0x05});  // same version: by id
  f.add("tickets/kkkkkkkk/meta", "id 0\n");                          // unrecorded: last
  f.add("tickets/kkkkkkkk/body", "text\n", std::pair{0, 0x00});
  f.add("tickets/oooooooo/body", "no meta\n", std::pair{0, 0x00});
  std::vector<std::pair<std::string, TicketSpace>> got;
  for (const auto& [id, space] : ticket_ids_in_order(f.tickets)) got.emplace_back(id.text(), space);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, TicketSpace>>{
                     {"llllllll", TicketSpace::restricted("ops")},
                     {"mmmmmmmm", TicketSpace::internal()},
                     {"nnnnnnnn", TicketSpace::published()},
                     {"kkkkkkkk", TicketSpace::internal()},
                 }));
  ASSERT_NE(ticket_record_get(f.tickets.files, id_of("kkkkkkkk"), "body"), nullptr);
  EXPECT_EQ(ticket_record_get(f.tickets.files, id_of("oooooooo"), "meta"), nullptr);

  // A later file under the same key replaces the earlier, whatever space holds it.
  insert_ticket_file(f.tickets.files,
                     LoadedTicketFile{*classify_ticket_path("tickets/public/kkkkkkkk/meta"),
                                      OnDisk{"/w/tickets/public/kkkkkkkk/meta"}, true});
  // The key carries no space, so the same lookup now finds the published file, and from_forge
  // shows that the whole entry was replaced.
  const LoadedTicketFile* meta = ticket_record_get(f.tickets.files, id_of("kkkkkkkk"), "meta");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->file.space, TicketSpace::published());
  EXPECT_TRUE(meta->from_forge);
}

}  // namespace
}  // namespace varn::ticket
