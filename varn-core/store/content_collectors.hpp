#pragma once
// Collectors that drain one iteration over store state and keep what their filter accepts, in
// the order of the iteration.

#include <map>
#include <set>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/verify.hpp"

namespace varn::core {

// Each held object whose address the keep set lacks, with its size on disk and whether it is
// packed, in ascending address order.
std::vector<UnreachableEntry> unreachable_index_entries(
    const std::map<codec::Oid, StoredSize>& held, const std::set<codec::Oid>& keep);

}  // namespace varn::core
