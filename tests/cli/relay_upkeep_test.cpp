// An operator's upkeep of a relay directory: `varn relay reap-grants` and `varn relay
// abandon-head` against a directory a `varn serve` on 127.0.0.1 port 0 filled. Grants are
// deposited with curl; their blobs are dated back with `touch -d`, so the sessions' fixed clock
// finds them idle for a known number of days.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/grant_keys.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr std::string_view kReapUsage =
    "usage: varn relay reap-grants --dir <relay-dir> --older-than <days> [--apply]";
constexpr std::string_view kAbandonUsage =
    "usage: varn relay abandon-head --dir <relay-dir> --head <version-hex-prefix> [--apply]";
constexpr std::string_view kOlderThanRequired =
    "--older-than <days> is required: name the window explicitly, because it decides what gets "
    "destroyed (there is no default, and no measurement behind one)";
constexpr std::string_view kHeadRequired =
    "--head <version-hex-prefix> is required: name the stale line's tip (a pull that imported it "
    "prints the id; so does the relay's own `/haves`)";
constexpr std::string_view kDryReapTail =
    "  Re-run with --apply to destroy them. A reaped grant cannot be recovered, and its recipient "
    "is never told it existed.\n"
    "  Prefer running --apply with the relay stopped: this writes the mailbox index from outside "
    "the serving process, and a deposit landing mid-write would lose its entry.\n";

std::string unknown_subcommand(std::string_view word) {
  return "unknown relay subcommand '" + std::string(word) +
         "'\n\nusage: varn relay reap-grants --dir <relay-dir> --older-than <days> [--apply]\n"
         "       varn relay abandon-head --dir <relay-dir> --head <version-hex-prefix> "
         "[--apply]\n\nFor the loss-free half, see `varn gc --dir <relay-dir>`.";
}

std::string served_refusal(const std::string& dir) {
  return dir +
         " is served by a running relay — stop it before --apply (its next save would write back "
         "what this changes, and a deposit landing beside it would lose its entry); without "
         "--apply the verb only lists and may run beside it";
}

// `varn serve` over `relay` in the session's home.
struct UpkeepRelay : BackgroundServer {
  explicit UpkeepRelay(const Session& s)
      : BackgroundServer(s, "relay", "\"$1\" serve --addr 127.0.0.1:0 --dir relay") {}
};

// Stops the relay and waits until its process is gone, so its lock is let go.
void stop(std::optional<UpkeepRelay>& relay, const Session& s) {
  relay.reset();
  s.run_shell("while kill -0 \"$(cat relay.pid)\" 2>/dev/null; do sleep 0.05; done", s.home());
}

// Deposits the blob for the recipient through the relay's /grant route; the answer's status.
std::string deposit(const Session& s, const UpkeepRelay& relay, const FilledKey& recipient,
                    const codec::Bytes& blob) {
  s.write_file("deposit", bytes_text(codec::Bytes(recipient.pub.begin(), recipient.pub.end())) +
                              bytes_text(blob));
  return s
      .run_shell("curl -s -o /dev/null -w '%{http_code}' --data-binary @deposit " + relay.url() +
                 "/grant")
      .out;
}

