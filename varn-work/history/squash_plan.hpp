#pragma once
// Folding the working change into an ancestor (`squash`, `squash --into`). The planner decides,
// from what the wrapper gathered, whether the fold is allowed, which versions lie between the
// target and the working version, whether any of them changed a path the working change also
// changes, and what the target's tree becomes. It writes nothing.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-work/recording/refit_refusal.hpp"
#include "varn-work/refit/refit.hpp"

namespace varn::work {

// One version of the working version's first-parent line, with every parent it records.
struct SquashChainLink {
  codec::Oid version{};
  std::vector<codec::Oid> parents;
};

struct SquashInput {
  std::vector<codec::Oid> target_parents;
  std::string target_description;
  std::vector<SquashChainLink> chain;  // the working version first
  std::optional<std::string> message;  // the `-m` text
  codec::Oid working_version{};
  codec::ManifestMap working_manifest;
  codec::ManifestMap parent_manifest;  // of the working version's first parent
  codec::Oid target{};
  codec::ManifestMap target_manifest;
  bool target_signed = false;
};

// A Squash plan, a SquashClash plan when a version between the target and the working change
// touched a path the working change changes, or the first refusal met.
std::expected<RefitPlan, RefitRefusal> plan_squash(const SquashInput& input);

}  // namespace varn::work
