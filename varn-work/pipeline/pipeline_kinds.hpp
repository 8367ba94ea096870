#pragma once
// What a version's own `.varnpipeline` declares, as forge pushes and proposals ask for it: the
// kinds of its steps of one trigger. A file that cannot be read here declares no step, and bad
// lines are passed over: the answer only tells a forge which jobs to offer.

#include <span>
#include <utility>
#include <vector>

#include "varn-codec/fixed_bytes.hpp"
#include "varn-work/policy/job_kinds.hpp"

namespace varn::work {

struct Workspace;

// The kinds of the accepted steps of the trigger in the version's `.varnpipeline`; none when the
// version records no such file or this identity cannot read it.
JobKinds load_pipeline_at(Workspace& workspace, const codec::Oid& version, Trigger trigger);

// In input order, each version declaring at least one `main` step, with those steps' kinds.
std::vector<std::pair<codec::Oid, JobKinds>> versions_with_main_steps(
    Workspace& workspace, std::span<const codec::Oid> versions);

}  // namespace varn::work
