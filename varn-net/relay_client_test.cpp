/*
 * Tests the relay calls from both ends. Two tests run a real relay on a thread and check that the
 * calls work together, from an empty store through a push to a fetch, and from several threads at
 * once. The others use a loopback server with canned answers: they compare the recorded requests
 * byte for byte, or feed in answers that are cut short, oversized or contradictory and check the
 * error. Tests against the real relay must call hang_up_on before they end, as the client's kept
 * connections would otherwise hold up the relay's stop.
 */
#include "varn-net/relay_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/thread_relay.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/signed_envelope.hpp"
#include "varn-core/testing/temp_dir.hpp"
#include "varn-net/format_check.hpp"
#include "varn-net/loopback_server_test_util.hpp"
#include "varn-net/relay_store_testing.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::net {
namespace {

using core::testing::TempDir;
using test::http_answer;
using test::LoopbackServer;
using test::RecordedRequest;
using test::send_all;
using test::ThreadRelay;
using ::testing::HasSubstr;
using namespace std::string_literals;

// Has no slash at the end. SyncsWithARelay adds one, so both spellings of a base URL are
// exercised.
std::string relay_url(const ThreadRelay& relay) {
  return "http://127.0.0.1:" + std::to_string(relay.port());
}

// Copies bytes into a string, the type the server records request bodies in, so that the two can
// be compared and printed.
std::string as_string(codec::ByteView bytes) {
  return std::string(codec::as_text(bytes));
}

codec::Bytes as_body(std::string_view text) {
  return codec::bytes_of_text(text);
}

// Written by the library's own writer, so the answer has the fields the reader asks for and only
// the major format varies. It is narrowed to eight bits, so keep major at 255 or below.
std::string info_json(unsigned major) {
  RelayInfo info;
  info.version = "varn relay 0.4.26 (format v" + std::to_string(major) + ".0)";
  info.format_major = static_cast<std::uint8_t>(major);
  return write_relay_info(info);
}

// Shuts down this process's connections to the port: the pipeline keeps its connections for the
// next call, and a relay stopping waits out the keep-alive of every idle one.
void hang_up_on(int port) {
  // On Linux this directory has one entry for each open descriptor of the process, which finds the
  // pipeline's sockets without access to the pipeline.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (...) {
      // An entry whose name is not a number is passed over.
      continue;
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    // The call fails for descriptors that are not connected sockets, which filters out files and
    // listeners. Matching the peer's port picks the client's end only: on the relay's accepted
    // sockets this port is the local one. The port arrives in network byte order, hence ntohs.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      ::shutdown(fd, SHUT_RDWR);
  }
}

// A server answering each path with a canned body, recording what it was sent.
LoopbackServer::Responder by_path(std::map<std::string, std::string> answers) {
  // The map is captured by copy because the responder is called long after by_path has returned.
  return [answers](int fd, const RecordedRequest& request, int) {
    const auto at = answers.find(request.path);
    // An unlisted path gets a 404, so a call that goes to the wrong route fails instead of passing
    // unnoticed.
    send_all(fd, at != answers.end() ? at->second : http_answer(404, "no such route"));
  };
}