TEST(RelayUpkeep, RefusalsComeInTheirOrderAndTouchNothing) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.make_dir("relay");
  s.write_file("relay/role", "relay\n");
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"relay"}, unknown_subcommand("(none)")},
      {{"relay", "reap"}, unknown_subcommand("reap")},
      {{"relay", "--dir", "relay", "gc"}, unknown_subcommand("gc")},
      // reap-grants: each check before the next, and all of them before the mailbox is read.
      {{"relay", "reap-grants", "--older-than", "0"}, std::string(kReapUsage)},
      {{"relay", "reap-grants", "--dir", "relay"}, std::string(kOlderThanRequired)},
      {{"relay", "reap-grants", "--older-than", "--dir"}, std::string(kReapUsage)},
      {{"relay", "reap-grants", "--dir", "relay", "--older-than"}, std::string(kOlderThanRequired)},
      {{"relay", "reap-grants", "--dir", "../work", "--older-than", "-1"},
       "--older-than must be a whole number of days, got '-1'"},
      {{"relay", "reap-grants", "--dir", "relay", "--older-than", "7d"},
       "--older-than must be a whole number of days, got '7d'"},
      {{"relay", "reap-grants", "--dir", "relay", "--older-than", " 7"},
       "--older-than must be a whole number of days, got ' 7'"},
      {{"relay", "reap-grants", "--dir", "relay", "--older-than", "18446744073709551616"},
       "--older-than must be a whole number of days, got '18446744073709551616'"},
      {{"relay", "reap-grants", "--dir", "../work", "--older-than", "0", "--apply"},
       "../work is not a relay store (no `role` marker) — refusing to reap."},
      {{"relay", "reap-grants", "--dir", "relay", "--older-than", "0", "--apply"},
       "--older-than 0 would destroy every deliverable grant, including ones deposited seconds "
       "ago.\n  Name a real window, e.g. --older-than 90."},
      {{"relay", "reap-grants", "--dir", "relay", "--older-than", "213503982334602"},
       "--older-than 213503982334602 is too large to be a number of days"},
      {{"relay", "reap-grants", "--dir", "relay", "--older-than", "7", "--head", "ab"},
       "unknown flag '--head' — `varn relay reap-grants` accepts: --apply, --dir, --older-than; "
       "`--head` belongs to `varn relay abandon-head`\n\nrun `varn --help` for usage"},
      // abandon-head.
      {{"relay", "abandon-head", "--head", "ab"}, std::string(kAbandonUsage)},
      {{"relay", "abandon-head", "--dir", "relay"}, std::string(kHeadRequired)},
      {{"relay", "abandon-head", "--dir", ".", "--head", "xyz", "--apply"},
       ". is not a relay store (no `role` marker) — refusing to retire anything."},
      {{"relay", "abandon-head", "--dir", "relay", "--head", "ab", "--older-than", "3"},
       "unknown flag '--older-than' — `varn relay abandon-head` accepts: --apply, --dir, --head; "
       "`--older-than` belongs to `varn relay reap-grants`\n\nrun `varn --help` for usage"},
  };
  const auto before = store_file_bytes(s.work());
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const Result r = s.run(c.args);
    expect_refused(r, refusal(c.message));
  }
  EXPECT_EQ(store_file_bytes(s.work()), before);
  // Neither verb takes the relay's lock in a directory it refused, nor writes anything there.
  EXPECT_FALSE(fs::exists(s.work() / "serve.lock"));
  EXPECT_FALSE(fs::exists(s.work() / "relay" / "serve.lock"));
  EXPECT_FALSE(fs::exists(s.work() / "relay" / "grants"));
}

// A blob file no entry names (a reap killed after it saved the index leaves one) is counted by
// `count-objects`, listed by a dry reap and removed by an apply reap, even with nothing to reap.
TEST(RelayUpkeep, ABlobNoEntryNamesIsCountedAndReaped) {
  Session s;
  std::optional<UpkeepRelay> relay(std::in_place, s);
  stop(relay, s);
  fs::create_directories(s.home() / "relay/grants");
  const codec::Bytes stray = sealed_grant_blob(filled_key(1), filled_key(2));
  const std::string name = blob_name_hex(stray);
  s.write_file(s.home() / "relay/grants" / name, bytes_text(stray));
  const std::string dir = (s.home() / "relay").string();
  const std::string size = std::to_string(stray.size()) + " B";
  const std::string nothing =
      "no grant has been deliverable and unacked for 90 day(s) — nothing to reap\n";

  const Result counted = s.run({"count-objects", "--dir", dir});
  ASSERT_EQ(counted.status, 0) << counted.err;
  EXPECT_THAT(counted.out,
              HasSubstr("  1 grant blob(s), " + size + " (" + std::to_string(stray.size()) +
                        " bytes) in its grant mailbox; 1 named by no entry — `varn "
                        "relay reap-grants --apply` removes them\n"));
  expect_ok(s.run({"relay", "reap-grants", "--dir", dir, "--older-than", "90"}),
            nothing + "would also remove 1 unreferenced blob(s) no entry names (" + size + ")\n");
  EXPECT_TRUE(fs::exists(s.home() / "relay/grants" / name));
  expect_ok(s.run({"relay", "reap-grants", "--dir", dir, "--older-than", "90", "--apply"}),
            nothing + "removed 1 unreferenced blob(s) no entry named, " + size + " freed\n");
  EXPECT_FALSE(fs::exists(s.home() / "relay/grants" / name));
  expect_ok(s.run({"relay", "reap-grants", "--dir", dir, "--older-than", "90", "--apply"}),
            nothing);
  EXPECT_THAT(s.run({"count-objects", "--dir", dir}).out,
              ::testing::Not(HasSubstr("grant mailbox")));
}

