// Custody at rest: `id lock` puts the key under a passphrase and seals the keyring and escrow of
// the repository and of its lanes, `id unlock --permanent` takes it all back to plain form.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/cli/harness.hpp"
#include "tests/cli/ssh_keygen.hpp"
#include "tests/cli/store_fixture.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/persist_codec.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

codec::Bytes bytes_of(const std::string& text) {
  return codec::Bytes(text.begin(), text.end());
}

std::string text_of(const codec::Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

codec::Oid oid(std::uint8_t fill) {
  codec::Oid id;
  id.bytes.fill(fill);
  return id;
}

codec::crypto::ContentKey content_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return codec::crypto::ContentKey(std::span<const std::uint8_t, 32>(bytes));
}

std::string plain_keyring(std::uint8_t first) {
  core::PlainKeyring keys;
  keys.emplace(oid(first), content_key(first));
  keys.emplace(oid(first + 1), content_key(first + 1));
  return text_of(core::encode_keyring(keys));
}

std::string plain_escrow() {
  core::PlainEscrow keys;
  keys.emplace(oid(0x51), std::make_pair(content_key(0x51), std::uint64_t{1800000000}));
  return text_of(core::encode_escrow(keys));
}

bool sealed(const std::string& bytes) {
  return core::is_sealed_record(bytes_of(bytes));
}

bool session_file_exists(const Session& s) {
  for (const auto& entry : fs::recursive_directory_iterator(s.home().parent_path())) {
    if (entry.path().filename().string().starts_with("unlock-")) return true;
  }
  return false;
}

constexpr std::string_view kAfterLock =
    "  unlocked on this machine until `varn lock`; other machines unlock with VARN_PASSPHRASE or "
    "`varn unlock`\n"
    "  ⚠ there is no recovery path: without the passphrase (or a `varn id export` backup) this "
    "repo's sealed content is unreadable\n";

constexpr std::string_view kLockedMessage =
    "custody is passphrase-locked: .varn/id is encrypted and no unlock is present — set "
    "VARN_PASSPHRASE or run `varn unlock` (the session lasts until `varn lock`)";

// A repository with keys in its keyring and escrow, one registered lane holding keys of its own,
// and a stale registry entry whose directory is now another repository's.
struct LockFixture {
  Session s;
  std::string keyring;
  std::string escrow;
  std::string lane_keyring;
  std::string foreign_keyring;

  LockFixture() {
    const Result init = s.run({"init", "--identity", "alice"});
    EXPECT_EQ(init.status, 0) << init.err;
    keyring = plain_keyring(0x11);
    escrow = plain_escrow();
    lane_keyring = plain_keyring(0x21);
    foreign_keyring = plain_keyring(0x31);
    s.write_file(".varn/keyring", keyring);
    s.write_file(".varn/escrow", escrow);

    const fs::path store = s.work() / ".varn";
    s.write_file("lane/.varn/store", store.string() + "\n");
    s.write_file("lane/.varn/lane-id", "lane-1\n");
    s.write_file("lane/.varn/keyring", lane_keyring);
    s.write_file(".varn/lanes/lane-1/path", (s.work() / "lane").string());
    s.write_file("other/.varn/keyring", foreign_keyring);
    s.write_file(".varn/lanes/lane-2/path", (s.work() / "other").string());
  }
};

