/*
 * Checks the ticket record grammar, path classification, event names, body normalizing and the
 * search for a ticket's space, largely through tables of inputs and wanted results. Records go
 * both ways, through parse_record and render_record, and then the refusals of each side are pinned
 * word for word, because reader and writer phrase the same fault differently. Paths go in through
 * classify_ticket_path and come out through ticket_file_key, so the two have to agree. The last
 * test runs find_ticket_space over one set of keys held in two sort orders.
 */
#include "varn-ticket/files.hpp"

#include <gtest/gtest.h>

#include "varn-ticket/ticket_test_util.hpp"

#include <map>

#include "varn-codec/path_order.hpp"

namespace varn::ticket {
namespace {

using test_util::bytes_of;
using test_util::id_of;
using test_util::text_of;

// Each case reads as its record and writes back to the same text.
TEST(TicketRecords, GrammarBothWays) {
  // `text` is both the input of the reader and the wanted output of the writer, so a row can only
  // hold text in the exact form the writer gives.
  struct Case {
    std::string_view name;
    std::string_view text;
    TicketHeaders headers;
    std::string_view body;
  };
  // The first space ends the key and the rest of the line is the value: "title  two  spaces "
  // gives " two  spaces ", with its outer spaces kept. The first empty line ends the headers, and
  // what follows is body even if it looks like a header. With no body the writer leaves that empty
  // line out; with a body but no headers it still writes it, as in "\nhello\n".
  for (const auto& c : std::initializer_list<Case>{
           {"empty", "", {}, ""},
           {"headers only", "id 00\ntitle Fix login\n", {{"id", "00"}, {"title", "Fix login"}}, ""},
           {"no headers, a body", "\nhello\n", {}, "hello\n"},
           {"body with blank lines and header-like lines",
            "author ab\n\nfirst\n\nkey value\n",
            {{"author", "ab"}},
            "first\n\nkey value\n"},
           {"value with spaces", "title  two  spaces \n", {{"title", " two  spaces "}}, ""},
           {"empty value", "gist \n", {{"gist", ""}}, ""},
           {"key with digits and inner hyphen", "x-1 v\n", {{"x-1", "v"}}, ""},
           {"body without final line feed", "a b\n\nno end", {{"a", "b"}}, "no end"},
           {"utf-8 value", "title caf\xC3\xA9\n", {{"title", "caf\xC3\xA9"}}, ""},
       }) {
    auto parsed = parse_record(bytes_of(c.text));
    // The streamed operands are evaluated only on failure, the one time parsed.error() may be
    // called.
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    EXPECT_EQ(parsed->headers, c.headers) << c.name;
    EXPECT_EQ(text_of(parsed->body), c.body) << c.name;
    // Rendered from the row's own headers and body, not from what was parsed, so a reader fault
    // cannot hide a writer fault.
    auto rendered = render_record(c.headers, bytes_of(c.body));
    ASSERT_TRUE(rendered) << c.name << ": " << rendered.error();
    EXPECT_EQ(text_of(*rendered), c.text) << c.name;
  }
}

TEST(TicketRecords, ReadRefusals) {
  // Owning strings, since the last row builds both its text and its message with string
  // operations.
  struct Case {
    std::string text;
    std::string want;
  };
  // A line is refused for its key, a missing space, a repeated key, a tab or CR in the value, or
  // bytes that are not UTF-8. The repeat need not be adjacent: `a` is caught again after `b`.
  // Quoted control bytes appear as their picture at U+2400 plus the byte, so 0x1B becomes U+241B
  // and 0x07 becomes U+2407. A quoted line of 300 letters is cut to 200 and an ellipsis.
  for (const auto& c : std::initializer_list<Case>{
           {"id 00\r\ntitle x\r\n", "header id holds a tab or a line break"},
           {"title a\tb\n", "header title holds a tab or a line break"},
           {"title\n", "header line title has no value"},
           {"Title x\n", "Title is not a header key"},
           {"1d x\n", "1d is not a header key"},
           {"-x y\n", "-x is not a header key"},
           {" x\n", " is not a header key"},
           {"a_b c\n", "a_b is not a header key"},
           {"a 1\nb 2\na 3\n", "header a is given twice"},
           {"t \xFF\n", "a header line is not UTF-8"},
           // A peer's bytes quoted back are caged, and cut short.
           {"ti\x1b[2Jtle\n", "header line ti\u241b[2Jtle has no value"},
           {"T\x07 x\n", "T\u2407 is not a header key"},
           {std::string(300, 'a') + "\n",
            "header line " + std::string(200, 'a') + "… has no value"},
       }) {
    auto parsed = parse_record(bytes_of(c.text));
    // error() may only be read when there is no value, so a wrongly accepted row has to stop the
    // test here.
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.want) << c.text;
  }
}

TEST(TicketRecords, WriteRefusalsFirstFaultyPairDecides) {
  struct Case {
    TicketHeaders headers;
    std::string_view want;
  };
  // Pairs are judged one after another, each in full. In the title and Bad row the line feed in
  // the first value wins over the bad key behind it, and in the a, a, B row the repeat at the
  // second pair wins over B at the third.
  for (const auto& c : std::initializer_list<Case>{
           {{{"", "x"}}, " is not a header key"},
           {{{"Kind", "x"}}, "Kind is not a header key"},
           {{{"9a", "x"}}, "9a is not a header key"},
           {{{"title", "a\nb"}, {"Bad", "x"}}, "header title may not hold a tab or a line break"},
           {{{"title", "a\rb"}}, "header title may not hold a tab or a line break"},
           {{{"title", "a\tb"}}, "header title may not hold a tab or a line break"},
           {{{"a", "1"}, {"a", "2"}, {"B", "x"}}, "header a is given twice"},
           // Written, it would be a file no reader accepts.
           {{{"title", "\xFF"}}, "header title may not hold bytes that are not UTF-8 text"},
       }) {
    auto rendered = render_record(c.headers, {});
    ASSERT_FALSE(rendered) << c.want;
    EXPECT_EQ(rendered.error(), c.want);
  }
}

TEST(TicketFiles, ClassifyPaths) {
  using K = TicketFileKind::Kind;
  // The defaults describe an internal `meta` file, so a row that gives only a path and a key
  // expects just that.
  struct Case {
    std::string_view path;
    std::optional<std::string_view> key;  // nothing: no ticket file
    TicketSpace space = TicketSpace::internal();
    K kind = K::kMeta;
    EventKind event = EventKind::kLabel;
  };
  // Backslashes separate components as slashes do, and the key always comes back with slashes and
  // without the space: "tickets/public/kkkkkkkk/c/…" becomes "tickets/kkkkkkkk/c/…". An event name
  // is exactly 16 lower-case hex digits, so the upper-case row and the 15-digit row are refused.
  // Eight letters alone do not make an id, as abcdefgh shows.
  for (const auto& c : std::initializer_list<Case>{
           {"tickets/kkkkkkkk/meta", "tickets/kkkkkkkk/meta"},
           {"tickets/kkkkkkkk/body", "tickets/kkkkkkkk/body", TicketSpace::internal(), K::kBody},
           {"tickets/public/kkkkkkkk/c/0123456789abcdef", "tickets/kkkkkkkk/c/0123456789abcdef",
            TicketSpace::published(), K::kEvent, EventKind::kComment},
           {"tickets/team-a/kkkkkkkk/body", "tickets/kkkkkkkk/body",
            TicketSpace::restricted("team-a"), K::kBody},
           {"tickets\\Team A\\zzzzzzzz\\a\\ffffffffffffffff", "tickets/zzzzzzzz/a/ffffffffffffffff",
            TicketSpace::restricted("Team A"), K::kEvent, EventKind::kAttachment},
           {"tickets/kkkkkkkk/l/0000000000000000", "tickets/kkkkkkkk/l/0000000000000000",
            TicketSpace::internal(), K::kEvent, EventKind::kLabel},
           {"tickets/kkkkkkkk/w/0000000000000000", "tickets/kkkkkkkk/w/0000000000000000",
            TicketSpace::internal(), K::kEvent, EventKind::kWait},
           {"tickets/kkkkkkkk/r/0000000000000000", "tickets/kkkkkkkk/r/0000000000000000",
            TicketSpace::internal(), K::kEvent, EventKind::kResolution},
           // An 8-letter second component is always the ticket, never a group.
           {"tickets/kkkkkkkk/llllllll/meta", std::nullopt},
           {"tickets/abcdefgh/meta", std::nullopt},
           {"tickets/kkkkkkkk/c/0123456789ABCDEF", std::nullopt},
           {"tickets/kkkkkkkk/x/0123456789abcdef", std::nullopt},
           {"tickets/kkkkkkkk/c/0123456789abcde", std::nullopt},
           {"tickets/kkkkkkkk/c/0123456789abcdef/x", std::nullopt},
           {"tickets/kkkkkkkk/notes", std::nullopt},
           {"tickets/kkkkkkkk", std::nullopt},
           {"tickets/kkkkkkkk/meta/", std::nullopt},
           {"tickets", std::nullopt},
           {"Tickets/kkkkkkkk/meta", std::nullopt},
           {"docs/tickets/kkkkkkkk/meta", std::nullopt},
           {"tickets/ops/team/kkkkkkkk/meta", std::nullopt},
           {"tickets//kkkkkkkk/meta", std::nullopt},
           {"tickets/../kkkkkkkk/meta", std::nullopt},
           {"tickets/\xFF/kkkkkkkk/meta", std::nullopt},
           // What a killed write leaves beside a ticket file is no ticket file.
           {"tickets/kkkkkkkk/.meta.4242.7.varn-tmp", std::nullopt},
           {"tickets/public/kkkkkkkk/c/.0123456789abcdef.4242.1.varn-tmp", std::nullopt},
       }) {
    auto file = classify_ticket_path(c.path);
    if (!c.key) {
      EXPECT_FALSE(file) << c.path;
      continue;
    }
    ASSERT_TRUE(file) << c.path;
    EXPECT_EQ(ticket_file_key(*file), *c.key) << c.path;
    EXPECT_EQ(file->space, c.space) << c.path;
    EXPECT_EQ(file->file.kind, c.kind) << c.path;
    // The event field has a meaning only for kEvent; for `meta` and `body` it is left unchecked.
    if (c.kind == K::kEvent) {
      EXPECT_EQ(file->file.event, c.event) << c.path;
    }
  }
}

TEST(TicketFiles, EventNamesAreFreshAndClassify) {
  // A letter's position is its kind's number, from l at 0 for kLabel to a at 4 for kAttachment, so
  // the order matters as much as the letters.
  EXPECT_EQ(kEventLetters, "lwcra");
  auto a = event_file_name(EventKind::kWait);
  auto b = event_file_name(EventKind::kWait);
  ASSERT_TRUE(a && b);
  // Sixteen hex digits are 64 bits, so two equal draws from a working random source are not to be
  // expected.
  EXPECT_NE(*a, *b);
  // The generated name already starts with its letter and slash, so it can be put straight behind
  // the ticket's directory.
  auto file = classify_ticket_path("tickets/kkkkkkkk/" + *a);
  ASSERT_TRUE(file) << *a;
  EXPECT_EQ(file->file.event, EventKind::kWait);
  EXPECT_EQ(ticket_file_name(*file), *a);
}

TEST(TicketFiles, NormalizeBody) {
  struct Case {
    std::string_view in;
    std::optional<std::string_view> out;
  };
  // Only a CR directly before an LF is dropped, in a single pass. In "\r\r\n\n" the first CR is
  // followed by another CR and stays, the second goes with its LF, and the result is "\r\n\n". A
  // byte-order mark alone leaves an empty body, and one in front does not excuse a bad byte after
  // it.
  for (const auto& c : std::initializer_list<Case>{
           {"\xEF\xBB\xBFline one\r\nline two\r\n", "line one\nline two\n"},
           {"a\rb\r\n", "a\rb\n"},
           {"\r\r\n\n", "\r\n\n"},
           {"no end", "no end"},
           {"", ""},
           {"\xEF\xBB\xBF", ""},
           {"caf\xC3\xA9\r\n", "caf\xC3\xA9\n"},
           {"bad \xC3", std::nullopt},
           {"\xEF\xBB\xBF\xFF", std::nullopt},
       }) {
    auto got = normalize_body(bytes_of(c.in));
    if (c.out) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(text_of(*got), *c.out);
    } else {
      EXPECT_EQ(got.error(), "the body is not UTF-8 text");
    }
  }
}