TEST(RelayUpkeep, AReapListsThenDestroysOnlyIdleGrantsAndNeverASelfGrant) {
  Session s;
  const FilledKey k1 = filled_key(1), k2 = filled_key(2), k3 = filled_key(3), k4 = filled_key(4);
  const codec::Bytes old_grant = sealed_grant_blob(k1, k2);
  const codec::Bytes self_grant = sealed_grant_blob(k2, k2);
  const codec::Bytes fresh_grant = sealed_grant_blob(k1, k3);
  const std::string old_name = blob_name_hex(old_grant), self_name = blob_name_hex(self_grant),
                    fresh_name = blob_name_hex(fresh_grant);
  const fs::path grants = s.home() / "relay" / "grants";
  const std::string dir = (s.home() / "relay").string();

  std::optional<UpkeepRelay> relay(std::in_place, s);
  EXPECT_EQ(deposit(s, *relay, k2, old_grant), "200");
  EXPECT_EQ(deposit(s, *relay, k2, self_grant), "200");
  EXPECT_EQ(deposit(s, *relay, k3, fresh_grant), "200");
  // Beside the running relay a dry run lists and an apply run is refused before it reads.
  EXPECT_EQ(s.run({"relay", "reap-grants", "--dir", dir, "--older-than", "90"}).status, 0);
  expect_refused(s.run({"relay", "reap-grants", "--dir", dir, "--older-than", "90", "--apply"}),
                 refusal(served_refusal(dir)));
  stop(relay, s);

  // The old grant and the self-grant were deposited 215 days and 3 hours before the clock; the
  // fresh one was deposited after it.
  ASSERT_EQ(s.run_shell("touch -d '2025-06-01 00:00:00 UTC' relay/grants/" + old_name +
                            " relay/grants/" + self_name,
                        s.home())
                .status,
            0);
  const std::string index = s.read_file(grants / "index");
  EXPECT_EQ(index, k2.hex + " = " + old_name + ":0," + self_name + ":0\n" + k3.hex + " = " +
                       fresh_name + ":0\n");

  const std::string listed = "1 grant(s) deliverable and unacked for over 90 day(s):\n  " +
                             old_name.substr(0, 16) + "  " + k2.hex + "  idle 215d  269 B\n";
  expect_ok(s.run({"relay", "reap-grants", "--dir", dir, "--older-than", "+90"}),
            listed + "would free 269 B (1 blob(s) removed). Nothing has been destroyed.\n" +
                std::string(kDryReapTail));
  EXPECT_EQ(s.read_file(grants / "index"), index);
  EXPECT_TRUE(fs::exists(grants / old_name));

  expect_ok(s.run({"relay", "reap-grants", "--dir", dir, "--older-than", "90", "--apply"}),
            listed + "reaped 1 entr(ies); 1 blob(s) removed, 269 B freed\n");
  EXPECT_EQ(s.read_file(grants / "index"),
            k2.hex + " = " + self_name + ":0\n" + k3.hex + " = " + fresh_name + ":0\n");
  EXPECT_FALSE(fs::exists(grants / old_name));
  EXPECT_TRUE(fs::exists(grants / self_name));
  EXPECT_TRUE(fs::exists(grants / fresh_name));

  // A window wider than any idle time, and a self-grant at any age: nothing to reap.
  for (const char* days : {"216", "1"}) {
    for (const bool apply : {false, true}) {
      std::vector<std::string> args = {"relay", "reap-grants", "--dir", dir, "--older-than", days};
      if (apply) args.push_back("--apply");
      const std::string expected =
          std::string(days) == "1"
              ? "no grant has been deliverable and unacked for 1 day(s) — nothing to reap\n"
              : "no grant has been deliverable and unacked for 216 day(s) — nothing to reap\n";
      expect_ok(s.run(args), expected);
    }
  }

  // A blob still owed to another recipient stays: the old grant again, dated back, and also
  // named for a recipient whose copy is not revealed before 2030.
  relay.emplace(s);
  EXPECT_EQ(deposit(s, *relay, k2, old_grant), "200");
  stop(relay, s);
  ASSERT_EQ(
      s.run_shell("touch -d '2025-06-01 00:00:00 UTC' relay/grants/" + old_name, s.home()).status,
      0);
  s.write_file(grants / "index",
               s.read_file(grants / "index") + k4.hex + " = " + old_name + ":1900000000\n");
  expect_ok(s.run({"relay", "reap-grants", "--dir", dir, "--older-than", "90", "--apply"}),
            listed +
                "reaped 1 entr(ies); 0 blob(s) removed, 0 B freed\n"
                "  (1 blob(s) kept — still owed to another recipient)\n");
  EXPECT_TRUE(fs::exists(grants / old_name));
  EXPECT_THAT(s.read_file(grants / "index"),
              HasSubstr(k4.hex + " = " + old_name + ":1900000000\n"));
}