TEST(IdLock, LocksChangesAndRemovesTheCustodyPassphrase) {
  LockFixture f;
  Session& s = f.s;
  const std::string id_pub = s.read_file(".varn/id.pub");
  const fs::path key = s.work() / ".varn/id";

  s.set_env("VARN_PASSPHRASE", "first pass");
  const Result lock = s.run({"id", "lock"});
  ASSERT_EQ(lock.status, 0) << lock.err;
  EXPECT_EQ(lock.out,
            "custody locked at rest: .varn/id is passphrase-encrypted; keyring and escrow now hold "
            "envelopes sealed to your own key (ADR 0068)\n"
            "  re-sealed the hold of 1 registered lane(s)\n"
            "  passphrase taken from VARN_PASSPHRASE\n" +
                std::string(kAfterLock));
  EXPECT_EQ(lock.err, "");
  EXPECT_EQ(ssh_keygen_public(key, "").status, 255);
  const Result derived = ssh_keygen_public(key, "first pass");
  EXPECT_EQ(derived.status, 0);
  EXPECT_EQ(key_fields(derived.out), key_fields(id_pub));
  EXPECT_EQ(s.read_file(".varn/id.pub"), id_pub);
  EXPECT_TRUE(sealed(s.read_file(".varn/keyring")));
  EXPECT_TRUE(sealed(s.read_file(".varn/escrow")));
  EXPECT_TRUE(sealed(s.read_file("lane/.varn/keyring")));
  EXPECT_FALSE(fs::exists(s.work() / "lane/.varn/escrow"));
  EXPECT_EQ(s.read_file("other/.varn/keyring"), f.foreign_keyring);
  ASSERT_TRUE(session_file_exists(s));

  // Every sealed entry still opens with the identity, and each file keeps all of its keys.
  {
    auto keyring = core::read_keyring_for_reseal(s.work() / ".varn/keyring");
    auto* stored = std::get_if<core::reseal::SealedFile<core::SealedKeyring>>(&keyring);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->entries.size(), 2u);
  }

  // The session id lock left opens the repository without the variable; once it is cleared
  // nothing does, and `varn unlock` opens it again.
  s.unset_env("VARN_PASSPHRASE");
  EXPECT_EQ(s.run({"whoami"}).status, 0);
  EXPECT_EQ(s.run({"lock"}).out, "custody locked: the unlock session on this machine is cleared\n");
  expect_refused(s.run({"whoami"}), refusal(kLockedMessage));
  expect_refused(s.run({"id", "export", "x.key"}), refusal(kLockedMessage));
  s.set_env("VARN_PASSPHRASE", "first pass");
  ASSERT_EQ(s.run({"unlock"}).status, 0);
  s.unset_env("VARN_PASSPHRASE");
  EXPECT_EQ(s.run({"whoami"}).status, 0);

  // A new passphrase re-encrypts the key and rebinds the session to the new file.
  s.set_env("VARN_PASSPHRASE", "second pass");
  const Result change = s.run({"id", "lock"});
  ASSERT_EQ(change.status, 0) << change.err;
  EXPECT_EQ(change.out,
            "custody passphrase changed (.varn/id re-encrypted)\n"
            "  re-sealed the hold of 1 registered lane(s)\n"
            "  passphrase taken from VARN_PASSPHRASE\n" +
                std::string(kAfterLock));
  EXPECT_EQ(ssh_keygen_public(key, "first pass").status, 255);
  EXPECT_EQ(ssh_keygen_public(key, "second pass").status, 0);
  s.unset_env("VARN_PASSPHRASE");
  EXPECT_EQ(s.run({"whoami"}).status, 0);

  // Both verbs belong to the primary directory.
  expect_refused(
      s.run({"id", "lock"}, {}, "lane"),
      refusal("`varn id lock` must run from the primary directory — this is lane 'lane-1', "
              "which owns only its own position (ADR 0034)"));
  expect_refused(
      s.run({"id", "unlock", "--permanent"}, {}, "lane"),
      refusal("`varn id unlock --permanent` must run from the primary directory — this is lane "
              "'lane-1', which owns only its own position (ADR 0034)"));
  expect_refused(
      s.run({"id", "unlock"}),
      refusal("`varn id unlock` removes the passphrase permanently and needs --permanent to say "
              "so; a per-session unlock is plain `varn unlock`"));

  // Back to plain: every file holds exactly the keys it held before the first lock.
  const Result plain = s.run({"id", "unlock", "--permanent"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.out,
            "custody passphrase removed: .varn/id and the keyring are plaintext at rest again\n"
            "  rewrote the hold of 1 registered lane(s)\n");
  EXPECT_EQ(shell("ssh-keygen -y -f '" + key.string() + "'").status, 0);
  EXPECT_EQ(key_fields(ssh_keygen_public(key, "").out), key_fields(id_pub));
  EXPECT_EQ(s.read_file(".varn/id.pub"), id_pub);
  EXPECT_EQ(s.read_file(".varn/keyring"), f.keyring);
  EXPECT_EQ(s.read_file(".varn/escrow"), f.escrow);
  EXPECT_EQ(s.read_file("lane/.varn/keyring"), f.lane_keyring);
  EXPECT_EQ(s.read_file("other/.varn/keyring"), f.foreign_keyring);
  EXPECT_FALSE(session_file_exists(s));
  EXPECT_EQ(s.run({"whoami"}).status, 0);

  expect_refused(
      s.run({"id", "unlock", "--permanent"}),
      refusal("this repo has no custody passphrase — nothing to remove (`varn id lock` sets "
              "one)"));
}

TEST(IdLock, AsksTheTerminalForThePassphraseAndNeedsOne) {
  LockFixture f;
  Session& s = f.s;
  const std::string id_before = s.read_file(".varn/id");

  // No variable and no terminal: nothing to take a passphrase from, and nothing changes.
  expect_refused(
      s.run({"id", "lock"}),
      refusal("`varn id lock` needs a passphrase: set VARN_PASSPHRASE or run from a terminal"));
  // An empty variable counts as unset.
  s.set_env("VARN_PASSPHRASE", "");
  expect_refused(
      s.run({"id", "lock"}),
      refusal("`varn id lock` needs a passphrase: set VARN_PASSPHRASE or run from a terminal"));
  s.unset_env("VARN_PASSPHRASE");

  const Result mismatch = s.run_in_terminal({"id", "lock"}, {"one", "two"});
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.out,
            "Enter export passphrase: \nConfirm passphrase: \nvarn: key format error: passphrases "
            "do not match\n");
  EXPECT_EQ(s.read_file(".varn/id"), id_before);
  EXPECT_EQ(s.read_file(".varn/keyring"), f.keyring);

  const Result lock = s.run_in_terminal({"id", "lock"}, {"typed pass", "typed pass"});
  ASSERT_EQ(lock.status, 0) << lock.out;
  EXPECT_EQ(lock.out,
            "Enter export passphrase: \nConfirm passphrase: \n"
            "custody locked at rest: .varn/id is passphrase-encrypted; keyring and escrow now hold "
            "envelopes sealed to your own key (ADR 0068)\n"
            "  re-sealed the hold of 1 registered lane(s)\n" +
                std::string(kAfterLock));
  EXPECT_EQ(ssh_keygen_public(s.work() / ".varn/id", "typed pass").status, 0);
  EXPECT_TRUE(sealed(s.read_file(".varn/keyring")));
  EXPECT_EQ(s.run({"whoami"}).status, 0);
}

