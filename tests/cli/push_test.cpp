// `varn push` as a user runs it against relays started by `varn serve` on 127.0.0.1: the dry run,
// the refusals before anything is sent, the upload and its report, what a second push sends, the
// barrier it leaves in the operation log, and an allowlisted relay.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/lane_fixture.hpp"
#include "tests/cli/relay_peers.hpp"
#include "tests/support/scripted_host.hpp"
#include "varn-codec/ids.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kUnsigned =
    "nothing to push: your working change has not been signed yet.\nRun `varn new` (or sign the "
    "current change) before pushing.";
constexpr std::string_view kRelayHolds =
    "  the relay now holds this sealed content — it can read internal, never restricted or "
    "embargoed\n";

// `varn serve` on its own directory in the session's home.
struct Relay : BackgroundServer {
  explicit Relay(const Session& s, const std::string& flags = {})
      : BackgroundServer(s, "relay", "\"$1\" serve --addr 127.0.0.1:0 --dir relay-store " + flags) {
  }
};

// The routes a run asked, in order, from its timing lines ("POST /stow").
std::vector<std::string> routes_asked(const std::string& err) {
  std::vector<std::string> out;
  const std::regex line("varn-net: #[0-9]+ ([A-Z]+ /[a-z/-]+) -> ");
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator();
       ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

std::string pushed_line(std::size_t objects, const std::string& url, std::size_t batches) {
  return "pushed " + std::to_string(objects) + " new object(s) to " + url + " in " +
         std::to_string(batches) + " batch(es) — resumable (re-run to continue if interrupted)\n";
}

void expect_bytes_report(const Result& r, const std::string& first_line) {
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(
      r.out,
      std::regex(std::regex_replace(first_line, std::regex(R"([.()?*+^$|\[\]{}\\])"), "\\$&") +
                 "  [1-9][0-9]* byte\\(s\\) received, counted by the receiver\n" +
                 std::string(kRelayHolds))))
      << r.out;
}

TEST(PushDryRun, CountsWhatAFirstPushWouldSendWithoutAnyRemote) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  expect_ok(s.run({"push", "--dry-run"}), "nothing to push: no unsent changes or objects.\n");
  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"describe", "-m", "wip"}).status, 0);
  expect_ok(s.run({"push", "--dry-run"}), std::string(kUnsigned) + "\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  // No remote is configured, and none is read: not even a --remote name that does not exist.
  s.set_env("VARN_NET_TIMING", "1");
  const Result r = s.run({"push", "--dry-run", "--remote", "nowhere"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex("dry run — would push to a relay \\(no request made\\):\n"
                        "  changes:     1\n  objects:     1\n  bundle size: [1-9][0-9]* bytes\n")))
      << r.out;
}

