#include "varn-work/pipeline/pipeline_kinds.hpp"

namespace varn::work {

JobKinds load_pipeline_at(const Workspace&, const codec::Oid&, Trigger) {
  return {};
}

std::vector<std::pair<codec::Oid, JobKinds>> versions_with_main_steps(
    const Workspace& workspace, std::span<const codec::Oid> versions) {
  std::vector<std::pair<codec::Oid, JobKinds>> declared;
  for (const codec::Oid& version : versions) {
    const JobKinds kinds = load_pipeline_at(workspace, version, Trigger::kMain);
    if (kinds.bits != 0) declared.emplace_back(version, kinds);
  }
  return declared;
}

}  // namespace varn::work
