/*
 * Checks which keys the flag parser accepts, the exact text of its refusals, and that scanning for
 * one flag ignores the other. Refusals are compared whole, so a change of wording in the parser
 * has to be made here as well. Most expected keys are one repeated byte, which lets a hex operand
 * be checked without parsing it a second time.
 */
#include "varn-net/allowlists.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/keypair.hpp"
#include "varn-identity/peers.hpp"

namespace varn::net {
namespace {

using Words = std::vector<std::string>;

// Spelled out in full instead of being built by the parser's own helpers, so an unintended change
// there makes a test fail. PROBLEM stands where the reason for the refusal goes.
const std::string kAllowPolicyRefusal =
    "`--allow` was given no public key (PROBLEM) — refusing, because an empty push allowlist is "
    "the OPEN relay — every validly signed push is accepted (#621), and the grant gate opens with "
    "it. A flag you typed is a flag you meant, and the empty parse inverts that intent rather than "
    "narrowing it.\n  Pass the key as the next argument — `--allow <pubkey>` — in 64 hex chars or "
    "the `ssh-ed25519 …` line `varn whoami --pubkey` prints.";
const std::string kAllowGrantPolicyRefusal =
    "`--allow-grant` was given no public key (PROBLEM) — refusing, because an unset grant "
    "allowlist falls back to the push allowlist (#621), so the separate set of depositors this "
    "flag was naming would silently not exist. A flag you typed is a flag you meant, and the "
    "empty parse inverts that intent rather than narrowing it.\n  Pass the key as the next "
    "argument — `--allow-grant <pubkey>` — in 64 hex chars or the `ssh-ed25519 …` line `varn "
    "whoami --pubkey` prints.";

// Replaces the first PROBLEM, whose length is the 7. The text must contain it: otherwise the
// search gives npos and the replacement throws.
std::string refusal_with(const std::string& policy_text, const std::string& problem) {
  std::string text = policy_text;
  text.replace(text.find("PROBLEM"), 7, problem);
  return text;
}

// Matches a hex operand of one repeated digit: 64 times 'b' is 32 bytes of 0xbb.
codec::PublicKey key_filled(std::uint8_t fill) {
  codec::PublicKey key;
  key.bytes.fill(fill);
  return key;
}

TEST(AllowFlags, ReadsKeysInOrderDuplicatesKept) {
  const codec::PublicKey a = codec::IdentityKeypair::generate().public_key;
  // The OpenSSH form has spaces inside it, yet it is passed as a single word, as a quoted shell
  // argument would be.
  const std::string line = *identity::ed25519_to_openssh_line(a);
  const std::string hex_b(64, 'b');
  // Mixes both key forms with unrelated flags that the scan must pass over. The two leading spaces
  // check that padding before a key line is accepted.
  auto lists = parse_allow_flags(Words{"--dir", "x", "--allow", hex_b, "--allow", "  " + line,
                                       "--addr", "127.0.0.1:0", "--allow", hex_b});
  ASSERT_TRUE(lists) << lists.error();
  EXPECT_EQ(lists->push, (std::vector<codec::PublicKey>{key_filled(0xbb), a, key_filled(0xbb)}));
  EXPECT_FALSE(lists->grant);
  // Without a grant flag, deposits are checked against the push list, so the two must be equal.
  EXPECT_EQ(std::vector<codec::PublicKey>(lists->effective_grant().begin(),
                                          lists->effective_grant().end()),
            lists->push);

  // Upper-case hex is accepted too. A grant list alone does not close the relay: `open` looks at
  // the push list only.
  auto open = parse_allow_flags(Words{"--allow-grant", std::string(64, 'C')});
  ASSERT_TRUE(open);
  EXPECT_TRUE(open->open());
  EXPECT_EQ(open->grant, std::vector<codec::PublicKey>{key_filled(0xcc)});

  auto none = parse_allow_flags(Words{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->open());
  EXPECT_FALSE(none->grant);
}

TEST(AllowFlags, AFlagWithoutAKeyIsRefusedWithWhatTheEmptyListWouldHaveMeant) {
  const std::string key(64, 'a');
  struct Case {
    Words words;
    std::string refusal;
  };
  // The first eight cases lack a usable operand and get the policy text; the last two reach the
  // key parser and carry its own message, first for a wrong length (63), then for a bad digit
  // ('g') at the right length. The case with a good `--allow` key and a blank grant operand shows
  // that a valid push list does not hide a grant error.
  const Case cases[] = {
      {{"--dir", "d", "--allow"}, refusal_with(kAllowPolicyRefusal, "it is the last argument")},
      {{"--allow", "--dir", "d"},
       refusal_with(kAllowPolicyRefusal, "`--dir` follows it, which is a flag, not a key")},
      {{"--allow", "-"},
       refusal_with(kAllowPolicyRefusal, "`-` follows it, which is a flag, not a key")},
      {{"--allow=" + key},
       refusal_with(kAllowPolicyRefusal,
                    "`--allow=" + key + "` is one token; this parser reads two words")},
      {{"--allow", key, "--allow-grant", " \t"},
       refusal_with(kAllowGrantPolicyRefusal, "its operand is empty")},
      {{"--allow-grant", ""}, refusal_with(kAllowGrantPolicyRefusal, "its operand is empty")},
      {{"--allow-grant"}, refusal_with(kAllowGrantPolicyRefusal, "it is the last argument")},
      {{"--allow-grant=x"},
       refusal_with(kAllowGrantPolicyRefusal,
                    "`--allow-grant=x` is one token; this parser reads two words")},
      {{"--allow", std::string(63, 'a')},
       "public key must be 64 hex chars (32 bytes), got 63 chars — or pass the `ssh-ed25519 "
       "<base64> [comment]` line that `varn whoami --pubkey` prints"},
      {{"--allow", std::string(63, 'a') + "g"},
       "invalid hex in public key '" + std::string(63, 'a') + "g'"},
  };
  for (const Case& c : cases) {
    auto lists = parse_allow_flags(c.words);
    // Must stop the test here, because reading the error of a result that holds a value is
    // undefined. The last word is printed to identify the case.
    ASSERT_FALSE(lists) << c.words.back();
    EXPECT_EQ(lists.error(), c.refusal);
  }
}

TEST(AllowFlags, EachFlagIsScannedOnItsOwn) {
  // "--allow-grant" is not "--allow" followed by anything, and a key's value is skipped.
  auto grant = parse_allow_list(Words{"--allow-grant", std::string(64, 'd')}, "--allow");
  ASSERT_TRUE(grant);
  // The scan succeeded, as the line above checks, but the optional inside it is empty: the flag
  // was not found.
  EXPECT_FALSE(*grant);
  // The trailing `--allow-grant` has no operand and would be refused by its own scan, yet the scan
  // for `--allow` must leave it alone.
  auto push = parse_allow_list(Words{"--allow", std::string(64, 'e'), "--allow-grant"}, "--allow");
  ASSERT_TRUE(push);
  EXPECT_EQ(**push, std::vector<codec::PublicKey>{key_filled(0xee)});
}

}  // namespace
}  // namespace varn::net
