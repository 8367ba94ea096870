/*
 * Drives the forge client against a loopback HTTP server that plays back scripted raw answers, and
 * compares both the outcome of each call and the requests the server recorded. The script is
 * consumed strictly in request order, so within a test the order of client calls must match the
 * order of the answers. Recorded bodies are opened as signed envelopes made by one identity shared
 * by the whole process, then compared with a fresh encoding of the expected payload. The recovery
 * after a lost ingest answer and the reading of a whole thread are also tested without a server,
 * through injected functions for asking, sleeping and fetching a page. Expected failure texts are
 * spelled out at length, so rewording a message in the client means changing it here too.
 */
#include "varn-net/forge_client.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "varn-codec/signed_envelope.hpp"
#include "varn-net/loopback_server_test_util.hpp"
#include "varn-net/wire_codecs.hpp"

namespace varn::net::forge_client_test {
namespace {

using codec::Bytes;
using codec::ForgeTip;
using codec::Oid;
using test::http_answer;
using test::LoopbackServer;
using test::RecordedRequest;
using test::send_all;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Builds an id or key whose bytes all hold the same value. The cast keeps the low eight bits, so
// values from 0 to 255 give distinct results, while 256 would equal 0.
template <class Fixed>
Fixed filled(int n) {
  // Left uninitialized here because the fill below writes every byte.
  Fixed f;
  f.bytes.fill(static_cast<std::uint8_t>(n));
  return f;
}

Oid oid(int n) {
  return filled<Oid>(n);
}

// Writes a tip as a forge would answer it: format header, generation, then the list of heads, in
// that order. The result is dereferenced unchecked, so the heads must be something the writer
// accepts.
std::string tip_body(std::uint64_t generation, std::vector<Oid> heads) {
  codec::ByteWriter out;
  out.write_format_header();
  out.write_u64(generation);
  codec::write_id_list(out, heads);
  return std::string(codec::as_text(*std::move(out).finish()));
}

std::string as_string(const Bytes& bytes) {
  return std::string(codec::as_text(bytes));
}

// The key pair is generated once per process and kept, so the key that signs a call is the one
// signed_payload later expects as the signer.
const codec::IdentityKeypair& me() {
  static const codec::IdentityKeypair identity = codec::IdentityKeypair::generate();
  return identity;
}

// The payload of a recorded request, after checking it is signed by this test's identity.
Bytes signed_payload(const RecordedRequest& request) {
  auto opened = codec::open_envelope(codec::as_bytes(request.body), {});
  EXPECT_TRUE(opened) << request.path;
  // ASSERT macros need a function returning void, so this helper records the failure with EXPECT
  // and then leaves by hand, before the unopened envelope is dereferenced.
  if (!opened) return {};
  EXPECT_EQ(opened->signer, me().public_key);
  return Bytes(opened->payload.begin(), opened->payload.end());
}

// A server that answers the n-th request with the n-th scripted answer (the last one repeated).
LoopbackServer::Responder scripted(std::vector<std::string> answers) {
  // The answers are captured by value because the server calls the responder long after this
  // function has returned.
  return [answers](int fd, const RecordedRequest&, int index) {
    // An index past the end is held at the last answer: with two answers, requests 0, 1, 2 and 3
    // get answers 0, 1, 1 and 1. The script must hold at least one answer, since size() - 1 would
    // wrap on an empty one.
    send_all(fd, answers[std::min<std::size_t>(index, answers.size() - 1)]);
  };
}

// Turns an outcome into one line of text, so that a table of cases can compare kind and content at
// once. std::visit needs an overload for each alternative, so adding one to IngestOutcome stops
// this from compiling until it is handled here.
std::string describe(const IngestOutcome& outcome) {
  struct {
    std::string operator()(const IngestAccepted& a) {
      return "accepted " + std::to_string(a.tip.generation);
    }
    std::string operator()(const IngestTipMoved& m) {
      return "moved " + std::to_string(m.tip.generation);
    }
    std::string operator()(const IngestUndescended& u) {
      std::string out = "undescended";
      // Two hex digits identify a head because test ids repeat a single byte: oid(0xb2) shows as
      // "b2".
      for (const Oid& h : u.heads) out += " " + codec::hex_encode(h).substr(0, 2);
      return out;
    }
    std::string operator()(const IngestTakenAfterLostAnswer& t) {
      return "taken " + std::to_string(t.tip.generation) + " after: " + t.lost;
    }
    std::string operator()(const IngestFailed& f) { return "failed: " + f.text; }
  } visitor;
  return std::visit(visitor, outcome);
}

TEST(ForgeUrl, Namespace) {
  struct Case {
    std::string url;
    std::string outcome;
  };
  // The third case holds "/k/" twice and is split at the first, leaving the second inside the
  // namespace. The last two differ by one slash: with it the namespace is empty and the split
  // succeeds, without it there is no "/k/" at all and the split fails.
  const Case cases[] = {
      {"https://f.example/k/ab12/repo", "ab12/repo"},
      {"https://f.example/k/ab12/repo///", "ab12/repo"},
      {"https://f.example/x/k/ab/k/r/", "ab/k/r"},
      {"https://f.example/k/", ""},
      {"https://f.example/k",
       "! 'https://f.example/k' is not a repo-scoped forge URL: it names no "
       "repo, so the remote must name one (…/k/<owner pubkey hex>/<repo>)"},
  };
  for (const Case& c : cases) {
    auto ns = split_forge_url(c.url, "it names no repo");
    // The "! " prefix marks a failure, so an error text cannot be mistaken for a namespace the
    // split returned.
    EXPECT_EQ(ns ? *ns : "! " + ns.error(), c.outcome) << c.url;
  }
}

TEST(ForgeCalls, SignedPayloadsAtTheRemoteUrl) {
  // One answer for each call below, in order: tip, posture, deposit, decline. The explicit length
  // of 4 is needed because the posture bytes contain zeros, at which a plain C string would end.
  LoopbackServer server(scripted({http_answer(200, tip_body(3, {oid(1)})),
                                  http_answer(200, std::string("\x0e\x00\x02\x00", 4)),
                                  http_answer(200, "ignored"), http_answer(204, "")}));
  // The two trailing slashes are deliberate: the recorded paths checked below show a single slash
  // before the route.
  const std::string url = server.url("/k/ab/r//");
  // Comparing the expected directly with a value is false when it holds an error, so a failed call
  // fails here without a separate check.
  EXPECT_EQ(client_ref(url, me()), (ForgeTip{3, {oid(1)}}));
  auto posture = client_propose_posture(url, me());
  ASSERT_TRUE(posture);
  EXPECT_EQ(*posture, (codec::Posture{true, false}));
  const Bytes grant{7, 7};
  EXPECT_TRUE(client_grants_deposit(url, me(), std::vector<Bytes>{grant}));
  EXPECT_TRUE(client_propose_decline(url, me(), {"ab/r", filled<codec::ChangeId>(1), oid(2), {}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  const char* paths[] = {"/k/ab/r/ref", "/k/ab/r/propose/posture", "/k/ab/r/grants/deposit",
                         "/k/ab/r/propose/decline"};
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].path, paths[i]);
  }
  // The tip and posture asks carry the bare envelope of an empty payload.
  EXPECT_EQ(requests[0].body.size(), codec::kSignedEnvelopeHeaderSize);
  EXPECT_TRUE(signed_payload(requests[0]).empty());
  EXPECT_TRUE(signed_payload(requests[1]).empty());
  // Encoding the same arguments again gives the payload to expect, which shows that the client
  // signed exactly that encoding and added nothing to it.
  EXPECT_EQ(signed_payload(requests[2]), *codec::encode_grant_deposit(std::vector<Bytes>{grant}));
  EXPECT_EQ(signed_payload(requests[3]),
            *codec::encode_decline_request({"ab/r", filled<codec::ChangeId>(1), oid(2), {}}));
}

TEST(ForgeCalls, AnswersThatDoNotReadAndCaps) {
  codec::Proposal proposal{filled<codec::ChangeId>(1),  oid(2), filled<codec::PublicKey>(3),
                           codec::ProposalState::kOpen, 0,      {}};
  Bytes list = *codec::encode_proposal_list(std::vector{proposal});
  const std::string open = "\x04\x00\x00\x00open";
  std::string merged = as_string(list);
  merged.replace(merged.find(open), open.size(), std::string("\x06\x00\x00\x00merged", 10));
  // Declares 4194305 bytes, one more than 4 MiB, and sends no body. The failure expected below is
  // the cap and not a cut answer, so the declared length alone must be enough to refuse it.
  const std::string over_cap = "HTTP/1.1 200 X\r\nContent-Length: 4194305\r\n\r\n";
  // Each call takes the next answer: the first three serve the table, the fourth the capped tip
  // and the fifth the list that reads. Moving a case or adding a call shifts all the answers after
  // it.
  LoopbackServer server(scripted({http_answer(200, merged), http_answer(200, "\x0e"),
                                  http_answer(200, std::string("\x0e\x00\x01", 3)), over_cap,
                                  http_answer(200, as_string(list))}));
  const std::string url = server.url("/k/ab/r");
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string failure;
  };
  // Takes results of different value types and gives the display text of the failure. client_ref
  // does not go through it because its error is already that text.
  const auto error_of = [](const auto& result) {
    return result ? std::string("<succeeded>") : net_error_display(result.error());
  };
  const Case cases[] = {
      {"unknown state", [&] { return error_of(client_propose_list(url, me(), "ab/r")); },
       "http: this host reported the proposal state merged, which this build does not know — "
       "upgrade rather than reading it as open"},
      {"a cut tip", [&] { return client_ref(url, me()).error(); }, "http: bundle truncated"},
      {"one posture byte", [&] { return error_of(client_propose_posture(url, me())); },
       "http: bundle truncated"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.failure) << c.name;
  auto capped = forge_tip_call(url, me());
  ASSERT_FALSE(capped);
  EXPECT_THAT(capped.error().message, HasSubstr("the answer was over this build's cap for it (the "
                                                "answer passed 4194304 bytes, the most this "
                                                "build reads for /ref)"));
  // The list as it was first encoded reads back equal to the proposal it was made from, after the
  // failures above, so those come from their answers and not from the route or the connection.
  auto listed = client_propose_list(url, me(), "ab/r");
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector{proposal});
  EXPECT_EQ(signed_payload(server.requests().back()), *codec::encode_list_request("ab/r"));
}

// A reader's cap lowers the route's and never raises it.
TEST(ForgeCalls, ACallersCapOnlyLowersTheRoutes) {
  const std::string tip = tip_body(3, {oid(1), oid(2)});
  LoopbackServer server(
      scripted({http_answer(200, tip), "HTTP/1.1 200 X\r\nContent-Length: 4194305\r\n\r\n"}));
  const std::string url = server.url("/k/ab/r");
  ForgeCallBounds bounds;
  // One byte below the size of the tip is the tightest failing case: the answer would fit the
  // route's 4 MiB but not the caller's bound, and the message names the caller's number.
  bounds.cap = tip.size() - 1;
  auto lowered = forge_tip_call(url, me(), bounds);
  ASSERT_FALSE(lowered);
  EXPECT_THAT(
      lowered.error().message,
      HasSubstr(fmt::format("the answer passed {} bytes, the most this build reads for /ref",
                            tip.size() - 1)));
  // 2^40 bytes lies far above the route's 4194304, and the failure must still name the route's
  // number. The 64-bit operand is needed because shifting a plain int by 40 is undefined.
  bounds.cap = std::uint64_t{1} << 40;
  auto kept = forge_tip_call(url, me(), bounds);
  ASSERT_FALSE(kept);
  EXPECT_THAT(kept.error().message,
              HasSubstr("the answer passed 4194304 bytes, the most this build reads for /ref"));
}

// What answered is not a forge: a page of text or a zero byte is named as no forge's answer at
// the route asked, where a version just past this build's is still a newer forge's format.
TEST(ForgeCalls, AnAnswerThatIsNoForgesIsNamedSo) {
  // The third answer starts with 15, one past the highest version the messages name, and so gets
  // the upgrade text instead. Explicit lengths keep the zero bytes inside the strings.
  LoopbackServer server(scripted({http_answer(200, "<html>sign in</html>"),
                                  http_answer(200, std::string("\x00\x00\x01\x00", 4)),
                                  http_answer(200, std::string("\x0f\x00\x01\x00", 4)),
                                  http_answer(200, "{\"heads\":[]}")}));
  const std::string url = server.url("/k/ab/r");
  const auto error_of = [](const auto& result) {
    return result ? std::string("<succeeded>") : net_error_display(result.error());
  };
  // Builds the refusal expected for a foreign answer from what varies in it: the route's path and
  // the first byte in hex. The page of text begins with '<' (0x3c) and the JSON with '{' (0x7b).
  const auto foreign = [&](std::string_view path, std::string_view byte) {
    return "http: the answer to " + std::string(path) + " from " + url +
           " is not a forge's answer: it begins with the byte " + std::string(byte) +
           ", where a forge's answer begins with its format version (1 to 14), so something "
           "other than a varn forge answered there — `varn remote info <name>` says what that "
           "host is";
  };
  const struct {
    const char* name;
    std::function<std::string()> call;
    std::string failure;
  } cases[] = {
      {"a page for a tip", [&] { return client_ref(url, me()).error(); }, foreign("/ref", "0x3c")},
      {"a zero for a posture", [&] { return error_of(client_propose_posture(url, me())); },
       foreign("/propose/posture", "0x00")},
      {"a newer format", [&] { return error_of(client_propose_posture(url, me())); },
       "http: unsupported format version v15 — upgrade varn (this build reads up to v14)"},
      {"JSON for an address list", [&] { return error_of(client_wants_list(url, me(), {})); },
       foreign("/wants", "0x7b")},
  };
  for (const auto& c : cases) EXPECT_EQ(c.call(), c.failure) << c.name;
}

// The forge took the grants once it answered 2xx: an answer body past any cap changes nothing.
TEST(ForgeCalls, ADepositIsDoneOnItsStatus) {
  // The first answer declares one byte more than 4 MiB and then closes without a body, so a client
  // that tried to read it would fail. The second shows that a status outside 2xx is still a
  // failure.
  LoopbackServer server(
      scripted({"HTTP/1.1 200 X\r\nContent-Length: 4194305\r\nConnection: close\r\n\r\n",
                http_answer(500, "down")}));
  const std::string url = server.url("/k/ab/r");
  const std::vector<Bytes> grants{{7, 7}};
  auto taken = client_grants_deposit(url, me(), grants);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // result that holds success.
  EXPECT_TRUE(taken) << net_error_display(taken.error());
  auto refused = client_grants_deposit(url, me(), grants);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message,
              StartsWith("forge rejected grant deposit at " + url + "/grants/deposit (500 "));
}

