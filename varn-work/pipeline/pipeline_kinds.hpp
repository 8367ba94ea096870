#pragma once

// What a version's `.varnpipeline` declares, as forge pushes and proposals ask for it. Reading
// the file itself comes with pipelines; until then every version declares no step, so no kind
// bits travel.

#include <span>
#include <utility>
#include <vector>

#include "varn-codec/fixed_bytes.hpp"
#include "varn-work/policy/job_kinds.hpp"

namespace varn::work {

struct Workspace;

JobKinds load_pipeline_at(const Workspace& workspace, const codec::Oid& version, Trigger trigger);

// In input order, each version declaring at least one `main` step, with those steps' kinds.
std::vector<std::pair<codec::Oid, JobKinds>> versions_with_main_steps(
    const Workspace& workspace, std::span<const codec::Oid> versions);

}  // namespace varn::work
