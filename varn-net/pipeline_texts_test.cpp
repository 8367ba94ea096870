#include "varn-net/pipeline_texts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace varn::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kRerunAdviceText =
    "re-run the command — this is a transport failure, not a protocol one, and varn's sync verbs "
    "resume rather than duplicate";

std::string cut_advice_text(std::string_view kind) {
  return std::string(kRerunAdviceText) + ". If it fails the same way twice, the " +
         std::string(kind) + " or a proxy in front of it is cutting the response";
}

std::string timeout_advice_text(std::string_view kind) {
  return std::string(kRerunAdviceText) + ". If it times out the same way twice, the " +
         std::string(kind) +
         ", a proxy in front of it or the network between is holding the answer back";
}

const std::string kHostBehindHint =
    "\n  this host is behind on varn's format version and could not read what this build wrote — "
    "your own repo is untouched. The stale side is the host, not this build (a client always "
    "writes the current format), so this is NOT \"upgrade varn\" and, unless you run this host, "
    "not yours to fix.\n  if you operate this host: redeploy it with a varn build that reads the "
    "format this client writes, or newer";

TEST(RouteUrl, TrailingSlashesGoAndNothingElseChanges) {
  const struct {
    std::string base;
    Route route;
    std::string url;
  } cases[] = {
      {"http://h:1", Route::kInfo, "http://h:1/info"},
      {"http://h:1//", Route::kStow, "http://h:1/stow"},
      {"http://H:1/Repo/", Route::kGrantsPeek, "http://H:1/Repo/grants/peek"},
      {"http://h/é/", Route::kHaves, "http://h/é/haves"},
      {"///", Route::kRef, "/ref"},
      {"not a url", Route::kInfo, "not a url/info"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_route_url(c.base, c.route), c.url) << c.base;

  const RouteCall call = route_request(HostKind::kForge, "https://f/k/a/b/", Route::kIngest);
  EXPECT_EQ(call.url, "https://f/k/a/b/ingest");
  EXPECT_EQ(call.route, Route::kIngest);
  EXPECT_EQ(call.kind, HostKind::kForge);
  EXPECT_EQ(call.timeout, seconds(30));
}

TEST(PostDeadline, GrowsWithTheBodyAndStopsAt64MiB) {
  const struct {
    std::uint64_t length;
    seconds deadline;
  } cases[] = {
      {0, seconds(30)},
      {262'143, seconds(30)},
      {262'144, seconds(60)},
      {8'126'463, seconds(60)},
      {8'126'464, seconds(90)},
      {64ULL << 20, seconds(300)},
      {(64ULL << 20) - 1, seconds(300)},
      {std::uint64_t{1} << 40, seconds(300)},
      {~std::uint64_t{0}, seconds(300)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(post_deadline(kRouteTimeout, c.length), c.deadline) << c.length;
  }
  // A small time-out scales the same way, exactly in nanoseconds: U = 1 s over T = 0.4 s is 3
  // steps.
  EXPECT_EQ(post_deadline(milliseconds(400), 262'144), milliseconds(1600));
}

TEST(ReasonPhrases, StandardOrUnknown) {
  const struct {
    int code;
    std::string_view phrase;
  } cases[] = {
      {100, "Continue"},
      {199, "<unknown status code>"},
      {204, "No Content"},
      {300, "Multiple Choices"},
      {302, "Found"},
      {400, "Bad Request"},
      {404, "Not Found"},
      {413, "Payload Too Large"},
      {418, "I'm a teapot"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
      {599, "<unknown status code>"},
      {0, "<unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_reason_phrase(c.code), c.phrase) << c.code;
}

TEST(Rejections, EveryForm) {
  const RouteCall relay_stow = route_request(HostKind::kRelay, "http://r", Route::kStow);
  const RouteCall forge_deposit =
      route_request(HostKind::kForge, "http://f/k/o/r", Route::kGrantsDeposit);
  const RouteCall forge_ref = route_request(HostKind::kForge, "http://f/k/o/r", Route::kRef);
  const RouteCall forge_ingest = route_request(HostKind::kForge, "http://f", Route::kIngest);
  const auto limit_hint = [](std::string_view kind) {
    return "\n  the " + std::string(kind) +
           "'s body limit is smaller than this bundle — upgrade the " + std::string(kind) +
           " (a pre-#309 build caps at 2 MiB), or a single object exceeds its limit";
  };
  const std::string door_tail =
      "\n  the door refuses a request before it files any grant in it, so nothing of this one "
      "was filed, and this forge refuses the same grant sent again";
  const struct {
    const RouteCall* call;
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {&relay_stow, 404, "no such route", "relay rejected push (404 Not Found): no such route"},
      // the body is quoted as read: not trimmed, but caged
      {&relay_stow, 400, " \x1b[2J bad\n",
       "relay rejected push (400 Bad Request):  \xe2\x90\x9b[2J bad\xe2\x90\x8a"},
      {&relay_stow, 199, "", "relay rejected push (199 <unknown status code>)"},
      // a wordless 404 is no relay's: the URL is what is wrong
      {&relay_stow, 404, " ",
       "relay rejected push (404 Not Found)\n  nothing at http://r serves a relay's routes — a "
       "relay's URL is its base address (`http://<host>:<port>`), and a forge remote names one "
       "repository on it (`…/k/<owner>/<repo>`, the owner's public key in hex); `varn remote info "
       "<name>` says what answers there"},
      {&relay_stow, 300, "x", "relay rejected push (300 Multiple Choices): x"},
      {&relay_stow, 413, "too big",
       "relay rejected push (413 Payload Too Large): too big" + limit_hint("relay")},
      // 413's hint wins over the format text
      {&relay_stow, 413, "unsupported format version 9",
       "relay rejected push (413 Payload Too Large): unsupported format version 9" +
           limit_hint("relay")},
      {&relay_stow, 400, "bad request: unsupported format version 15",
       "relay rejected push (400 Bad Request): bad request: unsupported format version 15" +
           kHostBehindHint},
      {&forge_ingest, 413, "",
       "forge rejected ingest at http://f/ingest (413 Payload Too Large)" + limit_hint("forge") +
           "\n  the forge answered, so this is not a transport failure — `varn remote info <name>` "
           "reports what that host is and what it admits"},
      {&forge_deposit, 400, "  bad request:   \n",
       "the forge's door at http://f/k/o/r/grants/deposit refused the grant deposit (400 Bad "
       "Request), it gave no reason" +
           door_tail},
      {&forge_deposit, 400, "",
       "the forge's door at http://f/k/o/r/grants/deposit refused the grant deposit (400 Bad "
       "Request), it gave no reason" +
           door_tail},
      {&forge_deposit, 400, " bad request: grantee unknown \x1b ",
       "the forge's door at http://f/k/o/r/grants/deposit refused the grant deposit (400 Bad "
       "Request), its reason: grantee unknown \xe2\x90\x9b" +
           door_tail},
      {&forge_deposit, 400, "no prefix here",
       "the forge's door at http://f/k/o/r/grants/deposit refused the grant deposit (400 Bad "
       "Request), its reason: no prefix here" +
           door_tail},
      {&forge_ref, 400, "  bad request:   ",
       "forge rejected ref at http://f/k/o/r/ref (400 Bad Request):   bad request:   \n  the forge "
       "could not read the body this request sent, so the two ends disagree about the message — "
       "compare format versions with `varn remote info <name>`"},
      {&forge_ref, 401, "",
       "forge rejected ref at http://f/k/o/r/ref (401 Unauthorized)\n  the forge could not "
       "verify this request's signature — every forge endpoint is envelope-authenticated, so "
       "check you are signing with a varn identity and that this host is a forge (`varn remote "
       "info <name>`)"},
      {&forge_ref, 403, "",
       "forge rejected ref at http://f/k/o/r/ref (403 Forbidden)\n  the forge verified your "
       "key and does not admit it: its door is a custody list, not a capacity gate, so this is "
       "a decision rather than a limit. `varn remote info <name>` lists the keys it accepts; its "
       "operator adds yours"},
      {&forge_ref, 404, "",
       "forge rejected ref at http://f/k/o/r/ref (404 Not Found)\n  the forge serves nothing "
       "at that URL — check the remote's base URL names the repo (`.../k/<owner>/<repo>`), since "
       "a forge is multi-tenant and the namespace is part of the address, and `varn remote info "
       "<name>` says whether that host is a forge at all"},
      {&forge_ref, 409, "moved",
       "forge rejected ref at http://f/k/o/r/ref (409 Conflict): moved\n  the forge's `ref` "
       "moved under this request — re-read it and re-carry (`varn push` does this for you)"},
      {&forge_ref, 503, "later",
       "forge rejected ref at http://f/k/o/r/ref (503 Service Unavailable): later\n  the forge "
       "failed serving this request, so nothing here is yours to fix — re-run once, and if it "
       "repeats it is the forge's log that has the answer"},
      {&forge_ref, 418, "",
       "forge rejected ref at http://f/k/o/r/ref (418 I'm a teapot)\n  the forge answered, so "
       "this is not a transport failure — `varn remote info <name>` reports what that host is "
       "and what it admits"},
      {&forge_ref, 409, "unsupported format version 20",
       "forge rejected ref at http://f/k/o/r/ref (409 Conflict): unsupported format version 20" +
           kHostBehindHint +
           "\n  the forge's `ref` moved under this request — re-read it and re-carry (`varn push` "
           "does this for you)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rejection_message(*c.call, c.status, c.body), c.message) << c.status << c.body;
  }
  // The door form belongs to the three deposit routes only, and to status 400 only.
  const RouteCall runner_deposit =
      route_request(HostKind::kForge, "http://f", Route::kRunnersDeposit);
  const RouteCall grant = route_request(HostKind::kForge, "http://f", Route::kGrant);
  EXPECT_TRUE(rejection_message(runner_deposit, 400, "")
                  .starts_with("the forge's door at http://f/runners/deposit refused the "
                               "runners/deposit (400 Bad Request)"));
  EXPECT_TRUE(rejection_message(grant, 400, "")
                  .starts_with("the forge's door at http://f/grant refused the grant deposit"));
  EXPECT_TRUE(rejection_message(grant, 403, "")
                  .starts_with("forge rejected grant deposit at http://f/grant (403 Forbidden)"));
  // A relay never gets the door form.
  const RouteCall relay_grant = route_request(HostKind::kRelay, "http://r", Route::kGrant);
  EXPECT_EQ(rejection_message(relay_grant, 400, "x"),
            "relay rejected grant deposit (400 Bad Request): x");
}

TEST(TransportClasses, ByTheRuleInOrder) {
  using Cause = TransportReport::Cause;
  using Kind = WaitRecord::Kind;
  const auto s = [](double v) {
    return std::chrono::duration_cast<Nanos>(std::chrono::duration<double>(v));
  };
  const struct {
    Cause cause;
    Kind kind;
    Nanos limit, waited;
    TransportClass klass;
  } cases[] = {
      {Cause::kNoConnection, Kind::kClientHeaders, s(30), s(0), TransportClass::kUnreachable},
      {Cause::kTimedOut, Kind::kCallerDeadline, s(5), s(5), TransportClass::kCallerDeadline},
      {Cause::kTimedOut, Kind::kClientHeaders, s(30), s(31), TransportClass::kAnswerNotBegun},
      {Cause::kTimedOut, Kind::kClientBody, s(30), s(30), TransportClass::kAnswerStalled},
      {Cause::kTimedOut, Kind::kClientBody, s(30), s(29.9), TransportClass::kTimedOutEarly},
      {Cause::kTimedOut, Kind::kCallerDeadline, s(5), s(0.1), TransportClass::kTimedOutEarly},
      {Cause::kBody, Kind::kClientBody, s(30), s(1), TransportClass::kCutShort},
      {Cause::kOverCap, Kind::kClientBody, s(30), s(1), TransportClass::kCutShort},
      {Cause::kOther, Kind::kClientHeaders, s(30), s(0), TransportClass::kIncomplete},
  };
  for (const auto& c : cases) {
    const TransportReport report{c.cause, WaitRecord{c.kind, c.limit, c.waited}, "e"};
    EXPECT_EQ(classify_transport(report), c.klass) << static_cast<int>(c.cause);
  }
}

TEST(TransportMessages, EveryClass) {
  const RouteCall relay = route_request(HostKind::kRelay, "http://127.0.0.1:1", Route::kInfo);
  const RouteCall forge = route_request(HostKind::kForge, "http://f", Route::kIngest);
  const WaitRecord wait{WaitRecord::Kind::kClientHeaders, milliseconds(4500), milliseconds(4549)};
  const std::string head = "info failed against http://127.0.0.1:1/info: ";
  const struct {
    const RouteCall* call;
    TransportClass klass;
    std::string message;
  } cases[] = {
      {&relay, TransportClass::kUnreachable,
       head + "could not reach it (e).\n  check the URL and that the relay is up (`varn remote "
              "info <name>` probes it)"},
      {&forge, TransportClass::kUnreachable,
       "ingest failed against http://f/ingest: could not reach it (e).\n  check the URL and that "
       "the forge is up (`varn remote info <name>` probes it)"},
      {&relay, TransportClass::kCallerDeadline,
       head +
           "it did not answer within 4.5 s, this client's deadline for it, and the wait lasted "
           "4.5 s (e).\n  " +
           timeout_advice_text("relay")},
      {&relay, TransportClass::kAnswerNotBegun,
       head +
           "no answer began within 4.5 s, this client's limit on waiting for one, with the "
           "connection still open, and the wait lasted 4.5 s (e).\n  " +
           timeout_advice_text("relay")},
      {&relay, TransportClass::kAnswerStalled,
       head +
           "the answer stopped arriving: no bytes for 4.5 s, this client's limit on silence "
           "mid-answer, with the connection still open, and the wait lasted 4.5 s (e).\n  " +
           timeout_advice_text("relay")},
      {&forge, TransportClass::kTimedOutEarly,
       "ingest failed against http://f/ingest: it did not answer in time (e).\n  " +
           timeout_advice_text("forge")},
      {&relay, TransportClass::kCutShort,
       head + "the response ended early (e).\n  " + cut_advice_text("relay")},
      {&forge, TransportClass::kIncomplete,
       "ingest failed against http://f/ingest: the request did not complete (e).\n  " +
           cut_advice_text("forge")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(transport_failure_message(*c.call, c.klass, wait, "e"), c.message);
  }
  // A runner's or job call gets no advice that leans on the sync verbs resuming, and an answer
  // over the cap says so rather than that it ended early.
  const RouteCall jobs = route_request(HostKind::kForge, "http://f", Route::kJobsFetch);
  const struct {
    const RouteCall* call;
    TransportClass klass;
    bool over_cap;
    std::string message;
  } trimmed[] = {
      {&jobs, TransportClass::kCutShort, false,
       "the response ended early (e).\n  If it fails the same way twice, the forge or a proxy in "
       "front of it is cutting the response"},
      {&jobs, TransportClass::kAnswerStalled, false,
       "the answer stopped arriving: no bytes for 4.5 s, this client's limit on silence "
       "mid-answer, with the connection still open, and the wait lasted 4.5 s (e).\n  If it times "
       "out the same way twice, the forge, a proxy in front of it or the network between is "
       "holding the answer back"},
      {&jobs, TransportClass::kCutShort, true,
       "the answer was over this build's cap for it (e).\n  asking again brings the same answer: "
       "the forge's operator looks at what it sends here"},
      {&relay, TransportClass::kCutShort, true,
       "the answer was over this build's cap for it (e).\n  asking again brings the same answer: "
       "the relay's operator looks at what it sends here"},
  };
  for (const auto& c : trimmed) {
    const std::string message = transport_failure_message(*c.call, c.klass, wait, "e", c.over_cap);
    EXPECT_TRUE(message.ends_with(c.message)) << message;
    EXPECT_TRUE(message.find("re-run") == std::string::npos) << message;
  }

  // The client's own text is quoted caged.
  EXPECT_EQ(transport_failure_message(relay, TransportClass::kIncomplete, wait, "x\ny"),
            head + "the request did not complete (x\xe2\x90\x8ay).\n  " + cut_advice_text("relay"));
}

TEST(TransportMessages, SecondsForms) {
  const struct {
    Nanos value;
    std::string limit, waited;
  } cases[] = {
      {seconds(30), "30", "30.0"},        {milliseconds(4500), "4.5", "4.5"},
      {milliseconds(250), "0.25", "0.2"}, {Nanos(1), "0.000000001", "0.0"},
      {seconds(300), "300", "300.0"},     {milliseconds(30'060), "30.06", "30.1"},
      {Nanos::zero(), "0", "0.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(limit_seconds_text(c.value), c.limit);
    EXPECT_EQ(waited_seconds_text(c.value), c.waited);
  }
}

TEST(TimingLine, EveryForm) {
  EXPECT_EQ(timing_host("http://127.0.0.1:8080/info"), "127.0.0.1:8080");
  EXPECT_EQ(timing_host("https://h"), "h");
  EXPECT_EQ(timing_host("h/info"), "h/info");

  using Kind = TimingFate::Kind;
  const auto ms = [](double v) {
    return std::chrono::duration_cast<Nanos>(std::chrono::duration<double, std::milli>(v));
  };
  const struct {
    Route route;
    TimingFate fate;
    std::uint64_t sent;
    std::string line;
  } cases[] = {
      {Route::kInfo,
       {Kind::kBodyRead, 200, "", ms(1.25), ms(0.04), 812, true, 812},
       0,
       "varn-net: #3 GET /info -> 200 headers in 1.2ms, then body in 0.0ms; sent 0B, answer "
       "812B; host 127.0.0.1:9; t+17ms"},
      {Route::kStow,
       {Kind::kNoAnswer, 0, "Connection refused", ms(0.5), {}, 0, true, {}},
       97,
       "varn-net: #3 POST /stow -> transport error (Connection refused) after 0.5ms with no "
       "headers; sent 97B, answer ?B; host 127.0.0.1:9; t+17ms"},
      {Route::kFetch,
       {Kind::kBodyFailed, 200, "cut", ms(2), ms(3.06), 10, true, 100},
       5,
       "varn-net: #3 POST /fetch -> 200 headers in 2.0ms, then body failed after 3.1ms (cut); "
       "sent 5B, answer 10B of 100B; host 127.0.0.1:9; t+17ms"},
      {Route::kFetch,
       {Kind::kBodyFailed, 200, "cut", ms(2), ms(3), 10, false, {}},
       5,
       "varn-net: #3 POST /fetch -> 200 headers in 2.0ms, then body failed after 3.0ms (cut); "
       "sent 5B, answer ?B of ?B; host 127.0.0.1:9; t+17ms"},
      {Route::kHaves,
       {Kind::kBodyDropped, 204, "", ms(7), {}, 0, true, {}},
       64,
       "varn-net: #3 POST /haves -> 204 headers in 7.0ms, then body not read to its end; sent "
       "64B, answer 0B of ?B; host 127.0.0.1:9; t+17ms"},
      {Route::kHaves,
       {Kind::kBodyDropped, 200, "", ms(7), {}, 65536, true, 100000},
       64,
       "varn-net: #3 POST /haves -> 200 headers in 7.0ms, then body not read to its end; sent "
       "64B, answer 65536B of 100000B; host 127.0.0.1:9; t+17ms"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client_timing_line(3, c.route, c.fate, c.sent, "http://127.0.0.1:9/x", 17), c.line);
  }
}

// A remote's password must not reach a terminal, a log or a bug report through any text that
// names the URL.
TEST(UrlForDisplay, APasswordIsMaskedAndNothingElse) {
  struct Case {
    std::string_view url;
    std::string_view shown;
    bool password;
  };
  const Case cases[] = {
      {"http://bob:hunter2@127.0.0.1:1/", "http://bob:***@127.0.0.1:1/", true},
      {"https://bob:a:b@h/x@y", "https://bob:***@h/x@y", true},
      {"http://bob:p@ss@h:2/", "http://bob:***@h:2/", true},
      {"http://bob@h/", "http://bob@h/", false},
      {"http://h:80/a:b@c", "http://h:80/a:b@c", false},
      {"http://h?u=a:b@c", "http://h?u=a:b@c", false},
      {"h:p@x", "h:p@x", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(url_for_display(c.url), c.shown) << c.url;
    EXPECT_EQ(url_has_password(c.url), c.password) << c.url;
  }
  RouteCall call = route_request(HostKind::kForge, "http://bob:hunter2@127.0.0.1:1/", Route::kRef);
  const WaitRecord wait{WaitRecord::Kind::kClientHeaders, std::chrono::seconds(30), {}};
  for (const std::string& text :
       {transport_failure_message(call, TransportClass::kUnreachable, wait, "refused"),
        rejection_message(call, 404, "no"), rejection_message(call, 400, ""),
        client_timing_line(1, Route::kRef, TimingFate{}, 0, call.url, 0)}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  }
  call.route = Route::kGrantsDeposit;
  EXPECT_EQ(rejection_message(call, 400, "").find("hunter2"), std::string::npos);
  // A host part carrying control characters cannot write into the operator's terminal.
  EXPECT_EQ(timing_host("http://a\x1b]0;x\x07@127.0.0.1\x1b[31m:1/"), "a␛]0;x␇@127.0.0.1␛[31m:1");
}

TEST(JsonPost, SchemeRule) {
  const struct {
    std::string url;
    std::optional<std::string> refusal;
  } cases[] = {
      {"https://t.example/v1", std::nullopt},
      {"  https://t.example/v1\n", std::nullopt},
      {"http://127.0.0.1:8080/v1", std::nullopt},
      {"http://127.0.0.1/v1", std::nullopt},
      {"http://127.0.0.1", "refusing to post telemetry to http://127.0.0.1: NotHttps"},
      {"http://127.0.0.10:80/", "refusing to post telemetry to http://127.0.0.10:80/: NotHttps"},
      {"http://127.0.0.1:8080?x=1", std::nullopt},
      // User information names another host, which plain http would reach in the clear.
      {"http://127.0.0.1:1@t.example:80/u",
       "refusing to post telemetry to http://127.0.0.1:1@t.example:80/u: NotHttps"},
      {"http://127.0.0.1:80x/", "refusing to post telemetry to http://127.0.0.1:80x/: NotHttps"},
      {"http://t.example/", "refusing to post telemetry to http://t.example/: NotHttps"},
      {"HTTPS://t.example/", "refusing to post telemetry to HTTPS://t.example/: NotHttps"},
      {"ftp://127.0.0.1:1/", "refusing to post telemetry to ftp://127.0.0.1:1/: NotHttps"},
      {"t.example", "refusing to post telemetry to t.example: NotHttps"},
      {"   ", "refusing to post telemetry to    : Empty"},
      {"", "refusing to post telemetry to : Empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_post_refusal(c.url), c.refusal) << c.url;
}

}  // namespace
}  // namespace varn::net