TEST(PushRefusals, BeforeAnythingIsSent) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // The command line refuses the output shapes push does not have.
  expect_refused(s.run({"push", "--porcelain"}),
                 refusal("unknown flag '--porcelain' — `varn push` accepts: --dry-run, --remote, "
                         "--skip-gates\n\nrun `varn --help` for usage"));
  EXPECT_EQ(s.run({"push", "--json"}).status, 1);
  expect_refused(s.run({"push"}),
                 refusal("no remote 'origin' configured — use `varn remote add origin <url>` or "
                         "pass a URL directly"));

  const Relay relay(s);
  ASSERT_EQ(s.run({"remote", "add", "origin", relay.url()}).status, 0);
  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"describe", "-m", "wip"}).status, 0);
  // Only the unsigned working change: refused after the host was asked what it is, and nothing
  // else is asked.
  s.set_env("VARN_NET_TIMING", "1");
  const Result r = s.run({"push"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(routes_asked(r.err), std::vector<std::string>{"GET /info"});
  EXPECT_TRUE(r.err.ends_with(refusal(kUnsigned))) << r.err;
  s.unset_env("VARN_NET_TIMING");

  // A push gate that refuses stops the push before the host is asked.
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  s.write_file(".varn/gates", "check push required false\n");
  s.set_env("VARN_NET_TIMING", "1");
  const Result gated = s.run({"push"});
  EXPECT_EQ(gated.status, 1);
  EXPECT_EQ(gated.out, "");
  EXPECT_EQ(gated.err,
            "varn: varn push refused by a declared gate:\n  gate 'check' exited 1: false\n  `varn "
            "gates --run --phase push --json` reports every gate as data\n");
  s.unset_env("VARN_NET_TIMING");

  // Without the identity keypair nothing can be signed.
  fs::rename(s.work() / ".varn" / "id", s.home() / "id");
  const Result keyless = s.run({"push"});
  EXPECT_EQ(keyless.status, 1);
  EXPECT_NE(keyless.err.find("no identity keypair — run `varn keygen` to generate one"),
            std::string::npos)
      << keyless.err;
  fs::rename(s.home() / "id", s.work() / ".varn" / "id");
  EXPECT_EQ(s.run({"op", "log"}).out.find("push →"), std::string::npos);

  // An honored gate skipped on purpose lets the push through and leaves its note in the log.
  s.write_file(".varn/gates", "check push honored false\n");
  expect_bytes_report(s.run({"push", "--skip-gates"}), pushed_line(1, relay.url(), 1));
  const std::string ops = s.run({"op", "log"}).out;
  EXPECT_NE(ops.find("gates       break-glass: --skip-gates skipped check"), std::string::npos)
      << ops;
}

TEST(PushRelay, SendsWhatTheRelayLacksAndLeavesABarrier) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  std::optional<Relay> relay(std::in_place, s);
  const std::string url = relay->url();
  ASSERT_EQ(s.run({"remote", "add", "origin", url}).status, 0);
  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);

  s.set_env("VARN_NET_TIMING", "1");
  const Result first = s.run({"push"});
  expect_bytes_report(first, pushed_line(1, url, 1));
  EXPECT_EQ(routes_asked(first.err),
            (std::vector<std::string>{"GET /info", "POST /haves", "POST /wants", "GET /info",
                                      "POST /stow", "POST /haves"}));

  // Nothing new: no batch and no bytes line, and the format check still asks.
  const Result again = s.run({"push"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, pushed_line(0, url, 0) + std::string(kRelayHolds));
  EXPECT_EQ(routes_asked(again.err),
            (std::vector<std::string>{"GET /info", "POST /haves", "POST /wants", "GET /info"}));
  // The relay declares the one head: a count and one id.
  EXPECT_TRUE(std::regex_search(again.err, std::regex("POST /haves -> 200 .*answer 34B;")))
      << again.err;
  s.unset_env("VARN_NET_TIMING");

  // Every push is a barrier that undo will not cross.
  const std::string ops = s.run({"op", "log"}).out;
  EXPECT_NE(ops.find("push        push → " + url + "  heads {"), std::string::npos) << ops;
  EXPECT_NE(ops.find("⚠ barrier"), std::string::npos) << ops;
  const Result undo = s.run({"undo"});
  EXPECT_EQ(undo.status, 1);
  EXPECT_TRUE(undo.err.starts_with("varn: refusing to undo across a barrier (op ")) << undo.err;
  EXPECT_NE(undo.err.find(", push → " + url + ")."), std::string::npos) << undo.err;

  // A relay started again on the same store still declares the head it took.
  relay.reset();
  relay.emplace(s);
  const std::string again_url = relay->url();
  s.set_env("VARN_NET_TIMING", "1");
  const Result after = s.run({"push", again_url});
  s.unset_env("VARN_NET_TIMING");
  EXPECT_EQ(after.out, pushed_line(0, again_url, 0) + std::string(kRelayHolds));
  EXPECT_TRUE(std::regex_search(after.err, std::regex("POST /haves -> 200 .*answer 34B;")))
      << after.err;

  // A second change sends only its own object.
  s.write_file("b.txt", "two\n");
  ASSERT_EQ(s.run({"new", "-m", "two"}).status, 0);
  expect_bytes_report(s.run({"push", again_url}), pushed_line(1, again_url, 1));
}

TEST(PushRelay, FortyFilesTravelInTwoBatches) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const Relay relay(s);
  for (int i = 0; i < 40; ++i) {
    s.write_file("f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
  }
  ASSERT_EQ(s.run({"new", "-m", "forty"}).status, 0);
  s.set_env("VARN_NET_TIMING", "1");
  const Result r = s.run({"push", relay.url()});
  expect_bytes_report(r, pushed_line(40, relay.url(), 2));
  std::size_t stows = 0;
  for (const std::string& route : routes_asked(r.err)) stows += route == "POST /stow" ? 1 : 0;
  EXPECT_EQ(stows, 2u) << r.err;
}

