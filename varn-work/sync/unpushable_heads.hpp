#pragma once
// The heads a push cannot send: versions the position recorded as abandoned that are still
// heads of the change graph.

#include <optional>
#include <set>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::work {

// The heads the abandoned set holds, in the heads' order, leaving out the working version (its
// own abandonment is not a head the user left behind).
std::vector<codec::Oid> collect_unpushable(std::vector<codec::Oid> heads,
                                           const std::set<codec::Oid>& abandoned,
                                           const std::optional<codec::Oid>& working);

}  // namespace varn::work
