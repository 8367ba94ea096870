#pragma once
// The fixed advice the git bridge gives on how work reaches git `main` through review.

#include <string>

namespace varn::work {

struct Workspace;

// How a lane's line lands: the pull request that carries the lane's tip, when the position has
// no working change and the mirror's PR map knows one for that tip; else the fresh-lane remedy.
std::string lane_land_remedy(const Workspace& workspace);

}  // namespace varn::work
