/*
 * Pins the JSON text that ticket_show_json gives, character for character, so member order,
 * escapes and nulls are all under test. One helper builds an event from headers and a body,
 * another a view with three headers, and the tests add what they need before rendering. A body
 * that is not UTF-8 is checked through its error message instead.
 */
#include "varn-cli/verbs/ticket/show_json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varn::cli::verbs {
namespace {

// Leaves the event's first member value-initialised and takes the body byte for byte, so a test
// can pass bytes that are not valid UTF-8.
ticket::TicketEvent event(std::string name, ticket::TicketHeaders headers, std::string body) {
  return {{}, std::move(name), {std::move(headers), codec::Bytes(body.begin(), body.end())}};
}

// The "id" header is "00" while the view's id is kkkkkkkk; the expected texts show kkkkkkkk, so
// the header must not win. The title carries quotes and the byte 0x1b to exercise both kinds of
// escape.
TicketView plain_view() {
  TicketView view{.id = *ticket::TicketId::parse("kkkkkkkk")};
  view.meta.headers = {{"id", "00"}, {"title", "T \"q\"\x1b"}, {"kind", "task"}};
  return view;
}

TEST(TicketShowJson, MembersInOrder) {
  TicketView view = plain_view();
  view.meta.headers.emplace_back("author", "bob");
  view.meta.headers.emplace_back("created-at", "1970-01-02T00:00:00Z");
  view.labels = {"ux", "p1"};
  view.waits_on = {"llllllll"};
  view.body = "line\n";
  view.closed = true;
  // The anchor cases: no anchor header gives no "anchor" member, a path alone gives just that key,
  // and the third lists lines first yet is expected as change, version, lines.
  view.comments = {
      event("0000000000000001", {{"author", "a"}, {"created-at", "t1"}}, "plain\n"),
      event("0000000000000002", {{"author", "a"}, {"anchor-path", "src/x.c"}}, "anchored"),
      event("0000000000000003",
            {{"anchor-lines", "3-4"}, {"anchor-change", "c"}, {"anchor-version", "v"}}, ""),
  };
  view.resolutions = {event("0000000000000004", {{"author", "a"}, {"gist", "g"}}, "answer")};
  // Attachments show their size, not their content: "12345" gives 5 and an empty body 0.
  view.attachments = {event("0000000000000005", {{"author", "a"}, {"name", "f.txt"}}, "12345"),
                      event("0000000000000006", {}, "")};
  auto json = ticket_show_json(view);
  ASSERT_TRUE(json) << json.error().message;
  EXPECT_EQ(*json,
            "{\"contract\":14,\"id\":\"kkkkkkkk\",\"title\":\"T \\\"q\\\"\\u001b\",\"kind\":"
            "\"task\",\"parent\":null,\"author\":\"bob\",\"created_at\":\"1970-01-02T00:00:00Z\","
            "\"state\":\"closed\",\"labels\":[\"ux\",\"p1\"],\"waits_on\":[\"llllllll\"],"
            "\"body\":\"line\\n\","
            "\"comments\":["
            "{\"id\":\"0000000000000001\",\"author\":\"a\",\"created_at\":\"t1\",\"body\":"
            "\"plain\\n\"},"
            "{\"id\":\"0000000000000002\",\"author\":\"a\",\"created_at\":null,\"body\":"
            "\"anchored\",\"anchor\":{\"path\":\"src/x.c\"}},"
            "{\"id\":\"0000000000000003\",\"author\":null,\"created_at\":null,\"body\":\"\","
            "\"anchor\":{\"change\":\"c\",\"version\":\"v\",\"lines\":\"3-4\"}}],"
            "\"resolutions\":[{\"id\":\"0000000000000004\",\"author\":\"a\",\"created_at\":null,"
            "\"gist\":\"g\",\"body\":\"answer\"}],"
            "\"attachments\":[{\"id\":\"0000000000000005\",\"author\":\"a\",\"name\":\"f.txt\","
            "\"bytes\":5},{\"id\":\"0000000000000006\",\"author\":null,\"name\":null,\"bytes\":0}]"
            "}");
}

TEST(TicketShowJson, EmptyListsAndTheSealedForm) {
  auto plain = ticket_show_json(plain_view());
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain,
            "{\"contract\":14,\"id\":\"kkkkkkkk\",\"title\":\"T \\\"q\\\"\\u001b\",\"kind\":"
            "\"task\",\"parent\":null,\"author\":null,\"created_at\":null,\"state\":\"open\","
            "\"labels\":[],\"waits_on\":[],\"body\":\"\",\"comments\":[],\"resolutions\":[],"
            "\"attachments\":[]}");
  const TicketRow sealed = SealedTicket{*ticket::TicketId::parse("kkkkkkkk"), {}, true};
  EXPECT_EQ(ticket_show_json(sealed), "{\"contract\":14,\"id\":\"kkkkkkkk\",\"sealed\":true}");
}

TEST(TicketShowJson, AnAnswerThatIsNotTextFails) {
  TicketView view = plain_view();
  // In UTF-8 the byte 0xe9 opens a three-byte sequence, and nothing follows it here.
  view.resolutions = {event("0000000000000004", {{"gist", "g"}}, "caf\xe9")};
  auto json = ticket_show_json(view);
  ASSERT_FALSE(json);
  EXPECT_EQ(json.error().message, "tickets/kkkkkkkk/r/0000000000000004 is not UTF-8 text");
}

}  // namespace
}  // namespace varn::cli::verbs
