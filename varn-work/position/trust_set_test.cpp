/*
 * Checks which signers are trusted for which purpose, first with registries built by hand and then
 * with registries read from files in a scratch store. Fresh key pairs play the own identity, a
 * peer, a runner and a stranger, so a key is trusted only through the role a test gives it.
 */
#include "varn-work/position/trust_set.hpp"

#include <gtest/gtest.h>

#include <string>

#include "varn-codec/keypair.hpp"
#include "varn-work/testing/scratch_dir.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {
namespace {

codec::PublicKey trust_fresh_key() {
  return codec::IdentityKeypair::generate().public_key;
}

// Gives the key in the text form that a registry entry holds, so the verifier has to parse it
// back.
std::string trust_key_line(const codec::PublicKey& key) {
  return identity::ed25519_to_openssh_line(key).value();
}

identity::PeerRegistry trust_registry(std::vector<std::pair<std::string, std::string>> entries) {
  identity::PeerRegistry out;
  for (auto& [name, text] : entries) out.emplace(std::move(name), std::move(text));
  return out;
}

TEST(TrustSet, WhoIsTrustedForWhat) {
  const codec::PublicKey own = trust_fresh_key(), peer = trust_fresh_key(),
                         runner = trust_fresh_key(), stranger = trust_fresh_key();
  // The entry that does not parse sits beside a good one: bob must still be trusted, so a bad line
  // costs only itself.
  const identity::PeerRegistry peers =
      trust_registry({{"a-broken", "ssh-ed25519 not-a-key"}, {"bob", trust_key_line(peer)}});
  const identity::PeerRegistry runners = trust_registry({{"ci", trust_key_line(runner)}});
  struct Case {
    TrustPurpose purpose;
    codec::PublicKey key;
    bool trusted;
  };
  const Case cases[] = {
      {TrustPurpose::kPipelineVerdicts, own, true},
      {TrustPurpose::kPipelineVerdicts, peer, true},
      {TrustPurpose::kPipelineVerdicts, runner, true},
      {TrustPurpose::kPipelineVerdicts, stranger, false},
      {TrustPurpose::kStatements, own, true},
      {TrustPurpose::kStatements, peer, true},
      // A runner is enrolled to sign verdicts, and for nothing else a peer is trusted with.
      {TrustPurpose::kStatements, runner, false},
      {TrustPurpose::kStatements, stranger, false},
  };
  for (const Case& c : cases) {
    // The purpose is fixed at construction, so each case builds its own verifier. The runners are
    // passed for both purposes, which means that a runner refused for statements is refused by
    // purpose and not for want of an entry.
    const TrustVerifier trusted(own, peers, runners, c.purpose);
    EXPECT_EQ(trusted(c.key), c.trusted) << codec::hex_encode(c.key.span());
  }
  // The own key counts in no trust_registry at all; without an identity and registries, nothing
  // does.
  EXPECT_TRUE(TrustVerifier(own, {}, {}, TrustPurpose::kStatements)(own));
  for (const TrustPurpose purpose : {TrustPurpose::kPipelineVerdicts, TrustPurpose::kStatements}) {
    const TrustVerifier nobody(std::nullopt, {}, {}, purpose);
    EXPECT_FALSE(nobody(own));
    EXPECT_FALSE(nobody(peer));
  }
}

TEST(TrustSet, TheRegistriesAreReadFromTheStoreOnce) {
  const testing::ScratchDir store;
  const codec::PublicKey peer = trust_fresh_key(), runner = trust_fresh_key(),
                         late = trust_fresh_key();
  // Each registry line is a name, an equals sign and the key's text.
  store.write("peers", "bob = " + trust_key_line(peer) + "\n");
  store.write("runners", "ci = " + trust_key_line(runner) + "\n");
  Workspace workspace;
  workspace.store_dir = store.path();
  // Both verifiers are built before the peers file is rewritten below; that order is what lets the
  // test tell a kept list from a fresh read.
  const TrustVerifier verdicts = build_trust_verifier(workspace, TrustPurpose::kPipelineVerdicts);
  const TrustVerifier statements = build_trust_verifier(workspace, TrustPurpose::kStatements);
  EXPECT_TRUE(verdicts(peer));
  EXPECT_TRUE(verdicts(runner));
  EXPECT_TRUE(statements(peer));
  EXPECT_FALSE(statements(runner));
  // A key registered after the verifier was built is not seen by it.
  store.write("peers",
              "bob = " + trust_key_line(peer) + "\ncarol = " + trust_key_line(late) + "\n");
  EXPECT_FALSE(verdicts(late));
  // The same key is trusted by a verifier built now, so the refusal above comes from when the
  // registry was read, not from a bad entry.
  EXPECT_TRUE(build_trust_verifier(workspace, TrustPurpose::kStatements)(late));
  // Registries that cannot be read are empty.
  Workspace nowhere;
  // The directory was never created, so neither registry exists; building must still succeed and
  // then trust nobody.
  nowhere.store_dir = store.path() / "missing";
  EXPECT_FALSE(build_trust_verifier(nowhere, TrustPurpose::kPipelineVerdicts)(peer));
}

}  // namespace
}  // namespace varn::work
