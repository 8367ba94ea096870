// Two identities and a relay started by `varn serve` on 127.0.0.1: alice grants through the
// relay's mailbox with `grant --relay`, bob counts what waits (`grants`), collects it
// (`pull-grants`), finds a grant from a sender he has not registered quarantined, and trusts it
// (`grants --trust`).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordedAt = "1700000000";

// The relay's peers made at the recorded time; alice has a change of two files and knows bob.
struct GrantPeers : RelayPeers {
  GrantPeers() : RelayPeers(kRecordedAt) {
    s.write_file("alice/s.txt", "secret\n");
    s.write_file("alice/t.txt", "second secret\n");
    EXPECT_EQ(alice({"new", "-m", "two files"}).status, 0);
    EXPECT_EQ(alice({"peer", "add", "bob", key_line("bob")}).status, 0);
  }
  // The OpenSSH line of a user's public key, as `peer add` takes it.
  std::string key_line(const std::string& who) const {
    std::string line = s.read_file(fs::path(who) / ".varn/id.pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  // A user's key as 64 hex digits, read from the OpenSSH line's base64 (its last 32 bytes).
  std::string key_hex(const std::string& who) const { return openssh_key_hex(key_line(who)); }
  void alice_grants(const std::string& path, const std::string& to) const {
    const Result r = alice({"grant", "--relay", "origin", path, to});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(
        r.out.starts_with("delivered sealed grant for '" + to + "' via relay " + url + "\n"))
        << r.out;
  }
  std::string bob_peers() const {
    return fs::exists(s.work() / "bob/.varn/peers") ? s.read_file("bob/.varn/peers") : "";
  }
  std::string pending(std::size_t n) const {
    return std::to_string(n) + " grant(s) pending at " + url +
           " — run `varn pull-grants` to receive\n";
  }
};

constexpr std::string_view kSurfaceLine =
    "run `varn surface` to materialize newly-accessible content\n";

TEST(GrantsMailbox, AnEmptyMailbox) {
  GrantPeers p;
  expect_ok(p.bob({"grants"}), "no pending grants at " + p.url + "\n");
  expect_ok(p.bob({"pull-grants"}), "no pending grants at " + p.url + "\n");
  expect_ok(p.bob({"grants", "--quarantined"}), "no quarantined grants\n");
  EXPECT_EQ(p.bob({"op", "log"}).out.find("pull-grants"), std::string::npos);
}

TEST(GrantsMailbox, AGrantFromAnUnregisteredSenderIsQuarantinedUntilTrusted) {
  GrantPeers p;
  p.alice_grants("s.txt", "bob");
  expect_ok(p.bob({"grants"}), p.pending(1));

  const std::string alice_hex = p.key_hex("alice");
  const Result pulled = p.bob({"pull-grants"});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "applied 0/1 grant(s) from " + p.url +
                            "\n  1 quarantined (unknown grantor) — register the sender as a peer "
                            "to trust them\n");
  EXPECT_EQ(pulled.err, "varn: quarantined grant from unknown key " + alice_hex.substr(0, 8) +
                            "… — run `varn grants --trust " + alice_hex +
                            "` to trust and re-apply\n");
  // Dealt with, so acknowledged: the mailbox no longer holds it.
  expect_ok(p.bob({"grants"}), "no pending grants at " + p.url + "\n");

  const Result listed = p.bob({"grants", "--quarantined"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(listed.out.starts_with("1 quarantined grant(s):\n")) << listed.out;
  EXPECT_NE(listed.out.find(alice_hex + " "), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("2023-11-14"), std::string::npos) << listed.out;
  EXPECT_TRUE(listed.out.ends_with(
      "run `varn grants --trust <pubkey-hex>` to register a sender and re-apply their grants\n"))
      << listed.out;

  std::string upper = alice_hex;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  expect_ok(p.bob({"grants", "--trust", upper}),
            "registered peer '" + alice_hex + "'\nre-applied 1/1 quarantined grant(s) from " +
                alice_hex + "\n" + std::string(kSurfaceLine));
  EXPECT_NE(p.bob_peers().find(alice_hex + " = ssh-ed25519 "), std::string::npos);
  expect_ok(p.bob({"grants", "--quarantined"}), "no quarantined grants\n");
  EXPECT_NE(p.bob({"op", "log"}).out.find("grants --trust " + alice_hex + " (1 applied)"),
            std::string::npos);
}

TEST(GrantsMailbox, AGrantFromAPeerIsAppliedAndRecorded) {
  GrantPeers p;
  ASSERT_EQ(p.bob({"peer", "add", "alice", p.key_line("alice")}).status, 0);
  // A relay hands back no cursor: every pull is a full scan, and no cursor is kept.
  expect_ok(p.bob({"pull-grants"}), "no pending grants at " + p.url + "\n");
  p.alice_grants("t.txt", "bob");
  const Result pulled = p.bob({"pull-grants", "--remote", "origin"});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out, "applied 1/1 grant(s) from " + p.url + "\n" + std::string(kSurfaceLine));
  EXPECT_FALSE(fs::exists(p.s.work() / "bob/.varn/grant-cursors"));
  EXPECT_TRUE(pulled.err.empty()) << pulled.err;
  EXPECT_NE(p.bob({"op", "log"}).out.find("pull-grants (1 applied)"), std::string::npos);
  expect_ok(p.bob({"grants"}), "no pending grants at " + p.url + "\n");
}

TEST(GrantsMailbox, AStandingSelfGrantStaysPending) {
  GrantPeers p;
  ASSERT_EQ(p.alice({"peer", "add", "me", p.key_line("alice")}).status, 0);
  p.alice_grants("s.txt", "me");
  const std::string standing =
      "  1 of them your own standing self-custody — kept there for your other machines, so they "
      "stay in the pending count (ADR 0057)\n";
  expect_ok(p.alice({"grants"}), p.pending(1) + standing);
  // This machine holds the key already; the grant stays for the identity's other machines.
  expect_ok(p.alice({"pull-grants"}), "applied 1/1 grant(s) from " + p.url +
                                          "\n  1 of them already held here, so they filed no "
                                          "key\n" +
                                          standing);
  expect_ok(p.alice({"grants"}), p.pending(1) + standing);
}

TEST(GrantsMailbox, RefusalsLeaveThePeerRegistryAlone) {
  GrantPeers p;
  p.alice_grants("s.txt", "bob");
  ASSERT_EQ(p.bob({"pull-grants"}).status, 0);
  const std::string peers_before = p.bob_peers();
  const std::string alice_hex = p.key_hex("alice");
  const std::string nobody(64, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"grants", "--trust", alice_hex.substr(1)},
       "--trust requires a 64-character hex pubkey, got '" + alice_hex.substr(1) + "'"},
      {{"grants", "--trust", std::string(64, 'z')},
       "--trust requires a 64-character hex pubkey, got '" + std::string(64, 'z') + "'"},
      {{"grants", "--trust", nobody}, "no quarantined grants from " + nobody},
      {{"grants", "--replace-standing"},
       p.url +
           " does not say it replaces a standing self-grant with a key-only one "
           "(`standing_supersede` in its /info), so nothing was sent: there, a replacement would "
           "be filed beside the grant it replaces"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    expect_refused(p.bob(c.args), refusal(c.message));
  }
  EXPECT_EQ(p.bob_peers(), peers_before);
  // Listing wins over trusting when both are given.
  const Result both = p.bob({"grants", "--quarantined", "--trust", alice_hex});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_TRUE(both.out.starts_with("1 quarantined grant(s):\n")) << both.out;
  EXPECT_EQ(p.bob_peers(), peers_before);
}

// The keys a collection files are the whole store's, which a lane does not own.
TEST(GrantsMailbox, ALaneNeitherCollectsNorTrusts) {
  GrantPeers p;
  p.s.write_file("bob/lane/.varn/store", (p.s.work() / "bob/.varn").string() + "\n");
  p.s.write_file("bob/lane/.varn/lane-id", "lane-7\n");
  p.s.write_file("bob/.varn/lanes/lane-7/path", (p.s.work() / "bob/lane").string());
  const std::string tail =
      " must run from the primary directory — this is lane 'lane-7', which "
      "owns only its own position (ADR 0034)";
  expect_refused(p.s.run({"pull-grants"}, {}, "bob/lane"), refusal("`varn pull-grants`" + tail));
  expect_refused(p.s.run({"grants", "--trust", std::string(64, 'a')}, {}, "bob/lane"),
                 refusal("`varn grants --trust`" + tail));
}

}  // namespace
}  // namespace varn::test
