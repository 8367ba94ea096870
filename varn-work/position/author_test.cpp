/*
 * Tests which name an author key is shown under, using a real store directory written afresh for
 * each test. The fixture writes a `peers` file with one peer, a test may add a `mailmap`, and
 * load_author_names reads both, so a mailmap must be written before the load. The three keys stand
 * for the sources: a registered peer, the repository's own key, and one known to neither.
 */
#include "varn-work/position/author.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace varn::work {
namespace {

namespace fs = std::filesystem;

// The same key as kAliceHex, in the form the peers file takes.
constexpr const char* kAliceLine =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIEESTgIb//elNOY//xNVmaNeFhdzhF9UFERx0QaAi3bT";
constexpr const char* kAliceHex =
    "41124e021bfff7a534e63fff135599a35e161773845f54144471d106808b76d3";
constexpr const char* kAliceHexUpper =
    "41124E021BFFF7A534E63FFF135599A35E161773845F54144471D106808B76D3";

// Dereferences without a check, so the text must be 64 valid hex digits.
codec::PublicKey key_of(std::string_view hex) {
  return *codec::parse_hex_id<codec::PublicKey>(hex);
}

class AuthorDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time out of each other's directory.
    store_ = fs::path(::testing::TempDir()) /
             ("author-test-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(store_);
    fs::create_directories(store_);
    std::ofstream(store_ / "peers") << "alice = " << kAliceLine << "\n";
  }
  void TearDown() override { fs::remove_all(store_); }
  void mailmap(std::string_view text) const { std::ofstream(store_ / "mailmap") << text; }

  fs::path store_;
  const codec::PublicKey alice_ = key_of(kAliceHex);
  const codec::PublicKey own_ = key_of(std::string(64, '7'));
  const codec::PublicKey stranger_ = key_of("cafebabe" + std::string(56, '0'));
};

TEST_F(AuthorDisplay, WithoutMailmapIdentityThenPeerThenHexPrefix) {
  const AuthorNames names = load_author_names(store_, "me", own_);
  EXPECT_EQ(author_display_name(names, own_), "me");
  EXPECT_EQ(author_display_name(names, alice_), "alice");
  EXPECT_EQ(author_display_name(names, stranger_), "cafebabe…");
  // Without an identity key the name "me" belongs to no key, so even `own_` falls through to the
  // prefix.
  const AuthorNames keyless = load_author_names(store_, "me", std::nullopt);
  EXPECT_EQ(author_display_name(keyless, own_), "77777777…");
}

TEST_F(AuthorDisplay, MailmapOverridesEveryOtherSource) {
  // The comment line gives no entry, and only the first `=` separates, so the name keeps its own.
  mailmap("# names\n" + std::string(64, '7') + " = Me Myself = I\n" + kAliceHex + " = Alice A.\n");
  const AuthorNames names = load_author_names(store_, "me", own_);
  EXPECT_EQ(author_display_name(names, own_), "Me Myself = I");
  EXPECT_EQ(author_display_name(names, alice_), "Alice A.");
}

TEST_F(AuthorDisplay, BadLinesAreSkippedOneByOne) {
  // One digit short, one too many, a `g` among the digits, an empty name: each drops only its own
  // line.
  mailmap(std::string(63, 'a') + " = short\n" + std::string(65, 'a') + " = long\n" +
          std::string(63, 'a') + "g = nonhex\n" + kAliceHex + " =\n" + "cafebabe" +
          std::string(56, '0') + " = Stranger\n");
  const AuthorNames names = load_author_names(store_, "me", own_);
  EXPECT_EQ(names.mailmap.size(), 1u);
  EXPECT_EQ(author_display_name(names, alice_), "alice");  // empty name skipped
  EXPECT_EQ(author_display_name(names, stranger_), "Stranger");
}

TEST_F(AuthorDisplay, LowerCaseSpellingWinsOverUpperCase) {
  // `E` sorts before `e`, so the lower-case key is visited last and wins, though it comes first in
  // the file.
  mailmap(std::string(kAliceHex) + " = lower\n" + kAliceHexUpper + " = upper\n");
  EXPECT_EQ(author_display_name(load_author_names(store_, "me", own_), alice_), "lower");
}

TEST_F(AuthorDisplay, UnreadableMailmapIsEmpty) {
  // The byte 0xFF is not UTF-8 and voids the whole file, including the good line before it.
  mailmap(std::string(kAliceHex) + " = A\n\xff\n");
  EXPECT_EQ(author_display_name(load_author_names(store_, "me", own_), alice_), "alice");
}

}  // namespace
}  // namespace varn::work