TEST(PushRelay, AnUnrecordedPushSaysWhatUndoAndBurnWillMiss) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const Relay relay(s);
  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  const fs::path ops = s.work() / ".varn" / "ops";
  const std::string logged = s.read_file(".varn/ops");
  fs::remove(ops);
  fs::create_directory(ops);
  const Result r = s.run({"push", relay.url()});
  // The push went through, so it succeeds; the lines below say what the missing record costs.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with(pushed_line(1, relay.url(), 1))) << r.out;
  EXPECT_TRUE(
      r.err.starts_with("warning: the operation log could not record this operation "
                        "(push → " +
                        relay.url() + "): "))
      << r.err;
  EXPECT_TRUE(
      r.err.ends_with("\n  `varn undo` will not stop at this push, and `varn burn` will "
                      "not count " +
                      relay.url() + " as a disclosure\n"))
      << r.err;
  fs::remove(ops);
  s.write_file(".varn/ops", logged);
}

TEST(PushRelay, AnAllowlistedRelayTakesOnlyItsListedKeys) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  // bob's repository lies beside alice's, not inside it.
  const fs::path bob = s.home() / "bob";
  fs::create_directories(bob);
  ASSERT_EQ(s.run({"init", "--identity", "bob"}, {}, bob).status, 0);
  const std::string whoami = s.run({"whoami"}).out;
  const std::size_t at = whoami.find("ssh-ed25519 ");
  ASSERT_NE(at, std::string::npos) << whoami;
  const std::string alice_line = whoami.substr(at, whoami.find('\n', at) - at);
  const Relay relay(s, "--allow '" + alice_line + "'");

  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  expect_bytes_report(s.run({"push", relay.url()}), pushed_line(1, relay.url(), 1));

  s.write_file(bob / "b.txt", "bob\n");
  ASSERT_EQ(s.run({"new", "-m", "bob's"}, {}, bob).status, 0);
  const Result stranger = s.run({"push", relay.url()}, {}, bob);
  EXPECT_EQ(stranger.status, 1);
  EXPECT_EQ(stranger.out, "");
  EXPECT_TRUE(std::regex_match(
      stranger.err,
      std::regex("varn: http: relay rejected wants \\(403 Forbidden\\): [0-9a-f]{64} is not on "
                 "this relay's push allowlist, which gates its reads too \\(GET /info lists "
                 "it\\)\n")))
      << stranger.err;
}

// A host on 127.0.0.1 answering each route as the test sets it and noting each request;
// `/wants` echoes the addresses asked, so it wants everything it is offered.
struct PushRouteHost {
  ScriptedHost host;
  explicit PushRouteHost(const Session& s) : host(s.home() / "host") {
    answer("haves", 200, std::string(2, '\0'));
    answer("stow", 200, R"({"bytes_received":123})");
    host.answer("/wants", {.echo_times = 1});
  }
  void answer(const std::string& route, int status, std::string_view body) {
    host.answer("/" + route, {.status = status, .body = std::string(body)});
  }
  // `/wants` asks, beside what it is offered, one address more that nothing here names.
  void wants_extra() { host.answer("/wants", {.body = std::string(32, '\xaa'), .echo_times = 1}); }
  // `/wants` asks every address offered 500 times over, and 5,000 this store never held.
  void wants_flood() {
    std::string unheld;
    for (int n = 1; n <= 5000; ++n) {
      unheld += std::string(30, '\0');
      unheld += static_cast<char>(n >> 8);
      unheld += static_cast<char>(n & 0xff);
    }
    host.answer("/wants", {.body = unheld, .echo_keep = 2, .echo_times = 500});
  }
  // The `call`th /haves (counting every /haves this host answered) declares the session's signed
  // heads, as a relay that stored the push would after it.
  void holds_after_push(const Session& s, int call, const fs::path& dir = {}) {
    const Result r = s.run({"heads", "--json"}, {}, dir);
    const auto doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << r.out << r.err;
    std::string list(2, '\0');
    list[0] = 14;
    for (const auto& head : doc["heads"]) {
      if (head.value("working", false)) continue;
      const auto id = codec::hex_decode(head.value("version", std::string()));
      ASSERT_TRUE(id.has_value());
      list.append(id->begin(), id->end());
    }
    host.answer("/haves", {.body = list}, call);
  }
  std::string url() const { return host.url(); }
  std::string asked() const {
    const std::string text = host.routes_asked();
    host.forget_calls();
    return text;
  }
};

