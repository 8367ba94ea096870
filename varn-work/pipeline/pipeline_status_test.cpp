/*
 * Checks the verdict filter on a scratch repository with freshly generated keys. The test writes
 * the peers and runners files, records signed attestations on two versions, and expects only the
 * well-formed verdicts of accepted keys on the version asked about.
 */
#include "varn-work/pipeline/pipeline_status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "varn-codec/attestation.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-identity/peers.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work {
namespace {

codec::Attestation status_signed_by(const codec::IdentityKeypair& signer, const codec::Oid& subject,
                                    std::string role) {
  // The signature starts empty and is filled in next, because it covers the subject, signer and
  // body set here.
  codec::Attestation a{std::move(role), subject, signer.public_key, {}};
  a.signature = signer.sign(codec::attestation_signed_bytes(a.subject, a.signer, a.body));
  return a;
}

std::string status_key_line(const codec::IdentityKeypair& key) {
  return identity::ed25519_to_openssh_line(key.public_key).value();
}

TEST(PipelineStatus, OnlyVerdictsFromKeysTrustedForThemCount) {
  testing::SealedRepo repo;
  const auto own = codec::IdentityKeypair::generate(), peer = codec::IdentityKeypair::generate(),
             other_peer = codec::IdentityKeypair::generate(),
             runner = codec::IdentityKeypair::generate(),
             stranger = codec::IdentityKeypair::generate();
  // This key stands in neither key file; the handle is the only place that names it.
  repo.handle.own_public_key = own.public_key;
  repo.dir.write(".varn/peers", "bob = " + status_key_line(peer) +
                                    "\ncarol = " + status_key_line(other_peer) + "\n");
  repo.dir.write(".varn/runners", "ci = " + status_key_line(runner) + "\n");
  const codec::Oid version = repo.version({{"a.txt", repo.seal("a")}});
  const codec::Oid other = repo.version({{"b.txt", repo.seal("b")}});
  // Two of the six survive, the runner's pass and the own key's admission. The stranger is in no
  // key file, `lint` is not a step kind, `/extra` is one part too many, and the last is recorded
  // on the other version. All six signatures are genuine, so none is dropped for a bad one.
  ASSERT_TRUE(core::add_attestations(
      repo.handle.engine, {status_signed_by(runner, version, "pipeline/change/run"),
                           status_signed_by(stranger, version, "pipeline/main/check"),
                           status_signed_by(peer, version, "pipeline/change/lint"),
                           status_signed_by(other_peer, version, "pipeline/change/run/extra"),
                           status_signed_by(own, version, "pipeline/approve"),
                           status_signed_by(peer, other, "pipeline/main/run")}));

  const std::vector<PipelineVerdict> verdicts = pipeline_trust_check(repo.handle, version);
  std::vector<std::pair<std::string, codec::PublicKey>> seen;
  for (const PipelineVerdict& verdict : verdicts) seen.emplace_back(verdict.role, verdict.signer);
  std::vector<std::pair<std::string, codec::PublicKey>> expected{
      {"pipeline/change/run", runner.public_key}, {"pipeline/approve", own.public_key}};
  // In the attestation set's order: by signer.
  std::ranges::sort(expected, [](const auto& a, const auto& b) { return a.second < b.second; });
  EXPECT_EQ(seen, expected);

  // A version with no attestations gives an empty list, not an error.
  EXPECT_TRUE(pipeline_trust_check(repo.handle, repo.version({{"c.txt", repo.seal("c")}})).empty());
}

}  // namespace
}  // namespace varn::work
