#pragma once
// The fixed advice the git bridge gives on how work reaches git `main` through review.

#include <span>
#include <string>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-work/ferry/probes.hpp"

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

// Up to 8 of the paths, then how many more there are.
std::string short_path_list(std::span<const std::string> paths);

// The warning block about paths a catch-up removed from a git checkout's tree, with how to tell
// whether the landed `ref` dropped them too; `trailer` closes the block. Empty without removals.
std::string catch_up_removals_note(std::span<const std::string> removed, std::string_view ref,
                                   std::string_view trailer);

// What to do in a git checkout whose `main` is behind landed main after a catch-up wrote landed
// content over its tree: on branch `main` the fast-forward route, on any other branch or a
// detached HEAD moving only the ref.
std::string checkout_catch_up_advice(const CheckoutAhead& ahead,
                                     std::span<const std::string> changed,
                                     std::span<const std::string> removed);

}  // namespace varn::work
