// `varn remote` as a user runs it: the registry's add, remove and list and their refusals,
// `remote info` against relays started by `varn serve` and against a small host answering canned
// `/info` documents, every way that call fails, its timing line, and the verbs that now ask a
// host: `status --unpushed`, `log --unpushed` and `burn`.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/lane_fixture.hpp"
#include "tests/support/scripted_host.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// bob's public key as an OpenSSH line, and the same key as `/info` lists it.
constexpr std::string_view kBobLine =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIP+cRpHFfB3WvfxHRc0O41d7KHUG9bPevWvdUnPOj9cB";
constexpr std::string_view kBobHex =
    "ff9c4691c57c1dd6bdfc4745cd0ee3577b287506f5b3debd6bdd5273ce8fd701";

constexpr std::string_view kNoRemotes =
    "no remotes configured  (use `varn remote add origin <url>`)\n";
constexpr std::string_view kOpenReads =
    "  reads     open — anyone who can reach it reads what it holds, Internal content included\n";
constexpr std::string_view kNoRelayKey =
    "  relay key (none — this relay signs nothing it serves)\n";
constexpr std::string_view kOpenAllowlist = "  allowlist open — any signed push accepted\n";
constexpr std::string_view kRelayVersion = "  version   varn relay 0.4.26 (format v14.0)\n";
constexpr std::string_view kCutAdvice =
    "\n  re-run the command — this is a transport failure, not a protocol one, and varn's sync "
    "verbs resume rather than duplicate. If it fails the same way twice, the relay or a proxy in "
    "front of it is cutting the response\n";
constexpr std::string_view kReachAdvice =
    "\n  check the URL and that the relay is up (`varn remote info <name>` probes it)\n";

// `varn serve` on its own directory, with the flags given.
std::string relay_command(const std::string& dir, const std::string& flags = {}) {
  return "\"$1\" serve --addr 127.0.0.1:0 --dir " + dir + " " + flags;
}

// A host answering canned `/info` documents, each under a name of its own, and noting each
// request, so a test can tell which paths were asked.
struct CannedHost {
  ScriptedHost host;
  explicit CannedHost(const Session& s) : host(s.home() / "canned") {}
  // The host answers `/{name}/info` with this status, headers ("Name: value" lines after the
  // status) and body.
  void answer(const std::string& name, std::string_view status_and_headers, std::string_view body) {
    std::vector<std::string> lines;
    for (std::size_t at = 0;;) {
      const std::size_t end = status_and_headers.find('\n', at);
      lines.emplace_back(status_and_headers.substr(at, end - at));
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
    host.answer("/" + name + "/info",
                {.status = std::stoi(lines[0]),
                 .body = std::string(body),
                 .headers = std::vector<std::string>(lines.begin() + 1, lines.end())});
  }
  std::string url(const std::string& name) const { return host.url() + "/" + name; }
  std::string asked() const { return host.routes_asked(); }
};

// Registers `name` for `url` and asks it what it is.
Result info_of(const Session& s, const std::string& name, const std::string& url) {
  EXPECT_EQ(s.run({"remote", "add", name, url}).status, 0);
  return s.run({"remote", "info", name});
}

TEST(Remote, AddListAndRemoveTheNamedRelays) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  expect_ok(s.run({"remote"}), kNoRemotes);
  expect_ok(s.run({"remote", "list"}), kNoRemotes);

  // A second add of a name keeps the second URL, without notice.
  expect_ok(s.run({"remote", "add", "origin", "http://first.invalid/a"}),
            "remote 'origin' → http://first.invalid/a\n");
  expect_ok(s.run({"remote", "add", "origin", "http://second.invalid/b"}),
            "remote 'origin' → http://second.invalid/b\n");
  expect_ok(s.run({"remote", "add", "up", "http://u.invalid"}), "remote 'up' → http://u.invalid\n");
  expect_ok(s.run({"remote", "add", "abcdefghijklmnopqrst", "http://long.invalid"}),
            "remote 'abcdefghijklmnopqrst' → http://long.invalid\n");
  EXPECT_EQ(s.read_file(".varn/config"),
            "abcdefghijklmnopqrst = http://long.invalid\norigin = http://second.invalid/b\nup = "
            "http://u.invalid\n");