// Runs the recovery alone with a base generation of 4. Five asks have four waits between them and
// none after the last. An ask that fails uses up a turn like a tip still at generation 4, while a
// moved tip ends the asking at once.
TEST(ForgeIngestRecovery, AsksFiveTimesAtMost) {
  const std::vector<Oid> pushed{oid(1), oid(2)};
  const NetError down = NetError::http("ref failed: down");
  struct Case {
    const char* name;
    std::vector<NetResult<ForgeTip>> answers;
    std::string outcome;
    std::vector<int> sleeps;
  };
  const std::string lost = "http: push failed against u: the response ended early (x).";
  // Heads are compared without regard to order: the push of heads 1 and 2 is recognized in a tip
  // listing 2 and 1. Sharing a head is not enough, so a tip over 1, 3 and 4 counts as moved
  // elsewhere.
  const Case cases[] = {
      {"still the base generation",
       std::vector<NetResult<ForgeTip>>(5, ForgeTip{4, {oid(9)}}),
       "failed: " + lost +
           "\n  Asked 5 times afterwards whether the forge took this push, and its tip was still "
           "generation 4, so it had not taken it and still may: `varn push` again reads where it "
           "stands.",
       {1, 2, 4, 8}},
      {"the fifth ask failed",
       {ForgeTip{4, {}}, ForgeTip{4, {}}, ForgeTip{4, {}}, ForgeTip{4, {}}, std::unexpected(down)},
       "failed: " + lost +
           "\n  Asked 5 times afterwards whether the forge took this push, and the last ask failed "
           "too (http: ref failed: down), so it had not taken it and still may: `varn push` again "
           "reads where it stands.",
       {1, 2, 4, 8}},
      {"moved to this push's heads",
       {std::unexpected(down), ForgeTip{5, {oid(2), oid(1)}}},
       "taken 5 after: " + lost,
       {1}},
      {"moved elsewhere",
       {ForgeTip{4, {}}, ForgeTip{4, {}}, ForgeTip{6, {oid(1), oid(3), oid(4)}}},
       "failed: " + lost +
           "\n  Asked afterwards, the forge's tip is generation 6 over 3 head(s) that are not this "
           "push's, so whether it took this push before its tip moved on is not known here: `varn "
           "pull`, then push again.",
       {1, 2}},
  };
  for (const Case& c : cases) {
    // Each case must list exactly as many answers as the recovery asks for. One ask too many would
    // call front() on an empty deque, and one too few leaves an answer behind for the check at the
    // end of the loop.
    std::deque<NetResult<ForgeTip>> answers(c.answers.begin(), c.answers.end());
    std::vector<int> slept;
    const auto outcome = ask_after_lost_ingest(
        lost, 4, pushed,
        [&] {
          // Copied out before pop_front destroys the element.
          auto next = answers.front();
          answers.pop_front();
          return next;
        },
        [&](std::chrono::seconds s) { slept.push_back(static_cast<int>(s.count())); });
    EXPECT_EQ(describe(outcome), c.outcome) << c.name;
    EXPECT_EQ(slept, c.sleeps) << c.name;
    EXPECT_TRUE(answers.empty()) << c.name;
  }
}

