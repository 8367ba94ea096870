// The keys a push deposits beside its objects: timed grants of embargoed content for registered
// peers, standing self-grants for this identity's other machines, and on a forge the keys of the
// runners registered here. A relay is `varn serve` and a forge the `forge-double` program, both
// on 127.0.0.1 port 0.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/forge_double_process.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNote =
    "note: 1 embargoed path(s) but no registered peers — no timed grants deposited.\n  Their keys "
    "stay on this machine; run `varn peer add <name> <pubkey>` and push again.\n";
constexpr std::string_view kStandingSummary =
    " standing self-grant(s) — another machine running this identity opens them with `varn "
    "pull-grants` (ADR 0057)\n";

bool holds(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Whether a run reported a deposit: a summary line, or a line of one key.
bool deposited_any(const std::string& err) {
  return err.starts_with("deposited ") || holds(err, "\ndeposited ") || holds(err, " → ");
}

// The OpenSSH line of a user's public key, as `peer add` takes it.
std::string key_line_of(const Session& s, const std::string& who) {
  std::string line = s.read_file(fs::path(who) / ".varn/id.pub");
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// alice's repository of three files: restricted, embargoed and plain. bob is another identity.
struct DepositSession {
  Session s;
  DepositSession() {
    s.make_dir("alice");
    s.make_dir("bob");
    EXPECT_EQ(alice({"init", "--identity", "alice"}).status, 0);
    EXPECT_EQ(s.run({"init", "--identity", "bob"}, {}, "bob").status, 0);
    s.write_file("alice/.varnattributes",
                 "plan.txt restricted=alice\nrel.txt embargoed=1800000000\n");
    s.write_file("alice/plan.txt", "the plan\n");
    s.write_file("alice/rel.txt", "the release\n");
    s.write_file("alice/notes.txt", "notes\n");
    const Result recorded = alice({"new", "-m", "three files"});
    EXPECT_EQ(recorded.status, 0) << recorded.err;
  }
  Result alice(const std::vector<std::string>& args) const { return s.run(args, {}, "alice"); }
  Result push(const std::string& url) const {
    Result r = alice({"push", url});
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
};

TEST(PushDeposits, ARelayGetsStandingGrantsAndTimedOnesForPeers) {
  DepositSession d;
  const BackgroundServer relay(d.s, "relay", "\"$1\" serve --addr 127.0.0.1:0 --dir relay-store");
  const std::string url = relay.url();

  const std::string standing = "  plan.txt → this identity (standing self-custody)\ndeposited 1" +
                               std::string(kStandingSummary);
  const Result first = d.push(url);
  EXPECT_TRUE(holds(first.err, std::string(kNote) + standing)) << first.err;
  // Nothing new: nothing deposited, and the note again, since nothing records it was shown.
  const Result second = d.push(url);
  EXPECT_TRUE(holds(second.err, kNote)) << second.err;
  EXPECT_FALSE(deposited_any(second.err)) << second.err;

  // A peer whose key does not parse receives nothing and is not named.
  ASSERT_EQ(d.alice({"peer", "add", "bob", key_line_of(d.s, "bob")}).status, 0);
  d.s.write_file("alice/.varn/peers",
                 d.s.read_file("alice/.varn/peers") + "carol = ssh-ed25519 not-a-key\n");
  const std::string timed =
      "  rel.txt → bob (embargoed until 1800000000)\ndeposited 1 timed grant(s) — the relay "
      "withholds each key until its reveal time (ADR 0027)\n";
  const Result peered = d.push(url);
  EXPECT_TRUE(holds(peered.err, timed)) << peered.err;
  EXPECT_FALSE(holds(peered.err, "note:")) << peered.err;
  EXPECT_FALSE(holds(peered.err, "carol")) << peered.err;

  // The same relay with a trailing "/" is the same remote; spelled with "/./" it is another.
  const Result slashed = d.push(url + "/");
  EXPECT_FALSE(deposited_any(slashed.err)) << slashed.err;
  const Result dotted = d.push(url + "/./");
  EXPECT_TRUE(holds(dotted.err, timed + standing)) << dotted.err;
}

// alice's repository pushed to a forge double.
struct ForgeDeposits : DepositSession {
  std::optional<ForgeDoubleProcess> forge;
  std::string url;
  std::string ns;

  explicit ForgeDeposits(std::vector<std::string> flags = {}) {
    forge.emplace(forge_double_beside(varn_binary()), s.home() / "forge", std::move(flags));
    EXPECT_NE(forge->port(), 0) << forge->line();
    ns = identity_key_hex(s.work() / "alice") + "/repo";
    url = forge->base_url() + "/k/" + ns;
  }
  // The received bodies' routes, in order ("grant", "grants_deposit", "runners_list", ...).
  std::vector<std::string> received() const {
    std::vector<std::string> names;
    const fs::path dir = s.home() / "forge" / "received";
    if (fs::exists(dir))
      for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    for (std::string& name : names) name = name.substr(name.find('-') + 1);
    return names;
  }
  std::size_t count(const std::string& route) const {
    return static_cast<std::size_t>(std::ranges::count(received(), route));
  }
  void runner(const std::string& name, const std::string& key_hex, const std::string& retired) {
    ASSERT_EQ(
        forge->post("/_double/runner?ns=" + ns, name + " " + key_hex + " 1 - " + retired + " -")
            .status,
        200);
  }
};

TEST(PushDeposits, AForgeGetsTimedSelfGrantsAndInternalStandingOnes) {
  ForgeDeposits f;
  const Result pushed = f.push(f.url);
  EXPECT_TRUE(holds(pushed.err,
                    "  rel.txt → this identity (timed self-custody, revealed at 1800000000)\n"
                    "deposited 1 timed grant(s) — the forge withholds each key until its reveal "
                    "time (ADR 0027)\n"
                    "  plan.txt → this identity (standing self-custody)\n"
                    "  .varnattributes → this identity (standing self-custody)\n"
                    "  notes.txt → this identity (standing self-custody)\n"
                    "deposited 3" +
                        std::string(kStandingSummary)))
      << pushed.err;
  // Without grant batching each grant is a request of its own.
  EXPECT_EQ(f.count("grant"), 4u);
  EXPECT_EQ(f.count("grants_deposit"), 0u);
  // No runner is listed: the list was read and nothing more asked.
  EXPECT_EQ(f.count("runners_list"), 1u);
  EXPECT_EQ(f.count("runners_deposit"), 0u);
}

TEST(PushDeposits, AForgeThatBatchesTakesOneRequest) {
  ForgeDeposits f({"--grant-batch"});
  const Result pushed = f.push(f.url);
  EXPECT_TRUE(holds(pushed.err, "deposited 3" + std::string(kStandingSummary))) << pushed.err;
  EXPECT_EQ(f.count("grant"), 0u);
  EXPECT_EQ(f.count("grants_deposit"), 2u);  // one for the timed grant, one for the standing
}

TEST(PushDeposits, RunnersRegisteredHereGetTheKeysTheyLack) {
  ForgeDeposits f;
  const std::string bob_hex = identity_key_hex(f.s.work() / "bob");
  f.s.write_file("alice/.varn/runners", "ci = " + key_line_of(f.s, "bob") + "\n");
  f.runner("ci", bob_hex, "-");
  const std::string stranger(64, 'c');
  f.runner("stranger", stranger, "-");
  f.runner("old", std::string(64, 'd'), "1700000000");

  const Result pushed = f.push(f.url);
  EXPECT_TRUE(holds(pushed.err,
                    "note: runner stranger (cccccccccccccccc) is on the forge's list but not in "
                    ".varn/runners, so no key was deposited to it — `varn runner add` enrols it "
                    "here\n"
                    "deposited 2 key(s) to runner ci — it fetches them beside the ciphertext "
                    "(ADR 0091 §4)\n"))
      << pushed.err;
  // A runner is no holder: without consent the restricted plan stays out.
  EXPECT_FALSE(holds(pushed.err, "restricted content handed")) << pushed.err;
  EXPECT_EQ(f.count("runners_deposit"), 1u);

  const Result again = f.push(f.url);
  EXPECT_FALSE(deposited_any(again.err)) << again.err;
  EXPECT_EQ(f.count("runners_deposit"), 1u);

  // A list the forge cannot give is a note; the push stands.
  ASSERT_EQ(f.forge->post("/_double/raw?route=/runners/list&status=503", "busy").status, 200);
  const Result unread = f.push(f.url);
  EXPECT_TRUE(holds(unread.err,
                    "note: no runner keys were deposited: the forge's runner list could not be "
                    "read (http: "))
      << unread.err;
}

// One registered key the forge lists under several names is deposited to once, under the first
// of its names.
TEST(PushDeposits, ARunnerKeyUnderSeveralNamesGetsEachKeyOnce) {
  ForgeDeposits f;
  const std::string bob_hex = identity_key_hex(f.s.work() / "bob");
  f.s.write_file("alice/.varn/runners", "ci = " + key_line_of(f.s, "bob") + "\n");
  for (const char* name : {"zz", "mm", "kk"}) f.runner(name, bob_hex, "-");
  const Result pushed = f.push(f.url);
  EXPECT_TRUE(holds(pushed.err,
                    "deposited 2 key(s) to runner kk — it fetches them beside the ciphertext "
                    "(ADR 0091 §4)\n"))
      << pushed.err;
  EXPECT_FALSE(holds(pushed.err, "runner mm")) << pushed.err;
  EXPECT_FALSE(holds(pushed.err, "runner zz")) << pushed.err;
  EXPECT_EQ(f.count("runners_deposit"), 1u);
}

// An enrolment file that cannot be read is said once, and no runner gets a key or a note.
TEST(PushDeposits, AnUnreadableRunnersFileIsSaidOnce) {
  ForgeDeposits f;
  fs::create_directories(f.s.work() / "alice/.varn/runners");
  f.runner("ci", identity_key_hex(f.s.work() / "bob"), "-");
  f.runner("other", std::string(64, 'c'), "-");
  const Result pushed = f.push(f.url);
  EXPECT_TRUE(
      holds(pushed.err, "note: no runner keys were deposited: .varn/runners could not be read ("))
      << pushed.err;
  EXPECT_FALSE(holds(pushed.err, "is on the forge's list")) << pushed.err;
  EXPECT_EQ(f.count("runners_deposit"), 0u);
}

// A forge's long reason is clipped in the note.
TEST(PushDeposits, ALongRefusalOfTheRunnerListIsClipped) {
  ForgeDeposits f;
  const std::string reason(100'000, 'r');
  ASSERT_EQ(f.forge->post("/_double/raw?route=/runners/list&status=404", reason).status, 200);
  const Result pushed = f.push(f.url);
  const std::size_t at = pushed.err.find("note: no runner keys were deposited");
  ASSERT_NE(at, std::string::npos) << pushed.err;
  const std::string note = pushed.err.substr(at, pushed.err.find('\n', at) - at);
  EXPECT_LT(note.size(), 1000u) << note;
  EXPECT_TRUE(holds(note, std::string(200, 'r') + "…")) << note;
}

// A deposit record cut short or emptied is damage, and the refusal says how to mend it.
TEST(PushDeposits, ADamagedDepositRecordSaysHowToMendIt) {
  DepositSession d;
  for (const std::string& bytes : {std::string(), std::string("\x0e\0\x05", 3)}) {
    d.s.write_file("alice/.varn/deposits", bytes);
    const Result pushed = d.alice({"push", "http://127.0.0.1:9"});
    EXPECT_NE(pushed.status, 0);
    EXPECT_TRUE(holds(pushed.err,
                      ".varn/deposits is damaged: bundle truncated — restore the file "
                      "from a backup"))
        << pushed.err;
  }
}

}  // namespace
}  // namespace varn::test