// Follows one change through a real relay. The order matters: the heads are read once before the
// push, to show that the store starts empty, and the later calls look for the change that was
// pushed.
TEST(RelayClient, SyncsWithARelay) {
  TempDir tmp;
  ThreadRelay relay(tmp.path() / "relay");
  const std::string url = relay_url(relay) + "/";
  const codec::IdentityKeypair author = codec::IdentityKeypair::generate();

  auto info = client_info_default(url);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->format_major, 14);
  auto empty = client_haves(url, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::vector<codec::Oid>>(empty));
  EXPECT_TRUE(std::get<std::vector<codec::Oid>>(empty).empty());

  std::vector<testing::SignedChange> changes;
  changes.push_back(testing::signed_change(author, "first", {}));
  const codec::Bytes bundle = testing::sync_bundle_bytes(changes);
  auto stowed = client_stow(HostKind::kRelay, url, author, bundle);
  ASSERT_TRUE(stowed) << stowed.error().message;
  // No reason means that the format check really ran against this relay and passed.
  EXPECT_FALSE(stowed->skip_reason);
  // The relay counts the whole body it was sent, so the envelope's header is added to the bundle's
  // size.
  EXPECT_EQ(stowed->report.bytes_received, bundle.size() + codec::kSignedEnvelopeHeaderSize);

  auto heads = client_haves(url, nullptr);
  ASSERT_TRUE(std::holds_alternative<std::vector<codec::Oid>>(heads));
  // Heads come back as change ids, while the offer below answers with addresses; the two
  // comparisons use different fields of the same change.
  EXPECT_EQ(std::get<std::vector<codec::Oid>>(heads), std::vector{changes[0].id()});
  // With no haves, the relay offers all it holds, here the one change.
  auto offered = client_offer(url, {}, nullptr);
  ASSERT_TRUE(offered) << offered.error().message;
  EXPECT_EQ(*offered, std::vector{changes[0].address});
  // Feeds the offer's answer straight back as the wanted list, as a sync would.
  auto fetched = client_fetch(url, {}, *offered, 0, nullptr);
  ASSERT_TRUE(fetched) << fetched.error().message;
  EXPECT_FALSE(fetched->empty());
  auto negotiated = client_negotiate_default(url, {});
  ASSERT_TRUE(negotiated) << negotiated.error().message;
  EXPECT_FALSE(negotiated->empty());

  // A body the relay cannot read is its rejection, in the pipeline's words.
  auto refused = client_stow(HostKind::kRelay, url, author, as_body("not a bundle"));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message, HasSubstr("relay rejected push (400 Bad Request): "));
  hang_up_on(relay.port());
}

// Four threads make ten rounds of two calls, so 4 * 10 * 2 = 80 answers are expected. A call that
// fails leaves the total short.
TEST(RelayClient, CallsFromSeveralThreadsShareTheClients) {
  TempDir tmp;
  ThreadRelay relay(tmp.path() / "relay");
  const std::string url = relay_url(relay);
  // Atomic because the four threads add to it without a lock.
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        if (std::holds_alternative<std::vector<codec::Oid>>(client_haves(url, nullptr))) ++answered;
        if (client_info_default(url)) ++answered;
      }
    });
  // All threads must be joined before the count is read, and before the relay and the URL they use
  // go away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(answered, 80);
  hang_up_on(relay.port());
}