TEST(ForgeIngest, EachStatus) {
  const std::string h1 = codec::hex_encode(oid(0xa1));
  std::string upper = codec::hex_encode(oid(0xb2));
  // Upper-case digits check that a head is read whatever the case of its hex. The inner cast
  // matters because toupper is defined only for values that fit an unsigned char, or EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Promises 100 bytes, sends a shorter tip and closes, which the client must treat as a lost
  // answer. The generation 9 in the cut body must not show up: the expected outcome carries the 2
  // read from /ref.
  const std::string cut_200 =
      "HTTP/1.1 200 X\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" + tip_body(9, {});
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // /ingest's, then the /ref asks'
    std::string outcome;
    std::size_t asks;  // requests after the ingest
  };
  // The heads case mixes two good lines, one in upper case and ended by CR LF, with three to skip:
  // digits that are not hex, a line without the word "head", and an id of 66 digits. What remains
  // is b2, then a1, in line order. The last case scripts only one /ref answer and relies on it
  // being repeated for all five asks.
  const Case cases[] = {
      {"accepted", {http_answer(200, tip_body(5, {oid(1)}))}, "accepted 5", 0},
      {"tip moved", {http_answer(409, tip_body(7, {}))}, "moved 7", 0},
      {"a 409 that does not read",
       {http_answer(409, std::string("\x0e\x00\x01", 3))},
       "failed: http: bundle truncated",
       0},
      {"a 2xx that does not read",
       {http_answer(200, std::string("\x0e\x00\x01", 3))},
       "failed: http: bundle truncated",
       0},
      {"a 409 that is no forge's answer",
       {http_answer(409, "<html>busy</html>")},
       "failed: http: the answer to /ingest from URL/k/o/r is not a forge's answer: it begins "
       "with the byte 0x3c",
       0},
      {"undescended heads in line order",
       {http_answer(412, "undescended head " + upper + "\r\nundescended head zz\nundescended  " +
                             h1 + "\nundescended head " + h1 + "\nundescended head " + h1 +
                             "00\n")},
       "undescended b2 a1",
       0},
      {"a 412 with no head it can read",
       {http_answer(412, "undescended head 12\nnope")},
       "failed: http: forge rejected ingest at URL/k/o/r/ingest (412 Precondition Failed): "
       "undescended head 12\u240anope\n  the forge answered",
       0},
      {"a refusal is not retried",
       {http_answer(403, "who are you")},
       "failed: http: forge rejected ingest at URL/k/o/r/ingest (403 Forbidden): who are you",
       0},
      {"a cut answer, then the tip shows the push",
       {cut_200, http_answer(200, tip_body(2, {oid(1)}))},
       "taken 2 after: http: ingest failed",
       1},
      {"a 5xx, then the tip never moves",
       {http_answer(502, "gateway"), http_answer(200, tip_body(1, {}))},
       "failed: http: forge rejected ingest at URL/k/o/r/ingest (502 Bad Gateway): gateway",
       5},
  };
  for (const Case& c : cases) {
    // A fresh server for each case restarts the request index at 0, so the case's first answer
    // goes to /ingest.
    LoopbackServer server(scripted(c.answers));
    const std::string base = server.url();
    std::vector<int> slept;
    // The push starts from generation 1 with the single head oid(1). A tip at generation 2 over
    // that head therefore counts as taken, and a tip still at generation 1 as not moved.
    const codec::IngestRequest request{{1, 2, 3}, 1, {oid(1)}, {}, {}};
    const auto outcome =
        client_ingest(server.url("/k/o/r"), me(), request,
                      [&](std::chrono::seconds s) { slept.push_back(int(s.count())); });
    std::string got = describe(outcome);
    // The server's address is known only at run time, so it is replaced before comparing. The loop
    // ends because the replacement text does not contain the address.
    for (std::size_t at; (at = got.find(base)) != std::string::npos;)
      got.replace(at, base.size(), "URL");
    // Only the start is compared, since several outcomes go on with text the table leaves out.
    EXPECT_THAT(got, StartsWith(c.outcome)) << c.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1 + c.asks) << c.name;
    EXPECT_EQ(requests[0].path, "/k/o/r/ingest");
    EXPECT_EQ(signed_payload(requests[0]), *codec::encode_ingest_request(request));
    // Everything after the first request must be a read of the tip: the recovery asks, and does
    // not push a second time.
    for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].path, "/k/o/r/ref");
    // Waits fall between asks, so five asks give four and one ask gives none. Zero asks is a
    // separate branch because subtracting 1 from an unsigned zero would wrap.
    EXPECT_EQ(slept.size(), c.asks == 0 ? 0 : c.asks - 1) << c.name;
  }
}

