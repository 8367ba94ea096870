#pragma once
// A position's own view over the shared store: its head list and its unsigned working versions,
// and the change graph built from them and the store graph's versions. The lane views of one
// verb share a single reading of the store's graph file.

#include <optional>
#include <span>
#include <vector>

#include "varn-codec/change_node.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

struct ViewParts {
  // The `working-change` record's versions in record order; empty without a record.
  std::vector<ChangeNode> working_versions;
  // The `heads` file in file order, duplicates kept; none when it is missing or empty.
  std::optional<std::vector<codec::Oid>> heads;
};

// Reads `heads` (its errors end the load) and `working-change` (missing or unreadable: no
// versions; undecodable: the decoder's error), every manifest decoded at once.
codec::CodecResult<ViewParts> load_view_heads(const StoreLayout& layout);

// The position's graph: copies of the store's versions, then the position's own versions (a
// later version of one id replacing an earlier), reached from the position's heads, or, without
// them, from every version that no other names as a parent or predecessor.
ChangeGraph assemble_node_store(ViewParts parts, std::span<const ChangeNode> store_versions);

}  // namespace varn::core
