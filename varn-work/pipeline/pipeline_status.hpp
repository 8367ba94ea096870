#pragma once
// The pipeline verdicts on one version that count here: the passes ("pipeline/<trigger>/<kind>")
// and admissions ("pipeline/approve") whose signature verifies under a key trusted for verdicts.
// Anything else recorded on the version is not a verdict and is passed over without a word.

#include <string>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::work {

struct Workspace;

struct PipelineVerdict {
  std::string role;
  codec::PublicKey signer;
};

// The role of an admission.
inline constexpr std::string_view kApproveVerdict = "pipeline/approve";

// In the attestation set's order (signer, then role).
std::vector<PipelineVerdict> pipeline_trust_check(Workspace& workspace, const codec::Oid& version);

}  // namespace varn::work
