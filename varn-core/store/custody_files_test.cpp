/*
 * Exercises loading, saving, sealing and unsealing of the keyring and escrow files under plain,
 * locked and unlocked custody. One fixture supplies layouts that share a temporary directory, so a
 * test can write a file through one mode and then read or replace the same file through another.
 * Plain custody stores keys in the clear, unlocked custody seals and opens them, and locked
 * custody can add sealed entries although its loads of a sealed file return an empty map. Where a
 * load would hide what is stored, the tests decode the sealed file directly and compare envelopes.
 */
#include "varn-core/store/custody_files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "varn-codec/key_envelope.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/testing/fixtures.hpp"
#include "varn-core/testing/temp_dir.hpp"

namespace varn::core {
namespace {

namespace fs = std::filesystem;
using codec::Bytes;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

using testing::filled::key;
namespace filled = testing::filled;

unsigned file_mode(const fs::path& path) {
  struct stat st {};
  // EXPECT rather than ASSERT, because ASSERT needs a void function. After a failed stat the
  // zeroed struct yields mode 0, so the caller's comparison with 0600 fails as well.
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 0777;
}

// Decodes the sealed form without any custody state, giving the recipient key and the envelopes
// still closed. Tests use it to tell a kept envelope from a replaced one, which a load of the
// opened keys cannot show.
codec::CodecResult<std::pair<codec::X25519PublicKey, SealedKeyring>> sealed_keyring_on_disk(
    const fs::path& path) {
  const std::string text = read_bytes(path);
  return decode_sealed_keyring(codec::as_bytes(text));
}

// A primary position with an identity that can be unlocked, and a second identity.
struct Custody {
  // Declaration order matters: members are initialised from top to bottom, and the layouts and
  // paths below need the directory and the keypairs. The directory is also destroyed last.
  TempDir dir;
  codec::IdentityKeypair me = codec::IdentityKeypair::generate();
  codec::IdentityKeypair other = codec::IdentityKeypair::generate();
  StoreLayout plain = StoreLayout::primary(dir.path());
  // Locked custody gets only the public half of the identity, while unlocked custody gets the
  // whole keypair.
  StoreLayout locked = with(locked_custody(codec::keypair_x25519_public(me)));
  StoreLayout unlocked = with(unlocked_custody(me));
  fs::path keyring = dir / "keyring";
  fs::path escrow = dir / "escrow";

  // Reads no member but dir, which is already built when the initialisers of locked and unlocked
  // call this. Tests also call it for further identities over the same directory.
  StoreLayout with(CustodyState state) const {
    StoreLayout layout = StoreLayout::primary(dir.path());
    set_custody_state(layout, std::move(state));
    return layout;
  }
};

TEST(CustodyFiles, PlainModeWritesPrivatePlainFilesAndRefusesSealedOnes) {
  Custody c;
  const PlainKeyring keyring = {{filled::oid(1), key(1)}};
  ASSERT_TRUE(save_keyring(c.plain, c.keyring, keyring));
  EXPECT_EQ(file_mode(c.keyring), 0600u);
  EXPECT_EQ(load_keyring(c.plain, c.keyring), keyring);
  const PlainEscrow escrow = {{filled::oid(2), {key(2), 500}}};
  ASSERT_TRUE(save_escrow(c.plain, c.escrow, escrow));
  EXPECT_EQ(file_mode(c.escrow), 0600u);
  EXPECT_EQ(load_escrow(c.plain, c.escrow), escrow);

  // Once sealed, a plain process can neither read nor replace the file.
  ASSERT_TRUE(save_keyring(c.unlocked, c.keyring, keyring));
  // Taken before the refused calls, so the comparison after them shows that a refused save leaves
  // the sealed file as it was.
  const std::string sealed = read_bytes(c.keyring);
  EXPECT_EQ(load_keyring(c.plain, c.keyring).error(), codec::CodecError::custody_locked());
  EXPECT_EQ(save_keyring(c.plain, c.keyring, {}).error(), codec::CodecError::custody_locked());
  EXPECT_EQ(read_bytes(c.keyring), sealed);

  // A plain process holding the key the file is sealed to (the passphrase was removed, but not
  // from this file) reads it and replaces it plain; one holding another key still cannot.
  const StoreLayout plain_other = c.with(plain_custody(c.other));
  auto refused = load_keyring(plain_other, c.keyring);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codec::codec_error_display(refused.error()),
            "backend error: custody unseal: key unseal: wrong recipient or corrupt envelope");
  const StoreLayout plain_me = c.with(plain_custody(c.me));
  // The load has to come before the save, since the save turns the file plain and would leave no
  // sealed file to open with this key.
  ASSERT_EQ(load_keyring(plain_me, c.keyring), keyring);
  ASSERT_TRUE(save_keyring(plain_me, c.keyring, keyring));
  EXPECT_EQ(file_mode(c.keyring), 0600u);
  // Read through the layout that was refused above: it succeeds only because the file is plain
  // again.
  EXPECT_EQ(load_keyring(c.plain, c.keyring), keyring);
}

TEST(CustodyFiles, MissingEmptyAndMalformedFiles) {
  Custody c;
  // A missing file counts as an empty map in both modes. The zero-length file below is different:
  // it is an error, so a file cut down to nothing is not mistaken for one that was never written.
  EXPECT_EQ(load_keyring(c.plain, c.keyring), PlainKeyring{});
  EXPECT_EQ(load_escrow(c.unlocked, c.escrow), PlainEscrow{});

  write_bytes(c.keyring, "");
  auto empty = load_keyring(c.unlocked, c.keyring);
  ASSERT_FALSE(empty);
  EXPECT_EQ(codec::codec_error_display(empty.error()), "backend error: bundle truncated");

  // The error reports version 2 against a supported 1, taken from the second byte. The zeros
  // behind it make the file long enough that the version, not the length, is what gets refused.
  write_bytes(c.keyring, std::string("\x80\x02", 2) + std::string(36, '\0'));
  for (const StoreLayout* layout : {&c.unlocked}) {
    auto refused = load_keyring(*layout, c.keyring);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), codec::CodecError::unsupported_format(2, 1));
  }
  // A locked process does not look inside a sealed file at all.
  EXPECT_EQ(load_keyring(c.locked, c.keyring), PlainKeyring{});
  // Nor may a save replace a sealed file it cannot classify.
  EXPECT_EQ(save_keyring(c.locked, c.keyring, {}).error(),
            codec::CodecError::unsupported_format(2, 1));

  // A lone first byte of a plain file: the header is incomplete, so the load reports truncation
  // instead of an empty escrow.
  write_bytes(c.escrow, "\x0e");
  auto truncated = load_escrow(c.plain, c.escrow);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().backend_message(), "bundle truncated");
}

