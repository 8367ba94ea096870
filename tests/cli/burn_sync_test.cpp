// Clone, pull and fetch once a burn has reached the relay: the relay no longer holds the burned
// object and serves alice's signed burn request instead, which a receiver that has not registered
// her holds for review. The absent object is reported as burned and fails nothing, and the
// request stays held; an object absent with no burn request for it still fails the clone.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/relay_peers.hpp"
#include "tests/support/scripted_host.hpp"
#include "varn-codec/bundle.hpp"
#include "varn-codec/wire.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBurnedPlan = "the launch plan nobody may keep\n";
constexpr std::string_view kBurnedLine =
    "1 referenced object(s) did not arrive because they were burned — the host no longer holds "
    "their bytes, and the signed burn request for each is held here for review (`varn purges`)\n";
// The start of the line for objects that are absent for no reason this side can see.
constexpr std::string_view kMissingLine = "referenced object(s) did not arrive —";

// alice pushes plan.txt, restricted to herself and bob (a registered peer of hers, granted the
// key through the relay), beside an internal notes.txt.
struct BurnedSyncPeers {
  RelayPeers p;
  BurnedSyncPeers() {
    const Result bob_key = p.bob({"whoami", "--pubkey"});
    EXPECT_EQ(p.alice({"peer", "add", "bob", bob_key.out}).status, 0);
    p.s.write_file("alice/.varnattributes", "plan.txt restricted=alice,bob\n");
    p.s.write_file("alice/plan.txt", kBurnedPlan);
    p.alice_pushes("notes.txt", "shared notes\n", "plan and notes");
    const Result granted = p.alice({"grant", "--relay", "origin", "plan.txt", "bob"});
    EXPECT_EQ(granted.status, 0) << granted.err;
  }
  void alice_burns_and_pushes() const {
    const Result burned = p.alice({"burn", "plan.txt"});
    ASSERT_EQ(burned.status, 0) << burned.err;
    const Result pushed = p.alice({"push"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
  }
  std::string alice_key_hex() const { return openssh_key_hex(p.alice({"whoami", "--pubkey"}).out); }
  // The held requests `purges` lists in the repository at `dir`: one, from alice, is expected.
  void expect_alices_request_held(const std::string& dir) const {
    const Result held = p.s.run({"purges"}, {}, dir);
    ASSERT_EQ(held.status, 0) << held.err;
    EXPECT_TRUE(held.out.starts_with("1 held burn request(s):\n")) << held.out;
    EXPECT_NE(held.out.find(alice_key_hex()), std::string::npos) << held.out;
  }
};

// bob (a holder of plan.txt by name) and carol (named nowhere) clone after the burn: each clone
// completes with the burned object named as such, holds every other file, cannot read plan.txt,
// and keeps alice's request held; a pull there later still succeeds and says the same.
TEST(BurnSync, ACloneAfterABurnCompletesWithoutTheBurnedObject) {
  BurnedSyncPeers b;
  b.alice_burns_and_pushes();
  for (const std::string name : {"bob", "carol"}) {
    SCOPED_TRACE(name);
    const std::string dir = name + "-clone";
    const Result cloned = b.p.s.run({"clone", b.p.url, dir, "--identity", name});
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    EXPECT_NE(cloned.out.find(kBurnedLine), std::string::npos) << cloned.out;
    EXPECT_EQ(cloned.out.find(kMissingLine), std::string::npos) << cloned.out;
    EXPECT_TRUE(cloned.out.ends_with("cloned " + b.p.url + " → " + dir +
                                     "\nrun `varn status` to see the working tree\n"))
        << cloned.out;
    EXPECT_EQ(b.p.s.read_file(fs::path(dir) / "notes.txt"), "shared notes\n");
    EXPECT_EQ(b.p.s.read_file(fs::path(dir) / ".varnattributes"),
              "plan.txt restricted=alice,bob\n");
    EXPECT_FALSE(fs::exists(b.p.s.work() / dir / "plan.txt"));
    const Result read = b.p.s.run({"cat", "plan.txt"}, {}, dir);
    EXPECT_EQ(read.status, 1);
    EXPECT_EQ(read.out, "");
    b.expect_alices_request_held(dir);

    const Result pulled = b.p.s.run({"pull"}, {}, dir);
    EXPECT_EQ(pulled.status, 0) << pulled.err;
    EXPECT_EQ(pulled.out, "pulled from " + b.p.url + ": nothing new (already up to date)\n" +
                              std::string(kBurnedLine));
  }
}

// bob holds plan.txt (he registered alice, so her grant opened for him) and pushed work of his
// own when alice burns the plan, deletes her copy as the burn tells her to, and goes on; carol
// starts only afterwards. bob's pull honours alice's request, brings her later change and keeps
// his work; carol's fetch and pull take everything but the burned object, say why it is absent,
// and keep alice's request held. Nobody's pull fails.
TEST(BurnSync, PullAndFetchAfterABurnLoseNothingAndFailNothing) {
  BurnedSyncPeers b;
  RelayPeers& p = b.p;
  ASSERT_EQ(p.bob({"peer", "add", "alice", p.alice({"whoami", "--pubkey"}).out}).status, 0);
  ASSERT_EQ(p.bob({"pull"}).status, 0);
  ASSERT_EQ(p.bob({"pull-grants"}).status, 0);
  ASSERT_EQ(p.bob({"surface"}).status, 0);
  ASSERT_EQ(p.s.read_file("bob/plan.txt"), kBurnedPlan);
  p.s.write_file("bob/bob.txt", "bob's work\n");
  ASSERT_EQ(p.bob({"new", "-m", "bob's work"}).status, 0);
  ASSERT_EQ(p.bob({"push"}).status, 0);

  ASSERT_EQ(p.alice({"pull"}).status, 0);
  b.alice_burns_and_pushes();
  fs::remove(p.s.work() / "alice" / "plan.txt");
  p.alice_pushes("later.txt", "after the burn\n", "after the burn");

  const Result pulled = p.bob({"pull"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(pulled.out.find("did not arrive"), std::string::npos) << pulled.out;
  EXPECT_EQ(p.s.read_file("bob/later.txt"), "after the burn\n");
  EXPECT_EQ(p.s.read_file("bob/bob.txt"), "bob's work\n");
  EXPECT_EQ(p.s.read_file("bob/notes.txt"), "shared notes\n");
  const Result burned = p.bob({"cat", "plan.txt"});
  EXPECT_EQ(burned.status, 1);
  EXPECT_NE(burned.err.find("plan.txt was burned at "), std::string::npos) << burned.err;
  expect_ok(p.bob({"purges"}), "no quarantined purge requests\n");

  p.s.make_dir("carol");
  ASSERT_EQ(p.s.run({"init", "--identity", "carol"}, {}, "carol").status, 0);
  ASSERT_EQ(p.s.run({"remote", "add", "origin", p.url}, {}, "carol").status, 0);
  const Result fetched = p.s.run({"fetch"}, {}, "carol");
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_NE(fetched.out.find(kBurnedLine), std::string::npos) << fetched.out;
  EXPECT_EQ(fetched.out.find(kMissingLine), std::string::npos) << fetched.out;
  const Result json = p.s.run({"fetch", "--json"}, {}, "carol");
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"contract\":14,\"verdicts\":[]}\n");
  EXPECT_NE(json.err.find(kBurnedLine), std::string::npos) << json.err;
  const Result carol_pulled = p.s.run({"pull"}, {}, "carol");
  ASSERT_EQ(carol_pulled.status, 0) << carol_pulled.err;
  EXPECT_NE(carol_pulled.out.find(kBurnedLine), std::string::npos) << carol_pulled.out;
  EXPECT_EQ(carol_pulled.out.find(kMissingLine), std::string::npos) << carol_pulled.out;
  for (const auto& [file, content] :
       std::vector<std::pair<std::string, std::string>>{{"notes.txt", "shared notes\n"},
                                                        {"bob.txt", "bob's work\n"},
                                                        {"later.txt", "after the burn\n"}}) {
    EXPECT_EQ(p.s.read_file(fs::path("carol") / file), content) << file;
  }
  EXPECT_FALSE(fs::exists(p.s.work() / "carol" / "plan.txt"));
  b.expect_alices_request_held("carol");
}

// A host in front of the relay serves alice's whole bundle (her burn request among its records)
// less one object nobody burned: the clone counts that one alone, and fails and takes back what
// it made as before.
TEST(BurnSync, AnObjectAbsentWithoutABurnRequestStillFailsTheClone) {
  BurnedSyncPeers b;
  b.alice_burns_and_pushes();
  ASSERT_EQ(b.p.alice({"bundle", "../whole.bundle"}).status, 0);
  auto bundle = codec::decode_bundle(codec::as_bytes(b.p.s.read_file("whole.bundle")));
  ASSERT_TRUE(bundle.has_value());
  ASSERT_EQ(bundle->body.objects.size(), 2u);
  bundle->body.objects.erase(bundle->body.objects.begin());
  auto withheld = codec::encode_bundle(*bundle);
  ASSERT_TRUE(withheld.has_value());
  ScriptedHost proxy(b.p.s.home() / "proxy", b.p.url);
  ASSERT_NE(proxy.port(), 0);
  proxy.answer("/fetch", {.body = std::string(withheld->begin(), withheld->end())});

  const Result cloned = b.p.s.run({"clone", proxy.url(), "carol-clone", "--identity", "carol"});
  expect_refused(cloned,
                 refusal("clone: 1 object(s) that the versions " + proxy.url() +
                         " served name did not arrive, so this clone would not be whole — clone "
                         "again once the host holds them\n  cleanup: removed carol-clone, which "
                         "this run created — the keypair it minted went with it, so a re-run "
                         "mints another"));
  EXPECT_FALSE(fs::exists(b.p.s.work() / "carol-clone"));
}

}  // namespace
}  // namespace varn::test
