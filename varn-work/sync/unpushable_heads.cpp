/*
 * Filters its own copy of the heads, keeping those that are abandoned and not the working version;
 * erasing leaves the remaining order unchanged.
 */
#include "varn-work/sync/unpushable_heads.hpp"

#include <algorithm>

namespace varn::work {

std::vector<codec::Oid> collect_unpushable(std::vector<codec::Oid> heads,
                                           const std::set<codec::Oid>& abandoned,
                                           const std::optional<codec::Oid>& working) {
  std::erase_if(heads, [&](const codec::Oid& head) {
    return !abandoned.contains(head) || (working && head == *working);
  });
  return heads;
}

}  // namespace varn::work