// Pins the request body of the POST routes. The answers are the smallest that decode, so a call
// can succeed and the test can then look at what it sent.
TEST(RelayClient, EachCallSendsItsBody) {
  const codec::IdentityKeypair key = codec::IdentityKeypair::generate();
  const std::string key_bytes = as_string(key.public_key);
  const codec::Oid a = testing::signed_change(key, "a", {}).id();
  const codec::Oid b = testing::signed_change(key, "b", {}).id();
  // The two-byte marker with no ids after it. The s suffix is needed because the text holds a zero
  // byte, at which a plain literal would end.
  const std::string empty_list = "\x0e\x00"s;
  LoopbackServer server(by_path({
      {"/haves", http_answer(200, empty_list)},
      {"/negotiate", http_answer(200, "bundle")},
      {"/offer", http_answer(200, empty_list)},
      {"/wants", http_answer(200, empty_list)},
      {"/fetch", http_answer(200, "bundle")},
      {"/grant", http_answer(200, "")},
      {"/grants/peek", http_answer(200, std::string(8, '\0'))},
      {"/grants/ack", http_answer(200, "")},
      {"/pull-grants", http_answer(200, std::string(4, '\0'))},
  }));
  const std::string url = server.url();
  const std::vector<codec::Bytes> blobs = {as_body("first grant"), as_body("second")};

  // size is the length of the whole body, envelope included, while payload leaves the envelope
  // out. With both given, a change in the envelope's length shows up separately from a change in
  // the payload.
  struct Case {
    std::string path;
    std::function<bool()> call;
    std::size_t size;
    std::string payload;  // after the envelope, when signed
    bool signed_by_key;
  };
  const std::vector<codec::Oid> two = {a, b};
  // The sums follow the layout: 97 for an envelope, 2 + 2 * 32 = 66 for a marked list of two ids,
  // 2 * 32 = 64 for the unmarked one. The ack is 97 + 2 + 4 + 64 = 167: envelope, marker, a
  // little-endian count of 2, then two ids.
  const std::vector<Case> cases = {
      {"/haves",
       [&] { return std::holds_alternative<std::vector<codec::Oid>>(client_haves(url, nullptr)); },
       0, "", false},
      {"/haves",
       [&] { return std::holds_alternative<std::vector<codec::Oid>>(client_haves(url, &key)); }, 97,
       "", true},
      {"/negotiate", [&] { return client_negotiate(url, {}, &key).has_value(); }, 97, "", true},
      {"/negotiate", [&] { return client_negotiate_default(url, two).has_value(); }, 64,
       as_string(a) + as_string(b), false},
      {"/offer", [&] { return client_offer(url, two, nullptr).has_value(); }, 66,
       as_string(encode_address_list(two)), false},
      {"/wants", [&] { return client_wants(url, two, &key).has_value(); }, 97 + 66,
       as_string(encode_address_list(two)), true},
      {"/fetch",
       [&] {
         // The braces make a span over the single id a; the wanted list is empty and the depth is
         // 5.
         return client_fetch(url, {&a, 1}, {}, 5, nullptr).has_value();
       },
       46, as_string(*encode_fetch_request({&a, 1}, {}, 5)), false},
      {"/grant",
       [&] {
         return client_grant(HostKind::kRelay, url, nullptr, key.public_key, blobs[0]).has_value();
       },
       32 + 11, key_bytes + "first grant", false},
      {"/grant",
       [&] {
         return client_grant(HostKind::kForge, url, &key, key.public_key, blobs[0]).has_value();
       },
       97 + 11, "first grant", true},
      {"/grants/peek", [&] { return client_grants_peek(url, key).has_value(); }, 97, "", true},
      {"/grants/ack", [&] { return client_grants_ack(url, key, blobs).has_value(); },
       97 + 2 + 4 + 64,
       "\x0e\x00\x02\x00\x00\x00"s + as_string(grant_id(blobs[0])) + as_string(grant_id(blobs[1])),
       true},
      {"/pull-grants",
       [&] { return client_pull_grants(HostKind::kRelay, url, key, std::nullopt).has_value(); },
       97 + 17, as_string(initial_grant_cursor()), true},
  };
  std::size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.size));
    ASSERT_TRUE(c.call());
    const auto requests = server.requests();
    // Exactly one more request than before: a call that sent none, or sent twice, fails here. The
    // index below relies on it.
    ASSERT_EQ(requests.size(), seen + 1);
    const RecordedRequest& request = requests[seen++];
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.method, "POST");
    ASSERT_EQ(request.body.size(), c.size);
    if (c.signed_by_key) {
      const codec::Bytes body = as_body(request.body);
      // Opening the envelope shows that the body is well formed and gives back the signer and the
      // payload. The signed bytes are not compared as a whole.
      auto opened = codec::open_envelope(body, {});
      ASSERT_TRUE(opened);
      EXPECT_EQ(opened->signer, key.public_key);
      EXPECT_EQ(as_string(opened->payload), c.payload);
    } else {
      EXPECT_EQ(request.body, c.payload);
    }
  }
  // Nothing to acknowledge asks nothing.
  ASSERT_TRUE(client_grants_ack(url, key, {}));
  // Still the same count, so the empty ack succeeded without reaching the server.
  EXPECT_EQ(server.requests().size(), seen);
}

// Only a 400 to the first request leads to a second one: 200 is taken as it is, and 500 is
// reported at once.
TEST(RelayClient, PullGrantsFallsBackToTheStartOnA400Only) {
  const codec::IdentityKeypair key = codec::IdentityKeypair::generate();
  const codec::Bytes cursor = as_body("CURSOR");
  // One blob "abc", then the host's new cursor "NEXT".
  const std::string list = "\x01\x00\x00\x00\x03\x00\x00\x00"s + "abcNEXT";
  struct Case {
    int first_status;
    bool ok;
    std::size_t requests;
    bool full_scan;
  };
  for (const Case c :
       {Case{200, true, 1, false}, Case{400, true, 2, true}, Case{500, false, 1, false}}) {
    SCOPED_TRACE(c.first_status);
    // index numbers the server's requests from 0. Only the first gets the status under test; a
    // later one would get the good list, so a wrong retry after the 500 would show as a success
    // and a second request.
    LoopbackServer server([&](int fd, const RecordedRequest&, int index) {
      send_all(fd, index == 0 ? http_answer(c.first_status, c.first_status == 200 ? list : "no")
                              : http_answer(200, list));
    });
    auto pulled = client_pull_grants(HostKind::kRelay, server.url(), key, cursor);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), c.requests);
    // The first request carries the caller's cursor in all three cases.
    EXPECT_EQ(as_string(codec::open_envelope(as_body(requests[0].body), {})->payload), "CURSOR");
    if (c.requests == 2) {
      // The retry must carry the initial cursor, not the refused one again.
      EXPECT_EQ(as_string(codec::open_envelope(as_body(requests[1].body), {})->payload),
                as_string(initial_grant_cursor()));
    }
    ASSERT_EQ(pulled.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_THAT(pulled.error().message, HasSubstr("relay rejected pull-grants (500 "));
      // A failed pull has no value, so the checks below must not run.
      continue;
    }
    ASSERT_EQ(pulled->blobs.size(), 1u);
    EXPECT_EQ(as_string(pulled->blobs[0]), "abc");
    EXPECT_EQ(as_string(*pulled->cursor), "NEXT");
    // The lists are the same for 200 and 400, so only the fallback makes the difference: false for
    // the first, true for the second.
    EXPECT_EQ(pulled->full_scan, c.full_scan);
  }
}