TEST(PushFakeHost, AHostBehindOnTheFormatAndOneWithoutInfo) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  PushRouteHost host(s);

  // A host reading an older format is refused before anything is uploaded.
  host.answer("info", 200,
              R"({"version":"old","format_major":13,"format_minor":0,"allowed_pubkeys":[]})");
  const Result behind = s.run({"push", host.url()});
  EXPECT_EQ(behind.status, 1);
  EXPECT_EQ(behind.out, "");
  EXPECT_TRUE(behind.err.starts_with(
      "varn: http: this host is behind on varn's format version: it reads format v13, this build "
      "writes v14 — nothing pushed would be readable, so nothing was sent"))
      << behind.err;
  EXPECT_EQ(host.asked(), "GET /info\nPOST /haves\nPOST /wants\nGET /info\n");

  // A host whose /info fails is pushed to as a relay, with the skipped check said.
  host.answer("info", 500, "down");
  host.holds_after_push(s, 3);
  const Result blind = s.run({"push", host.url()});
  EXPECT_EQ(blind.status, 0) << blind.err;
  EXPECT_EQ(blind.out, pushed_line(1, host.url(), 1) +
                           "  123 byte(s) received, counted by the receiver\n" +
                           std::string(kRelayHolds));
  EXPECT_TRUE(blind.err.starts_with(
      "warning: the pre-push format check was SKIPPED — this host did not answer a usable /info ("))
      << blind.err;
  EXPECT_TRUE(blind.err.ends_with(
      ").\n  Nothing here verified that it reads format v14, so the bytes below were sent "
      "unchecked. If it cannot read them, its own refusal is what will say so.\n"))
      << blind.err;
  EXPECT_EQ(host.asked(),
            "GET /info\nPOST /haves\nPOST /wants\nGET /info\nPOST /stow\nPOST /haves\n");
}

TEST(PushFakeHost, AHostAskingForTooMuchGetsWhatIsHereOnce) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  PushRouteHost host(s);
  host.answer("info", 200,
              R"({"version":"r","format_major":14,"format_minor":0,"allowed_pubkeys":[]})");
  host.wants_flood();
  host.holds_after_push(s, 2);
  const Result r = s.run({"push", host.url()});
  EXPECT_EQ(r.status, 0) << r.err;
  const Result dry = s.run({"push", "--dry-run"});
  const std::string objects = dry.out.substr(dry.out.find("objects:") + 8);
  const std::size_t count = std::stoul(objects);
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), pushed_line(count, host.url(), 1)) << r.out;
  EXPECT_EQ(host.asked(),
            "GET /info\nPOST /haves\nPOST /wants\nGET /info\nPOST /stow\nPOST /haves\n");
}

TEST(PushFakeHost, ARelayWithoutHeadsAndAForge) {
  LanePrimary primary;
  const Session& s = primary.s;
  PushRouteHost host(s);
  // A relay whose /haves fails is offered everything (a.txt, secret.txt and the attributes file);
  // /wants still decides what travels.
  host.answer("info", 200,
              R"({"version":"r","format_major":14,"format_minor":0,"allowed_pubkeys":[]})");
  host.answer("haves", 500, "no");
  host.answer("grant", 200, "deposited");
  // The address it also asks for is not this push's to send, and is not counted.
  host.wants_extra();
  host.holds_after_push(s, 2);
  const Result offered = s.run({"push", host.url()});
  EXPECT_EQ(offered.status, 0) << offered.err;
  EXPECT_EQ(offered.out, pushed_line(3, host.url(), 1) +
                             "  123 byte(s) received, counted by the receiver\n" +
                             std::string(kRelayHolds));
  // The restricted file's key is deposited for this identity's other machines.
  EXPECT_EQ(host.asked(),
            "GET /info\nPOST /haves\nPOST /wants\nGET /info\nPOST /stow\nPOST /haves\nPOST "
            "/grant\n");

  // A forge: at a URL that names no repository on one, it is not the host the URL names, and
  // nothing is sent.
  const std::string forge_info =
      R"({"version":"f","format_major":14,"format_minor":0,"allowed_pubkeys":[],"forge":true})";
  host.answer("info", 200, forge_info);
  expect_refused(s.run({"push", host.url()}),
                 refusal(host.url() +
                         "'s /info says it is a forge, but the URL names no repository on one "
                         "(…/k/<owner>/<repo>). Nothing was sent; check the remote's URL and what "
                         "answers at it"));
  EXPECT_EQ(host.asked(), "GET /info\n");

  // At a repository's URL, a lane is refused as such before anything is asked, and nothing is
  // sent.
  const std::string repo = "/k/" + std::string(64, 'a') + "/demo";
  const std::string forge_url = host.url() + repo;
  host.answer(repo.substr(1) + "/info", 200, forge_info);
  const Result spawned = s.run({"lane", "new"});
  ASSERT_EQ(spawned.status, 0) << spawned.err;
  const std::string id = word_after(spawned.out, "lane '", 11);
  expect_refused(
      s.run({"push", forge_url}, {}, primary.lanes / id),
      refusal("refusing to push lane '" + id +
              "' to a forge: lanes stay local.\nLand the lane first (`varn-first land`), then "
              "push from the primary position.\nTo offer this work to a repo you do not own, use "
              "`varn propose` — it sends the changes and not the lane, so no handle travels and "
              "nothing enters the repo's head set (ADR 0075)."));
  // The primary asks the forge for its heads first; a forge that does not say stops the push.
  const Result primary_push = s.run({"push", forge_url});
  EXPECT_EQ(primary_push.status, 1);
  EXPECT_TRUE(primary_push.err.starts_with("varn: the forge at " + forge_url +
                                           " did not say which heads it holds (http: forge "
                                           "rejected ref at " +
                                           forge_url + "/ref (404 Not Found): "))
      << primary_push.err;
  EXPECT_EQ(host.asked(), "GET " + repo + "/info\nGET " + repo + "/info\nPOST " + repo + "/ref\n");
}

