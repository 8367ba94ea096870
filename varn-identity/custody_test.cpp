/*
 * Tests the unlock session file and the opening of custody that relies on it. The first group
 * fixes the file's form, its modes and its failures; the second walks one encrypted store through
 * passphrases, sessions, other machines and damaged files, and checks the state that results.
 * Config directories and machine tokens are passed in through `SessionHost`, so a test can play
 * another machine by changing the token. The last tests cover the unsealer and the exact wording
 * shown to users.
 */
#include "varn-identity/custody.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "varn-codec/key_envelope.hpp"
#include "varn-identity/identity_test_util.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/unlock_session.hpp"

namespace varn::identity {
namespace {

using testing::EnvPassphrase;
using testing::mode_of;
using testing::read_file;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Passing `std::nullopt` plays a machine without a token. The lambda keeps its own copy, so the
// host can outlive the argument.
SessionHost host_in(const fs::path& config, std::optional<std::string> token = kToken) {
  return SessionHost{config, [token] { return token; }};
}

// A store whose identity is encrypted under "pw".
struct LockedStore {
  // Both members are ready before the constructor's body runs, so the body can save the fresh
  // keypair. It uses `EXPECT_TRUE` because the fatal `ASSERT` macros cannot be used in a
  // constructor.
  fs::path dir;
  codec::IdentityKeypair keypair = codec::IdentityKeypair::generate();
  explicit LockedStore(fs::path d) : dir(std::move(d)) {
    fs::create_directories(dir);
    EXPECT_TRUE(save_keypair_encrypted(keypair, dir, "pw", "alice@varn"));
  }
};

// Flattens a state into one string, so that a single comparison covers the kind and its details.
// The note is printed as its enum number: 0 is `kOldFormat`, 1 `kUnreadable`, 2 `kDoesNotOpen` and
// 3 `kNoSession`. Reordering `SessionNote` therefore breaks the expected strings below.
std::string describe(const CustodyState& s) {
  switch (s.kind) {
    case CustodyState::Kind::kPlain:
      return "plain";
    case CustodyState::Kind::kUnlocked:
      return "unlocked";
    case CustodyState::Kind::kLocked:
      return "locked wrong_env=" + std::to_string(s.wrong_env) +
             " note=" + std::to_string(static_cast<int>(s.note));
    case CustodyState::Kind::kIdPubUnreadable:
      return "id.pub: " + s.message;
  }
  return "?";
}

TEST(UnlockSession, WrittenFileHasThreeLinesAndIsOwnerOnly) {
  ScratchDir dir;
  LockedStore store(dir / "store");
  const auto host = host_in(dir / "config");
  auto path = write_unlock_session(host, store.dir, store.keypair);
  ASSERT_TRUE(path.has_value()) << path.error();
  // The file is named after the first 8 bytes of the public key, which is 16 hex digits. Sessions
  // of different identities can so lie side by side in one directory.
  EXPECT_EQ(*path,
            dir / "config" / "varn" /
                ("unlock-" + codec::hex_encode(std::span(store.keypair.public_key.data(), 8))));
  // Neither folder existed before the write, so the modes of the file and of both folders come
  // from the write itself.
  EXPECT_EQ(mode_of(*path), 0600u);
  EXPECT_EQ(mode_of(dir / "config"), 0700u);
  EXPECT_EQ(mode_of(dir / "config" / "varn"), 0700u);

  const std::string text = read_file(*path);
  const std::string head = std::string("varn-unlock v2\nmachine ") + kToken + "\nsealed ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  // The sealed keypair is 76 bytes, hence 152 hex digits, and the 1 is the closing newline. The
  // reader below gives back the 76 bytes.
  EXPECT_EQ(text.size(), head.size() + 152 + 1);
  EXPECT_EQ(text.back(), '\n');

  auto read = read_unlock_session(host, store.keypair.public_key);
  EXPECT_EQ(read.kind, SessionRead::Kind::kSealed);
  EXPECT_EQ(read.sealed.size(), 76u);
}

TEST(UnlockSession, ReadingToleratesFormAndRefusesTheRest) {
  ScratchDir dir;
  const auto key = codec::IdentityKeypair::generate().public_key;
  const auto host = host_in(dir.path());
  const fs::path path = *unlock_session_path(host, key);
  fs::create_directories(path.parent_path());
  // The digits are upper case, while the writer's form is not at issue here. They need not open
  // anything: reading checks the form of the file and leaves the unsealing to the opener.
  const std::string hex76(152, 'A');
  using K = SessionRead::Kind;
  struct Case {
    std::string text;
    K kind;
    SessionNote note;
  };
  // Spaces around a line, CRLF endings and extra lines after the third are accepted. The old tag
  // has a note of its own; an unknown tag, a missing or misnamed line, an odd number of digits,
  // digits that are not hex and bytes that are not UTF-8 all count as unreadable. A foreign
  // machine name is neither: it reads as absent and gives no note.
  const Case cases[] = {
      {"varn-unlock v2\nmachine " + std::string(kToken) + "\nsealed " + hex76 + "\n", K::kSealed,
       SessionNote::kNoSession},
      {"  varn-unlock v2 \r\n machine " + std::string(kToken) + "\r\nsealed " + hex76 +
           "\r\nextra line\n",
       K::kSealed, SessionNote::kNoSession},
      {"varn-unlock v1\npassphrase hunter2\n", K::kInvalid, SessionNote::kOldFormat},
      {"varn-unlock v3\n", K::kInvalid, SessionNote::kUnreadable},
      {"", K::kInvalid, SessionNote::kUnreadable},
      {"varn-unlock v2\n", K::kInvalid, SessionNote::kUnreadable},
      {"varn-unlock v2\nhost x\n", K::kInvalid, SessionNote::kUnreadable},
      // Another machine's session is not this machine's business.
      {"varn-unlock v2\nmachine ffff\nsealed " + hex76 + "\n", K::kAbsent, SessionNote::kNoSession},
      {"varn-unlock v2\nmachine " + std::string(kToken) + "\n", K::kInvalid,
       SessionNote::kUnreadable},
      {"varn-unlock v2\nmachine " + std::string(kToken) + "\nsealed abc\n", K::kInvalid,
       SessionNote::kUnreadable},
      {"varn-unlock v2\nmachine " + std::string(kToken) + "\nsealed zz\n", K::kInvalid,
       SessionNote::kUnreadable},
      {"varn-unlock v2\xff\n", K::kInvalid, SessionNote::kUnreadable},
  };
  for (const auto& c : cases) {
    // The path depends on the key and not on the content, so each case overwrites the one before.
    write_file(path, c.text);
    const auto read = read_unlock_session(host, key);
    EXPECT_EQ(read.kind, c.kind) << c.text;
    EXPECT_EQ(read.note, c.note) << c.text;
  }
  // Without a token of its own this machine owns no session.
  write_file(path, cases[0].text);
  // The file is well formed and would be read with the token, so the missing token alone makes it
  // absent.
  EXPECT_EQ(read_unlock_session(host_in(dir.path(), std::nullopt), key).kind, K::kAbsent);
  EXPECT_EQ(read_unlock_session(SessionHost{std::nullopt, {}}, key).kind, K::kAbsent);
  fs::remove(path);
  EXPECT_EQ(read_unlock_session(host, key).kind, K::kAbsent);
}

TEST(UnlockSession, WriteAndRemoveFailures) {
  ScratchDir dir;
  LockedStore store(dir / "store");
  // Each call takes away one thing the write needs: the id file, the config directory, the machine
  // token, and last a config path that can hold a folder.
  EXPECT_EQ(write_unlock_session(host_in(dir / "c"), dir / "nowhere", store.keypair).error(),
            "read .varn/id: No such file or directory");
  EXPECT_EQ(write_unlock_session(SessionHost{std::nullopt, {}}, store.dir, store.keypair).error(),
            "no config directory resolves (no HOME/XDG_CONFIG_HOME) — cannot keep an unlock "
            "session; use VARN_PASSPHRASE");
  EXPECT_EQ(
      write_unlock_session(host_in(dir / "c", std::nullopt), store.dir, store.keypair).error(),
      "no machine token could be minted (~/.config/varn unwritable?) — cannot keep an unlock "
      "session; use VARN_PASSPHRASE");
  write_file(dir / "file", "not a folder");
  // The config path is a regular file here, so creating `varn` below it fails and the message
  // names the folder.
  EXPECT_EQ(write_unlock_session(host_in(dir / "file"), store.dir, store.keypair).error(),
            "create " + (dir / "file" / "varn").string() + ": Not a directory");

  const auto host = host_in(dir / "c");
  // The result tells whether a session was there to remove. Having none is an ordinary `false`, so
  // removing twice is harmless, and so is a host without a config directory.
  EXPECT_EQ(remove_unlock_session(host, store.keypair.public_key), false);
  ASSERT_TRUE(write_unlock_session(host, store.dir, store.keypair));
  EXPECT_EQ(remove_unlock_session(host, store.keypair.public_key), true);
  EXPECT_EQ(remove_unlock_session(host, store.keypair.public_key), false);
  EXPECT_EQ(remove_unlock_session(SessionHost{std::nullopt, {}}, store.keypair.public_key), false);
}

// Plain custody carries the key it read, or the loader's error for the opener to report.
TEST(Custody, PlainStoresHaveNothingToOpen) {
  ScratchDir dir;
  EnvPassphrase env(nullptr);
  const auto host = host_in(dir / "config");
  // The directory was never made: a store without a key has no keypair and no error, unlike the
  // damaged one below.
  const auto empty = open_custody(dir / "empty", host);
  EXPECT_EQ(describe(empty), "plain");
  EXPECT_FALSE(empty.keypair);
  EXPECT_FALSE(empty.key_error);

  const auto keypair = codec::IdentityKeypair::generate();
  ASSERT_TRUE(save_keypair_plain(keypair, dir.path(), "a@varn"));
  const auto plain = open_custody(dir.path(), host);
  EXPECT_EQ(describe(plain), "plain");
  ASSERT_TRUE(plain.keypair);
  EXPECT_EQ(plain.keypair->seed, keypair.seed);
  EXPECT_FALSE(plain.key_error);

  write_file(dir / "id", "damaged\n");
  const auto damaged = open_custody(dir.path(), host);
  EXPECT_EQ(describe(damaged), "plain");
  EXPECT_FALSE(damaged.keypair);
  ASSERT_TRUE(damaged.key_error);
  // The opener must get the same text as from loading the key directly, so the comparison is
  // against the loader and not a fixed string.
  EXPECT_EQ(identity_error_display(*damaged.key_error),
            identity_error_display(load_identity_keypair(dir.path()).error()));
}

TEST(Custody, PassphraseAndSessionOpenALockedStore) {
  ScratchDir dir;
  LockedStore store(dir / "store");
  const auto host = host_in(dir / "config");
  // Note 3 is `kNoSession`: locked, with nothing to say about a session.
  const std::string locked_no_session = "locked wrong_env=0 note=3";
  {
    EnvPassphrase env(nullptr);
    const auto state = open_custody(store.dir, host);
    EXPECT_EQ(describe(state), locked_no_session);
    EXPECT_EQ(state.claimed_key, store.keypair.public_key);
    EXPECT_FALSE(state.keypair);
  }
  {
    EnvPassphrase env("pw");
    // No session has been written yet, so only the variable can have opened this.
    auto state = open_custody(store.dir, host);
    ASSERT_EQ(describe(state), "unlocked");
    EXPECT_EQ(state.keypair->public_key, store.keypair.public_key);
  }
  {
    EnvPassphrase env("wrong");
    EXPECT_EQ(describe(open_custody(store.dir, host)), "locked wrong_env=1 note=3");
  }
  // The session is bound to the id file as it is now, encrypted under "pw"; the steps below depend
  // on that.
  ASSERT_TRUE(write_unlock_session(host, store.dir, store.keypair));
  {
    // A wrong variable does not stop a valid session.
    EnvPassphrase env("wrong");
    EXPECT_EQ(describe(open_custody(store.dir, host)), "unlocked");
  }
  EnvPassphrase env(nullptr);
  EXPECT_EQ(describe(open_custody(store.dir, host)), "unlocked");
  // Another machine: as if there were no session at all.
  EXPECT_EQ(describe(open_custody(store.dir, host_in(dir / "config", "other"))), locked_no_session);

  // A second repository carrying the same id bytes opens through the same session.
  fs::create_directories(dir / "twin");
  // Copied before the key is encrypted again, so the twin keeps the old bytes when the first store
  // changes.
  fs::copy_file(store.dir / "id", dir / "twin" / "id");
  fs::copy_file(store.dir / "id.pub", dir / "twin" / "id.pub");
  EXPECT_EQ(describe(open_custody(dir / "twin", host)), "unlocked");

  // Re-encrypting (a new passphrase) changes the id bytes: the old session no longer opens.
  ASSERT_TRUE(save_keypair_encrypted(store.keypair, store.dir, "new", "alice@varn"));
  // Note 2 is `kDoesNotOpen`. The key is the same and the session file is found, but the id bytes
  // differ. The twin still has the old bytes, so the same session goes on opening it.
  EXPECT_EQ(describe(open_custody(store.dir, host)), "locked wrong_env=0 note=2");
  EXPECT_EQ(describe(open_custody(dir / "twin", host)), "unlocked");

  const fs::path path = *unlock_session_path(host, store.keypair.public_key);
  // The stored passphrase is the right one for this store, yet the old format is not honored:
  // custody stays locked with note 0.
  write_file(path, "varn-unlock v1\npassphrase new\n");
  EXPECT_EQ(describe(open_custody(store.dir, host)), "locked wrong_env=0 note=0");
  write_file(path, "garbage");
  // A file without a known tag gives note 1, `kUnreadable`, and not an error.
  EXPECT_EQ(describe(open_custody(store.dir, host)), "locked wrong_env=0 note=1");
}

TEST(Custody, ClaimedKeyDecides) {
  ScratchDir dir;
  LockedStore store(dir / "store");
  const auto host = host_in(dir / "config");
  ASSERT_TRUE(write_unlock_session(host, store.dir, store.keypair));
  // id.pub names another key: a correct passphrase counts as wrong, and the session (kept for the
  // real key) is not even found under the claimed key's name.
  const auto other = codec::IdentityKeypair::generate();
  write_file(store.dir / "id.pub", *openssh_public_key_text(other.public_key, "x@varn") + "\n");
  EnvPassphrase env("pw");
  // The passphrase does decrypt the key, but the result is not the claimed one, so `wrong_env` is
  // set. Note 3 shows that the lookup went by the claimed key's name, where there is no file.
  EXPECT_EQ(describe(open_custody(store.dir, host)), "locked wrong_env=1 note=3");

  fs::remove(store.dir / "id.pub");
  // The right passphrase is still in the environment. Without a readable id.pub there is no key to
  // check the result against, so opening stops before the passphrase is tried.
  EXPECT_EQ(describe(open_custody(store.dir, host)),
            "id.pub: read id.pub: No such file or directory");
  write_file(store.dir / "id.pub", "ssh-ed25519 !!!\n");
  EXPECT_EQ(describe(open_custody(store.dir, host)),
            "id.pub: key format error: key data is not valid base64");
}

// Seals a random key to the state's own X25519 key and opens it again, which shows that the public
// key and the unsealer belong to the same identity.
TEST(Custody, UnsealerOpensEnvelopesForTheIdentity) {
  const auto state = unlocked_custody(codec::IdentityKeypair::generate());
  const auto content_key = codec::crypto::ContentKey::random();
  auto envelope = codec::seal_key(content_key.span(), state.x25519_public);
  ASSERT_TRUE(envelope.has_value());
  auto opened = state.unsealer(*envelope);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(std::equal(opened->span().begin(), opened->span().end(), content_key.span().begin()));

  // Sealed to a different identity, so the unsealer must refuse it.
  auto foreign = codec::seal_key(content_key.span(),
                                 codec::keypair_x25519_public(codec::IdentityKeypair::generate()));
  auto refused = state.unsealer(*foreign);
  ASSERT_FALSE(refused.has_value());
  // The text shows the layers: the outer "backend error" and "custody unseal" come from the
  // unsealer's wrapping, and the rest is the identity error, which itself holds the codec's error.
  EXPECT_EQ(codec::codec_error_display(refused.error()),
            "backend error: custody unseal: key format error: backend error: key unseal: wrong "
            "recipient or corrupt envelope");
}

TEST(Custody, LockedTexts) {
  // The messages are spelled out in full, so a change of wording has to be made here as well.
  const std::string plain =
      "custody is passphrase-locked: .varn/id is encrypted and no unlock is present — set "
      "VARN_PASSPHRASE or run `varn unlock` (the session lasts until `varn lock`)";
  const std::string wrong =
      "custody is passphrase-locked: a wrong custody passphrase from VARN_PASSPHRASE for this "
      "repo's .varn/id — set VARN_PASSPHRASE or run `varn unlock` (the session lasts until `varn "
      "lock`)";
  const std::string does_not_open =
      "note: the `varn unlock` session on this machine does not open this repo's .varn/id — the "
      "id was re-encrypted, or the session was kept for a different copy of this identity. Run "
      "`varn unlock` here to rebind it, or `varn lock` to clear it.";
  EXPECT_EQ(custody_locked_message(false, SessionNote::kNoSession), plain);
  EXPECT_EQ(custody_locked_message(true, SessionNote::kNoSession), wrong);
  // A note follows the message after one newline.
  EXPECT_EQ(custody_locked_message(false, SessionNote::kDoesNotOpen), plain + "\n" + does_not_open);
  EXPECT_TRUE(custody_locked_message(true, SessionNote::kOldFormat)
                  .starts_with(wrong + "\nnote: an unlock session file in the OLD format"));

  EXPECT_TRUE(unlock_session_notes(false, SessionNote::kNoSession).empty());
  // With both a wrong variable and a bad session there are two entries, and the order is fixed:
  // the variable first, then the session.
  const auto notes = unlock_session_notes(true, SessionNote::kUnreadable);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_TRUE(notes[0].starts_with("note: a wrong custody passphrase from VARN_PASSPHRASE"));
  EXPECT_TRUE(notes[1].starts_with("note: an unlock session file is on this machine but"));
}

}  // namespace
}  // namespace varn::identity
