/*
 * Checks the peer registry with freshly generated Ed25519 keys: one test follows a file in a
 * scratch directory through load, edit and rewrite, the other looks keys up in a registry built in
 * memory. In the first, the same registry object is edited step by step, so later expectations
 * depend on the edits before them. Because the keys are random, the expected texts are built from
 * them through line_of.
 */
#include <gtest/gtest.h>

#include "varn-identity/identity_test_util.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/peers.hpp"

namespace varn::identity {
namespace {

using testing::read_file;
using testing::ScratchDir;
using testing::write_file;

std::string line_of(const codec::PublicKey& key, const std::string& comment = "") {
  return *openssh_public_key_text(key, comment);
}

// A key of another type, for the wrong-type error; text that is no key at all gets a different
// error.
constexpr const char* kRsaLine =
    "ssh-rsa "
    "AAAAB3NzaC1yc2EAAAADAQABAAAAgQDJXwv1IoNQjrw4MRm49t1ArX/0ESoBnkEvr0o6+eqK/"
    "YuWXqgHoVFM1U8lK28IvzdaZ7mNDDyA+pOCYlqn+"
    "ur1HEfwKCvZqW8PvhIlVLgsdovLJQIfZtolBghGnWvdOAmWAjbr4LoAuYxKN4V2trBDtkllYxUgveYBO0u/DsQ6kQ==";

TEST(PeerRegistry, ReadsLenientlyAndWritesPlainly) {
  ScratchDir dir;
  const auto deploy1 = codec::IdentityKeypair::generate().public_key;
  const auto deploy2 = codec::IdentityKeypair::generate().public_key;
  const auto audit = codec::IdentityKeypair::generate().public_key;
  // Mixes a comment, blank lines, a CRLF ending, an "=" without blanks, a name given twice and a
  // line without "=". Loading keeps two entries, and the later deploy replaces the earlier one.
  write_file(dir / "peers",
             "# who we trust\n"
             "\n"
             "deploy = " +
                 line_of(deploy1) +
                 "\r\n"
                 "audit=" +
                 line_of(audit, "audit@laptop") +
                 "\n"
                 "   \t \n"
                 "deploy = " +
                 line_of(deploy2) +
                 "\n"
                 "no equals sign here\n");
  PeerRegistry registry = load_peers(dir.path());
  EXPECT_EQ(peer_registry_entries(registry),
            (std::vector<std::pair<std::string, std::string>>{
                {"audit", line_of(audit, "audit@laptop")}, {"deploy", line_of(deploy2)}}));

  // The blanks and the line break around the key text are trimmed on insertion, so the file
  // written next has one line for Zed.
  registry_insert(registry, "Zed", "  " + line_of(deploy1) + "  \n");
  ASSERT_TRUE(write_registry(dir / "peers", registry));
  // Byte order: upper case first; comments, blanks and the first `deploy` are gone.
  EXPECT_EQ(read_file(dir / "peers"), "Zed = " + line_of(deploy1) + "\n" +
                                          "audit = " + line_of(audit, "audit@laptop") + "\n" +
                                          "deploy = " + line_of(deploy2) + "\n");

  registry_remove(registry, "never registered");
  EXPECT_EQ(registry.size(), 3u);
  registry_remove(registry, "Zed");
  registry_remove(registry, "audit");
  registry_remove(registry, "deploy");
  ASSERT_TRUE(write_registry(dir / "peers", registry));
  EXPECT_EQ(read_file(dir / "peers"), "");

  write_file(dir / "runners", "ci = " + line_of(audit) + "\n");
  EXPECT_EQ(load_runners(dir.path()).at("ci"), line_of(audit));
  write_file(dir / "peers", "bad = \xff\n");
  EXPECT_TRUE(load_peers(dir.path()).empty());
  EXPECT_EQ(identity_error_display(write_registry(dir / "missing" / "peers", registry).error()),
            "io error: No such file or directory");
}

TEST(PeerRegistry, LookupsParseKeysAndSkipTheUnusable) {
  const auto alice = codec::IdentityKeypair::generate().public_key;
  const auto bob = codec::IdentityKeypair::generate().public_key;
  PeerRegistry registry;
  registry_insert(registry, "alice", line_of(alice, "alice@home"));
  registry_insert(registry, "bob", *ed25519_to_openssh_line(bob));
  // The same key under two names: parse_public_keys lists it twice, while the display name is the
  // first match, "bob", as a prefix sorts before the longer "bobby".
  registry_insert(registry, "bobby", *ed25519_to_openssh_line(bob));
  registry_insert(registry, "garbage", "not a key");
  registry_insert(registry, "legacy", kRsaLine);

  EXPECT_EQ(parse_public_keys(peer_registry_entries(registry)),
            (std::vector<codec::PublicKey>{alice, bob, bob}));
  EXPECT_EQ(*peer_key_by_name(registry, "bob"), bob);
  // The outer expected holds a value here and only the inner optional is empty: an unknown name is
  // not an error.
  EXPECT_EQ(*peer_key_by_name(registry, "nobody"), std::nullopt);
  EXPECT_EQ(identity_error_display(peer_key_by_name(registry, "legacy").error()),
            "key format error: peer 'legacy' key is not ed25519");
  EXPECT_EQ(identity_error_display(peer_key_by_name(registry, "garbage").error()),
            "key format error: key data is not valid base64");

  EXPECT_EQ(identity_display_name(registry, bob), "bob");
  const auto stranger = codec::IdentityKeypair::generate().public_key;
  EXPECT_EQ(identity_display_name(registry, stranger),
            codec::hex_encode(std::span(stranger.data(), 4)) + "…");
  EXPECT_EQ(ed25519_to_openssh_line(bob)->find("ssh-ed25519 "), 0u);
  // "ssh-ed25519 " takes indexes 0 to 11, so a blank found from 12 on would mean that a comment
  // follows the key.
  EXPECT_EQ(ed25519_to_openssh_line(bob)->find(' ', 12), std::string::npos);
}

}  // namespace
}  // namespace varn::identity