TEST(RelayClient, AnswersThatDoNotDecode) {
  const codec::IdentityKeypair key = codec::IdentityKeypair::generate();
  // Each answer breaks in its own way: three bytes where a count needs four, a marker followed by
  // one stray byte, a count of two blobs with only the one-byte blob x present, and a JSON object
  // without its other fields.
  LoopbackServer server(by_path({
      {"/grants/peek", http_answer(200, "\x07\x00\x00"s)},
      {"/haves", http_answer(200, "\x0e\x00\x01"s)},
      {"/pull-grants", http_answer(200, "\x02\x00\x00\x00\x01\x00\x00\x00x"s)},
      {"/info", http_answer(200, "{\"version\":\"v\"}")},
  }));
  auto peek = client_grants_peek(server.url(), key);
  ASSERT_FALSE(peek);
  EXPECT_EQ(peek.error().message, "peek response too short");
  auto haves = client_haves(server.url(), nullptr);
  ASSERT_TRUE(std::holds_alternative<PostFailed>(haves));
  // client_haves gives rendered text, which starts with the error kind; the NetResult calls around
  // it are checked on the bare message.
  EXPECT_EQ(std::get<PostFailed>(haves).text,
            "http: address list must be a multiple of 32 bytes after the marker, got 1");
  auto pulled = client_pull_grants(HostKind::kRelay, server.url(), key, std::nullopt);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error().message, "grant response truncated at length");
  auto info = client_info_default(server.url());
  ASSERT_FALSE(info);
  EXPECT_THAT(info.error().message,
              HasSubstr("malformed /info response (is this a varn relay?): missing field `"));
}

// A cursor is saved and sent back whole: one past any cursor's size is refused, never kept.
TEST(RelayClient, APullAnswerWithAnOversizedCursorIsRefused) {
  const codec::IdentityKeypair key = codec::IdentityKeypair::generate();
  // Four zero bytes say there are no blobs, so all 5000 bytes that follow count as the cursor and
  // pass the limit of 4096.
  LoopbackServer server(
      by_path({{"/pull-grants", http_answer(200, "\x00\x00\x00\x00"s + std::string(5000, 'A'))}}));
  auto pulled = client_pull_grants(HostKind::kRelay, server.url(), key, std::nullopt);
  ASSERT_FALSE(pulled);
  EXPECT_THAT(pulled.error().message,
              HasSubstr("answered /pull-grants with a cursor of 5000 bytes, more than the 4096 a "
                        "cursor may hold"));
}

// A four-byte answer holds only the total, 7 in little-endian. The self-grant count must come back
// absent, not 0, since the host did not say.
TEST(RelayClient, PeekWithoutTheSelfGrantCount) {
  const codec::IdentityKeypair key = codec::IdentityKeypair::generate();
  LoopbackServer server(by_path({{"/grants/peek", http_answer(200, "\x07\x00\x00\x00"s)}}));
  auto peek = client_grants_peek(server.url(), key);
  ASSERT_TRUE(peek) << peek.error().message;
  EXPECT_EQ(*peek, (PeekCounts{7, std::nullopt}));
}

