// A newcomer's first network verbs: a push to a host that is no relay, a clone from a relay whose
// allowlist does not know the new key yet, and carrying an identity to another repository.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/support/scripted_host.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

// Plays through pushing, cloning and moving a key between repositories, checking exit status and
// error text at each stop. The push tests record one change with this helper and then talk to a
// ScriptedHost that returns canned answers, while the clone test runs real `varn serve` processes
// in the background. The identity test needs no network and works in two sibling directories of
// one session. URLs and keys are only known at run time, so the expected messages are assembled
// from them.
void newcomer_records_one(const Session& s) {
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  s.write_file("a.txt", "one\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}).status, 0);
}

TEST(NewcomerPush, AHostThatIsNoRelayIsNamedSoAndNothingIsSent) {
  Session s;
  newcomer_records_one(s);
  ScriptedHost host(s.home() / "host");
  // Two ways for /info to be wrong: valid JSON with no fields, and bytes that are not JSON at all.
  // The explicit length 11 is three escaped bytes plus the eight of ` garbage`.
  const struct {
    std::string info;
  } answers[] = {{"{}"}, {std::string("\x7b\x01\xff garbage", 11)}};
  for (const auto& a : answers) {
    host.answer("/info", {.body = a.info});
    // /wants is given a successful answer so that a push which carried on past the bad /info would
    // not be stopped there; the routes_asked check below then shows it never got that far.
    host.answer("/wants", {.body = "{}"});
    const Result r = s.run({"push", host.url()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // Only the start is compared, because the reason in the parentheses depends on which body was
    // sent.
    EXPECT_TRUE(r.err.starts_with("varn: " + host.url() +
                                  " is not a varn relay: it answered /info, but not with a "
                                  "relay's description ("))
        << r.err;
    EXPECT_EQ(r.err.find("upgrade varn"), std::string::npos) << r.err;
    EXPECT_EQ(host.routes_asked(), "GET /info\n");
    // Clears the recorded requests so the next round's check sees its own `GET /info` alone.
    host.forget_calls();
  }
}

// Every route answers 404 with no words, as a web server or a forge's root does.
TEST(NewcomerPush, AWordless404EndsWithoutAColonAndSaysWhatTheUrlShouldBe) {
  Session s;
  newcomer_records_one(s);
  ScriptedHost host(s.home() / "host");
  // /info is missing too, yet the expected error is about wants: a 404 on /info does not end the
  // push, unlike the malformed description in the test above.
  for (const char* route : {"/info", "/haves", "/wants"}) host.answer(route, {.status = 404});
  const Result r = s.run({"push", host.url()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "varn: http: relay rejected wants (404 Not Found)\n  nothing at " + host.url() +
                       " serves a relay's routes — a relay's URL is its base address "
                       "(`http://<host>:<port>`), and a forge remote names one repository on it "
                       "(`…/k/<owner>/<repo>`, the owner's public key in hex); `varn remote info "
                       "<name>` says what answers there\n");
}

TEST(NewcomerClone, AKeyTheAllowlistLacksIsKeptAndTheSameCloneFinishesOnceAdmitted) {
  Session s;
  s.make_dir("alice");
  ASSERT_EQ(s.run({"init", "--identity", "alice"}, {}, "alice").status, 0);
  s.write_file("alice/a.txt", "alice's\n");
  ASSERT_EQ(s.run({"new", "-m", "one"}, {}, "alice").status, 0);
  const std::string alice_key = s.read_file("alice/.varn/id.pub");
  const std::string allow_alice = "--allow " + openssh_key_hex(alice_key);

  // Declared outside the block because both outlive the first relay: the second one must listen on
  // the same port and admit this key.
  std::string port;
  std::string bob_key;
  {
    // Port 0 lets the system pick a free port, which is read back below. The inner block ends this
    // server before the second binds that port, and both use relay-store, so the change alice
    // pushes here is still there for the later clone.
    const BackgroundServer relay(
        s, "relay", "\"$1\" serve --addr 127.0.0.1:0 --dir relay-store " + allow_alice);
    port = relay.port();
    ASSERT_EQ(s.run({"push", relay.url()}, {}, "alice").status, 0);
    const Result refused = s.run({"clone", relay.url(), "bob", "--identity", "bob"});
    EXPECT_EQ(refused.status, 1);
    // The refused clone must still leave its key behind; fatal, because the next step reads the
    // public half from the same directory.
    ASSERT_TRUE(fs::exists(s.work() / "bob/.varn/id"));
    bob_key = openssh_key_hex(s.read_file("bob/.varn/id.pub"));
    EXPECT_EQ(refused.err,
              "varn: clone: " + relay.url() +
                  " is a relay that reads only for the keys on its allowlist, and this clone's "
                  "key is not one of them — nothing was taken in.\n  the identity this clone "
                  "minted is kept in bob/.varn: give its public key to the relay's operator to add "
                  "to the allowlist (`varn serve --allow <pubkey>`):\n    " +
                  bob_key +
                  "\n  (`varn whoami --pubkey` in bob prints it again), then run `varn clone " +
                  relay.url() +
                  " bob --identity bob` again, which finishes this clone with that "
                  "key\n");
  }
  // The operator restarts the relay at the same address with the key added.
  const BackgroundServer admitted(s, "relay2",
                                  "\"$1\" serve --addr 127.0.0.1:" + port + " --dir relay-store " +
                                      allow_alice + " --allow " + bob_key);
  // Same arguments as the refused clone, now with bob/ already present. Matching the public key
  // afterwards shows that the kept identity was used and no new one was minted.
  const Result again = s.run({"clone", admitted.url(), "bob", "--identity", "bob"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(s.read_file("bob/a.txt"), "alice's\n");
  EXPECT_EQ(openssh_key_hex(s.read_file("bob/.varn/id.pub")), bob_key);
}

TEST(NewcomerIdentity, ExportAndImportTakeThePassphraseFromTheEnvironment) {
  Session s;
  s.make_dir("old");
  ASSERT_EQ(s.run({"init", "--identity", "alice"}, {}, "old").status, 0);
  s.set_env("VARN_PASSPHRASE", "carried");
  const Result exported = s.run({"id", "export", "../alice.key"}, {}, "old");
  ASSERT_EQ(exported.status, 0) << exported.err;

  // The passphrase is set only around export and import, so the second `init` mints its key
  // without it, as the first did.
  s.unset_env("VARN_PASSPHRASE");
  s.make_dir("new");
  ASSERT_EQ(s.run({"init", "--identity", "alice"}, {}, "new").status, 0);
  s.set_env("VARN_PASSPHRASE", "carried");
  // `init` has already put a different key in new/, even though both identities are called alice,
  // so the import is refused rather than overwriting it.
  const Result held = s.run({"id", "import", "../alice.key"}, {}, "new");
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.err,
            "varn: a keypair already exists at .varn/id — remove it first if you want to replace "
            "it\n  to take the imported key in its place (say in a repo `varn init` just made for "
            "it): remove .varn/id, then run `varn id import ../alice.key` again. The key there "
            "now is gone for good unless `varn id export <other-file>` copied it first, and "
            "grants sealed to it no longer open here\n");
  // Only the private file is removed; id.pub still holds the key minted in new/, so the comparison
  // below passes only if the import replaces that as well.
  fs::remove(s.work() / "new/.varn/id");
  const Result imported = s.run({"id", "import", "../alice.key"}, {}, "new");
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(openssh_key_hex(s.read_file("new/.varn/id.pub")),
            openssh_key_hex(s.read_file("old/.varn/id.pub")));
  s.unset_env("VARN_PASSPHRASE");
  s.write_file("new/b.txt", "two\n");
  // Recording a change with the variable unset shows that the imported key is usable without the
  // export's passphrase.
  EXPECT_EQ(s.run({"new", "-m", "two"}, {}, "new").status, 0);

  s.set_env("VARN_PASSPHRASE", "wrong");
  // The key has to go first, otherwise the import would fail because one exists and the wrong
  // passphrase would not be tested.
  fs::remove(s.work() / "new/.varn/id");
  EXPECT_EQ(s.run({"id", "import", "../alice.key"}, {}, "new").status, 1);
}

}  // namespace
}  // namespace varn::test
