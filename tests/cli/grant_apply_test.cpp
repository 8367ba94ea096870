// Grants between two identities through a relay: a relay grant given after a file grant stays on
// record for a hard maroon, `apply` of a grant file says what it filed or why it refused, and a
// reader whose key a hard maroon revoked is told so.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/cli/relay_peers.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/ids.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// alice recorded `secret/plan.txt` ("s1"), sealed to herself alone, and pushed it; bob pulled.
// Each knows the other's key.
struct GrantApplyPeers : RelayPeers {
  GrantApplyPeers() {
    EXPECT_EQ(alice({"peer", "add", "bob", pub_line("bob")}).status, 0);
    EXPECT_EQ(bob({"peer", "add", "alice", pub_line("alice")}).status, 0);
    s.write_file("alice/.varnattributes", "secret/** restricted=alice\n");
    alice_pushes("secret/plan.txt", "s1\n", "secret");
    EXPECT_EQ(bob({"pull"}).status, 0);
  }
  std::string pub_line(const std::string& who) const {
    std::string line = s.read_file(fs::path(who) / ".varn/id.pub");
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  std::string outside(std::string_view name) const { return (s.home() / name).string(); }
  // The row grant-status lists for the grantee, up to its grantor column.
  std::string status_row(std::string_view grantee) const {
    for (const std::string& line : text_lines(alice({"grant-status", "secret/plan.txt"}).out)) {
      if (line.starts_with(std::string(grantee) + " ")) return line.substr(0, 49);
    }
    return {};
  }
};

// The content address a grant bundle file carries, as 64 hex digits.
std::string granted_address(const std::string& bytes) {
  auto bundle = codec::decode_bundle(codec::as_bytes(bytes));
  EXPECT_TRUE(bundle && bundle->body.objects.size() == 1);
  if (!bundle || bundle->body.objects.empty()) return {};
  return codec::hex_encode(bundle->body.objects.begin()->first);
}

TEST(GrantApply, ARelayGrantAfterAFileGrantIsRecordedSoAHardMaroonCanRevokeIt) {
  GrantApplyPeers p;
  ASSERT_EQ(p.alice({"grant", "secret/plan.txt", "bob", p.outside("bob.bundle")}).status, 0);
  EXPECT_EQ(p.status_row("bob"), "bob              2026-01-02 03:04:05 UTC  file   ");
  const Result sealed = p.alice({"grant", "--relay", "origin", "secret/plan.txt", "bob"});
  ASSERT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_EQ(p.status_row("bob"), "bob              2026-01-02 03:04:05 UTC  relay  ");

  // A file grant given after it leaves the relay grant on record.
  ASSERT_EQ(p.alice({"grant", "secret/plan.txt", "bob", p.outside("again.bundle")}).status, 0);
  EXPECT_EQ(p.status_row("bob"), "bob              2026-01-02 03:04:05 UTC  relay  ");

  const Result hard = p.alice({"maroon", "--hard", "secret/plan.txt", "bob", p.outside("wave")});
  ASSERT_EQ(hard.status, 0) << hard.err;
  EXPECT_TRUE(hard.out.starts_with("hard-marooned bob from secret/plan.txt (new oid: "))
      << hard.out;
  EXPECT_NE(hard.out.find("  signed revocation recorded — "), std::string::npos) << hard.out;
}

TEST(GrantApply, ApplySaysWhatAGrantFiledOrWhyItWasRefused) {
  GrantApplyPeers p;
  const std::string for_bob = p.outside("bob.bundle");
  const std::string for_bobby = p.outside("bobby.bundle");
  ASSERT_EQ(p.alice({"grant", "secret/plan.txt", "bob", for_bob}).status, 0);
  ASSERT_EQ(p.alice({"grant", "secret/plan.txt", "bobby", for_bobby}).status, 0);
  const std::string object = granted_address(p.s.read_file(for_bob)).substr(0, 16);

  // A grant for another name files nothing and says whom it names.
  expect_refused(p.bob({"apply", for_bobby}),
                 refusal("backend error: grant refused: it is addressed to 'bobby', and this "
                         "identity is 'bob' — a grant files its key only for the identity it "
                         "names"));
  EXPECT_EQ(p.bob({"cat", "secret/plan.txt"}).status, 1);

  expect_ok(p.bob({"apply", for_bob}),
            "applied " + for_bob +
                ": grant for bob filed\n  secret/plan.txt          key filed "
                "(object " +
                object + ")\nrun `varn surface` to materialize what you may see\n");
  expect_ok(p.bob({"cat", "secret/plan.txt"}), "s1\n");
  expect_ok(p.bob({"apply", for_bob}),
            "applied " + for_bob +
                ": grant for bob — its key was held here already, so it filed "
                "nothing\n  secret/plan.txt          key already held (object " +
                object + ")\n");
  expect_ok(p.bob({"apply", "--json", for_bob}), "{\"contract\":14,\"verdicts\":[]}\n");
}

TEST(GrantApply, AHardMaroonedReaderIsToldItsKeyWasRevokedAndAReplayIsRefused) {
  GrantApplyPeers p;
  const std::string for_bob = p.outside("bob.bundle");
  ASSERT_EQ(p.alice({"grant", "--relay", "origin", "secret/plan.txt", "bob"}).status, 0);
  ASSERT_EQ(p.alice({"grant", "secret/plan.txt", "bob", for_bob}).status, 0);
  ASSERT_EQ(p.bob({"pull-grants"}).status, 0);
  expect_ok(p.bob({"cat", "secret/plan.txt"}), "s1\n");
  const std::string address = granted_address(p.s.read_file(for_bob));

  ASSERT_EQ(p.alice({"maroon", "--hard", "secret/plan.txt", "bob", p.outside("wave")}).status, 0);
  ASSERT_EQ(p.alice({"push"}).status, 0);
  const Result pulled = p.bob({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;

  // The re-sealed content does not open, and bob is told his key was revoked, not to ask for a
  // grant.
  const Result now = p.bob({"cat", "secret/plan.txt"});
  EXPECT_EQ(now.status, 1);
  // Not "sealed to bob": bob is the reader who was cut off.
  EXPECT_TRUE(now.err.find("secret/plan.txt is sealed at ") != std::string::npos) << now.err;
  EXPECT_TRUE(now.err.ends_with(
      " — a holder revoked this identity's key of this path (`varn maroon --hard`), so this "
      "identity holds none that opens it, and replaying an earlier grant does not bring one "
      "back. Nothing was printed and nothing was written: ciphertext is not the file.\n"))
      << now.err;

  // The grant file bob kept is a replay of the revoked key: refused, with a failing status.
  expect_refused(p.bob({"apply", for_bob}),
                 refusal("backend error: grant for " + address +
                         " refused: a maroon revoked this identity's key of it, and a grant does "
                         "not bring a revoked key back"));
}

}  // namespace
}  // namespace varn::test