TEST(CustodyFiles, UnlockedModeOpensAndReusesEnvelopesSealedToTheCurrentKey) {
  Custody c;
  const PlainKeyring keyring = {{filled::oid(1), key(1)}, {filled::oid(2), key(2)}};
  ASSERT_TRUE(save_keyring(c.unlocked, c.keyring, keyring));
  auto on_disk = sealed_keyring_on_disk(c.keyring);
  ASSERT_TRUE(on_disk);
  // The file names its recipient next to the envelopes, so it can be checked without opening one.
  EXPECT_EQ(on_disk->first, codec::keypair_x25519_public(c.me));
  EXPECT_EQ(load_keyring(c.unlocked, c.keyring), keyring);

  // Saving what was loaded keeps the file byte for byte.
  const std::string before = read_bytes(c.keyring);
  ASSERT_TRUE(save_keyring(c.unlocked, c.keyring, *load_keyring(c.unlocked, c.keyring)));
  EXPECT_EQ(read_bytes(c.keyring), before);

  // A map without an address drops its entry.
  ASSERT_TRUE(save_keyring(c.unlocked, c.keyring, {{filled::oid(2), key(2)}}));
  // Unlocked custody treats the given map as the complete content, so address 1 disappears. Locked
  // custody, tested further down, cannot do this because it does not know what is stored.
  EXPECT_EQ(load_keyring(c.unlocked, c.keyring), (PlainKeyring{{filled::oid(2), key(2)}}));
  // Address 2 still has the envelope from the first save: dropping its neighbour did not cause it
  // to be sealed again.
  EXPECT_EQ(sealed_keyring_on_disk(c.keyring)->second.at(filled::oid(2)),
            on_disk->second.at(filled::oid(2)));
}

TEST(CustodyFiles, UnlockedModeResealsEverythingForANewRecipient) {
  Custody c;
  const PlainKeyring keyring = {{filled::oid(1), key(1)}};
  // Same directory and files, but sealed to the other keypair, as if the position had changed
  // identity.
  const StoreLayout old_identity = c.with(unlocked_custody(c.other));
  ASSERT_TRUE(save_keyring(old_identity, c.keyring, keyring));
  const auto before = *sealed_keyring_on_disk(c.keyring);

  // The current identity cannot open the old envelopes: the whole load fails.
  auto refused = load_keyring(c.unlocked, c.keyring);
  ASSERT_FALSE(refused);
  EXPECT_EQ(codec::codec_error_display(refused.error()),
            "backend error: custody unseal: key unseal: wrong recipient or corrupt envelope");

  // The save succeeds where the load just failed, so it does not depend on opening the old
  // envelopes. The keys come from the given map, and the recipient in the file changes with them.
  ASSERT_TRUE(save_keyring(c.unlocked, c.keyring, keyring));
  const auto after = *sealed_keyring_on_disk(c.keyring);
  EXPECT_EQ(after.first, codec::keypair_x25519_public(c.me));
  EXPECT_NE(after.second.at(filled::oid(1)), before.second.at(filled::oid(1)));
  EXPECT_EQ(load_keyring(c.unlocked, c.keyring), keyring);
}