// A refused connection means the push was not delivered, so there is nothing to recover. No server
// exists to count requests, but a recovery that started here would fail its first ask and then
// wait, so a count of zero waits shows that it did not start.
TEST(ForgeIngest, ConnectionFailureNeverAsksAgain) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/k/o/r";
  int sleeps = 0;
  const auto outcome =
      client_ingest(url, me(), {{}, 0, {oid(1)}, {}, {}}, [&](std::chrono::seconds) { ++sleeps; });
  EXPECT_THAT(describe(outcome), StartsWith("failed: http: ingest failed against " + url));
  EXPECT_EQ(sleeps, 0);
}

// Pages served from memory, keyed by the cursor asked after.
struct Pages {
  std::vector<codec::ReadAnswer> pages;
  // The cursor of each request in order. Its length also decides which page is served next.
  std::vector<std::optional<codec::ThreadCursor>> asked;
  NetResult<codec::ReadAnswer> operator()(const codec::ReadRequest& request) {
    // Recorded before the bounds check, so the first call sees a size of 1 and gets pages[0]. The
    // page is picked by the number of calls alone; the cursor is kept for the test to inspect.
    asked.push_back(request.cursor);
    // Asking past the last page is an error, which an empty list of pages uses to make the very
    // first read fail.
    if (asked.size() > pages.size()) return std::unexpected(NetError::http("no more pages"));
    return pages[asked.size() - 1];
  }
};

