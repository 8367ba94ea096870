/*
 * Pins the runner client at two levels. Encoders and decoders are compared with byte strings put
 * together field by field by the small append helpers, so a moved, missing or resized field shows
 * up as a mismatch. Whole calls then run against a loopback HTTP server whose handler picks the
 * status, body and pace, and the tests look at what the server recorded or at the error the caller
 * got back. Path scoping, URL splitting and the missing-route text are checked as plain functions,
 * with no server.
 */
#include "varn-net/runner_client.hpp"

#include <gtest/gtest.h>

#include "varn-codec/signed_envelope.hpp"
#include "varn-net/loopback_server_test_util.hpp"

#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace varn::net {
namespace {

using codec::Bytes;

// Takes ints so that callers can write bare literals; each value is cut to its low 8 bits, so
// callers keep to 0 to 255.
Bytes bytes_of(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}
void append(Bytes& out, const Bytes& more) {
  out.insert(out.end(), more.begin(), more.end());
}
// Little-endian integers, as the wire's primitives write them.
void append_u32(Bytes& out, std::uint32_t v) {
  codec::ByteWriter w;
  w.write_u32(v);
  append(out, w.buffer());
}
void append_u64(Bytes& out, std::uint64_t v) {
  codec::ByteWriter w;
  w.write_u64(v);
  append(out, w.buffer());
}
// A text is its u32 byte length and then its bytes, with no terminator: "ci" becomes 2, 0, 0, 0,
// 'c', 'i'.
void append_text(Bytes& out, std::string_view text) {
  append_u32(out, static_cast<std::uint32_t>(text.size()));
  out.insert(out.end(), text.begin(), text.end());
}
Bytes filled(std::size_t n, int value) {
  return Bytes(n, static_cast<std::uint8_t>(value));
}

// One runner entry as a forge writes it.
Bytes entry_bytes(std::string_view name, int capabilities, bool retired) {
  // The runner's own key is filled with 0xaa and the registering key further down with 0xbb, so a
  // decoder that swapped the two would fail the list test.
  Bytes out = filled(32, 0xaa);
  append_text(out, name);
  out.push_back(static_cast<std::uint8_t>(capabilities));
  append_u32(out, 2);
  append_text(out, "docs/");
  append_text(out, ".varnpipeline");
  out.push_back(7);  // any non-zero byte: a wake URL follows
  append_text(out, "https://wake.example/r");
  append(out, filled(32, 0xbb));
  append_u64(out, 1700000000);
  // An optional time is a flag byte, with the u64 following only when the flag is set; an absent
  // one takes a single byte.
  out.push_back(retired ? 1 : 0);
  if (retired) append_u64(out, 1700000500);
  // The last flag stands for the last-seen time, absent here, so the entry ends on this byte.
  out.push_back(0);
  return out;
}

TEST(RunnerClient, RequestBodiesByteForByte) {
  const std::string repo = "k1/r";
  Bytes head = bytes_of({14, 0});
  // Copies the shared header on each call, so every expected body starts afresh. For operation 5
  // it gives 14, 0, 5, then 4, 0, 0, 0 and the four letters of "k1/r".
  const auto with_head = [&](int op) {
    Bytes out = head;
    out.push_back(static_cast<std::uint8_t>(op));
    append_text(out, repo);
    return out;
  };

  // Listing has no payload: the body ends right after the repo key.
  EXPECT_EQ(encode_runner_list(repo).value(), with_head(5));

  Bytes claim = with_head(6);
  // The step kind (run, 1) and the trust floor (anyone, 2) take one byte each; the lease follows
  // as a u32, so 600 is 0x58, 0x02, 0, 0.
  append(claim, bytes_of({1, 2}));
  append_u32(claim, 600);
  EXPECT_EQ(encode_job_claim(repo, StepKind::kRun, TrustFloor::kAnyone, 600).value(), claim);

  Bytes fetch = with_head(13);
  // Object ids, keys and signatures have a fixed size and go raw, without the length that texts
  // and blobs carry.
  append(fetch, filled(32, 9));
  EXPECT_EQ(encode_job_fetch(repo, codec::Oid::from_span(filled(32, 9)).value()).value(), fetch);

  RunnerAddRequest add{codec::PublicKey::from_span(filled(32, 3)).value(),
                       "ci",
                       JobKinds{3},
                       {"docs/", ".varnpipeline"},
                       std::string("https://w")};
  Bytes added = with_head(3);
  append(added, filled(32, 3));
  append_text(added, "ci");
  added.push_back(3);
  // The scope list is a u32 count and then each entry as a length-prefixed text.
  append_u32(added, 2);
  append_text(added, "docs/");
  append_text(added, ".varnpipeline");
  added.push_back(1);
  append_text(added, "https://w");
  EXPECT_EQ(encode_runner_add(repo, add).value(), added);
  add.wake_url.reset();
  added.resize(added.size() - (4 + 9 + 1));
  added.push_back(0);
  EXPECT_EQ(encode_runner_add(repo, add).value(), added);

  JobVerdictRequest verdict;
  verdict.version = codec::Oid::from_span(filled(32, 5)).value();
  verdict.trigger = Trigger::kMain;
  verdict.kind = StepKind::kCheck;
  verdict.result = VerdictResult::kUnrunnable;
  verdict.report = "build 1 0.5s";
  verdict.pass = codec::Attestation{"pipeline/main/check", verdict.version,
                                    codec::PublicKey::from_span(filled(32, 6)).value(),
                                    codec::Signature::from_span(filled(64, 7)).value()};
  verdict.sealed_log = bytes_of({1, 2, 3});
  Bytes judged = with_head(7);
  append(judged, filled(32, 5));
  // Trigger main is 1, kind check is 0 and result unrunnable is 2. Three different values make a
  // swap of any two visible.
  append(judged, bytes_of({1, 0, 2}));
  append_text(judged, "build 1 0.5s");
  // After the flag the attestation goes as object id, key, name, signature. That is not the order
  // of the initialiser above, where the name comes first.
  judged.push_back(1);
  append(judged, filled(32, 5));
  append(judged, filled(32, 6));
  append_text(judged, "pipeline/main/check");
  append(judged, filled(64, 7));
  judged.push_back(1);
  append_u32(judged, 3);
  append(judged, bytes_of({1, 2, 3}));
  EXPECT_EQ(encode_job_verdict(repo, verdict).value(), judged);

  // Deposits of different lengths show that each carries its own u32 length after the overall
  // count.
  const std::vector<Bytes> deposits{bytes_of({1}), bytes_of({2, 3})};
  Bytes deposited = with_head(12);
  append_u32(deposited, 2);
  append_u32(deposited, 1);
  deposited.push_back(1);
  append_u32(deposited, 2);
  append(deposited, bytes_of({2, 3}));
  EXPECT_EQ(encode_runner_deposit(repo, deposits).value(), deposited);
}

TEST(RunnerClient, RunnerListAnswers) {
  Bytes two = bytes_of({14, 0});
  append_u32(two, 2);
  append(two, entry_bytes("alpha", 1, false));
  append(two, entry_bytes("beta", 3, true));
  two.push_back(0xff);  // bytes after the last field are not read
  auto list = decode_runner_list(two);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  const RunnerEntry& alpha = (*list)[0];
  EXPECT_EQ(alpha.name, "alpha");
  EXPECT_EQ(alpha.kinds, JobKinds{1});
  EXPECT_EQ(alpha.path_scope, (std::vector<std::string>{"docs/", ".varnpipeline"}));
  EXPECT_EQ(alpha.wake_url, "https://wake.example/r");
  EXPECT_EQ(alpha.pubkey, codec::PublicKey::from_span(filled(32, 0xaa)).value());
  EXPECT_EQ(alpha.registered_by, codec::PublicKey::from_span(filled(32, 0xbb)).value());
  EXPECT_EQ(alpha.registered_at, 1700000000u);
  // A zero flag must come back as no value, not as a time of 0.
  EXPECT_EQ(alpha.retired_at, std::nullopt);
  EXPECT_EQ((*list)[1].retired_at, 1700000500u);

  struct Refused {
    const char* what;
    Bytes answer;
    std::string message;
  };
  // The first entry is good and only the second has the unknown bit (4 is 0b100), so this also
  // shows that one bad entry refuses the whole list instead of returning the entries before it.
  Bytes capability = bytes_of({14, 0});
  append_u32(capability, 2);
  append(capability, entry_bytes("alpha", 1, false));
  append(capability, entry_bytes("beta", 4, false));
  Bytes cut = bytes_of({14, 0});
  append_u32(cut, 1);
  Bytes whole = entry_bytes("a-long-name", 1, false);
  // Keeps the 32-byte key, the 4-byte length and 3 letters: the length promises 11 bytes but only
  // "a-l" is there.
  cut.insert(cut.end(), whole.begin(), whole.begin() + 32 + 4 + 3);
  // Claims 4,294,967,295 entries with no bytes behind them. The decoder has to end in an ordinary
  // refusal, so it cannot set memory aside on the strength of the count alone.
  Bytes huge_count = bytes_of({14, 0});
  append_u32(huge_count, 0xffffffff);
  std::vector<Refused> table{
      {"capabilities 4", capability,
       "capability bits 0b100 name a step kind this build does not know — upgrade rather than "
       "reading the runner as covering less than it does"},
      {"a name cut short", cut, "the forge's answer ends in the middle of a field"},
      {"a count past the bytes", huge_count, "the forge's answer ends in the middle of a field"},
      {"no header", {}, "the forge's answer is empty"},
      {"another format", bytes_of({121, 0, 0, 0, 0, 0}),
       "the forge's answer is not in this client's format (it opens with byte 121, where this "
       "client reads 14 0)"},
  };
  for (const Refused& row : table) {
    SCOPED_TRACE(row.what);
    auto refused = decode_runner_list(row.answer);
    ASSERT_FALSE(refused);
    // The displayed form starts with the error's kind, so the "http: " prefix checks the kind
    // along with the message.
    EXPECT_EQ(net_error_display(refused.error()), "http: " + row.message);
  }
  // A format past this build's is the codec's refusal too.
  EXPECT_FALSE(decode_runner_list(bytes_of({15, 0, 0, 0, 0, 0})));
}

TEST(RunnerClient, JobClaimAnswers) {
  // No job to hand out is a successful answer holding an empty optional, so callers must tell it
  // apart from an error.
  EXPECT_EQ(decode_job_claim(bytes_of({14, 0, 0})).value(), std::nullopt);
  const auto claim = [](int trigger, int kind) {
    Bytes out = bytes_of({14, 0, 1});
    append(out, filled(32, 4));
    // The member byte is 2 on purpose: the job expected below has member set to true, so a
    // non-zero byte other than 1 counts as true too.
    append(out, bytes_of({trigger, kind, 2, 0}));
    append_u64(out, 77);
    return out;
  };
  auto job = decode_job_claim(claim(1, 1));
  // Two layers are checked before the double dereference below: that decoding succeeded, and that
  // the answer holds a job.
  ASSERT_TRUE(job && *job);
  EXPECT_EQ(**job, (RunnerJob{codec::Oid::from_span(filled(32, 4)).value(), Trigger::kMain,
                              StepKind::kRun, true, false, 77}));
  struct Refused {
    Bytes answer;
    std::string message;
  };
  // Drops the last byte of the u64 number, leaving seven of eight.
  Bytes short_claim = claim(0, 0);
  short_claim.pop_back();
  // In the row with 9 for both codes the trigger is the one reported, because it comes before the
  // step kind in the answer.
  for (const Refused& row :
       std::vector<Refused>{{claim(0, 2), "unknown step kind code 2"},
                            {claim(2, 0), "unknown trigger code 2"},
                            {claim(9, 9), "unknown trigger code 9"},
                            {short_claim, "the forge's answer ends in the middle of a field"}}) {
    SCOPED_TRACE(row.message);
    auto refused = decode_job_claim(row.answer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, row.message);
    EXPECT_EQ(refused.error().kind, NetError::Kind::kHttp);
  }
}

TEST(RunnerClient, JobFetchAnswers) {
  // The bundle comes first as a length and its bytes (2, then 8 and 9), followed by a count of
  // grants, each with its own length.
  Bytes answer = bytes_of({14, 0});
  append_u32(answer, 2);
  append(answer, bytes_of({8, 9}));
  append_u32(answer, 1);
  append_u32(answer, 1);
  answer.push_back(5);
  EXPECT_EQ(decode_job_fetch(answer).value(), (FetchedJob{bytes_of({8, 9}), {bytes_of({5})}}));
  // The only grant now claims one byte and has none. The bundle before it is complete, yet the
  // answer is still refused as a whole.
  answer.pop_back();
  EXPECT_EQ(decode_job_fetch(answer).error().message,
            "the forge's answer ends in the middle of a field");
}

TEST(RunnerClient, PathInScope) {
  struct Row {
    std::vector<std::string> scope;
    std::string path;
    bool in;
  };
  // A match has to end at a "/" boundary, so "docs/" covers "docs" and "docs/a.md" but not
  // "docsx/a.md". The entry "/" is empty once stripped and covers everything, while "src/a" does
  // not open its parent "src".
  for (const Row& row : std::vector<Row>{
           {{"docs/"}, "docs", true},
           {{"docs/"}, "docs/a.md", true},
           {{"docs/"}, "docsx/a.md", false},
           {{"docs//"}, "docs/a/b", true},
           {{}, "anything", true},
           {{"/"}, "anything", true},
           {{"src", ".varnpipeline"}, ".varnpipeline", true},
           {{"src/a"}, "src", false},
       }) {
    EXPECT_EQ(path_in_scope(row.scope, row.path), row.in)
        << (row.scope.empty() ? "" : row.scope[0]) << " " << row.path;
  }
}

TEST(RunnerClient, TargetsAndMissingRoutes) {
  EXPECT_EQ(runner_target("http://h:1/k/abc/repo//", "why").value(),
            (RunnerTarget{"http://h:1", "abc/repo"}));
  // A path ahead of "/k/" belongs to the base URL, so a forge served below a prefix keeps that
  // prefix.
  EXPECT_EQ(runner_target("http://h:1/forge/k/o/r", "why").value(),
            (RunnerTarget{"http://h:1/forge", "o/r"}));
  EXPECT_FALSE(runner_target("http://h:1/repo", "why"));
  // Each of these does contain "/k/" and is refused for another reason. Dot segments count in
  // percent-encoded form, in either letter case, and also ahead of "/k/".
  const struct {
    std::string url;
    std::string fault;
  } unfit[] = {
      {"http://h:1/k/o/r?x=1", "it holds a query ('?')"},
      {"http://h:1/k/o/r#top", "it holds a fragment ('#')"},
      {"http://h:1/k/o/../r", "it holds a '.' or '..' path segment"},
      {"http://h:1/a/%2E%2e/k/o/r", "it holds a '.' or '..' path segment"},
      {"http://h:1/k/./r", "it holds a '.' or '..' path segment"},
      {"http://h:1/k//r", "it names no owner after /k/"},
  };
  for (const auto& c : unfit) {
    auto refused = runner_target(c.url, "why");
    ASSERT_FALSE(refused) << c.url;
    EXPECT_EQ(refused.error(), "'" + c.url + "' cannot name a runner's forge: " + c.fault);
  }
  // Two dots inside a longer segment are part of a name, not a ".." segment, so this one is
  // accepted.
  EXPECT_TRUE(runner_target("http://h:1/k/o/r..s/", "why"));
  EXPECT_EQ(missing_runner_route_text(Route::kRunnersDeposit),
            "this forge has no runners/deposit route (/runners/deposit): it predates runner "
            "deposits and fetches (#2130), which this client, varn 0.4.26, speaks — its operator "
            "upgrades it to a release carrying them");
  for (Route route : {Route::kRunnersAdd, Route::kRunnersRetire, Route::kRunnersList,
                      Route::kJobsClaim, Route::kJobsVerdict}) {
    EXPECT_EQ(runner_route_feature(route), "runners (#2158)");
  }
  // Fetching a job is named with the deposits, not with the other job routes, so the error points
  // the operator to the right feature.
  EXPECT_EQ(runner_route_feature(Route::kJobsFetch), "runner deposits and fetches (#2130)");
}

// 2,500 deposits go out as requests of 1024, 1024 and 452 to the base URL, each signed by the
// caller; when the second is refused the third is never sent.
TEST(RunnerClient, DepositsInRequestsOf1024) {
  const codec::IdentityKeypair me = codec::IdentityKeypair::generate();
  std::vector<Bytes> deposits;
  for (int i = 0; i < 2500; ++i) deposits.push_back(bytes_of({i % 256}));
  for (const bool refuse_second : {false, true}) {
    SCOPED_TRACE(refuse_second);
    test::LoopbackServer server([&](int fd, const test::RecordedRequest&, int index) {
      // The index counts from 0, so 1 is the second request.
      const int status = refuse_second && index == 1 ? 500 : 200;
      test::send_all(fd, test::http_answer(status, status == 200 ? "ok" : "full"));
    });
    const RunnerTarget target{server.url("//"), "o/r"};
    auto sent = client_runner_deposit(target, me, deposits);
    EXPECT_EQ(sent.has_value(), !refuse_second);
    std::vector<std::uint32_t> counts;
    for (const test::RecordedRequest& request : server.requests()) {
      EXPECT_EQ(request.path, "/runners/deposit");
      auto opened = codec::open_envelope(codec::as_bytes(request.body), {});
      // The count is read below at a fixed offset into the payload, so the test must stop here if
      // the envelope did not open.
      ASSERT_TRUE(opened.has_value());
      EXPECT_EQ(opened->signer, me.public_key);
      // Header, operation code, the repo key, then the count.
      const auto* count = opened->payload.data() + 3 + 4 + 3;
      // Puts the little-endian count together by hand: 1024 arrives as 0, 4, 0, 0. The top byte is
      // made unsigned before the shift by 24, which could otherwise reach the sign bit of an int.
      counts.push_back(count[0] | (count[1] << 8) | (count[2] << 16) |
                       (static_cast<std::uint32_t>(count[3]) << 24));
    }
    // 2500 is 1024 + 1024 + 452. In the refused run the second request still counts, since the
    // server received it before answering 500.
    const std::vector<std::uint32_t> expected = refuse_second
                                                    ? std::vector<std::uint32_t>{1024, 1024}
                                                    : std::vector<std::uint32_t>{1024, 1024, 452};
    EXPECT_EQ(counts, expected);
  }
  test::LoopbackServer idle([](int fd, const test::RecordedRequest&, int) {
    test::send_all(fd, test::http_answer(200, ""));
  });
  EXPECT_TRUE(client_runner_deposit({idle.url(), "o/r"}, me, {}));
  // Success alone would prove little, as this server answers 200 to whatever arrives; the empty
  // record shows that nothing was sent.
  EXPECT_TRUE(idle.requests().empty());
}

// A forge that trickles a small answer a byte at a time never falls silent for long; the call's
// time-out bounds the whole exchange (a fetched job's grows only at the speed floor's pace), so
// the caller is let go with the deadline's text.
TEST(RunnerClient, ATrickledAnswerEndsAtTheCallsDeadline) {
  using namespace std::chrono_literals;
  const codec::IdentityKeypair me = codec::IdentityKeypair::generate();
  test::LoopbackServer server([](int fd, const test::RecordedRequest&, int) {
    // Promises a million bytes, so the client keeps waiting for more instead of taking the few
    // that arrive as the full body.
    test::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n");
    // Up to 100 bytes, 50 ms apart, would last about 5 s, far past the 300 ms deadline. Once the
    // client hangs up, MSG_NOSIGNAL turns the failed send into an error that ends the loop, where
    // SIGPIPE would kill the test process.
    for (int i = 0; i < 100 && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1; ++i)
      std::this_thread::sleep_for(50ms);
  });
  // The job fetch is included because its deadline grows with the bytes received: at 64 KiB for a
  // second, even all 100 bytes earn less than 2 ms.
  for (Route route :
       {Route::kRunnersList, Route::kJobsClaim, Route::kRunnersDeposit, Route::kJobsFetch}) {
    SCOPED_TRACE(route_path(route));
    auto answer = runner_client(server.url(), route, bytes_of({14, 0}), me, 300ms);
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().message.find("this client's deadline for it"), std::string::npos)
        << answer.error().message;
  }
}

// A forge's reason is quoted clipped: a 100 KB reason cannot make a message of any size.
TEST(RunnerClient, ALongReasonIsClipped) {
  const codec::IdentityKeypair me = codec::IdentityKeypair::generate();
  const std::string reason(100'000, 'r');
  // A 404 is the missing-route error only when its body is empty; with a reason it must take the
  // same clipped path as a 500.
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    test::LoopbackServer server([&](int fd, const test::RecordedRequest&, int) {
      test::send_all(fd, test::http_answer(status, reason));
    });
    auto listed = fetch_runner_list({server.url(), "o/r"}, me);
    ASSERT_FALSE(listed);
    const std::string& message = listed.error().message;
    EXPECT_LT(message.size(), 1000u);
    // Looks for 200 letters directly before the ellipsis, so the clip has to keep at least that
    // much of the reason and mark the cut.
    EXPECT_NE(message.find(std::string(200, 'r') + "…"), std::string::npos) << message;
  }
}

}  // namespace
}  // namespace varn::net
