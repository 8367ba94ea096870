// The identity's key carried out and back in: its 24 words shown on a terminal and turned back
// into the key, an export file typed a passphrase for and imported into another repository, and
// key files whose key derivation asks for more work than any real file needs.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/cli/harness.hpp"
#include "tests/cli/ssh_keygen.hpp"
#include "varn-identity/openssh_key.hpp"
#include "varn-identity/ssh_wire.hpp"

namespace varn::test {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> words_of(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string joined(const std::vector<std::string>& words, std::string_view separator) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : std::string(separator)) + w;
  return out;
}

void remove_key_files(const Session& s, const fs::path& repo) {
  fs::remove(s.work() / repo / ".varn/id");
  fs::remove(s.work() / repo / ".varn/id.pub");
}

constexpr std::string_view kKeypairExists =
    "varn: a keypair already exists at .varn/id — remove it first if you want to replace it\n";
constexpr std::string_view kPastePrompt =
    "paste the 24-word recovery phrase, then press Ctrl-D (Ctrl-Z then Enter on Windows):\n";

TEST(IdRecover, RebuildsTheKeyFromItsWordsAndRefusesBadPhrases) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  const std::string id_pub = s.read_file(".varn/id.pub");

  const Result shown = s.run_in_terminal({"id", "phrase"});
  ASSERT_EQ(shown.status, 0) << shown.out;
  const std::string head =
      "your identity's 24-word recovery phrase — the private key at .varn/id, written as words:\n"
      "\n  ";
  ASSERT_TRUE(shown.out.starts_with(head)) << shown.out;
  const std::string line =
      shown.out.substr(head.size(), shown.out.find('\n', head.size()) - head.size());
  const std::vector<std::string> words = words_of(line);
  ASSERT_EQ(words.size(), 24u);
  EXPECT_EQ(line, joined(words, " "));

  // With a key in place the phrase is not even read.
  const Result over = s.run({"id", "recover"}, line + "\n");
  EXPECT_EQ(over.status, 1);
  EXPECT_EQ(over.err, kKeypairExists);

  remove_key_files(s, ".");
  std::vector<std::string> misspelt = words;
  misspelt[6] = "abandonn";
  misspelt[20] = "zzz";
  const struct {
    std::string input;
    std::string message;
  } refusals[] = {
      {"", "id recover: no phrase on stdin"},
      {" \n\t\n", "id recover: no phrase on stdin"},
      {joined(std::vector<std::string>(words.begin(), words.end() - 1), " "),
       "expected a 24-word recovery phrase, got 23 word(s) — paste all 24 words separated by "
       "spaces"},
      {joined(misspelt, " "),
       "word 7 is not a BIP39 English word — check its spelling (the phrase itself is not shown "
       "here on purpose)"},
      // Twenty-four zero words: the right count of known words, but the checksum of an all-zero
      // key is not zero.
      {joined(std::vector<std::string>(24, "abandon"), " "),
       "the phrase's checksum does not match — a word is mistyped, missing, or out of order"},
  };
  for (const auto& c : refusals) {
    const Result r = s.run({"id", "recover"}, c.input);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.err, std::string(kPastePrompt) + "varn: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(s.work() / ".varn/id")) << c.message;
  }

  // Upper case, one word a line: the same words all the same.
  std::string shouted;
  for (const auto& w : words) {
    for (const char c : w) shouted += static_cast<char>(c - 'a' + 'A');
    shouted += "\n";
  }
  const Result recovered = s.run({"id", "recover"}, shouted);
  ASSERT_EQ(recovered.status, 0) << recovered.err;
  EXPECT_EQ(recovered.err, kPastePrompt);
  EXPECT_EQ(recovered.out, "recovered identity keypair from the 24-word phrase\npublic key: " +
                               id_pub.substr(0, id_pub.size() - 1) +
                               "\n  verify this matches the account page's key before granting "
                               "it anything\n");
  EXPECT_EQ(s.read_file(".varn/id.pub"), id_pub);
  EXPECT_EQ(ssh_keygen_key(s.work() / ".varn/id", ""), key_fields(id_pub));
}

// The export file with its bcrypt round count replaced (the count follows the magic, the cipher
// and kdf names, the options' length and the 16-byte salt, big-endian).
std::string with_rounds(const std::string& key_file, std::uint32_t rounds) {
  auto body = identity::ssh::unarmour(identity::openssh::kPrivateKeyLabel, key_file, nullptr);
  if (!body) return {};
  constexpr std::size_t kRoundsAt = 63;
  for (std::size_t i = 0; i < 4; ++i) {
    (*body)[kRoundsAt + i] = static_cast<std::uint8_t>(rounds >> (24 - 8 * i));
  }
  return identity::ssh::armour(identity::openssh::kPrivateKeyLabel, *body);
}