// Without a configuration folder no session can be kept: with the passphrase in the variable
// that is only a note, since later verbs open custody from it; after a typed passphrase it is an
// error that says custody is locked all the same.
TEST(IdLock, WithoutAConfigFolderNoSessionIsKept) {
  const std::string no_session =
      "no unlock session kept (no config directory resolves (no HOME/XDG_CONFIG_HOME) — cannot "
      "keep an unlock session; use VARN_PASSPHRASE)";
  for (const bool typed : {false, true}) {
    LockFixture f;
    Session& s = f.s;
    s.unset_env("HOME");
    s.unset_env("XDG_CONFIG_HOME");
    if (typed) {
      const Result r = s.run_in_terminal({"id", "lock"}, {"typed", "typed"});
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out,
                "Enter export passphrase: \nConfirm passphrase: \nvarn: custody is locked, but no "
                "unlock session could be kept (no config directory resolves (no "
                "HOME/XDG_CONFIG_HOME) — cannot keep an unlock session; use VARN_PASSPHRASE) — "
                "set VARN_PASSPHRASE or run `varn unlock` before the next verb\n");
      EXPECT_EQ(ssh_keygen_public(s.work() / ".varn/id", "typed").status, 0);
    } else {
      s.set_env("VARN_PASSPHRASE", "from env");
      const Result r = s.run({"id", "lock"});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "note: " + no_session + "\n");
      EXPECT_TRUE(r.out.find("  passphrase taken from VARN_PASSPHRASE\n") != std::string::npos);
      EXPECT_EQ(ssh_keygen_public(s.work() / ".varn/id", "from env").status, 0);
      EXPECT_EQ(s.run({"whoami"}).status, 0);
    }
    EXPECT_TRUE(sealed(s.read_file(".varn/keyring")));
    EXPECT_TRUE(sealed(s.read_file("lane/.varn/keyring")));
    EXPECT_FALSE(session_file_exists(s));
  }
}

// A plain `.varn/id` beside a keyring and escrow still sealed to it (left by `id lock` and
// `id unlock --permanent` run at once before they held the store lock throughout, or by a writer
// that opened the store while the passphrase was still set) opens, and each verb finishes it.
TEST(IdLock, APlainKeyBesideSealedHoldsOpensAndIsFinished) {
  for (const bool relock : {false, true}) {
    LockFixture f;
    Session& s = f.s;
    const std::string plain_id = s.read_file(".varn/id");
    s.set_env("VARN_PASSPHRASE", "two");
    ASSERT_EQ(s.run({"id", "lock"}).status, 0);
    s.write_file(".varn/id", plain_id);
    ASSERT_TRUE(sealed(s.read_file(".varn/keyring")));
    ASSERT_TRUE(sealed(s.read_file(".varn/escrow")));

    // A verb that opens the keyring gets past the open to its own refusal.
    expect_refused(s.run({"keygen"}),
                   refusal("keypair already exists at .varn/id — remove it first if you want to "
                           "regenerate"));
    EXPECT_EQ(
        s.run({"unlock"}).out,
        "this repo has no custody passphrase — nothing to unlock (`varn id lock` sets one)\n");
    if (relock) {
      const Result lock = s.run({"id", "lock"});
      ASSERT_EQ(lock.status, 0) << lock.err;
      EXPECT_TRUE(lock.out.starts_with("custody locked at rest: ")) << lock.out;
      EXPECT_EQ(ssh_keygen_public(s.work() / ".varn/id", "two").status, 0);
      EXPECT_TRUE(sealed(s.read_file(".varn/keyring")));
      ASSERT_EQ(s.run({"id", "unlock", "--permanent"}).status, 0);
    } else {
      const Result unlock = s.run({"id", "unlock", "--permanent"});
      ASSERT_EQ(unlock.status, 0) << unlock.err;
      EXPECT_EQ(unlock.out,
                "custody passphrase removed: .varn/id and the keyring are plaintext at rest again\n"
                "  rewrote the hold of 1 registered lane(s)\n");
    }
    EXPECT_EQ(s.read_file(".varn/keyring"), f.keyring);
    EXPECT_EQ(s.read_file(".varn/escrow"), f.escrow);
    EXPECT_EQ(s.read_file("lane/.varn/keyring"), f.lane_keyring);
    EXPECT_FALSE(session_file_exists(s));
  }
}

}  // namespace
}  // namespace varn::test