// What the counts could not mean is refused rather than shown as the mailbox's state.
TEST(RelayClient, PeekAnswersOfAnotherShapeAreRefused) {
  const codec::IdentityKeypair key = codec::IdentityKeypair::generate();
  struct Case {
    std::string answer;
    std::string error;
  };
  // Five and nine bytes hold readable counts plus one stray byte, so the size check has to catch
  // them. The third has a valid size but claims 2 self-grants among 1.
  const std::vector<Case> cases = {
      {"\x07\x00\x00\x00\x01"s,
       "{} answered /grants/peek with 5 bytes, and a count of pending grants is 4 or 8"},
      {"\x07\x00\x00\x00\x01\x00\x00\x00\x00"s,
       "{} answered /grants/peek with 9 bytes, and a count of pending grants is 4 or 8"},
      {"\x01\x00\x00\x00\x02\x00\x00\x00"s,
       "{} answered /grants/peek with 2 self-grant(s) among 1 pending grant(s) — more than it "
       "counts in all"},
  };
  for (const Case& c : cases) {
    LoopbackServer server(by_path({{"/grants/peek", http_answer(200, c.answer)}}));
    auto peek = client_grants_peek(server.url(), key);
    ASSERT_FALSE(peek) << c.error;
    // The expected text is a runtime value, which fmt takes only through fmt::runtime. The URL is
    // filled in here because it differs for each server.
    EXPECT_EQ(net_error_display(peek.error()),
              "http: " + fmt::format(fmt::runtime(c.error), server.url()));
  }
  // The boundary that must pass: all pending grants may be self-grants.
  LoopbackServer whole(
      by_path({{"/grants/peek", http_answer(200, "\x02\x00\x00\x00\x02\x00\x00\x00"s)}}));
  EXPECT_EQ(*client_grants_peek(whole.url(), key), (PeekCounts{2, 2}));
}

// A host at format 13 is refused and one at 15 is accepted, so a newer host does not stop a push.
TEST(RelayClient, StowChecksTheHostsFormatFirst) {
  const codec::IdentityKeypair key = codec::IdentityKeypair::generate();
  // This server would accept the push, so the single recorded request shows that the client itself
  // stopped after /info.
  LoopbackServer behind(
      by_path({{"/info", http_answer(200, info_json(13))}, {"/stow", http_answer(200, "{}")}}));
  auto refused = client_stow(HostKind::kRelay, behind.url(), key, as_body("bundle"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, format_behind_error(13).message);
  ASSERT_EQ(behind.requests().size(), 1u);
  EXPECT_EQ(behind.requests()[0].path, "/info");

  LoopbackServer current(by_path({{"/info", http_answer(200, info_json(15))},
                                  {"/stow", http_answer(200, "{\"bytes_received\":9}")}}));
  auto first = client_stow(HostKind::kRelay, current.url(), key, as_body("bundle"));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->report, (StowReport{9, std::nullopt}));
  // A host verified once is not asked again.
  ASSERT_TRUE(client_stow(HostKind::kRelay, current.url(), key, as_body("bundle")));
  // One /info ahead of two /stow: the second push relied on the first one's check.
  std::vector<std::string> paths;
  for (const RecordedRequest& request : current.requests()) paths.push_back(request.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/info", "/stow", "/stow"}));
}

// The status was 200, so the push counts as done even though its report is not JSON. An error here
// would tell the caller that a finished upload had failed.
TEST(RelayClient, StowAnswerThatDoesNotReadIsAnEmptyReport) {
  const codec::IdentityKeypair key = codec::IdentityKeypair::generate();
  LoopbackServer server(by_path(
      {{"/info", http_answer(200, info_json(14))}, {"/stow", http_answer(200, "not json")}}));
  auto stowed = client_stow(HostKind::kRelay, server.url(), key, as_body("bundle"));
  ASSERT_TRUE(stowed) << stowed.error().message;
  EXPECT_EQ(stowed->report, StowReport{});
}

// Nothing listens on this port, so the question fails at connecting. The check still passes and
// says why it was skipped, and the second round shows that the reason is given again.
TEST(RelayClient, FormatCheckPassesAHostItCannotAsk) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::refused_port());
  for (int i = 0; i < 2; ++i) {
    const FormatCheck check = check_format_version(url);
    ASSERT_TRUE(std::holds_alternative<FormatPassed>(check));
    EXPECT_THAT(*std::get<FormatPassed>(check).skip_reason,
                HasSubstr("http: info failed against " + url + "/info: could not reach it ("));
  }
}

}  // namespace
}  // namespace varn::net
