#include "varn-core/store/store_nodes.hpp"

#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/store/working_change_file.hpp"

namespace varn::core {

codec::CodecResult<std::vector<ChangeNode>> store_nodes_with_lanes(const StoreLayout& layout) {
  auto nodes = load_graph(layout);
  if (!nodes) return nodes;
  for (const LaneRecord& lane : load_lane_registry(layout)) {
    const StoreLayout position{layout.store_dir, lane.path / ".varn", layout.custody};
    auto bytes = load_working_change_raw(position);
    if (!bytes) {
      return std::unexpected(codec::CodecError::backend(
          "read lane '" + lane.id + "' working change: " + bytes.error().message()));
    }
    if (!*bytes) continue;
    auto lane_nodes = decode_graph_file(**bytes);
    if (!lane_nodes) return std::unexpected(lane_nodes.error());
    for (ChangeNode& node : *lane_nodes) nodes->push_back(std::move(node));
  }
  return nodes;
}

}  // namespace varn::core