// A withdrawn comment needs no signed envelope, which is enough here because these tests look at
// ids and cursors and not at words.
codec::ThreadComment row(int id) {
  codec::ThreadComment comment;
  comment.comment_id = filled<codec::CommentId>(id);
  comment.body = codec::CommentWithdrawal{};
  return comment;
}

// An empty next marks the last page.
codec::ReadAnswer page(std::vector<int> ids, std::optional<codec::ThreadCursor> next,
                       std::string no_stack = "") {
  codec::ReadAnswer answer;
  answer.extent.no_stack = std::move(no_stack);
  // Makes the thread present even when it holds no comment. An absent thread and an empty one lead
  // to different failures, so tests wanting the first reset it afterwards.
  answer.thread.emplace();
  for (int id : ids) answer.thread->push_back(row(id));
  answer.next_page = next;
  return answer;
}

codec::ThreadCursor at(std::uint64_t position, int id) {
  return {position, filled<codec::CommentId>(id)};
}

TEST(WholeThread, PagesFollowOn) {
  // Only the first page carries a reason, and the first two carry different extent texts, so the
  // checks below can tell whose fields survive the joining.
  Pages pages{{page({1, 2}, at(2, 2), "first"), page({3}, at(3, 3), "second"), page({4}, {})}, {}};
  pages.pages[0].reason = {codec::DeclineReason::Kind::kText, "no"};
  // std::function copies what it is given, so std::ref is needed for the cursors to be recorded in
  // this object and not in a copy.
  auto whole = read_whole_thread(std::ref(pages), "o/r", filled<codec::ChangeId>(1));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->extent.no_stack, "first");
  EXPECT_EQ(whole->reason.text, "no");
  EXPECT_FALSE(whole->next_page);
  std::vector<codec::CommentId> ids;
  for (const auto& c : *whole->thread) ids.push_back(c.comment_id);
  EXPECT_EQ(ids, (std::vector{filled<codec::CommentId>(1), filled<codec::CommentId>(2),
                              filled<codec::CommentId>(3), filled<codec::CommentId>(4)}));
  // The first request has no cursor, and each later one carries the next_page of the answer before
  // it, unchanged.
  EXPECT_EQ(pages.asked,
            (std::vector<std::optional<codec::ThreadCursor>>{std::nullopt, at(2, 2), at(3, 3)}));
}

