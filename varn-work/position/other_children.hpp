#pragma once
// The children of one version among a list of versions, for the reorder executor, which carries
// every other child of the moved change's old parent along.

#include <span>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/partition.hpp"

namespace varn::work {

struct Workspace;

// The ids of `versions`, in their order, that name `parent` among their parents (first parent or
// not), that the context knew when it was built, and that are not `excluded`. Never fails.
std::vector<codec::Oid> other_children_of(const Workspace& workspace,
                                          std::span<const codec::Oid> versions,
                                          const codec::Oid& excluded, const codec::Oid& parent,
                                          const core::PartitionContext& context);

}  // namespace varn::work
