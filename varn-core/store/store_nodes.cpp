#include "varn-core/store/store_nodes.hpp"

#include <memory>
#include <utility>

#include "varn-core/store/file_removal.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/listings.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/store/working_change_file.hpp"

namespace varn::core {

namespace {

// The lanes whose working nodes a store's node set needs cannot be skipped for being unreadable:
// a collection would then prune the objects only those lanes name. The registry directory must
// list, and a lane entry whose `path` exists but cannot be read is an error naming it.
codec::CodecResult<void> check_lane_registry_readable(const StoreLayout& layout) {
  auto listed = list_store_dir(lanes_path(layout));
  if (!listed) return std::unexpected(listed.error());
  for (const std::filesystem::path& entry : *listed) {
    if (!is_valid_lane_id(entry.filename().string())) continue;
    std::error_code ec;
    if (!std::filesystem::is_directory(entry, ec)) continue;
    auto read = read_file_once(entry / "path");
    if (!read && !is_not_found_error(read.error())) {
      return std::unexpected(codec::CodecError::backend(
          "read lane '" + entry.filename().string() + "' registry entry " +
          (entry / "path").string() + ": " + read.error().message() +
          " — a lane whose entry cannot be read may still name objects, so nothing is decided "
          "without it. Make the file readable (check its owner and mode) and run the command "
          "again"));
    }
  }
  return {};
}

// Appends each registered lane's working nodes, decoded whole or left deferred over their bytes.
codec::CodecResult<std::vector<ChangeNode>> with_lane_nodes(
    codec::CodecResult<std::vector<ChangeNode>> nodes, const StoreLayout& layout, bool deferred) {
  if (!nodes) return nodes;
  if (auto readable = check_lane_registry_readable(layout); !readable) {
    return std::unexpected(readable.error());
  }
  for (const LaneRecord& lane : load_lane_registry(layout)) {
    const StoreLayout position{layout.store_dir, lane.path / ".varn", layout.custody};
    auto bytes = load_working_change_raw(position);
    if (!bytes) {
      return std::unexpected(codec::CodecError::backend(
          "read lane '" + lane.id + "' working change: " + bytes.error().message()));
    }
    if (!*bytes) continue;
    codec::CodecResult<std::vector<ChangeNode>> lane_nodes;
    if (deferred) {
      auto shared = std::make_shared<const codec::Bytes>(std::move(**bytes));
      lane_nodes = decode_graph_file(*shared, shared);
    } else {
      lane_nodes = decode_graph_file(**bytes);
    }
    if (!lane_nodes) {
      return std::unexpected(named_file_error(working_change_path(position), lane_nodes.error()));
    }
    for (ChangeNode& node : *lane_nodes) nodes->push_back(std::move(node));
  }
  return nodes;
}

}  // namespace

codec::CodecResult<std::vector<ChangeNode>> store_nodes_with_lanes(const StoreLayout& layout) {
  return with_lane_nodes(load_graph(layout), layout, false);
}

codec::CodecResult<std::vector<ChangeNode>> store_nodes_with_lanes_shared(
    const StoreLayout& layout) {
  return with_lane_nodes(load_graph_shared(layout), layout, true);
}

codec::CodecResult<std::vector<ChangeNode>> append_lane_nodes(std::vector<ChangeNode> nodes,
                                                              const StoreLayout& layout) {
  return with_lane_nodes(std::move(nodes), layout, false);
}

}  // namespace varn::core