  // Name order; names padded to 16 columns, a longer one not cut.
  const std::string listed =
      "abcdefghijklmnopqrst http://long.invalid\n"
      "origin           http://second.invalid/b\n"
      "up               http://u.invalid\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"remote"}, std::vector<std::string>{"remote", "list"},
        std::vector<std::string>{"remote", "ls"}}) {
    expect_ok(s.run(args), listed);
  }

  // Both words remove; a name the registry does not hold is "removed" too.
  expect_ok(s.run({"remote", "rm", "up"}), "removed remote 'up'\n");
  expect_ok(s.run({"remote", "remove", "nope"}), "removed remote 'nope'\n");
  expect_ok(s.run({"remote", "remove", "abcdefghijklmnopqrst"}),
            "removed remote 'abcdefghijklmnopqrst'\n");
  expect_ok(s.run({"remote", "ls"}), "origin           http://second.invalid/b\n");
  EXPECT_EQ(s.read_file(".varn/config"), "origin = http://second.invalid/b\n");
}

TEST(Remote, RefusalsWriteNothing) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  ASSERT_EQ(s.run({"remote", "add", "origin", "http://o.invalid"}).status, 0);
  const auto before = store_file_bytes(s.work());
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"remote", "add"}, "remote add requires <name> <url>"},
      {{"remote", "add", "up"}, "remote add requires <name> <url>"},
      {{"remote", "remove"}, "remote remove requires <name>"},
      {{"remote", "rm"}, "remote remove requires <name>"},
      {{"remote", "frob"}, "unknown remote subcommand 'frob': use add | remove | list | info"},
      {{"remote", "info", "nope"},
       "no remote 'nope' configured — use `varn remote add nope <url>`"},
      {{"remote", "add", "up", "http://bob:hunter2@127.0.0.1:1/"},
       "remote add: http://bob:***@127.0.0.1:1/ carries a password, which .varn/config would keep "
       "in the clear — relays and forges know you by your signing key, so give the URL without "
       "it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    expect_refused(s.run(c.args), refusal(c.message));
  }
  EXPECT_EQ(store_file_bytes(s.work()), before);

  // `remote info` without a name asks for "origin", not the configured default.
  s.write_file(".varn/config.local", "remote = up\n");
  s.write_file(".varn/config", "up = http://u.invalid\n");
  expect_refused(s.run({"remote", "info"}),
                 refusal("no remote 'origin' configured — use `varn remote add origin <url>`"));
}

TEST(Remote, ALaneListsThePrimarysRemotesAndChangesNone) {
  LanePrimary primary;
  const Session& s = primary.s;
  ASSERT_EQ(s.run({"remote", "add", "origin", "http://o.invalid"}).status, 0);
  const Result spawned = s.run({"lane", "new"});
  ASSERT_EQ(spawned.status, 0) << spawned.err;
  const std::string id = word_after(spawned.out, "lane '", 11);
  const fs::path lane = primary.lanes / id;
  const std::string registry = s.read_file(".varn/config");

  expect_ok(s.run({"remote", "list"}, {}, lane), "origin           http://o.invalid\n");
  for (const std::string verb : {"add", "remove"}) {
    std::vector<std::string> args{"remote", verb, "origin"};
    if (verb == "add") args.emplace_back("http://other.invalid");
    expect_refused(
        s.run(args, {}, lane),
        refusal("`varn remote " + verb + "` must run from the primary directory — this is lane '" +
                id + "', and the shared config has one writer (ADR 0034)"));
  }
  EXPECT_EQ(s.read_file(".varn/config"), registry);
}

TEST(RemoteInfo, OpenAndAllowlistedRelays) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const BackgroundServer open(s, "open", relay_command("relay-open"));
  const BackgroundServer gated(
      s, "gated", relay_command("relay-gated", "--allow '" + std::string(kBobLine) + "'"));

  expect_ok(info_of(s, "origin", open.url()),
            "remote 'origin' → " + open.url() + "\n" + std::string(kRelayVersion) +
                "  format    v14.0\n" + std::string(kNoRelayKey) + std::string(kOpenReads) +
                std::string(kOpenAllowlist));
  // A trailing slash is dropped when the route is joined.
  expect_ok(info_of(s, "slash", open.url() + "//"),
            "remote 'slash' → " + open.url() + "//\n" + std::string(kRelayVersion) +
                "  format    v14.0\n" + std::string(kNoRelayKey) + std::string(kOpenReads) +
                std::string(kOpenAllowlist));
  expect_ok(info_of(s, "gated", gated.url()),
            "remote 'gated' → " + gated.url() + "\n" + std::string(kRelayVersion) +
                "  format    v14.0\n" + std::string(kNoRelayKey) +
                "  reads     authenticated — only a key on the allowlist below may read\n"
                "  allowlist 1 key(s) permitted to push:\n    " +
                std::string(kBobHex) + "\n");

  // The timing line: exactly one, and only for the value "1".
  s.set_env("VARN_NET_TIMING", "1");
  const Result timed = s.run({"remote", "info"});
  EXPECT_EQ(timed.status, 0) << timed.err;
  EXPECT_TRUE(std::regex_match(
      timed.err,
      std::regex("varn-net: #1 GET /info -> 200 headers in [0-9]+\\.[0-9]ms, then body "
                 "in [0-9]+\\.[0-9]ms; sent 0B, answer [1-9][0-9]*B; host 127\\.0\\.0\\.1:" +
                 open.port() + "; t\\+[0-9]+ms\n")))
      << timed.err;
  for (const std::string value : {"true", "01"}) {
    s.set_env("VARN_NET_TIMING", value);
    const Result quiet = s.run({"remote", "info"});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.err, "") << value;
  }
  s.unset_env("VARN_NET_TIMING");

  // Hosts that cannot be asked: the pipeline's texts, code error.
  const Result dead = info_of(s, "dead", "http://127.0.0.1:1");
  EXPECT_EQ(dead.status, 1);
  EXPECT_EQ(dead.out, "");
  EXPECT_EQ(mask_transport_errors(dead.err),
            "varn: http: info failed against http://127.0.0.1:1/info: could not reach it (…)." +
                std::string(kReachAdvice));
  const std::string tls_url = "https://127.0.0.1:" + open.port();
  for (const std::string& url : {tls_url, std::string("file:///nowhere")}) {
    const Result failed = info_of(s, "other", url);
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(mask_transport_errors(failed.err), "varn: http: info failed against " + url +
                                                     "/info: the request did not complete (…)." +
                                                     std::string(kCutAdvice));
  }
}