TEST(IdExport, AnExportedKeyImportsIntoAnotherRepository) {
  Session s;
  s.make_dir("a");
  s.make_dir("b");
  ASSERT_EQ(s.run({"init", "--identity", "alice"}, {}, "a").status, 0);
  ASSERT_EQ(s.run({"init", "--identity", "bob"}, {}, "b").status, 0);
  const std::string alice_key = key_fields(s.read_file("a/.varn/id.pub"));

  const Result mismatch = s.run_in_terminal({"id", "export", "../backup.key"}, {"x", ""}, "a");
  EXPECT_EQ(mismatch.status, 1);
  EXPECT_EQ(mismatch.out,
            "Enter export passphrase: \nConfirm passphrase: \nvarn: key format error: passphrases "
            "do not match\n");
  EXPECT_FALSE(fs::exists(s.work() / "backup.key"));

  const Result exported =
      s.run_in_terminal({"id", "export", "../backup.key"}, {"export pw", "export pw"}, "a");
  ASSERT_EQ(exported.status, 0) << exported.out;
  EXPECT_EQ(exported.out,
            "Enter export passphrase: \nConfirm passphrase: \nexported identity to ../backup.key "
            "(passphrase-encrypted)\n  move this file to your other machine and run `varn id "
            "import ../backup.key`\n");
  const fs::path backup = s.work() / "backup.key";
  EXPECT_EQ(fs::status(backup).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(ssh_keygen_key(backup, "export pw"), alice_key);

  // bob's own key is never replaced; once it is gone, only the right passphrase imports alice's.
  const Result over = s.run_in_terminal({"id", "import", "../backup.key"}, {"export pw"}, "b");
  EXPECT_EQ(over.status, 1);
  // The refusal keeps its first line and names the way through.
  EXPECT_TRUE(over.out.starts_with(kKeypairExists)) << over.out;
  EXPECT_NE(over.out.find("remove .varn/id, then run `varn id import ../backup.key` again"),
            std::string::npos)
      << over.out;
  remove_key_files(s, "b");
  const Result wrong = s.run_in_terminal({"id", "import", "../backup.key"}, {"guess"}, "b");
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out,
            "Enter passphrase: \nvarn: key format error: wrong passphrase or corrupt export "
            "file\n");
  EXPECT_FALSE(fs::exists(s.work() / "b/.varn/id"));

  const Result imported = s.run_in_terminal({"id", "import", "../backup.key"}, {"export pw"}, "b");
  ASSERT_EQ(imported.status, 0) << imported.out;
  EXPECT_EQ(imported.out, "Enter passphrase: \nimported identity keypair\npublic key: " +
                              alice_key + " bob@varn\n");
  EXPECT_EQ(s.read_file("b/.varn/id.pub"), alice_key + " bob@varn\n");
  EXPECT_EQ(ssh_keygen_key(s.work() / "b/.varn/id", ""), alice_key);
  EXPECT_EQ(s.run({"whoami", "--pubkey"}, {}, "b").out, alice_key + " bob@varn\n");
}

TEST(IdExport, KeyFilesAskingForHugeKeyDerivationsAreRefusedAtOnce) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  ASSERT_EQ(s.run_in_terminal({"id", "export", "../backup.key"}, {"pw", "pw"}).status, 0);
  const std::string backup = s.read_file("../backup.key");
  ASSERT_EQ(with_rounds(backup, 16), backup);

  const std::string refusal =
      "varn: key format error: bcrypt round count 4294967295 is above the 4096 this reader "
      "accepts — refusing a key file that would take too long to open\n";
  const std::string slow = with_rounds(backup, 0xFFFFFFFFu);
  s.write_file("slow.key", slow);

  // As an export file to import, and planted as the repository's own key.
  remove_key_files(s, ".");
  const Result import = s.run_in_terminal({"id", "import", "slow.key"}, {"pw"});
  EXPECT_EQ(import.status, 1);
  EXPECT_EQ(import.out, "Enter passphrase: \n" + refusal);
  EXPECT_FALSE(fs::exists(s.work() / ".varn/id"));

  s.write_file(".varn/id", slow);
  s.set_env("VARN_PASSPHRASE", "pw");
  for (const char* verb : {"whoami", "unlock"}) {
    const Result r = s.run({verb});
    EXPECT_EQ(r.status, 1) << verb;
    EXPECT_EQ(r.err, refusal) << verb;
  }
}

// A path that cannot be an export file is refused by name before a passphrase is asked for: a
// missing file, a directory, a device, and a file past the bound no real key file comes near
// (an endless one must not fill memory).
TEST(IdImport, PathsThatCannotBeExportFilesAreRefusedByNameBeforeThePrompt) {
  Session s;
  ASSERT_EQ(s.run({"init", "--identity", "alice"}).status, 0);
  remove_key_files(s, ".");
  s.write_file("huge.key", std::string(65537, 'a'));
  const std::string work = s.work().string();
  const struct {
    std::string file;
    std::string refusal;
  } cases[] = {
      {"missing.key", "varn: io error: missing.key: No such file or directory\n"},
      {work, "varn: io error: " + work + ": not a regular file\n"},
      {"/dev/zero", "varn: io error: /dev/zero: not a regular file\n"},
      {"huge.key",
       "varn: io error: huge.key holds more than 65536 bytes, too many for a key file\n"},
  };
  for (const auto& c : cases) {
    const Result refused = s.run_in_terminal({"id", "import", c.file}, {"pw"});
    EXPECT_EQ(refused.status, 1) << c.file;
    EXPECT_EQ(refused.out, c.refusal);
  }
  EXPECT_FALSE(fs::exists(s.work() / ".varn/id"));

  // Past the bound as the repository's own key, it fails the open the way any unreadable key does.
  s.write_file(".varn/id", std::string(65537, '\n'));
  const Result planted = s.run({"whoami"});
  EXPECT_EQ(planted.status, 1);
  EXPECT_EQ(planted.err,
            "varn: io error: ./.varn/id holds more than 65536 bytes, too many for a key file\n");
}

}  // namespace
}  // namespace varn::test