// Both saves carry the same key and differ only in the reveal time, 100 and then 200. Reusing what
// is stored must not bring the old time back, so the load has to give 200.
TEST(CustodyFiles, UnlockedEscrowTakesTheGivenRevealTimes) {
  Custody c;
  ASSERT_TRUE(save_escrow(c.unlocked, c.escrow, {{filled::oid(1), {key(1), 100}}}));
  ASSERT_TRUE(save_escrow(c.unlocked, c.escrow, {{filled::oid(1), {key(1), 200}}}));
  EXPECT_EQ(load_escrow(c.unlocked, c.escrow), (PlainEscrow{{filled::oid(1), {key(1), 200}}}));
}

TEST(CustodyFiles, LockedModeMergesAndNeverDropsStoredEnvelopes) {
  Custody c;
  ASSERT_TRUE(save_keyring(c.unlocked, c.keyring, {{filled::oid(1), key(1)}}));
  // The locked load shows nothing although one entry is stored. A caller that saves such a map
  // again must not wipe the file, which is why locked saves merge.
  EXPECT_EQ(load_keyring(c.locked, c.keyring), PlainKeyring{});
  const auto stored = *sealed_keyring_on_disk(c.keyring);

  // A different key for a stored address leaves the stored envelope; a new address is added.
  ASSERT_TRUE(
      save_keyring(c.locked, c.keyring, {{filled::oid(1), key(9)}, {filled::oid(2), key(2)}}));
  const auto merged = *sealed_keyring_on_disk(c.keyring);
  // Address 1 was offered key 9 but keeps its stored envelope, so the unlocked load below still
  // finds key 1. Address 2 was new and was sealed with the recipient's public key alone.
  EXPECT_EQ(merged.second.at(filled::oid(1)), stored.second.at(filled::oid(1)));
  EXPECT_EQ(merged.second.size(), 2u);
  EXPECT_EQ(load_keyring(c.unlocked, c.keyring),
            (PlainKeyring{{filled::oid(1), key(1)}, {filled::oid(2), key(2)}}));

  // An empty map drops nothing.
  ASSERT_TRUE(save_keyring(c.locked, c.keyring, {}));
  EXPECT_EQ(sealed_keyring_on_disk(c.keyring)->second.size(), 2u);
}