TEST(WholeThread, PaginationFailures) {
  // Every paging failure names the comment of the cursor that led to the page, which is why the
  // cases share a first cursor at id 5.
  const std::string after = "the forge's thread page after comment " +
                            codec::hex_encode(filled<codec::CommentId>(5)) + " ";
  const std::string tail = ", so the thread is not printed as if complete";
  codec::ReadAnswer no_thread = page({}, {});
  no_thread.thread.reset();
  // This page has no thread but names a next one. The failure is then reported under the cursor it
  // named, with the same text as for a later page.
  codec::ReadAnswer first_without_thread = page({}, at(5, 5));
  first_without_thread.thread.reset();
  struct Case {
    const char* name;
    std::vector<codec::ReadAnswer> pages;
    std::string failure;
  };
  // Cursors are ordered by position and then by id, and each must be greater than the one before:
  // after (5, 5) both (5, 5) and (5, 4) are refused. An id may appear once in the whole thread, so
  // a repeat is caught across pages as well as within one.
  const Case cases[] = {
      {"first page fails", {}, "http: no more pages"},
      {"a later page has no thread",
       {page({1}, at(5, 5)), no_thread},
       after + "carried no thread" + tail},
      {"the first page has no thread",
       {first_without_thread, page({1}, {})},
       after + "carried no thread" + tail},
      {"an empty page",
       {page({1}, at(5, 5)), page({}, {})},
       after + "brought no comment although the forge said there was more" + tail},
      {"the same cursor again",
       {page({1}, at(5, 5)), page({2}, at(5, 5))},
       after + "named a next page that does not move forward" + tail},
      {"an equal position and a smaller id",
       {page({1}, at(5, 5)), page({2}, at(5, 4))},
       after + "named a next page that does not move forward" + tail},
      {"a comment of the last page again",
       {page({1}, at(5, 5)), page({1}, {})},
       after + "repeated a comment already read" + tail},
      {"a comment twice on one page",
       {page({1}, at(5, 5)), page({2, 2}, {})},
       after + "repeated a comment already read" + tail},
  };
  for (const Case& c : cases) {
    Pages pages{c.pages, {}};
    auto whole = read_whole_thread(std::ref(pages), "o/r", filled<codec::ChangeId>(1));
    ASSERT_FALSE(whole) << c.name;
    EXPECT_EQ(whole.error(), c.failure) << c.name;
  }
}

TEST(WholeThread, StopsPastItsCommentLimit) {
  // Pages of 10,000 comments that always name another page further on.
  constexpr int kPerPage = 10'000;
  std::uint64_t served = 0;
  std::vector<codec::ThreadCursor> asked;
  const ThreadPageReader endless = [&](const codec::ReadRequest& request) {
    if (request.cursor) asked.push_back(*request.cursor);
    codec::ReadAnswer answer;
    answer.thread.emplace();
    for (int i = 0; i < kPerPage; ++i) {
      codec::ThreadComment comment;
      ++served;
      // The running count makes each id unique, so that the check for repeated comments does not
      // stop the reading before the limit does.
      std::memcpy(comment.comment_id.data(), &served, sizeof served);
      answer.thread->push_back(std::move(comment));
    }
    // The position grows by 10,000 a page, which satisfies the rule that cursors move forward. The
    // id stays all zero, and that is the id the expected message names.
    answer.next_page = codec::ThreadCursor{served, {}};
    return answer;
  };
  auto whole = read_whole_thread(endless, "o/r", filled<codec::ChangeId>(1));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error(), "the forge's thread page after comment " +
                               codec::hex_encode(codec::CommentId{}) +
                               " ran past 100000 comments, more than this build reads for one "
                               "proposal, so the thread is not printed as if complete");
  // Ten pages hold exactly 100,000 comments, which is still allowed. The eleventh passes the limit
  // and ends the reading, so 110,000 were served, over ten requests with a cursor and a first one
  // without.
  EXPECT_EQ(served, 110'000u);
  EXPECT_EQ(asked.size(), 10u);
}

