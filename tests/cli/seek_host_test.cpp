// `varn seek --in` a relay (`varn serve` on 127.0.0.1 port 0) or a forge (the forge double): read
// through a body-less cache position under VARN_SEEK_CACHE, lent alice's identity, refreshed at
// depth one, fetching only the bodies a question reads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/seek_fixture.hpp"
#include "tests/support/forge_double_process.hpp"
#include "tests/support/scripted_host.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

unsigned permission_bits(const fs::path& path) {
  return static_cast<unsigned>(fs::symlink_status(path).permissions());
}

constexpr std::string_view kRules =
    "secret.txt restricted=alice\npub.txt published\nlater.txt embargoed=2067323045\n";
constexpr std::string_view kAliceSkipped = "(2 sealed path(s) skipped — not readable by alice)\n";
// A published path is recorded Internal; the position has no rules on disk to label it.
constexpr std::string_view kInternalRows =
    ".varnattributes\tinternal\na.txt\tinternal\ndocs/b.txt\tinternal\npub.txt\tinternal\n";

// alice, in the work tree, pushes one change to a relay: three internal paths, one published,
// one restricted to her and one under an embargo. The cache home and a directory outside any
// repository lie beside it.
struct SeekRelay {
  Session s;
  std::optional<BackgroundServer> relay;
  std::string url;
  fs::path cache;

  SeekRelay() {
    s.set_env("VARN_CLOCK", std::string(kFixedClock));
    cache = s.home() / "seek-cache";
    s.set_env("VARN_SEEK_CACHE", cache.string());
    fs::create_directories(plain());
    EXPECT_EQ(alice({"init", "--identity", "alice"}).status, 0);
    relay.emplace(s, "relay", "\"$1\" serve --addr 127.0.0.1:0 --dir relay-store");
    url = relay->url();
    EXPECT_EQ(alice({"remote", "add", "origin", url}).status, 0);
    record({{".varnattributes", std::string(kRules)},
            {"a.txt", "needle a\n"},
            {"docs/b.txt", "plain b\nneedle b\n"},
            {"secret.txt", "needle secret\n"},
            {"pub.txt", "needle pub\n"},
            {"later.txt", "needle later\n"}},
           "one", {"--allow-publish", "pub.txt"});
    const Result pushed = alice({"push"});
    EXPECT_EQ(pushed.status, 0) << pushed.err;
  }

  Result alice(const std::vector<std::string>& args) const { return s.run(args); }
  fs::path plain() const { return s.home() / "plain"; }
  void record(const std::vector<std::pair<std::string, std::string>>& files,
              const std::string& subject, const std::vector<std::string>& flags = {}) const {
    for (const auto& [path, content] : files) s.write_file(path, content);
    std::vector<std::string> args{"new", "-m", subject};
    args.insert(args.end(), flags.begin(), flags.end());
    const Result recorded = alice(args);
    EXPECT_EQ(recorded.status, 0) << recorded.err;
  }
  // The position the relay's URL names: the host with ":" made "_", and "repo" for no path.
  fs::path position() const {
    return cache / "varn" / ("127.0.0.1_" + relay->port()) / "repo" / "varn";
  }
  std::string store_file(std::string_view name) const {
    return s.read_file(position() / ".varn" / name);
  }
};