TEST(RelayUpkeep, AbandonHeadListsThenRetiresAStaleLineWithTheRelayStopped) {
  Session a;
  Session b;
  const std::string dir = (a.home() / "relay").string();
  std::optional<UpkeepRelay> relay(std::in_place, a);
  for (Session* s : {&a, &b}) {
    ASSERT_EQ(s->run({"init", "--identity", s == &a ? "alice" : "bob"}).status, 0);
    s->write_file(s == &a ? "a.txt" : "b.txt", "line\n");
    ASSERT_EQ(s->run({"new", "-m", s == &a ? "kept" : "stale"}).status, 0);
    const Result pushed = s->run({"push", relay->url()});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
  }
  const std::string kept = logged_versions(a).at("kept").version;
  const std::string stale = logged_versions(b).at("stale").version;
  const auto haves = [&] {
    return a
        .run_shell("printf '' >empty; curl -s --data-binary @empty " + relay->url() +
                       "/haves | od -An -tx1 -v | tr -d ' \\n'",
                   a.home())
        .out;
  };
  ASSERT_THAT(haves(), HasSubstr(stale));

  // A prefix is trimmed and lower-cased; one matching no head lists every head, in list order.
  const std::string upper = [&] {
    std::string text = "  " + stale.substr(0, 10) + " ";
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
  }();
  const std::string none_prefix = kept[0] == 'f' || stale[0] == 'f' ? "0000" : "ffff";
  const Result none = a.run({"relay", "abandon-head", "--dir", dir, "--head", none_prefix});
  EXPECT_EQ(none.status, 1);
  EXPECT_THAT(none.err, HasSubstr("varn: no live head starts with '" + none_prefix +
                                  "'. This relay declares:\n"));
  EXPECT_THAT(none.err, HasSubstr("  " + kept.substr(0, 12) + "\n"));
  EXPECT_THAT(none.err, HasSubstr("  " + stale.substr(0, 12) + "\n"));
  for (const std::string bad : {"xyz", "", "   ", "ab-1"}) {
    expect_refused(a.run({"relay", "abandon-head", "--dir", dir, "--head", bad}),
                   refusal("--head must be a hex version-id prefix, got '" + bad + "'"));
  }
  if (kept[0] == stale[0]) {
    const Result both = a.run({"relay", "abandon-head", "--dir", dir, "--head", kept.substr(0, 1)});
    EXPECT_THAT(both.err, HasSubstr("'" + kept.substr(0, 1) + "' is ambiguous between 2 heads:\n"));
  }

  const std::string tail =
      "nothing is destroyed: the line's changes and objects stay on disk (ADR 0048), gc will not "
      "collect them, and a peer still holding the line revives it by pushing.\n";
  const std::string warn_tail =
      " with the relay STOPPED: a running `varn serve` holds the old head set in memory, and its "
      "next save writes it back — silently undoing the retirement.\n";
  const std::string body = "head " + stale.substr(0, 12) +
                           ": 1 change(s) leave the live view, 0 shared ancestor(s) stay\n  " +
                           stale.substr(0, 12) + "\nremaining head(s): " + kept.substr(0, 12) +
                           "\n" + tail;
  // The dry run lists beside the running relay; the apply run is refused there.
  expect_ok(a.run({"relay", "abandon-head", "--dir", dir, "--head", upper}),
            "would retire " + body +
                "Nothing has changed. Re-run with --apply to retire the line.\n  ⚠ Run --apply" +
                warn_tail);
  expect_refused(a.run({"relay", "abandon-head", "--dir", dir, "--head", upper, "--apply"}),
                 refusal(served_refusal(dir)));
  EXPECT_THAT(haves(), HasSubstr(stale));

  stop(relay, a);
  expect_ok(a.run({"relay", "abandon-head", "--dir", dir, "--head", upper, "--apply"}),
            "retired " + body + "  ⚠ This must have run" + warn_tail);
  // The relay started again declares one head: the retired line's is gone.
  relay.emplace(a);
  EXPECT_EQ(haves(), "0e00" + kept);
  // The last live head is never retired.
  stop(relay, a);
  const Result only =
      a.run({"relay", "abandon-head", "--dir", dir, "--head", kept.substr(0, 8), "--apply"});
  EXPECT_EQ(only.status, 1);
  EXPECT_THAT(only.err, HasSubstr("is this relay's only live head"));
}

}  // namespace
}  // namespace varn::test