TEST(RemoteInfo, WhatACannedHostAnswers) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  CannedHost h(s);
  const std::string key_a(64, 'a');
  const std::string key_b(64, 'b');
  // A forge's shape, with members this build does not know, of every shape, skipped.
  h.answer("forge", "200",
           R"({"version":"forge 2.1","extra":{"deep":[1,{"x":null}],"s":"t"},"format_major":15,)"
           R"("format_minor":3,"allowed_pubkeys":[")" +
               key_a + R"("],"list":[[],{}],"relay_pubkey":")" + key_b +
               R"(","forge":true,"backup_retention_days":30,"n":null,"f":1.5})");
  h.answer("bare-forge", "200",
           R"({"version":"forge","format_major":14,"format_minor":0,"allowed_pubkeys":[],)"
           R"("forge":true,"backup_retention_days":null})");
  h.answer("escape", "200",
           R"({"version":"evil\u001b[2J","format_major":14,"format_minor":0,)"
           R"("allowed_pubkeys":["\u001b]0;x\u0007"],"relay_pubkey":"k\u009bm"})");
  expect_ok(info_of(s, "forge", h.url("forge")),
            "remote 'forge' → " + h.url("forge") +
                "\n  version   forge 2.1\n  format    v15.3\n  relay key " + key_b +
                "\n  retention 30 day(s) — what `varn burn` will print as the operator's backup "
                "window\n  allowlist 1 key(s) permitted to push:\n    " +
                key_a + "\n");
  expect_ok(info_of(s, "bare", h.url("bare-forge")),
            "remote 'bare' → " + h.url("bare-forge") + "\n  version   forge\n  format    v14.0\n" +
                std::string(kNoRelayKey) +
                "  retention (none advertised — `varn burn` prints 'unknown retention' for this "
                "forge)\n" +
                std::string(kOpenAllowlist));
  // The host's text cannot drive the terminal.
  expect_ok(info_of(s, "escape", h.url("escape")),
            "remote 'escape' → " + h.url("escape") +
                "\n  version   evil␛[2J\n  format    v14.0\n  relay key k\uFFFDm\n" +
                std::string(kOpenReads) + "  allowlist 1 key(s) permitted to push:\n    ␛]0;x␇\n");

  // Rejections: the status, its phrase and the body; a redirect is not followed.
  h.answer("missing", "404", "no such thing");
  h.answer("moved", "302\nLocation: " + h.url("forge") + "/info", "moved away");
  h.answer("hostile", "400", "bad \x1b[2J request");
  // Answers that are not a RelayInfo.
  h.answer("no-allowlist", "200", R"({"version":"x","format_major":14,"format_minor":0})");
  h.answer("twice", "200",
           R"({"version":"x","format_major":14,"format_minor":0,"allowed_pubkeys":[],)"
           R"("format_major":14})");
  h.answer("too-new", "200",
           R"({"version":"x","format_major":300,"format_minor":0,"allowed_pubkeys":[]})");
  // More than a JSON answer may be.
  h.answer("huge", "200", "{\"version\":\"" + std::string(5 * 1024 * 1024, 'v') + "\"}");
  const std::string malformed = "varn: http: malformed /info response (is this a varn relay?): ";
  struct Case {
    std::string name;
    std::string err;  // the whole standard error, or (ending in ": ") its start
  };
  const std::vector<Case> cases = {
      {"missing", "varn: http: relay rejected info (404 Not Found): no such thing\n"},
      {"moved", "varn: http: relay rejected info (302 Found): moved away\n"},
      {"hostile", "varn: http: relay rejected info (400 Bad Request): bad ␛[2J request\n"},
      {"no-allowlist", malformed + "missing field `allowed_pubkeys`\n"},
      {"twice", malformed + "duplicate field `format_major`\n"},
      {"too-new", malformed},
      {"huge", "varn: http: info failed against " + h.url("huge") +
                   "/info: the answer was over this build's cap for it (the answer passed 4194304 "
                   "bytes, the most "
                   "this build reads for /info).\n  asking again brings the same answer: the "
                   "relay's operator looks at what it sends here\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = info_of(s, c.name, h.url(c.name));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (c.err.ends_with(": ")) {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  const std::string asked = h.asked();
  EXPECT_NE(asked.find("GET /moved/info\n"), std::string::npos) << asked;
  EXPECT_EQ(asked.find("GET /forge/info\n"), asked.rfind("GET /forge/info\n")) << asked;
}

// The unpushed query and a burn's retention check against live hosts and a dead one.
TEST(RemoteProbes, UnpushedAndBurnAskTheHosts) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "secret\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
  const BackgroundServer relay(s, "relay", relay_command("relay-empty"));
  CannedHost h(s);
  h.answer("forge", "200",
           R"({"version":"forge","format_major":14,"format_minor":0,"allowed_pubkeys":[],)"
           R"("forge":true,"backup_retention_days":7})");

  // An empty relay holds nothing of the one signed change.
  ASSERT_EQ(s.run({"remote", "add", "origin", relay.url()}).status, 0);
  const Result declared = s.run({"status", "--porcelain", "--unpushed"});
  EXPECT_EQ(declared.status, 0) << declared.err;
  EXPECT_TRUE(declared.out.ends_with("\nR\torigin\tdeclared\t1\t0\t0\n")) << declared.out;
  const Result listed = s.run({"log", "--unpushed"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("one"), std::string::npos) << listed.out;

  // A forge is asked its heads at `/ref`, which this canned one does not serve; a dead host is
  // offline.
  ASSERT_EQ(s.run({"remote", "add", "origin", h.url("forge")}).status, 0);
  const Result forge = s.run({"status", "--unpushed"});
  EXPECT_EQ(forge.status, 0) << forge.err;
  EXPECT_NE(forge.out.find("  ⚠ remote origin  cannot tell — it answered, and not with a head set "
                           "this build can read\n    http: forge rejected ref at " +
                           h.url("forge") + "/ref (404 Not Found)"),
            std::string::npos)
      << forge.out;
  EXPECT_EQ(h.asked(), "GET /forge/info\nPOST /forge/ref\n");
  ASSERT_EQ(s.run({"remote", "add", "origin", "http://127.0.0.1:1"}).status, 0);
  const Result offline = s.run({"status", "--porcelain", "--unpushed"});
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_TRUE(offline.out.ends_with("\nR\torigin\toffline\t-\t-\t-\n")) << offline.out;

  // The pushes the operation log records name three hosts; each is asked at burn time.
  const core::StoreLayout layout = core::StoreLayout::primary(s.work() / ".varn");
  for (const std::string& host : {relay.url(), h.url("forge"), std::string("http://127.0.0.1:1")}) {
    ASSERT_TRUE(
        core::record_op(layout, "push", "main", "push → " + host, true, 1767323000).has_value());
  }
  const Result burned = s.run({"burn", "a.txt"});
  EXPECT_EQ(burned.status, 0) << burned.err;
  EXPECT_NE(mask_transport_errors(burned.out)
                .find("  disclosed to 3 host(s) — each bounds the destruction differently:\n"
                      "    " +
                      relay.url() +
                      " — relay — bounded by cooperation only (above); it holds no backups to "
                      "advertise.\n"
                      "    " +
                      h.url("forge") +
                      " — FORGE — when a signed purge reaches this forge on a sync and the forge "
                      "honors it, it deletes its copy of the bytes; the operator's backups retain "
                      "the rows naming the object, its content key among them if it was "
                      "published, for up to 7 days. A restore replays the revocation journal, so "
                      "those rows cannot re-enter a running forge.\n"
                      "    http://127.0.0.1:1 — COULD NOT ASK (http: info failed against "
                      "http://127.0.0.1:1/info: could not reach it (…).) — if this host is a "
                      "forge, its operator's media may keep a copy for a window this burn could "
                      "not learn. Re-check with `varn remote info`.\n"),
            std::string::npos)
      << burned.out;
}

}  // namespace
}  // namespace varn::test