TEST(CustodyFiles, LockedModeSealsAPlainFileItReplaces) {
  Custody c;
  ASSERT_TRUE(save_escrow(c.plain, c.escrow, {{filled::oid(1), {key(1), 10}}}));
  // The plain entry on disk wins over the given one: address 1 keeps key 1 and time 10, not key 7
  // and time 99. Address 2 exists only in the map and is added. That the unlocked layout opens
  // both shows the result belongs to this identity.
  ASSERT_TRUE(save_escrow(c.locked, c.escrow,
                          {{filled::oid(1), {key(7), 99}}, {filled::oid(2), {key(2), 20}}}));
  EXPECT_EQ(load_escrow(c.unlocked, c.escrow),
            (PlainEscrow{{filled::oid(1), {key(1), 10}}, {filled::oid(2), {key(2), 20}}}));

  write_bytes(c.keyring, "\x0e\x00\x05");  // plain and truncated: the save cannot merge it
  auto refused = save_keyring(c.locked, c.keyring, {{filled::oid(3), key(3)}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().backend_message(), "bundle truncated");
  EXPECT_EQ(read_bytes(c.keyring), "\x0e\x00\x05");
}

TEST(CustodyFiles, PositionKeyringInTheLaneAndThePrimary) {
  TempDir dir;
  // A lane has a position directory of its own apart from the store directory. Without a keyring
  // there it loads as empty, while a primary position without one reports an error.
  const StoreLayout lane{dir / "store", dir / "lane", {}};
  fs::create_directories(lane.store_dir);
  fs::create_directories(lane.position_dir);
  EXPECT_FALSE(keyring_exists(lane));
  EXPECT_EQ(load_position_keyring(lane), PlainKeyring{});

  // Replaces the retry pause with a no-op so that reading a missing file does not slow the test.
  // The destructor puts the previous hook back even when an ASSERT leaves the test early, so later
  // tests are unaffected.
  struct NoSleep {
    SleepHook previous = set_retry_sleep_hook([](std::chrono::milliseconds) {});
    ~NoSleep() { set_retry_sleep_hook(previous); }
  } no_sleep;
  const StoreLayout primary = StoreLayout::primary(dir / "store");
  auto missing = load_position_keyring(primary);
  ASSERT_FALSE(missing);
  // The expected text is taken from the standard error code because its wording depends on the
  // platform.
  EXPECT_EQ(missing.error().backend_message(),
            std::make_error_code(std::errc::no_such_file_or_directory).message());

  ASSERT_TRUE(save_keyring(primary, keyring_path(primary), {{filled::oid(4), key(4)}}));
  EXPECT_TRUE(keyring_exists(primary));
  EXPECT_EQ(load_position_keyring(primary), (PlainKeyring{{filled::oid(4), key(4)}}));
}

TEST(CustodyFiles, SealingAndUnsealingAWholePosition) {
  Custody c;
  // Neither file: sealing writes nothing, unsealing writes nothing and turns the mode plain.
  ASSERT_TRUE(seal_custody_files(c.unlocked));
  EXPECT_FALSE(fs::exists(c.keyring));
  // Unsealing changes the custody of the layout passed to it, so a copy is used and the fixture's
  // unlocked layout stays available for the steps below.
  StoreLayout layout = c.unlocked;
  ASSERT_TRUE(unseal_custody_files(layout));
  EXPECT_EQ(layout.custody.mode, CustodyMode::kPlain);
  EXPECT_EQ(layout.custody.opener, nullptr);
  EXPECT_FALSE(fs::exists(c.keyring));
  EXPECT_FALSE(fs::exists(c.escrow));

  const PlainKeyring keyring = {{filled::oid(1), key(1)}};
  const PlainEscrow escrow = {{filled::oid(2), {key(2), 42}}};
  ASSERT_TRUE(save_keyring(c.plain, c.keyring, keyring));
  ASSERT_TRUE(save_escrow(c.plain, c.escrow, escrow));
  ASSERT_TRUE(seal_custody_files(c.unlocked));
  EXPECT_TRUE(sealed_keyring_on_disk(c.keyring));
  EXPECT_EQ(load_keyring(c.locked, c.keyring), PlainKeyring{});
  EXPECT_EQ(load_escrow(c.unlocked, c.escrow), escrow);

  StoreLayout still_locked = c.locked;
  // Without the opener the files cannot be unsealed. The layout must then stay locked, or it would
  // claim plain custody over files that are still sealed.
  EXPECT_EQ(unseal_custody_files(still_locked).error(), codec::CodecError::custody_locked());
  EXPECT_EQ(still_locked.custody.mode, CustodyMode::kLocked);

  // The first unseal turned this copy plain, so it is set back to unlocked before the files that
  // now exist are unsealed.
  layout = c.unlocked;
  ASSERT_TRUE(unseal_custody_files(layout));
  EXPECT_EQ(layout.custody.mode, CustodyMode::kPlain);
  // The keys are in the clear again, so both files must be readable and writable by their owner
  // only.
  EXPECT_EQ(file_mode(c.keyring), 0600u);
  EXPECT_EQ(file_mode(c.escrow), 0600u);
  EXPECT_EQ(load_keyring(c.plain, c.keyring), keyring);
  EXPECT_EQ(load_escrow(c.plain, c.escrow), escrow);
}

TEST(CustodyFiles, ReadForResealClassifiesTheFile) {
  Custody c;
  EXPECT_TRUE(std::holds_alternative<reseal::Missing>(read_keyring_for_reseal(c.keyring)));
  write_bytes(c.keyring, "");
  // An empty file is classified as plain even though loading one fails as truncated:
  // classification does not require plain content to decode.
  EXPECT_TRUE(std::holds_alternative<reseal::PlainFile>(read_keyring_for_reseal(c.keyring)));
  ASSERT_TRUE(save_escrow(c.unlocked, c.escrow, {{filled::oid(1), {key(1), 5}}}));
  auto sealed = read_escrow_for_reseal(c.escrow);
  ASSERT_TRUE(std::holds_alternative<reseal::SealedFile<SealedEscrow>>(sealed));
  // The reveal time, second in the entry, is readable here although only a path was given and no
  // key, so it is stored outside the envelope.
  EXPECT_EQ(std::get<reseal::SealedFile<SealedEscrow>>(sealed).entries.at(filled::oid(1)).second,
            5u);
  // It starts like a sealed file but has no body. The result is an error, not Missing or
  // PlainFile, so a damaged sealed file is not taken for one that may be sealed afresh.
  write_bytes(c.escrow, "\x80\x01");
  EXPECT_TRUE(std::holds_alternative<codec::CodecError>(read_escrow_for_reseal(c.escrow)));
}

}  // namespace
}  // namespace varn::core