TEST(SeekHost, ARelayListsItsInternalPathsThroughABodyLessPositionLentThisIdentity) {
  SeekRelay r;
  // Probed as a host the first time, and read the same by remote name and with varn+.
  for (const std::string& in : {r.url, std::string("origin"), "varn+" + r.url}) {
    SCOPED_TRACE(in);
    expect_ok(r.alice({"seek", "--in", in}),
              std::string(kInternalRows) + std::string(kAliceSkipped));
  }
  const Result porcelain = r.alice({"seek", "--in", r.url, "--porcelain"});
  EXPECT_EQ(porcelain.status, 0) << porcelain.err;
  const std::vector<std::string> lines = text_lines(porcelain.out);
  ASSERT_EQ(lines.size(), 5u) << porcelain.out;
  EXPECT_THAT(lines[1], StartsWith("P\t"));
  EXPECT_EQ(tab_fields(lines[1]).at(2), "internal");
  EXPECT_EQ(tab_fields(lines[1]).at(3), "a.txt");
  EXPECT_EQ(lines[4], "S\t2\t-");

  const fs::path position = r.position();
  ASSERT_TRUE(fs::is_directory(position / ".varn")) << position;
  EXPECT_EQ(r.store_file("deferred-bodies"), "remote = origin\nasked = varn seek\n");
  EXPECT_EQ(r.store_file("varn-seek-refreshed"), std::string(kFixedClock) + "\nforge=0\n");
  EXPECT_FALSE(fs::exists(position / ".varn" / "varn-seek-refreshing"));
  EXPECT_EQ(r.store_file("identity"), r.s.read_file(".varn/identity"));
  EXPECT_EQ(r.store_file("id"), r.s.read_file(".varn/id"));
  EXPECT_EQ(r.store_file("id.pub"), r.s.read_file(".varn/id.pub"));
  EXPECT_EQ(permission_bits(position / ".varn" / "id"), 0600u);
  EXPECT_EQ(permission_bits(position / ".varn" / "id.pub"), 0600u);
  EXPECT_EQ(permission_bits(position), 0700u);
  EXPECT_EQ(permission_bits(position / ".varn"), 0700u);
  EXPECT_THAT(r.store_file("config"), HasSubstr(r.url));
  // A listing fetched no body: the position holds none of the three.
  const Result objects =
      r.s.run_shell("ls '" + (position / ".varn" / "objects").string() + "' | wc -l");
  EXPECT_EQ(objects.out, "0\n");
  // The repository the user stands in is not written.
  EXPECT_FALSE(fs::exists(r.s.work() / ".varn" / "deferred-bodies"));

  const Result json = r.alice({"seek", "--in", "varn+" + r.url, "--json", "--fresh", "600"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, StartsWith("{\"contract\":14,\"target\":{\"kind\":\"varn-remote\","
                                   "\"spelling\":\"varn+" +
                                   r.url + "\",\"resolved\":\"" + r.url +
                                   "\",\"refreshed\":" + std::string(kFixedClock) + "},"));
  EXPECT_THAT(json.out, HasSubstr("\"visibility\":\"internal\""));
  EXPECT_THAT(json.out, HasSubstr("\"skipped_sealed\":2"));
}

TEST(SeekHost, TextAndReadFetchOnlyTheBodiesTheyRead) {
  SeekRelay r;
  expect_ok(r.alice({"seek", "--in", r.url, "--text", "needle"}),
            "a.txt:1:needle a\ndocs/b.txt:2:needle b\npub.txt:1:needle pub\n" +
                std::string(kAliceSkipped));
  expect_ok(r.alice({"seek", "--in", "origin", "--read", "docs/b.txt"}), "plain b\nneedle b\n");
  // Absent at the version: refused without asking for anything.
  const Result absent = r.alice({"seek", "--in", "origin", "--read", "nope.txt"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.out, "");
  EXPECT_THAT(absent.err, HasSubstr("nope.txt"));
}

TEST(SeekHost, AFreshWindowAnswersFromTheCacheAndBodiesOutsideItFailWithTheRelayStopped) {
  SeekRelay r;
  expect_ok(r.alice({"seek", "--in", r.url, "--porcelain", "--path", "a.txt", "--text", "x"}),
            "S\t0\t-\n");
  r.relay.reset();
  r.s.set_env("VARN_CLOCK", std::to_string(std::stoull(std::string(kFixedClock)) + 100));
  const std::string note =
      "(answered from a cache refreshed 100 s ago, inside --fresh; --fresh 0 "
      "refreshes)\n";
  // a.txt's body came with the search above; nothing else is asked of the stopped relay.
  expect_ok(r.alice({"seek", "--in", r.url, "--fresh", "600"}),
            std::string(kInternalRows) + std::string(kAliceSkipped) + note);
  const Result read = r.alice({"seek", "--in", r.url, "--fresh", "600", "--read", "a.txt"});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "needle a\n");
  EXPECT_EQ(read.err, note);
  const Result json = r.alice({"seek", "--in", r.url, "--fresh", "600", "--json"});
  EXPECT_THAT(json.out, HasSubstr("\"refreshed\":" + std::string(kFixedClock) + "},"));

  const Result text = r.alice({"seek", "--in", r.url, "--fresh", "600", "--text", "needle"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.out, "");
  EXPECT_THAT(text.err,
              StartsWith("varn: the bodies this question reads are deferred in the cache position "
                         "for " +
                         r.url +
                         " and could not be fetched from it, so nothing was answered (ADR 0093 "
                         "§4): "));
  // Outside the window the refresh itself fails, and the record keeps its time.
  const Result stale = r.alice({"seek", "--in", r.url, "--fresh", "60"});
  EXPECT_EQ(stale.status, 1);
  EXPECT_EQ(r.store_file("varn-seek-refreshed"), std::string(kFixedClock) + "\nforge=0\n");
}

TEST(SeekHost, SeveralHeadsWantAnAt) {
  SeekRelay r;
  const std::map<std::string, LoggedVersion> first = logged_versions(r.s);
  r.record({{"a.txt", "needle two\n"}}, "two");
  r.s.pin_tip(first.at("one").version);
  r.record({{"a.txt", "needle three\n"}}, "three");
  ASSERT_EQ(r.alice({"push"}).status, 0);
  const std::map<std::string, LoggedVersion> all = logged_versions(r.s);
  const std::string two = all.at("two").version;
  const std::string three = all.at("three").version;
  const std::string lines =
      two < three ? "  " + two.substr(0, 12) + "  two\n  " + three.substr(0, 12) + "  three"
                  : "  " + three.substr(0, 12) + "  three\n  " + two.substr(0, 12) + "  two";
  const std::string message =
      r.url + " holds 2 heads and this cache pins none; name one with --at <id>:\n" + lines;
  expect_refused(r.alice({"seek", "--in", r.url}), refusal(message));
  const Result json = r.alice({"seek", "--in", r.url, "--json", "--text", "needle"});
  EXPECT_EQ(json.err, seek_json_refusal("multi_head", message));
  expect_ok(r.alice({"seek", "--in", r.url, "--at", three, "--read", "a.txt"}), "needle three\n");
  expect_ok(r.alice({"seek", "--in", r.url, "--at", two, "--text", "needle", "--path", "a.txt"}),
            "a.txt:1:needle two\n");
}

TEST(SeekHost, TheIdentityIsLentByARepositoryAndNeverMinted) {
  SeekRelay r;
  const std::string message =
      r.url +
      " is a varn host, and reading it needs an identity the host knows — the one of a varn "
      "repo. Run `varn seek` from inside one, or name one with `--identity-from <dir>`; a fresh "
      "key would be 403 at a forge and read only Published on a relay, which looks like an empty "
      "repo (map #2063)";
  const Result refused = r.s.run({"seek", "--in", "varn+" + r.url, "--json"}, {}, r.plain());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, seek_json_refusal("no_identity", message));
  EXPECT_FALSE(fs::exists(r.cache));
  expect_ok(r.s.run({"seek", "--in", r.url, "--identity-from", r.s.work().string()}, {}, r.plain()),
            std::string(kInternalRows) + std::string(kAliceSkipped));
  EXPECT_EQ(r.store_file("id"), r.s.read_file(".varn/id"));
}

TEST(SeekHost, AFirstRefreshThatFailsLeavesNoPosition) {
  SeekRelay r;
  const std::string port = r.relay->port();
  r.relay.reset();
  const Result refused = r.alice({"seek", "--in", "varn+http://127.0.0.1:" + port});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_FALSE(fs::exists(r.position()));
}

TEST(SeekHost, OneInvocationMakesAPositionAndAMarkerLeftByAKilledOneIsTakenOver) {
  SeekRelay r;
  const fs::path marker = r.position() / ".varn" / "varn-seek-refreshing";
  const std::uint64_t now = std::stoull(std::string(kFixedClock));
  fs::create_directories(marker.parent_path());
  r.s.write_file(marker, std::to_string(now - 3600) + "\n");
  expect_refused(
      r.alice({"seek", "--in", r.url}),
      refusal("the cache position for " + r.url + " at " + r.position().string() +
              " is being made by another invocation right now, so this one neither makes it nor "
              "removes it; ask again once that one ends (a marker an invocation that was killed "
              "left behind is ignored 3600 seconds after it began)"));
  EXPECT_FALSE(fs::exists(r.position() / ".varn" / "identity"));
  r.s.write_file(marker, std::to_string(now - 3601) + "\n");
  expect_ok(r.alice({"seek", "--in", r.url}),
            std::string(kInternalRows) + std::string(kAliceSkipped));
  EXPECT_FALSE(fs::exists(marker));
  // Once made, a live marker only means a refresh is under way: the position is read and
  // refreshed beside it, and the marker is left to its holder.
  r.s.write_file(marker, std::to_string(now) + "\n");
  expect_ok(r.alice({"seek", "--in", r.url, "--path", "a.txt"}), "a.txt\tinternal\n");
  EXPECT_EQ(r.s.read_file(marker), std::to_string(now) + "\n");
}

TEST(SeekHost, APositionWithoutItsRecordIsStillBeingMadeAndNeverRead) {
  SeekRelay r;
  expect_ok(r.alice({"seek", "--in", r.url}),
            std::string(kInternalRows) + std::string(kAliceSkipped));
  const fs::path store = r.position() / ".varn";
  const fs::path marker = store / "varn-seek-refreshing";
  const std::string live = std::string(kFixedClock) + "\n";
  // Another invocation has made the store but not yet copied the key nor refreshed it.
  fs::remove(store / "varn-seek-refreshed");
  fs::remove(store / "id");
  r.s.write_file(marker, live);
  for (int round = 0; round < 2; ++round) {
    expect_refused(
        r.alice({"seek", "--in", r.url, "--read", "a.txt"}),
        refusal("the cache position for " + r.url + " at " + r.position().string() +
                " is being made by another invocation right now, so this one neither makes it "
                "nor removes it; ask again once that one ends (a marker an invocation that was "
                "killed left behind is ignored 3600 seconds after it began)"));
    EXPECT_EQ(r.store_file("varn-seek-refreshing"), live);
    EXPECT_FALSE(fs::exists(store / "id"));
    EXPECT_TRUE(fs::exists(store / "id.pub"));
  }
  // The invocation was killed: the next one to take the marker makes the position again.
  fs::remove(marker);
  expect_ok(r.alice({"seek", "--in", r.url, "--read", "a.txt"}), "needle a\n");
  EXPECT_EQ(r.store_file("id"), r.s.read_file(".varn/id"));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(SeekHost, AFetchAnswerPastTheCapFailsNamingTheHostAndLeavesNothing) {
  SeekRelay r;
  ScriptedHost host(r.s.home() / "host", r.url);
  ASSERT_NE(host.port(), 0);
  host.answer("/fetch", {.status = 200, .headers = {"Content-Length: 4294967297"}});
  const Result refused = r.alice({"seek", "--in", "varn+" + host.url()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_THAT(refused.err, HasSubstr(host.url()));
  EXPECT_THAT(refused.err, HasSubstr("the most this build reads for /fetch"));
  EXPECT_FALSE(fs::exists(r.cache / "varn" / ("127.0.0.1_" + std::to_string(host.port()))));
}

TEST(SeekHost, AHostThatTricklesItsInfoIsReadAsARelayOnceTheDeadlinePasses) {
  SeekRelay r;
  ScriptedHost host(r.s.home() / "host", r.url);
  ASSERT_NE(host.port(), 0);
  // Days of bytes, one a second: only a deadline over the whole exchange lets the question on.
  host.answer("/info", {.body = std::string(1'000'000, ' '), .trickle = true});
  expect_ok(r.alice({"seek", "--in", "varn+" + host.url()}),
            std::string(kInternalRows) + std::string(kAliceSkipped));
}

TEST(SeekHost, ASignalWhileAPositionIsMadeRemovesItAndEndsTheProcessByIt) {
  SeekRelay r;
  const fs::path folder = r.s.home() / "host";
  ScriptedHost host(folder, r.url);
  ASSERT_NE(host.port(), 0);
  host.answer("/fetch", {.body = std::string(1'000'000, ' '), .trickle = true});
  const fs::path made = r.cache / "varn" / ("127.0.0.1_" + std::to_string(host.port()));
  for (const auto& [signal, status] : {std::pair{"TERM", 128 + 15}, std::pair{"HUP", 128 + 1}}) {
    host.forget_calls();
    // Sent once the position's store and key copy stand and its refresh is under way.
    const Result run =
        r.s.run_shell("\"$1\" seek --in varn+" + host.url() + " & pid=$!\n" +
                      "i=0; until grep -q /fetch '" + (folder / "calls").string() +
                      "' 2>/dev/null || [ $i -ge 600 ]; do i=$((i+1)); sleep 0.1; done\n" +
                      "test -e '" + (made / "repo" / "varn" / ".varn" / "id").string() +
                      "' && echo made\nkill -" + signal + " $pid; wait $pid; echo \"rc=$?\"\n");
    EXPECT_EQ(run.out, "made\nrc=" + std::to_string(status) + "\n") << signal << run.err;
    EXPECT_FALSE(fs::exists(made)) << signal;
  }
}

TEST(SeekHost, APositionThatIsALinkIsRefusedAndTheRepositoryItNamesUntouched) {
  SeekRelay r;
  const fs::path victim = r.s.home() / "victimv";
  fs::create_directories(victim);
  ASSERT_EQ(r.s.run({"init", "--identity", "bob"}, {}, victim).status, 0);
  fs::create_directories(r.position().parent_path());
  fs::create_directory_symlink(victim, r.position());
  expect_refused(r.alice({"seek", "--in", "origin"}),
                 refusal("the cache position " + r.position().string() + " is reached through " +
                         r.position().string() +
                         ", which is a symbolic link, so nothing was made, refreshed or removed "
                         "there; remove it and ask again"));
  for (const char* name : {"deferred-bodies", "varn-seek-refreshed", "varn-seek-refreshing"}) {
    EXPECT_FALSE(fs::exists(victim / ".varn" / name)) << name;
  }
  expect_ok(r.s.run({"remote"}, {}, victim),
            "no remotes configured  (use `varn remote add origin <url>`)\n");
  EXPECT_TRUE(fs::is_symlink(r.position()));
}

TEST(SeekHost, ALockedLenderMakesNothing) {
  SeekRelay r;
  const fs::path locked = r.s.home() / "locked";
  fs::create_directories(locked);
  r.s.set_env("VARN_PASSPHRASE", "lock pass");
  ASSERT_EQ(r.s.run({"init", "--identity", "carol"}, {}, locked).status, 0);
  r.s.unset_env("VARN_PASSPHRASE");
  const std::string message =
      locked.string() +
      "'s identity is passphrase-sealed and not unlocked, so it cannot be lent to a cache "
      "position; run `varn unlock` there first";
  expect_refused(r.s.run({"seek", "--in", r.url}, {}, locked), refusal(message));
  expect_refused(
      r.s.run({"seek", "--in", r.url, "--identity-from", locked.string()}, {}, r.plain()),
      refusal(message));
  EXPECT_FALSE(fs::exists(r.cache));
}

TEST(SeekHost, APasswordInTheHostUrlIsShownMasked) {
  SeekRelay r;
  const std::string with_password = "http://reader:hunter2@127.0.0.1:" + r.relay->port();
  const std::string shown = "http://reader:***@127.0.0.1:" + r.relay->port();
  const Result json = r.alice({"seek", "--in", "varn+" + with_password, "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_THAT(json.out, StartsWith("{\"contract\":14,\"target\":{\"kind\":\"varn-remote\","
                                   "\"spelling\":\"varn+" +
                                   shown + "\",\"resolved\":\"" + shown + "\"},"));
  EXPECT_EQ(json.out.find("hunter2"), std::string::npos);
  // What is stored keeps it: the position's remote is the URL as given.
  EXPECT_THAT(r.store_file("config"), HasSubstr("hunter2"));
}

TEST(SeekHost, AForgeIsReadWithSignedCalls) {
  Session s;
  s.set_env("VARN_CLOCK", std::string(kFixedClock));
  s.set_env("VARN_SEEK_CACHE", (s.home() / "seek-cache").string());
  s.make_dir("alice");
  ASSERT_EQ(s.run({"init", "--identity", "alice"}, {}, "alice").status, 0);
  ForgeDoubleProcess forge(
      forge_double_beside(varn_binary()), s.home() / "forge", {},
      std::vector<std::pair<std::string, std::string>>{{"VARN_CLOCK", std::string(kFixedClock)}});
  ASSERT_NE(forge.port(), 0) << forge.line();
  const std::string url = forge.repo_url(identity_key_hex(s.work() / "alice"));
  ASSERT_EQ(s.run({"remote", "add", "origin", url}, {}, "alice").status, 0);
  s.write_file("alice/a.txt", "needle forge\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}, {}, "alice").status, 0);
  const Result pushed = s.run({"push"}, {}, "alice");
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  expect_ok(s.run({"seek", "--in", "origin"}, {}, "alice"), "a.txt\tinternal\n");
  // A forge reads no internal content and is passed no key to it: the body comes sealed, and
  // opens through the standing self-grant the push deposited in the forge's mailbox.
  expect_ok(s.run({"seek", "--in", "origin", "--text", "needle"}, {}, "alice"),
            "a.txt:1:needle forge\n");
  const Result records =
      s.run_shell("cat \"$(find '" + (s.home() / "seek-cache" / "varn").string() +
                  "' -name varn-seek-refreshed)\"");
  EXPECT_EQ(records.out, std::string(kFixedClock) + "\nforge=1\n");
}

}  // namespace
}  // namespace varn::test
