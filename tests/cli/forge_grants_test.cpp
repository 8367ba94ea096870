// Grants through a forge: `grant --relay` to a forge delivers the sealed grant signed, the
// recipient collects it from the forge's mailbox with `pull-grants` and opens what it pulled
// sealed, and `grants --replace-standing` swaps standing self-grants that carry ciphertext for
// key-only ones. The forge is the `forge-double` program on 127.0.0.1 port 0.

#include <gtest/gtest.h>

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

// alice owns a repo on a forge double and has a change of one file; bob is another identity.
// Both have `origin` set to the repo and know each other as peers.
struct ForgeGrantPeers {
  Session s;
  std::optional<ForgeDoubleProcess> forge;
  std::string url;

  explicit ForgeGrantPeers(std::vector<std::string> flags = {}) {
    s.make_dir("alice");
    s.make_dir("bob");
    EXPECT_EQ(alice({"init", "--identity", "alice"}).status, 0);
    EXPECT_EQ(bob({"init", "--identity", "bob"}).status, 0);
    forge.emplace(
        forge_double_beside(varn_binary()), s.home() / "forge", std::move(flags),
        std::vector<std::pair<std::string, std::string>>{{"VARN_CLOCK", std::string(kFixedClock)}});
    EXPECT_NE(forge->port(), 0) << forge->line();
    url = forge->repo_url(identity_key_hex(s.work() / "alice"));
    EXPECT_EQ(alice({"remote", "add", "origin", url}).status, 0);
    EXPECT_EQ(bob({"remote", "add", "origin", url}).status, 0);
    EXPECT_EQ(alice({"peer", "add", "bob", key_line("bob")}).status, 0);
    EXPECT_EQ(bob({"peer", "add", "alice", key_line("alice")}).status, 0);
    s.write_file("alice/s.txt", "secret\n");
    EXPECT_EQ(alice({"new", "-m", "one file"}).status, 0);
  }

  Result alice(const std::vector<std::string>& args) const { return s.run(args, {}, "alice"); }
  Result bob(const std::vector<std::string>& args) const { return s.run(args, {}, "bob"); }
  // The OpenSSH line of a user's public key, as `peer add` takes it.
  std::string key_line(const std::string& who) const {
    std::string line = s.read_file(fs::path(who) / ".varn/id.pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  std::string delivered(const std::string& to) const {
    return "delivered sealed grant for '" + to + "' via forge " + url + "\n  s.txt → " + to +
           " (sealed, signed, recorded in manifest)\n  recipient runs `varn pull-grants` to "
           "receive it\n";
  }
};

TEST(ForgeGrants, AGrantTravelsSignedThroughTheForgesMailbox) {
  ForgeGrantPeers p;
  // bob takes in alice's change from the forge, but not the sealed file he holds no key to.
  const Result pushed = p.alice({"push"});
  ASSERT_EQ(pushed.status, 0) << pushed.err;
  const Result fetched = p.bob({"pull"});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_FALSE(fs::exists(p.s.work() / "bob/s.txt"));

  p.s.set_env("VARN_NET_TIMING", "1");
  const Result granted = p.alice({"grant", "--relay", "origin", "s.txt", "bob"});
  p.s.unset_env("VARN_NET_TIMING");
  EXPECT_EQ(granted.status, 0) << granted.err;
  EXPECT_EQ(granted.out, p.delivered("bob"));
  // The forge was asked what it is, then took the grant; it admits only a signed body.
  EXPECT_NE(granted.err.find("GET /info -> 200"), std::string::npos) << granted.err;
  EXPECT_NE(granted.err.find("POST /grant -> 200"), std::string::npos) << granted.err;

  expect_ok(p.bob({"grants"}),
            "1 grant(s) pending at " + p.url + " — run `varn pull-grants` to receive\n");
  expect_ok(p.bob({"pull-grants"}),
            "applied 1/1 grant(s) from " + p.url +
                "\nrun `varn surface` to materialize newly-accessible content\n");
  EXPECT_NE(p.bob({"op", "log"}).out.find("pull-grants (1 applied)"), std::string::npos);
  // Taken in and acknowledged: the forge's mailbox holds nothing more for bob.
  expect_ok(p.bob({"grants"}), "no pending grants at " + p.url + "\n");
  // The key opens the file bob already held sealed.
  ASSERT_EQ(p.bob({"surface"}).status, 0);
  EXPECT_EQ(p.s.read_file("bob/s.txt"), "secret\n");
}

TEST(ForgeGrants, StandingSelfGrantsAreReplacedInPlaceByKeyOnlyOnes) {
  ForgeGrantPeers p({"--standing-supersede"});
  ASSERT_EQ(p.alice({"peer", "add", "me", p.key_line("alice")}).status, 0);
  const Result granted = p.alice({"grant", "--relay", "origin", "s.txt", "me"});
  EXPECT_EQ(granted.status, 0) << granted.err;
  EXPECT_EQ(granted.out, p.delivered("me"));

  const std::string replaced =
      " standing self-grant(s) at " + p.url +
      " with key-only ones — each carried a copy of its object's ciphertext (ADR 0057)\n";
  expect_ok(p.alice({"grants", "--replace-standing"}), "replaced 1" + replaced);
  // The forge filed the key-only grant in place of the one it replaces: a second run finds only
  // that one, with nothing left to replace.
  expect_ok(p.alice({"grants", "--replace-standing", "--remote", "origin"}),
            "replaced 0" + replaced + "  1 were key-only already\n");
  // The key-only grant still opens the object for this identity's other machines.
  const Result pulled = p.alice({"pull-grants"});
  EXPECT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_TRUE(pulled.out.starts_with("applied 1/1 grant(s) from " + p.url + "\n")) << pulled.out;
}

TEST(ForgeGrants, AForgeThatDoesNotSupersedeIsRefusedBeforeAnythingIsPulled) {
  ForgeGrantPeers p;
  ASSERT_EQ(p.alice({"peer", "add", "me", p.key_line("alice")}).status, 0);
  ASSERT_EQ(p.alice({"grant", "--relay", "origin", "s.txt", "me"}).status, 0);
  p.s.set_env("VARN_NET_TIMING", "1");
  const Result refused = p.alice({"grants", "--replace-standing"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_TRUE(refused.err.ends_with(refusal(
      p.url +
      " does not say it replaces a standing self-grant with a key-only one (`standing_supersede` "
      "in its /info), so nothing was sent: there, a replacement would be filed beside the grant "
      "it replaces")))
      << refused.err;
  EXPECT_EQ(refused.err.find("/pull-grants"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace varn::test
