/*
 * Exercises the client pipeline end to end against loopback servers whose responders write raw
 * HTTP bytes to the socket. A test scripts the server, builds a call with call_to, sends it
 * through the public functions and checks the message, the failure class, the recorded requests or
 * the timing lines. The client cache, the timing sink and the staging folder are process-wide.
 * Cache tests therefore compare against a size taken beforehand, while TimingLines and StagingIn
 * set the other two for one scope and undo it at its end.
 */
#include "varn-net/client_pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "varn-net/client_timing_sink.hpp"
#include "varn-net/curl_library.hpp"
#include "varn-net/loopback_server_test_util.hpp"

namespace varn::net {
namespace {

using namespace std::chrono_literals;
using test::http_answer;
using test::LoopbackServer;
using test::RecordedRequest;
using test::send_all;
using test::wait_for_close;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;

// Limits small enough that a test of a time-out waits a fraction of a second.
constexpr Nanos kShortLimit = 300ms;

// Builds the call as the pipeline's users do, then replaces its time-out, which for small bodies
// is also the limit that failure messages quote.
RouteCall call_to(const LoopbackServer& server, Route route, Nanos timeout = kShortLimit) {
  RouteCall call = route_request(HostKind::kRelay, server.url(), route);
  call.timeout = timeout;
  return call;
}

// The lambda keeps its own copy of the answer, since the server calls it long after this function
// has returned. Every request gets the same bytes.
LoopbackServer::Responder answering(std::string answer) {
  return [answer](int fd, const RecordedRequest&, int) { send_all(fd, answer); };
}

codec::Bytes request_bytes(std::string_view text) {
  return codec::bytes_of_text(text);
}

std::string body_text(const codec::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The timing lines of the calls a test makes, whatever the process's environment.
class TimingLines {
 public:
  TimingLines() {
    // The sink captures this object's address, so the object has to stay where it is while the
    // sink is set. Lines may arrive from any thread that makes a call, hence the lock.
    set_client_timing_sink([this](std::string_view line) {
      std::lock_guard guard(lock_);
      lines_.emplace_back(line);
    });
  }
  // Clearing the sink waits for a line in progress, and runs before the members are destroyed, so
  // no late line reaches a dead vector.
  ~TimingLines() { set_client_timing_sink({}); }
  std::vector<std::string> lines() {
    std::lock_guard guard(lock_);
    return lines_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> lines_;
};

TEST(HttpClientCache, OneClientPerDeadline) {
  // Deadlines no other test uses, so the counts hold whatever ran before in this process.
  const auto first = build_http_client(4321ms);
  // Taken after the first client exists, so asking for the same deadline again must leave it
  // unchanged.
  const std::size_t size = http_client_cache_size();
  EXPECT_EQ(build_http_client(4321ms), first);
  EXPECT_EQ(http_client_cache_size(), size);
  // One millisecond of difference is enough for another client: deadlines are matched exactly, not
  // rounded into groups.
  EXPECT_NE(build_http_client(4322ms), first);
  EXPECT_EQ(http_client_cache_size(), size + 1);
}

TEST(HttpClientCache, PostsUseTheClientOfTheirBodysDeadline) {
  LoopbackServer server(answering(http_answer(200, "")));
  // With a 7-second time-out, bodies under 256 KiB earn 7 s and from 256 KiB to 7 MiB 14 s.
  RouteCall call = call_to(server, Route::kStow, 7s);
  // The expected growth is two clients for four posts, which holds as long as no earlier call in
  // this process used 7 s or 14 s.
  const std::size_t before = http_client_cache_size();
  // One byte below 256 KiB (262,144), the largest body that still gets the 7 s deadline; the
  // 10-byte post then shares its client.
  ASSERT_TRUE(post_route_checked(call, codec::Bytes(262'143, 'a')));
  ASSERT_TRUE(post_route_checked(call, codec::Bytes(10, 'a')));
  EXPECT_EQ(http_client_cache_size(), before + 1);
  // Exactly 256 KiB, the first size to get 14 s; the 1,000,000-byte post falls in the same step.
  ASSERT_TRUE(post_route_checked(call, codec::Bytes(262'144, 'a')));
  ASSERT_TRUE(post_route_checked(call, codec::Bytes(1'000'000, 'a')));
  EXPECT_EQ(http_client_cache_size(), before + 2);
  // Asking for 7 s and 14 s directly adds nothing to the cache, which shows that the two new
  // clients are the ones with those deadlines.
  build_http_client(7s);
  build_http_client(14s);
  EXPECT_EQ(http_client_cache_size(), before + 2);
  // The body went as it was, with no content type of its own.
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].body.size(), 262'143u);
  EXPECT_EQ(requests[0].path, "/stow");
  EXPECT_THAT(requests[0].head, ::testing::Not(HasSubstr("Content-Type")));
  // libcurl can add an Expect header to larger posts on its own, so the largest body is the one to
  // look at.
  EXPECT_THAT(requests[3].head, ::testing::Not(HasSubstr("Expect")));
}

// Sends, checks and reads as three separate steps, so a case can fail at whichever one its status
// leads to.
TEST(RouteStatus, OnlyTwoHundredsAreAnswers) {
  struct Case {
    std::string answer;
    bool accepted;
    std::string body_or_message;
  };
  // 299 and 300 sit on either side of the upper edge of the accepted range; 204 shows that an
  // empty body is a valid answer.
  const std::vector<Case> cases = {
      {http_answer(200, "hello"), true, "hello"},
      {http_answer(204, ""), true, ""},
      {http_answer(299, "x"), true, "x"},
      {http_answer(300, "many"), false, "relay rejected offer (300 "},
      {http_answer(404, "nothing here"), false, "nothing here"},
      // An interim status with nothing after it is no answer at all.
      {"HTTP/1.1 199 Early\r\n\r\n", false, "offer failed against"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    LoopbackServer server(answering(c.answer));
    const RouteCall call = call_to(server, Route::kOffer);
    // A list, so that the accepted bodies here also pass through the staging file.
    auto answer = send_route_request(call, request_bytes("q"), AnswerKind::kList);
    // Starts as an error so the variable has a value of the right type; each of the three branches
    // below replaces it.
    NetResult<codec::Bytes> body = std::unexpected(NetError::http(""));
    if (!answer) {
      body = std::unexpected(answer.error());
    } else if (auto checked = check_route_status(std::move(*answer), call)) {
      body = read_route_body(*checked, call);
    } else {
      body = std::unexpected(checked.error());
    }
    // Asserted before the contents are touched, because the body may be read only on success and
    // the error only on failure.
    ASSERT_EQ(body.has_value(), c.accepted) << (body ? "" : body.error().message);
    if (c.accepted)
      EXPECT_EQ(body_text(*body), c.body_or_message);
    else
      EXPECT_THAT(body.error().message, HasSubstr(c.body_or_message));
  }
}

TEST(RouteStatus, RedirectIsARejectionAndIsNotFollowed) {
  // The second request would be answered with 200, so a client that followed the redirect would
  // make the post succeed instead of failing quietly in some other way.
  LoopbackServer server([](int fd, const RecordedRequest&, int index) {
    send_all(fd, index == 0 ? http_answer(302, "moved", "Location: /elsewhere\r\n")
                            : http_answer(200, "followed"));
  });
  const RouteCall call = call_to(server, Route::kStow);
  auto result = post_route_checked(call, request_bytes("signed body"));
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message, HasSubstr("relay rejected push (302 "));
  // The post asked for headers only, yet the rejection still quotes the body.
  EXPECT_THAT(result.error().message, HasSubstr("moved"));
  // A single recorded request is the direct proof that the signed body was not sent on to the new
  // location.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(RouteStatus, RejectionBodyIsReadToItsCapOnly) {
  // 204,800 bytes, well over the 65,536 that are kept of a rejection.
  const std::string big(200 * 1024, 'r');
  LoopbackServer server(answering(http_answer(400, big)));
  const RouteCall call = call_to(server, Route::kWants);
  auto result = post_route_bytes(call, request_bytes("x"), AnswerKind::kList);
  ASSERT_TRUE(std::holds_alternative<PostFailed>(result));
  const std::string& text = std::get<PostFailed>(result).text;
  // The two checks together fix the cut to the byte: a run of 65,536 is present and one of 65,537
  // is not.
  EXPECT_THAT(text, HasSubstr(std::string(kRejectionBodyCap, 'r')));
  EXPECT_THAT(text, ::testing::Not(HasSubstr(std::string(kRejectionBodyCap + 1, 'r'))));
}

// An answer that begins, sends the first bytes of what it declares and then waits.
LoopbackServer::Responder stalling(std::string head_and_part, std::chrono::milliseconds hold) {
  // Holds the connection open until the client closes it or the hold runs out, so the client sees
  // silence rather than an ended response.
  return [head_and_part, hold](int fd, const RecordedRequest&, int) {
    send_all(fd, head_and_part);
    wait_for_close(fd, hold);
  };
}

// Runs each fault twice: first through the send-only form, to see where and with which class it
// fails, then through post_route_bytes, to see which of the two failure outcomes it becomes.
TEST(RouteTransport, EachClassThroughAFaultServer) {
  struct Case {
    std::string name;
    LoopbackServer::Responder responder;
    std::optional<TransportClass> before_answer;  // the send's class, else the body's text
    std::string text;                             // a pattern the message contains
    bool unreachable;                             // post_route_bytes' outcome
  };
  // Accepts the request and writes nothing, so the client's wait for headers is what runs out.
  const LoopbackServer::Responder silent = [](int fd, const RecordedRequest&, int) {
    wait_for_close(fd, 3s);
  };
  // A case with a class fails in the send. The others have received headers, so the send succeeds
  // and the failure appears when the body is read. A cut body is not unreachable: the host ended
  // the response itself, and nothing timed out.
  const std::vector<Case> cases = {
      {"silent before headers", silent, TransportClass::kAnswerNotBegun,
       R"(: no answer began within 0\.3 s, this client's limit on waiting for one, with the )"
       R"(connection still open, and the wait lasted [0-9]+\.[0-9] s \(.+\)\.)",
       true},
      {"stalled body", stalling("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789", 3s),
       std::nullopt,
       R"(: the answer stopped arriving: no bytes for 0\.3 s, this client's limit on silence )"
       R"(mid-answer, with the connection still open, and the wait lasted [0-9]+\.[0-9] s \(.+\)\.)",
       true},
      {"cut body", answering("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"),
       std::nullopt, R"(: the response ended early \(.+\)\.)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = std::make_unique<LoopbackServer>(c.responder);
    const RouteCall call = call_to(*server, Route::kHaves);
    const auto started = std::chrono::steady_clock::now();
    auto sent = post_route_json(call, request_bytes("q"));
    if (c.before_answer) {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().transport, c.before_answer);
      // The wait record is optional, so it is asserted before it is dereferenced.
      ASSERT_TRUE(sent.error().wait);
      EXPECT_EQ(sent.error().wait->kind, WaitRecord::Kind::kClientHeaders);
      // The one-byte body does not lengthen the deadline, so the recorded limit is the call's own
      // 300 ms.
      EXPECT_EQ(sent.error().wait->limit, kShortLimit);
      EXPECT_GE(sent.error().wait->waited, kShortLimit);
      EXPECT_THAT(sent.error().error.message, ContainsRegex(c.text));
    } else {
      // Headers had arrived, so the send counts as a success although the body is already known to
      // be broken.
      ASSERT_TRUE(sent);
      auto body = read_route_body(*sent, call);
      ASSERT_FALSE(body);
      EXPECT_THAT(body.error().message, ContainsRegex(c.text));
    }
    // Well before the server would have given up on its side.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    // A new server for the second run, so it does not start from whatever the first exchange left
    // on the connection.
    auto server_again = std::make_unique<LoopbackServer>(c.responder);
    const PostOutcome outcome = post_route_bytes(call_to(*server_again, Route::kHaves),
                                                 request_bytes("q"), AnswerKind::kList);
    EXPECT_EQ(std::holds_alternative<PostUnreachable>(outcome), c.unreachable);
    EXPECT_EQ(std::holds_alternative<PostFailed>(outcome), !c.unreachable);
  }
}

// Nothing listens on the port, so the connection fails at once and no time-out is involved; it
// still counts as unreachable.
TEST(RouteTransport, RefusedPortIsUnreachable) {
  RouteCall call = route_request(
      HostKind::kRelay, "http://127.0.0.1:" + std::to_string(test::refused_port()), Route::kHaves);
  auto sent = post_route_json(call, {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().transport, TransportClass::kUnreachable);
  EXPECT_THAT(sent.error().error.message,
              HasSubstr("haves failed against " + call.url + ": could not reach it ("));
  EXPECT_TRUE(
      std::holds_alternative<PostUnreachable>(post_route_bytes(call, {}, AnswerKind::kList)));
}

// A scheme that is not spoken is classed as an incomplete request, not as an unreachable host, so
// post_route_bytes would report it as PostFailed.
TEST(RouteTransport, OnlyHttpAndHttpsAreSpoken) {
  for (const std::string base : {"file:///etc", "ftp://127.0.0.1:1", "not a url at all"}) {
    SCOPED_TRACE(base);
    auto sent = post_route_json(route_request(HostKind::kRelay, base, Route::kHaves), {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().transport, TransportClass::kIncomplete);
    EXPECT_THAT(sent.error().error.message, HasSubstr(": the request did not complete ("));
  }
}

// The server answers the TLS handshake with plain text or not at all, so the request ends before
// any HTTP status could be read.
TEST(RouteTransport, HttpsToAPlainServerDoesNotComplete) {
  LoopbackServer server(answering(http_answer(200, "plain")), false);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port());
  auto sent = post_route_json(route_request(HostKind::kRelay, url, Route::kHaves), {});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().transport, TransportClass::kIncomplete);
  EXPECT_THAT(sent.error().error.message,
              HasSubstr("haves failed against " + url + "/haves: the request did not complete ("));
}

TEST(RouteTransport, LoopbackTrafficBypassesAnyProxy) {
  // A proxy address that refuses connections: if the call went through it, the call would fail, so
  // a 200 proves the direct route.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test::refused_port());
  ::setenv("http_proxy", dead.c_str(), 1);
  ::setenv("HTTP_PROXY", dead.c_str(), 1);
  LoopbackServer server(answering(http_answer(200, "direct")));
  // The result is kept and the variables are cleared before anything is asserted, because a
  // failing ASSERT returns at once and would leave the dead proxy set for later tests.
  auto body = get_route(call_to(server, Route::kInfo), std::nullopt);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(body_text(*body), "direct");
}

TEST(CurlLibrary, AMissingLibraryIsNamed) {
  // A name that no loader should find, so the error must come from opening it and carry the name
  // that was tried.
  auto opened = open_curl_library("libvarn-no-such-curl.so.4");
  ASSERT_FALSE(opened);
  EXPECT_THAT(opened.error(), HasSubstr("cannot open libcurl (libvarn-no-such-curl.so.4): "));
  // The failed attempt under another name leaves the process's own library usable.
  EXPECT_TRUE(curl_library());
}

TEST(RouteTransport, CallerDeadlineBoundsTheWholeGet) {
  // The server trickles a byte every 100 ms: no silence reaches the client's limit, the caller's
  // deadline ends the exchange.
  LoopbackServer server([](int fd, const RecordedRequest&, int) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    // Up to 30 bytes over 3 s, far short of the 100 declared, so the body cannot complete within
    // the caller's 400 ms. MSG_NOSIGNAL makes a closed connection end the loop through the return
    // value instead of raising SIGPIPE.
    for (int i = 0; i < 30 && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1; ++i)
      std::this_thread::sleep_for(100ms);
  });
  // 5 s as the client's own limit, so it cannot be what ends the call; the message must quote 0.4
  // s.
  RouteCall call = call_to(server, Route::kInfo, 5s);
  const auto started = std::chrono::steady_clock::now();
  auto body = get_route(call, 400ms);
  ASSERT_FALSE(body);
  EXPECT_THAT(body.error().message,
              ContainsRegex(R"(: it did not answer within 0\.4 s, this client's deadline for it, )"
                            R"(and the wait lasted [0-9]+\.[0-9] s \(.+\)\.)"));
  // Below the 3 s the server would keep sending, so the client ended the exchange itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(RouteTransport, CallerDeadlineBoundsTheWholeBytePost) {
  // As for the GET: a byte every 100 ms keeps every silence short, and only the caller's
  // deadline ends the exchange, as a host that cannot be reached in time.
  LoopbackServer server([](int fd, const RecordedRequest&, int) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 30 && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1; ++i)
      std::this_thread::sleep_for(100ms);
  });
  const auto started = std::chrono::steady_clock::now();
  // The same two limits as in the GET test, 5 s for the call and 400 ms for the caller, now with a
  // request body.
  const PostOutcome outcome = post_route_bytes(call_to(server, Route::kRef, 5s), request_bytes("q"),
                                               AnswerKind::kJson, 400ms);
  // Yields null for the other two outcomes, so the assertion below covers both a success and a
  // PostFailed.
  const auto* unreachable = std::get_if<PostUnreachable>(&outcome);
  ASSERT_NE(unreachable, nullptr);
  EXPECT_THAT(unreachable->text,
              ContainsRegex(R"(: it did not answer within 0\.4 s, this client's deadline for it, )"
                            R"(and the wait lasted [0-9]+\.[0-9] s \(.+\)\.)"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(RouteCaps, DeclaredLengthOverTheCapIsNotRead) {
  // A JSON answer stays in memory while the other two are staged on disk; the declared length must
  // be refused on both paths.
  for (const AnswerKind kind : {AnswerKind::kJson, AnswerKind::kList, AnswerKind::kBundle}) {
    const std::uint64_t cap = answer_cap(kind);
    SCOPED_TRACE(cap);
    // It declares one byte too many, then sends a little and holds the connection open.
    LoopbackServer server(stalling(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(cap + 1) + "\r\n\r\nabc", 3s));
    // 10 s is longer than the server's 3 s hold, so a time-out cannot be mistaken for the refusal.
    const RouteCall call = call_to(server, Route::kFetch, 10s);
    const auto started = std::chrono::steady_clock::now();
    const PostOutcome outcome = post_route_bytes(call, request_bytes("q"), kind);
    ASSERT_TRUE(std::holds_alternative<PostFailed>(outcome));
    EXPECT_THAT(std::get<PostFailed>(outcome).text,
                HasSubstr("the answer was over this build's cap for it (the answer passed " +
                          std::to_string(cap) + " bytes, the most this build reads for /fetch)"));
    // Less than the 3 s hold: the call failed on the declared length without waiting for more
    // bytes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  EXPECT_EQ(answer_cap(AnswerKind::kJson), 4u << 20);
  EXPECT_EQ(answer_cap(AnswerKind::kList), 256u << 20);
  EXPECT_EQ(answer_cap(AnswerKind::kBundle), std::uint64_t{4} << 30);
}

// The other half of the cap rule: with no length announced, the client finds out only by counting
// what arrives.
TEST(RouteCaps, AnUndeclaredBodyStopsAtTheCap) {
  const std::uint64_t cap = answer_cap(AnswerKind::kJson);
  struct Case {
    std::uint64_t size;
    bool read;
  };
  // The cap is inclusive: 4,194,304 bytes are read whole and one more fails the call.
  for (const Case c : {Case{cap, true}, Case{cap + 1, false}}) {
    SCOPED_TRACE(c.size);
    LoopbackServer server([&](int fd, const RecordedRequest&, int) {
      // Without a Content-Length the body ends where the connection does, so nothing warns the
      // client of the size beforehand.
      send_all(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
      send_all(fd, std::string(c.size, '{'));
    });
    const RouteCall call = call_to(server, Route::kInfo, 10s);
    auto body = get_route(call, std::nullopt);
    ASSERT_EQ(body.has_value(), c.read);
    if (c.read)
      EXPECT_EQ(body->size(), cap);
    else
      EXPECT_THAT(body.error().message, HasSubstr("the answer was over this build's cap for it "
                                                  "(the answer passed 4194304 bytes, the most "
                                                  "this build reads for /info)"));
  }
}

// Makes five calls that end in different ways and expects exactly five lines, in the order of the
// calls.
TEST(RouteTiming, OneLinePerCallInEachForm) {
  TimingLines timing;
  LoopbackServer server([](int fd, const RecordedRequest& request, int) {
    if (request.path == "/info") return send_all(fd, http_answer(200, "{}"));
    if (request.path == "/grant") return send_all(fd, http_answer(200, "ok"));
    // For any other path: 10 of 100 declared bytes and then the end, which makes the body fail
    // after good headers.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  });
  const std::string host = "127.0.0.1:" + std::to_string(server.port());
  const std::string num = R"(\d+\.\d)";

  ASSERT_TRUE(get_route(call_to(server, Route::kInfo), std::nullopt));
  // Reads no body on success, so its line shows 0 bytes received of the 2 declared.
  ASSERT_TRUE(post_route_checked(call_to(server, Route::kGrant), request_bytes("12345")));
  {
    const RouteCall call = call_to(server, Route::kFetch);
    // The send succeeds because the headers came; the line is written when the read below meets
    // the body's failure.
    auto answer = send_route_request(call, request_bytes("abc"), AnswerKind::kBundle);
    ASSERT_TRUE(answer);
    EXPECT_FALSE(read_route_body(*answer, call));
  }
  {
    // Read to its end, then dropped: one line, not two.
    const RouteCall call = call_to(server, Route::kInfo);
    auto answer = send_route_request(call, {}, AnswerKind::kJson);
    ASSERT_TRUE(answer);
    ASSERT_TRUE(read_route_body(*answer, call));
  }
  const RouteCall refused = route_request(
      HostKind::kRelay, "http://127.0.0.1:" + std::to_string(test::refused_port()), Route::kHaves);
  // Fails before any headers, so its line has no status, and "?" stands where the answer's size
  // would be.
  EXPECT_FALSE(post_route_checked(refused, request_bytes("xy")));

  const std::vector<std::string> lines = timing.lines();
  ASSERT_EQ(lines.size(), 5u);
  // One pattern per call, in the order made. The sizes follow from the calls: "abc" is 3 bytes
  // sent, "xy" is 2, and a GET sends 0.
  const std::vector<std::string> patterns = {
      "GET /info -> 200 headers in " + num + "ms, then body in " + num +
          "ms; sent 0B, answer 2B; host " + host,
      "POST /grant -> 200 headers in " + num +
          "ms, then body not read to its end; sent 5B, answer 0B of 2B; host " + host,
      "POST /fetch -> 200 headers in " + num + "ms, then body failed after " + num +
          R"(ms \(.+\); sent 3B, answer 10B of 100B; host )" + host,
      "GET /info -> 200 headers in " + num + "ms, then body in " + num +
          "ms; sent 0B, answer 2B; host " + host,
      R"(POST /haves -> transport error \(.+\) after )" + num +
          R"(ms with no headers; sent 2B, answer \?B; host 127\.0\.0\.1:\d+)",
  };
  // The counter runs for the whole process, so the first number depends on the tests before; what
  // must hold is that the next four follow it without a gap.
  std::uint64_t first = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    std::smatch match;
    // regex_match has to cover the whole line, so extra text at either end fails the test as well.
    ASSERT_TRUE(std::regex_match(
        lines[i], match, std::regex(R"(varn-net: #(\d+) )" + patterns[i] + R"(; t\+\d+ms)")));
    const std::uint64_t number = std::stoull(match[1]);
    if (i == 0) first = number;
    EXPECT_EQ(number, first + i);
  }
}

TEST(JsonPost, PostsTheDocumentWhateverTheAnswer) {
  LoopbackServer server(answering(http_answer(500, "no thanks")));
  // Taken before the post to show below that its client did not enter the shared cache.
  const std::size_t clients = http_client_cache_size();
  auto answer = post_json(server.url("/telemetry"), R"({"a":1})", 2s);
  ASSERT_TRUE(answer) << answer.error();
  // A route call would turn a 500 into a rejection; here it comes back as an ordinary result with
  // its body.
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(body_text(answer->body), "no thanks");
  EXPECT_EQ(http_client_cache_size(), clients);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"a":1})");
  EXPECT_THAT(requests[0].head, HasSubstr("content-type: application/json\r\n"));
}

TEST(JsonPost, TheTimeOutBoundsTheWholeRequest) {
  // A collector that trickles its whole body a byte at a time never falls silent for long, yet
  // the post must end at its time-out, not when the collector has finished.
  LoopbackServer server([](int fd, const RecordedRequest&, int) {
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 60\r\n\r\n");
    // The 60 declared bytes take about 3 s to send. A post that outlasted its 400 ms would receive
    // them all and succeed, so a failed result shows that the time-out ended it.
    for (int i = 0; i < 60 && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1; ++i)
      std::this_thread::sleep_for(50ms);
  });
  auto answer = post_json(server.url("/telemetry"), "{}", 400ms);
  EXPECT_FALSE(answer);
}

TEST(JsonPost, RefusesByTheSchemeRuleAndReportsFailures) {
  // Refused on the scheme before any connection is tried, so the test does not depend on how the
  // name resolves.
  auto refused = post_json("http://example.invalid/t", "{}", 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "refusing to post telemetry to http://example.invalid/t: NotHttps");
  // A refused connection gives an error as well, and its text is checked just for being there.
  auto dead =
      post_json("http://127.0.0.1:" + std::to_string(test::refused_port()) + "/t", "{}", 1s);
  ASSERT_FALSE(dead);
  EXPECT_FALSE(dead.error().empty());
}

}  // namespace
}  // namespace varn::net

namespace varn::net {
namespace {

// The folder staging files are made in, for one test; the one before is put back after.
class StagingIn {
 public:
  // Remembers the current folder in the initialiser, before the body replaces it; the other way
  // round the destructor would restore the test's own folder.
  explicit StagingIn(std::filesystem::path dir) : before_(answer_staging_dir()) {
    set_answer_staging_dir(std::move(dir));
  }
  ~StagingIn() { set_answer_staging_dir(before_); }
  // A copy would put the old folder back when it died, while the original was still in use.
  StagingIn(const StagingIn&) = delete;
  StagingIn& operator=(const StagingIn&) = delete;

 private:
  std::filesystem::path before_;
};

// The three kinds must read back the same bytes, although two come from a mapped file and one from
// memory, and none may leave an entry in the folder.
TEST(AnswerStaging, ListsAndBundlesAreReadFromAFileThatLeavesNoNameAndJsonStaysInMemory) {
  // The process id keeps test runs side by side out of each other's folder, which matters because
  // the test expects it to be empty.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("varn-staging-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const StagingIn staging(dir);
  const std::string body(100000, 'z');
  for (const AnswerKind kind : {AnswerKind::kJson, AnswerKind::kList, AnswerKind::kBundle}) {
    LoopbackServer server(answering(http_answer(200, body)));
    const RouteCall call = call_to(server, Route::kFetch, 5s);
    auto answer = send_route_request(call, request_bytes("q"), kind);
    ASSERT_TRUE(answer);
    auto read = read_route_answer(*answer, call);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(codec::as_text(read->view())), body);
    // Letting pages go loses none of the bytes: they read back from the file.
    read->release(read->view());
    EXPECT_EQ(std::string(codec::as_text(read->view())), body);
    // Checked while the mapped answer is still alive, so the file has no name even during use, not
    // merely after it is closed.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
  }
  std::filesystem::remove_all(dir);
}

TEST(AnswerStaging, AFolderThatTakesNoStagingFileFailsTheCallNamingIt) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("varn-no-staging-" + std::to_string(::getpid()));
  // The folder is deliberately not created, so opening a staging file in it must fail.
  const StagingIn staging(dir);
  LoopbackServer server(answering(http_answer(200, "abc")));
  const RouteCall call = call_to(server, Route::kFetch, 5s);
  auto answer = send_route_request(call, request_bytes("q"), AnswerKind::kBundle);
  // The staging file is opened before the exchange, so the send itself fails, although the server
  // would have answered with 200.
  ASSERT_FALSE(answer);
  EXPECT_THAT(net_error_display(answer.error()),
              HasSubstr("could not make a staging file for the answer in " + dir.string()));
}

}  // namespace
}  // namespace varn::net
