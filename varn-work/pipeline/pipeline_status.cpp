/*
 * Filters the attestations recorded on a version down to the verdicts that count. Each must carry
 * a valid signature, come from a signer the trust verifier accepts, and have a body that is the
 * admission role or parses as a verdict name.
 */
#include "varn-work/pipeline/pipeline_status.hpp"

#include "varn-codec/attestation.hpp"
#include "varn-core/engine/content_ops.hpp"
#include "varn-work/policy/job_kinds.hpp"
#include "varn-work/position/trust_set.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::vector<PipelineVerdict> pipeline_trust_check(Workspace& workspace, const codec::Oid& version) {
  const TrustVerifier trusted = build_trust_verifier(workspace, TrustPurpose::kPipelineVerdicts);
  std::vector<PipelineVerdict> kept;
  for (codec::Attestation& attestation : core::attestations_of_subject(workspace.engine, version)) {
    if (!codec::verify_attestation(attestation) || !trusted(attestation.signer)) continue;
    if (attestation.body != kApproveVerdict && !parse_verdict_name(attestation.body)) continue;
    // The body is moved out last, after the tests that read it.
    kept.push_back({std::move(attestation.body), attestation.signer});
  }
  return kept;
}

}  // namespace varn::work