TEST(WholeThread, StopsPastItsByteLimit) {
  // One comment of 3 MiB a page, each naming another page: far fewer comments than the limit,
  // far more bytes than a thread is read whole for.
  std::uint64_t served = 0;
  const ThreadPageReader heavy = [&](const codec::ReadRequest&) {
    codec::ReadAnswer answer;
    answer.thread.emplace();
    codec::ThreadComment comment;
    ++served;
    std::memcpy(comment.comment_id.data(), &served, sizeof served);
    // These bytes are no valid envelope. Joining pages counts and keeps comment bodies without
    // opening them; that check belongs to check_thread_comment.
    comment.body = codec::Bytes(3 * 1024 * 1024, 0x61);
    answer.thread->push_back(std::move(comment));
    answer.next_page = codec::ThreadCursor{served, {}};
    return answer;
  };
  auto whole = read_whole_thread(heavy, "o/r", filled<codec::ChangeId>(1));
  ASSERT_FALSE(whole);
  EXPECT_NE(whole.error().find(" ran past 268435456 bytes of comments, more than this build reads "
                               "for one proposal, so the thread is not printed as if complete"),
            std::string::npos)
      << whole.error();
  // 85 pages of 3 MiB come to 255 MiB, within the 256 MiB limit, and the 86th brings the total to
  // 258 MiB.
  EXPECT_EQ(served, 86u);
}

TEST(ForgeCalls, ReadsAndProposalsCarryTheirPayloads) {
  const std::vector<Oid> ids{oid(1), oid(2)};
  const codec::ProposeAnswer proposed{filled<codec::ChangeId>(1), oid(2), {oid(3)}, {oid(4)}};
  const codec::ProposeRequest propose{"ab/r", oid(2), {oid(4)}, 1};
  const codec::WithdrawRequest withdraw{"ab/r", filled<codec::ChangeId>(1), oid(2)};
  // Answers in the order of the five calls below. The fetch answer is arbitrary text, since its
  // bytes are handed back as they came, and withdrawing needs no more than the 2xx status.
  LoopbackServer server(scripted(
      {http_answer(200, as_string(encode_address_list(ids))),
       http_answer(200, as_string(encode_address_list({}))), http_answer(200, "bundle bytes"),
       http_answer(200, as_string(*codec::encode_propose_answer(proposed))),
       http_answer(200, "")}));
  const std::string url = server.url("/k/ab/r");
  EXPECT_EQ(client_offer_list(url, me(), ids), ids);
  EXPECT_EQ(client_wants_list(url, me(), ids), std::vector<Oid>{});
  EXPECT_EQ(client_forge_fetch(url, me(), ids, {}, 3), codec::bytes_of_text("bundle bytes"));
  EXPECT_EQ(client_propose(url, me(), propose), proposed);
  EXPECT_TRUE(client_propose_withdraw(url, me(), withdraw));

  struct Expected {
    const char* path;
    Bytes payload;
  };
  // Offer and wants sign the same encoding of the same ids, so the path is all that tells the two
  // requests apart.
  const Expected expected[] = {
      {"/k/ab/r/offer", encode_address_list(ids)},
      {"/k/ab/r/wants", encode_address_list(ids)},
      {"/k/ab/r/fetch", *encode_fetch_request(ids, {}, 3)},
      {"/k/ab/r/propose", *codec::encode_propose_request(propose)},
      {"/k/ab/r/propose/withdraw", *codec::encode_withdraw_request(withdraw)},
  };
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), std::size(expected));
  for (std::size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].path, expected[i].path);
    EXPECT_EQ(signed_payload(requests[i]), expected[i].payload) << expected[i].path;
  }
}

TEST(WholeThread, ReadFromAForgePageByPage) {
  // The two extents differ so that the result shows which page's extent is kept after a real trip
  // through the encoder and decoder.
  codec::ReadAnswer first = page({1}, at(1, 1), "first");
  codec::ReadAnswer second = page({2}, {}, "second");
  LoopbackServer server(
      scripted({http_answer(200, as_string(*codec::encode_read_answer(first))),
                http_answer(200, as_string(*codec::encode_read_answer(second)))}));
  auto whole = client_read_thread(server.url("/k/ab/r"), me(), "ab/r", filled<codec::ChangeId>(7));
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->extent.no_stack, "first");
  EXPECT_EQ(whole->thread->size(), 2u);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/k/ab/r/propose/read");
  EXPECT_EQ(codec::decode_read_request(signed_payload(requests[0])),
            (codec::ReadRequest{"ab/r", filled<codec::ChangeId>(7), std::nullopt}));
  // The second request must repeat the namespace and change id and add the cursor that the first
  // answer named.
  EXPECT_EQ(codec::decode_read_request(signed_payload(requests[1])),
            (codec::ReadRequest{"ab/r", filled<codec::ChangeId>(7), at(1, 1)}));
}

// A comment as its author signs it, and the row a forge serves beside it.
struct SignedComment {
  codec::IdentityKeypair author = codec::IdentityKeypair::generate();
  codec::CommentPayload payload;
  codec::ThreadComment row;