TEST(PushRelay, APushCutShortSendsOnlyWhatIsMissingNextTime) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const Relay relay(s);
  // A proxy in front of the relay that answers the third /stow with 503.
  ScriptedHost flaky(s.home() / "proxy", relay.url());
  flaky.answer("/stow", {.status = 503, .body = "busy"}, 3);
  const std::string proxy = flaky.url();
  for (int i = 0; i < 70; ++i) {
    s.write_file("f" + std::to_string(i) + ".txt", "file " + std::to_string(i) + "\n");
  }
  ASSERT_EQ(s.run({"new", "-m", "seventy"}).status, 0);

  // Two batches of objects alone, 32 and 6, then the versions with the other 32, which go last so
  // the relay declares nothing before what it names is there: the third batch is refused, the
  // first two stay on the relay.
  const Result cut = s.run({"push", proxy});
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.out, "");
  EXPECT_NE(cut.err.find("503"), std::string::npos) << cut.err;
  EXPECT_EQ(s.run({"op", "log"}).out.find("push →"), std::string::npos);

  expect_bytes_report(s.run({"push", proxy}), pushed_line(32, proxy, 1));
  const Result done = s.run({"push", relay.url()});
  EXPECT_EQ(done.out, pushed_line(0, relay.url(), 0) + std::string(kRelayHolds));
}

// A proxy that answers /stow itself and stores nothing: whatever its 200 says, the push counts
// only once the relay's own heads reach what was sent.
TEST(PushRelay, AStowAnsweredWithoutStoringIsNoPush) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const Relay relay(s);
  ASSERT_EQ(s.run({"remote", "add", "origin", relay.url()}).status, 0);
  ScriptedHost proxy(s.home() / "proxy", relay.url());
  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"new", "-m", "kept here only"}).status, 0);
  const std::vector<std::pair<std::string, std::string>> answers = {
      {"an empty record", "{}"},
      {"random bytes", std::string("\x9c\x01\xffz\x00q", 6)},
      {"a full report", R"({"bytes_received":999})"},
  };
  for (const auto& [name, body] : answers) {
    proxy.answer("/stow", {.body = body});
    const Result r = s.run({"push", proxy.url()});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_TRUE(r.err.starts_with("varn: the relay at " + proxy.url() +
                                  " answered every batch of this push, yet the heads it declares "
                                  "do not reach 1 of the 1 head(s) it was sent (first "))
        << name << ": " << r.err;
    EXPECT_NE(r.err.find("keep it, and push again"), std::string::npos) << name << r.err;
    const Result unpushed = s.run({"log", "--unpushed"});
    EXPECT_NE(unpushed.out.find("kept here only"), std::string::npos) << name << unpushed.out;
  }
  // The relay itself takes the push, and then shows it.
  const Result pushed = s.run({"push", relay.url()});
  EXPECT_EQ(pushed.status, 0) << pushed.err;
  EXPECT_EQ(s.run({"log", "--unpushed"}).out, "no changes yet\n");
}

// A push from behind the relay's line: the relay's heads are ones this position does not hold, so
// its word on the objects offered shows the push is there, and the push is no failure.
TEST(PushRelay, APushFromBehindTheRelaysLineSucceeds) {
  RelayPeers p;
  p.alice_pushes("a.txt", "one\n", "first");
  ASSERT_EQ(p.bob({"pull"}).status, 0);
  p.alice_pushes("b.txt", "two\n", "second");
  const Result behind = p.bob({"push"});
  EXPECT_EQ(behind.status, 0) << behind.err;
}

}  // namespace
}  // namespace varn::test
