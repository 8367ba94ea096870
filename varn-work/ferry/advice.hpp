#pragma once
// The fixed advice the git bridge gives on how work reaches git `main` through review.

#include <string>

#include "varn-codec/ids.hpp"

namespace varn::work {

struct Workspace;

// How a lane's line lands: the pull request that carries the lane's tip, when the position has
// no working change and the mirror's PR map knows one for that tip; else the fresh-lane remedy.
std::string lane_land_remedy(const Workspace& workspace);

// What to do with work `--seal-wip` sealed: on the primary the operator's review route, in a lane
// the lane's land remedy.
std::string sealed_work_advice(const Workspace& workspace);

// Why a finalized change cannot be reviewed, how to reopen it and how to land it as it stands.
std::string finalized_review_advice(const Workspace& workspace, const codec::Oid& version);

}  // namespace varn::work