  // Starts with a row and a payload that agree in every compared field, so that each case can
  // break a single thing.
  SignedComment() {
    payload.ns = "o/r";
    payload.proposal = filled<codec::ChangeId>(1);
    payload.comment_id = filled<codec::CommentId>(2);
    payload.on = oid(3);
    payload.about = "src/main.rs";
    payload.words = "please split this";
    row.comment_id = payload.comment_id;
    row.author = author.public_key;
    row.on = payload.on;
    row.about = payload.about;
    // Comes last because the envelope captures the payload as it stands at this moment.
    sign();
  }
  // Encodes the payload again and replaces the envelope in the row. A case that changes the
  // payload must call it for the change to reach the envelope; one that changes the row must not
  // need to. Passing another key gives a signature that verifies while row.author still names the
  // original author.
  void sign(const codec::IdentityKeypair* by = nullptr) {
    const codec::IdentityKeypair& key = by ? *by : author;
    const Bytes bytes = *codec::encode_comment_payload(payload);
    row.body = codec::build_envelope(key.public_key, key.sign(bytes), bytes);
  }
};

TEST(ThreadComments, VerifiedAgainstTheirRow) {
  const std::string mismatch =
      "a comment's signed envelope does not say what the thread beside it says";
  struct Case {
    const char* name;
    std::function<void(SignedComment&)> change;
    std::string outcome;  // the words, "(withdrawn)" or "! " and the failure
  };
  // Three layers are told apart by their texts: an envelope that does not open or verify, one that
  // is genuine but signed for another repo or proposal, and one that disagrees with its row. The
  // edit case passes because its reference is not held against the row. In the other-repo case the
  // escape byte must come out as the visible symbol U+241B.
  const Case cases[] = {
      {"as written", [](SignedComment&) {}, "please split this"},
      {"an edit, its reference not compared",
       [](SignedComment& s) {
         s.payload.act = codec::kActCommentEdit;
         s.payload.edit_reference = oid(0xee);
         s.sign();
       },
       "please split this"},
      {"withdrawn", [](SignedComment& s) { s.row.body = codec::CommentWithdrawal{}; },
       "(withdrawn)"},
      {"signed by another key",
       [](SignedComment& s) {
         const auto other = codec::IdentityKeypair::generate();
         s.sign(&other);
       },
       "! " + mismatch},
      {"another comment id",
       [](SignedComment& s) { s.row.comment_id = filled<codec::CommentId>(9); }, "! " + mismatch},
      {"another version", [](SignedComment& s) { s.row.on = oid(9); }, "! " + mismatch},
      {"about dropped from the row", [](SignedComment& s) { s.row.about.reset(); },
       "! " + mismatch},
      {"about changed", [](SignedComment& s) { s.row.about = "src/lib.rs"; }, "! " + mismatch},
      {"a reply the envelope does not make",
       [](SignedComment& s) { s.row.replying_to = filled<codec::CommentId>(4); }, "! " + mismatch},
      {"signed for another repo",
       [](SignedComment& s) {
         s.payload.ns = "o/\x1b[2Jother";
         s.sign();
       },
       "! a comment's envelope was signed for proposal " +
           codec::hex_encode(filled<codec::ChangeId>(1)) +
           " at o/\u241b[2Jother, which is not the one whose thread it was served in"},
      {"signed for another proposal",
       [](SignedComment& s) {
         s.payload.proposal = filled<codec::ChangeId>(8);
         s.sign();
       },
       "! a comment's envelope was signed for proposal " +
           codec::hex_encode(filled<codec::ChangeId>(8)) +
           " at o/r, which is not the one whose thread it was served in"},
      {"words changed after signing",
       [](SignedComment& s) { std::get<Bytes>(s.row.body).back() ^= 1; },
       "! a comment's envelope does not verify: signature verification failed"},
      {"too short to open", [](SignedComment& s) { s.row.body = Bytes(10, 0); },
       "! a comment's envelope does not verify: envelope too short: need at least 97 bytes"},
      {"another act",
       [](SignedComment& s) {
         s.payload.act = 3;
         s.sign();
       },
       "! this envelope is act 3, which is neither a comment nor an edit of one"},
  };
  for (const Case& c : cases) {
    SignedComment s;
    c.change(s);
    // The namespace and proposal are those the constructor signs for, standing for the thread in
    // which the row was served.
    auto words = check_thread_comment(s.row, "o/r", filled<codec::ChangeId>(1));
    // The result has three states: an error, a success without words for a withdrawn comment, and
    // a success with words. The second dereference is reached only when the optional holds text.
    const std::string got = !words ? "! " + words.error() : *words ? **words : "(withdrawn)";
    EXPECT_EQ(got, c.outcome) << c.name;
  }

  // Opening an envelope alone takes no row: it reports who signed and what was signed, and
  // comparing that with a row is left to check_thread_comment.
  SignedComment s;
  auto verified = verify_comment_envelope(std::get<Bytes>(s.row.body));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->signer, s.author.public_key);
  EXPECT_EQ(verified->payload, s.payload);
}

}  // namespace
}  // namespace varn::net::forge_client_test