TEST(TicketFiles, BodyTextHeadersAndGist) {
  EXPECT_EQ(body_text(bytes_of("ok\n"), "tickets/kkkkkkkk/body"), "ok\n");
  // The label is put into the message as given, so the caller decides how the file is named.
  EXPECT_EQ(body_text(bytes_of("\xFF"), "tickets/kkkkkkkk/body").error(),
            "tickets/kkkkkkkk/body is not UTF-8 text");
  TicketHeaders headers{{"gist", ""}, {"author", "a"}};
  EXPECT_EQ(header_value(headers, "author"), "a");
  EXPECT_FALSE(header_value(headers, "name"));
  // A `gist` that is present but empty gives "", and only a missing one gives "-".
  EXPECT_EQ(resolution_gist(TicketRecord{headers, {}}), "");
  EXPECT_EQ(resolution_gist(TicketRecord{{{"author", "a"}}, {}}), "-");
}

// A template, so that the same expectations hold for both map types whatever their ordering.
template <class Map>
void expect_spaces(const Map& map) {
  // The result of parse is dereferenced unchecked, so pass only well-formed ids here.
  auto space_of = [&](std::string_view id) { return find_ticket_space(map, *TicketId::parse(id)); };
  EXPECT_EQ(space_of("kkkkkkkk"), TicketSpace::internal());
  EXPECT_EQ(space_of("llllllll"), TicketSpace::published());
  // This ticket's `body` sorts before its `meta`, so the search has to go on past the first file
  // with the right id.
  EXPECT_EQ(space_of("mmmmmmmm"), TicketSpace::restricted("ops"));
  // A body without a meta does not place a ticket.
  EXPECT_EQ(space_of("nnnnnnnn"), std::nullopt);
  // Its only `meta` lies under zzz/tickets, which is not the tree's own tickets directory.
  EXPECT_EQ(space_of("zzzzzzzz"), std::nullopt);
}

TEST(TicketFiles, FindTicketSpaceInPathOrderAndByteOrder) {
  // In byte order '-' and '.' sort before '/', so tickets-old/… and tickets.md fall between
  // "tickets" and "tickets/…". The search must skip such keys and not stop at them.
  const std::vector<std::string> keys = {
      "a.txt",
      "tickets",
      "tickets-old/kkkkkkkk/x",
      "tickets.md",
      "tickets/kkkkkkkk/meta",
      "tickets/public/llllllll/meta",
      "tickets/ops/mmmmmmmm/body",
      "tickets/ops/mmmmmmmm/meta",
      "tickets/nnnnnnnn/body",
      "zzz/tickets/zzzzzzzz/meta",
  };
  std::map<std::string, int, codec::PathLess> by_path;
  std::map<std::string, int> by_bytes;
  for (const auto& key : keys) {
    // The mapped value is a dummy, as find_ticket_space looks at keys only.
    by_path.emplace(key, 0);
    by_bytes.emplace(key, 0);
  }
  expect_spaces(by_path);
  expect_spaces(by_bytes);
}

}  // namespace
}  // namespace varn::ticket
