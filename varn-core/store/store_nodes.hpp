#pragma once
// Every change node of a store and all its lanes: the graph file's nodes, then each registered
// lane's working nodes. The keep set of a collection, `verify` and the grant targets read it.

#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

// A node held both in the graph file and in a lane's working change is listed twice.
codec::CodecResult<std::vector<ChangeNode>> store_nodes_with_lanes(const StoreLayout& layout);
// The same nodes with their manifests left deferred over the bytes read (load_graph_shared), for
// a walk that only visits entries.
codec::CodecResult<std::vector<ChangeNode>> store_nodes_with_lanes_shared(
    const StoreLayout& layout);
// The graph file's nodes already read, followed by each registered lane's working nodes: what
// store_nodes_with_lanes answers, for a caller that must tell the graph file's nodes apart.
codec::CodecResult<std::vector<ChangeNode>> append_lane_nodes(std::vector<ChangeNode> nodes,
                                                              const StoreLayout& layout);

}  // namespace varn::core
