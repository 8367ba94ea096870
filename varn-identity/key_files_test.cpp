#include "varn-identity/key_files.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "varn-identity/file_io.hpp"
#include "varn-identity/identity_test_util.hpp"
#include "varn-identity/openssh_key.hpp"
#include "varn-identity/ssh_wire.hpp"
#include "varn-identity/sshsig.hpp"
#include "varn-identity/unlock_session.hpp"

namespace varn::identity {
namespace {

using testing::key_fields;
using testing::mode_of;
using testing::quote;
using testing::read_file;
using testing::run;
using testing::ScratchDir;
using testing::write_file;
namespace fs = std::filesystem;

std::string error_text(const IdentityError& e) {
  return identity_error_display(e);
}

template <class T>
std::string error_of(const std::expected<T, IdentityError>& r) {
  return r ? std::string("<succeeded>") : identity_error_display(r.error());
}

// The public line `ssh-keygen -y` derives from a private key file.
std::string ssh_keygen_public(const fs::path& key, const std::string& passphrase) {
  auto r = run("ssh-keygen -y -P " + quote(passphrase) + " -f " + quote(key.string()));
  return r.status == 0 ? r.out : "<ssh-keygen failed>";
}

TEST(KeyFiles, OurFilesOpenInSshKeygen) {
  for (const std::optional<std::string>& passphrase :
       {std::optional<std::string>(), std::optional<std::string>("correct horse")}) {
    ScratchDir dir;
    const auto keypair = generate_keypair();
    auto saved = passphrase ? save_keypair_encrypted(keypair, dir.path(), *passphrase, "alice@varn")
                            : save_keypair_plain(keypair, dir.path(), "alice@varn");
    ASSERT_TRUE(saved.has_value()) << error_text(saved.error());

    const std::string pub = read_file(dir / "id.pub");
    EXPECT_EQ(pub, *openssh_public_key_text(keypair.public_key, "alice@varn") + "\n");
    EXPECT_EQ(pub.find("ssh-ed25519 "), 0u);
    // ssh-keygen itself refuses a private key that others may read, so this also checks the mode.
    EXPECT_EQ(mode_of(dir / "id"), 0600u);
    const std::string derived = ssh_keygen_public(dir / "id", passphrase.value_or(""));
    EXPECT_EQ(key_fields(derived), key_fields(pub));
    EXPECT_NE(derived.find("alice@varn"), std::string::npos) << derived;

    const std::string text = read_file(dir / "id");
    EXPECT_TRUE(text.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
    EXPECT_TRUE(text.ends_with("\n-----END OPENSSH PRIVATE KEY-----\n"));
    EXPECT_EQ(text.find('\r'), std::string::npos);
    EXPECT_EQ(*keypair_is_encrypted(dir.path()), passphrase.has_value());
    if (passphrase) {
      EXPECT_EQ(run("ssh-keygen -y -P wrong -f " + quote((dir / "id").string())).status == 0,
                false);
      auto file = openssh::parse_private_key_file(text);
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(file->cipher, "aes256-ctr");
      EXPECT_EQ(file->kdf, "bcrypt");
      EXPECT_EQ(file->salt.size(), 16u);
      EXPECT_EQ(file->rounds, 16u);
      // And the way back: our own reader opens it.
      auto opened = read_encrypted_key_file(dir / "id", *passphrase);
      ASSERT_TRUE(opened.has_value()) << error_of(opened);
      EXPECT_EQ(opened->public_key, keypair.public_key);
    } else {
      auto loaded = load_identity_keypair(dir.path());
      ASSERT_TRUE(loaded.has_value()) << error_of(loaded);
      EXPECT_EQ(loaded->seed, keypair.seed);
    }
  }
}

TEST(KeyFiles, ExportFileOpensInSshKeygenAndIsOwnerOnly) {
  ScratchDir dir;
  const auto keypair = generate_keypair();
  ASSERT_TRUE(write_encrypted_private_key(keypair, dir / "backup.key", "export pw", "bob@varn"));
  EXPECT_EQ(mode_of(dir / "backup.key"), 0600u);
  EXPECT_FALSE(fs::exists(dir / "backup.key.pub"));
  EXPECT_EQ(key_fields(ssh_keygen_public(dir / "backup.key", "export pw")),
            *openssh_public_key_text(keypair.public_key, ""));
}

TEST(KeyFiles, SshKeygenFilesOpenInOurs) {
  struct Case {
    std::string passphrase;
    std::string extra;  // further ssh-keygen arguments
  };
  const Case cases[] = {{"", ""}, {"s3cret pass", ""}, {"s3cret pass", "-a 3"}};
  for (const auto& c : cases) {
    ScratchDir dir;
    const fs::path key = dir / "theirs";
    ASSERT_EQ(run("ssh-keygen -q -t ed25519 -C carol@laptop " + c.extra + " -N " +
                  quote(c.passphrase) + " -f " + quote(key.string()))
                  .status,
              0);
    auto want = parse_id_pub_key(read_file(dir / "theirs.pub"));
    ASSERT_TRUE(want.has_value());
    auto got = c.passphrase.empty() ? read_plain_private_key(key)
                                    : read_encrypted_key_file(key, c.passphrase);
    ASSERT_TRUE(got.has_value()) << error_of(got);
    EXPECT_EQ(got->public_key, *want) << c.extra;
    if (!c.passphrase.empty()) {
      EXPECT_EQ(error_of(read_encrypted_key_file(key, "not it")),
                "key format error: wrong passphrase or corrupt export file");
      EXPECT_EQ(error_of(read_plain_private_key(key)), "key format error: expected ed25519 key");
    }
  }
}

TEST(KeyFiles, SshKeygenReencryptsOurFileAndWeReadItBack) {
  ScratchDir dir;
  const auto keypair = generate_keypair();
  ASSERT_TRUE(write_encrypted_private_key(keypair, dir / "k", "first", "dave@varn"));
  ASSERT_EQ(run("ssh-keygen -q -p -P first -N second -f " + quote((dir / "k").string())).status, 0);
  auto reopened = read_encrypted_key_file(dir / "k", "second");
  ASSERT_TRUE(reopened.has_value()) << error_of(reopened);
  EXPECT_EQ(reopened->seed, keypair.seed);
}

TEST(KeyFiles, OtherKeyTypesAreRefused) {
  ScratchDir dir;
  ASSERT_EQ(run("ssh-keygen -q -t ecdsa -N '' -f " + quote((dir / "plain").string())).status, 0);
  ASSERT_EQ(run("ssh-keygen -q -t ecdsa -N pw -f " + quote((dir / "locked").string())).status, 0);
  EXPECT_EQ(error_of(read_plain_private_key(dir / "plain")),
            "key format error: expected ed25519 key");
  EXPECT_EQ(error_of(read_encrypted_key_file(dir / "locked", "pw")),
            "key format error: expected ed25519 key in export file");
  EXPECT_EQ(error_of(parse_id_pub_key(read_file(dir / "plain.pub"))),
            "key format error: expected an ssh-ed25519 public key");
}

TEST(KeyFiles, ReadFailuresNameTheProblem) {
  ScratchDir dir;
  const auto keypair = generate_keypair();
  ASSERT_TRUE(save_keypair_plain(keypair, dir.path(), "erin@varn"));

  EXPECT_EQ(error_of(read_encrypted_key_file(dir / "id", "pw")),
            "key format error: export file is not passphrase-encrypted — refusing to import");
  EXPECT_EQ(error_of(load_identity_keypair(dir / "nowhere")),
            "no identity keypair found — run `varn keygen` to generate one");
  EXPECT_EQ(error_of(read_plain_private_key(dir / "missing")),
            "io error: No such file or directory");

  write_file(dir / "garbage", "hello\n");
  EXPECT_EQ(error_of(read_plain_private_key(dir / "garbage")),
            "key format error: not an OpenSSH private key: missing \"-----BEGIN OPENSSH PRIVATE "
            "KEY-----\" line");
  write_file(dir / "binary", std::string("\xff\xfe", 2));
  EXPECT_EQ(error_of(read_plain_private_key(dir / "binary")),
            "io error: " + (dir / "binary").string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(error_of(keypair_is_encrypted(dir / "nowhere")), "io error: No such file or directory");
}

// Every key file is read through one bounded reader: a file past the bound, or one without end,
// is refused by name before it can fill memory.
TEST(KeyFiles, KeyFilesPastTheBoundAreRefusedByName) {
  ScratchDir dir;
  const auto too_big = [](const fs::path& path) {
    return path.string() + " holds more than 65536 bytes, too many for a key file";
  };
  write_file(dir / "at-bound", std::string(kMaxKeyFileBytes, 'a'));
  EXPECT_EQ(read_key_file(dir / "at-bound")->size(), kMaxKeyFileBytes);
  write_file(dir / "past-bound", std::string(kMaxKeyFileBytes + 1, 'a'));
  for (const fs::path& path : {dir / "past-bound", fs::path("/dev/zero")}) {
    auto read = read_key_file(path);
    ASSERT_FALSE(read.has_value()) << path;
    EXPECT_EQ(read.error().text, too_big(path));
  }

  EXPECT_EQ(error_of(read_encrypted_key_file("/dev/zero", "pw")),
            "io error: " + too_big("/dev/zero"));
  const auto keypair = generate_keypair();
  ASSERT_TRUE(save_keypair_plain(keypair, dir.path(), "big@varn"));
  write_file(dir / "id.pub.rotated-1", std::string(kMaxKeyFileBytes + 1, ' '));
  EXPECT_EQ(own_public_keys(dir.path()), std::set<codec::PublicKey>{keypair.public_key});
  fs::rename(dir / "past-bound", dir / "id.pub");
  EXPECT_EQ(read_id_pub_checked(dir.path()).error(), "read id.pub: " + too_big(dir / "id.pub"));
  fs::copy_file(dir / "id.pub", dir / "id", fs::copy_options::overwrite_existing);
  EXPECT_EQ(error_of(load_identity_keypair(dir.path())), "io error: " + too_big(dir / "id"));
  EXPECT_EQ(error_of(keypair_is_encrypted(dir.path())), "io error: " + too_big(dir / "id"));
}

// Every truncation and every flipped byte of a key file is refused cleanly: no crash, no key
// that differs from the one written.
TEST(KeyFiles, DamagedContainersAreRefused) {
  const auto keypair = generate_keypair();
  for (const bool encrypted : {false, true}) {
    auto text = openssh::write_private_key(
        keypair, "f@varn", encrypted ? std::optional<std::string_view>("pw") : std::nullopt);
    ASSERT_TRUE(text.has_value());
    auto body = *ssh::unarmour(openssh::kPrivateKeyLabel, *text, nullptr);
    for (std::size_t n = 0; n < body.size(); n += encrypted ? 7 : 1) {
      const std::string cut = ssh::armour(openssh::kPrivateKeyLabel, std::span(body.data(), n));
      auto file = openssh::parse_private_key_file(cut);
      if (!file) continue;
      auto key = encrypted ? openssh::decrypt(*file, "pw") : openssh::read_plain(*file);
      EXPECT_FALSE(key.has_value()) << "prefix of " << n << " bytes";
    }
    // Flipping a byte of the private section (the tail of the file) must never yield another key.
    // (Each decryption runs the key derivation, so the encrypted form samples fewer bytes.)
    for (std::size_t at = body.size() - 64; at < body.size(); at += encrypted ? 9 : 1) {
      auto damaged = body;
      damaged[at] ^= 0x01;
      auto file = openssh::parse_private_key_file(ssh::armour(openssh::kPrivateKeyLabel, damaged));
      if (!file) continue;
      auto key = encrypted ? openssh::decrypt(*file, "pw") : openssh::read_plain(*file);
      if (key && key->keypair) {
        EXPECT_EQ(key->keypair->public_key, keypair.public_key) << at;
      }
    }
  }
}

// The round count is read from the file before any passphrase is tried: a file claiming more
// than the cap is refused at once instead of running the derivation for hours.
TEST(KeyFiles, BcryptRoundCountIsCapped) {
  const auto keypair = generate_keypair();
  auto text = openssh::write_private_key(keypair, "r@varn", std::optional<std::string_view>("pw"));
  ASSERT_TRUE(text.has_value());
  const auto body = *ssh::unarmour(openssh::kPrivateKeyLabel, *text, nullptr);
  // Magic (15), "aes256-ctr" (4 + 10), "bcrypt" (4 + 6), the options' length (4), the salt (4 +
  // 16): the round count follows, big-endian.
  constexpr std::size_t kRoundsAt = 63;
  ASSERT_EQ(std::vector<std::uint8_t>(body.begin() + kRoundsAt, body.begin() + kRoundsAt + 4),
            (std::vector<std::uint8_t>{0, 0, 0, 16}));
  const auto with_rounds = [&](std::uint32_t rounds) {
    auto patched = body;
    for (int i = 0; i < 4; ++i) {
      patched[kRoundsAt + i] = static_cast<std::uint8_t>(rounds >> (24 - 8 * i));
    }
    return ssh::armour(openssh::kPrivateKeyLabel, patched);
  };

  auto at_cap = openssh::parse_private_key_file(with_rounds(openssh::kMaxBcryptRounds));
  ASSERT_TRUE(at_cap.has_value()) << at_cap.error();
  EXPECT_EQ(at_cap->rounds, openssh::kMaxBcryptRounds);

  ScratchDir dir;
  for (const std::uint32_t rounds : {openssh::kMaxBcryptRounds + 1, 0xFFFFFFFFu}) {
    const std::string expected =
        "key format error: bcrypt round count " + std::to_string(rounds) +
        " is above the 4096 this reader accepts — refusing a key file that would take too long "
        "to open";
    write_file(dir / "id", with_rounds(rounds));
    EXPECT_EQ(error_of(read_encrypted_key_file(dir / "id", "pw")), expected);
    EXPECT_EQ(error_of(keypair_is_encrypted(dir.path())), expected);
    EXPECT_EQ(error_of(load_identity_keypair(dir.path())), expected);
  }
}

TEST(KeyFiles, KeyFileIsReplacedAtomicallyWithoutFollowingLinks) {
  ScratchDir dir;
  const fs::path store = dir / "store";
  fs::create_directories(store);
  write_file(dir / "elsewhere", "do not touch\n");
  fs::create_symlink(dir / "elsewhere", store / "id");
  const auto keypair = generate_keypair();
  ASSERT_TRUE(save_keypair_plain(keypair, store, "g@varn"));
  EXPECT_EQ(read_file(dir / "elsewhere"), "do not touch\n");
  EXPECT_FALSE(fs::is_symlink(store / "id"));
  EXPECT_EQ(mode_of(store / "id"), 0600u);

  // Replacing again leaves exactly the two files, no temporary ones.
  const auto second = generate_keypair();
  ASSERT_TRUE(save_keypair_plain(second, store, "g@varn"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "id.pub"}));
  EXPECT_EQ(load_identity_keypair(store)->public_key, second.public_key);

  // A comment that would break the one-line public file changes nothing.
  EXPECT_EQ(error_of(save_keypair_plain(keypair, store, "two\nlines@varn")),
            "key format error: key comment holds a line break");
  EXPECT_EQ(load_identity_keypair(store)->public_key, second.public_key);
}

TEST(KeyFiles, ArchiveFindsAFreeTag) {
  ScratchDir dir;
  const auto first = generate_keypair();
  ASSERT_TRUE(save_keypair_plain(first, dir.path(), "h@varn"));
  auto a1 = archive_keypair(dir.path(), 1700000000);
  ASSERT_TRUE(a1.has_value()) << error_of(a1);
  EXPECT_EQ(a1->private_key, dir / "id.rotated-1700000000");
  EXPECT_EQ(a1->public_key, dir / "id.pub.rotated-1700000000");
  // Archived beside the pair, which stays in place until a new one replaces it.
  EXPECT_EQ(load_identity_keypair(dir.path())->public_key, first.public_key);
  EXPECT_EQ(read_plain_private_key(a1->private_key)->public_key, first.public_key);
  EXPECT_EQ(*parse_id_pub_key(read_key_text(*a1->public_key)->view()), first.public_key);
  const auto next = generate_keypair();
  ASSERT_TRUE(replace_keypair_plain(next, dir.path(), "h@varn"));
  EXPECT_EQ(load_identity_keypair(dir.path())->public_key, next.public_key);
  EXPECT_EQ(*parse_id_pub_key(read_key_text(dir / "id.pub")->view()), next.public_key);
  EXPECT_EQ(read_plain_private_key(a1->private_key)->public_key, first.public_key);
  EXPECT_EQ(*parse_id_pub_key(read_key_text(*a1->public_key)->view()), first.public_key);

  // The same second again, and a public half alone taking the "-2" tag.
  ASSERT_TRUE(save_keypair_plain(generate_keypair(), dir.path(), "h@varn"));
  write_file(dir / "id.pub.rotated-1700000000-2", "left over\n");
  auto a2 = archive_keypair(dir.path(), 1700000000);
  ASSERT_TRUE(a2.has_value());
  EXPECT_EQ(a2->private_key, dir / "id.rotated-1700000000-3");

  // No public key: only the private one is archived.
  ASSERT_TRUE(save_keypair_plain(generate_keypair(), dir.path(), "h@varn"));
  fs::remove(dir / "id.pub");
  auto a3 = archive_keypair(dir.path(), 5);
  ASSERT_TRUE(a3.has_value());
  EXPECT_EQ(a3->private_key, dir / "id.rotated-5");
  EXPECT_FALSE(a3->public_key.has_value());

  fs::remove(dir / "id");
  EXPECT_EQ(error_of(archive_keypair(dir.path(), 6)),
            "no identity keypair found — run `varn keygen` to generate one");
}

TEST(KeyFiles, OwnPublicKeysIncludeArchivedOnes) {
  ScratchDir dir;
  const auto current = generate_keypair();
  const auto old = generate_keypair();
  ASSERT_TRUE(save_keypair_plain(current, dir.path(), "i@varn"));
  write_file(dir / "id.pub.rotated-100", *openssh_public_key_text(old.public_key, "i@varn") + "\n");
  write_file(dir / "id.pub.rotated-200", "not a key\n");
  EXPECT_EQ(own_public_keys(dir.path()),
            (std::set<codec::PublicKey>{current.public_key, old.public_key}));
  fs::remove(dir / "id.pub");
  EXPECT_EQ(own_public_keys(dir.path()), std::set<codec::PublicKey>{old.public_key});
  EXPECT_TRUE(own_public_keys(dir / "absent").empty());
}

TEST(KeyFiles, CommentNames) {
  const std::string key = "AAAAC3NzaC1lZDI1NTE5AAAAIEESTgIb//elNOY//xNVmaNeFhdzhF9UFERx0QaAi3bT";
  using K = CommentCheck::Kind;
  struct Case {
    std::string expected;
    std::string line;
    CommentCheck want;
  };
  const Case cases[] = {
      {"deploy", "ssh-ed25519 " + key + " deploy@varn", {K::kMatch, ""}},
      {"audit", "ssh-ed25519 " + key + " deploy@varn\n", {K::kOther, "deploy"}},
      {"deploy", "ssh-ed25519 " + key + " @varn", {K::kNoName, ""}},
      {"deploy", "ssh-ed25519 " + key + " deploy", {K::kNoName, ""}},
      {"deploy", "ssh-ed25519 " + key, {K::kNoName, ""}},
      // Two blanks after the type: the key becomes part of the comment.
      {"deploy", "ssh-ed25519  " + key + " deploy@varn", {K::kOther, key + " deploy"}},
      {"team lead", "ssh-ed25519 " + key + " team lead@varn", {K::kMatch, ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(id_pub_comment_name(c.expected, c.line), c.want) << c.line;
}

TEST(KeyFiles, X25519FormOfIdPub) {
  const auto keypair = generate_keypair();
  auto x = read_id_pub_x25519(*openssh_public_key_text(keypair.public_key, "j@varn") + "\n");
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(*x, *codec::crypto::ed25519_public_to_x25519(keypair.public_key));
  // A key that is not a curve point: the conversion's whole display text, inside KeyFormat.
  codec::PublicKey bad{};
  bad[0] = 2;
  auto line = openssh::public_key_line(bad, "");
  EXPECT_EQ(error_of(read_id_pub_x25519(*line)),
            "key format error: key format error: backend error: invalid ed25519 pubkey: not a "
            "valid Edwards point of prime order");
}

TEST(SshSig, MatchesSshKeygenAndVerifies) {
  ScratchDir dir;
  const auto keypair = generate_keypair();
  ASSERT_TRUE(save_keypair_plain(keypair, dir.path(), "k@varn"));
  const std::string message = "tree 1234\nauthor someone\n\ncommit message\n";
  write_file(dir / "msg", message);
  auto ours =
      sshsig_sign(keypair, "git",
                  std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size()));
  ASSERT_TRUE(ours.has_value());
  // Ed25519 signatures are deterministic, so ssh-keygen's own signature is byte for byte ours.
  ASSERT_EQ(run("ssh-keygen -q -Y sign -n git -f " + quote((dir / "id").string()) + " " +
                quote((dir / "msg").string()))
                .status,
            0);
  EXPECT_EQ(*ours, read_file(dir / "msg.sig"));

  write_file(dir / "sig", *ours);
  write_file(dir / "allowed", "k@varn " + read_file(dir / "id.pub"));
  const std::string verify = "ssh-keygen -Y verify -f " + quote((dir / "allowed").string()) +
                             " -I k@varn -s " + quote((dir / "sig").string());
  EXPECT_EQ(run(verify + " -n git", dir / "msg").status, 0);
  EXPECT_NE(run(verify + " -n file", dir / "msg").status, 0);
}

}  // namespace
}  // namespace varn::identity
