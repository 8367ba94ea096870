/*
 * Reads a position's `heads` and `working-change` files, then lays its working versions over the
 * store's to build a change graph. The ViewParts filled by load_view_heads is what
 * assemble_node_store consumes, so read and decode errors surface before any graph is built.
 */
#include "varn-core/store/position_view.hpp"

#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/working_change_file.hpp"

namespace varn::core {

codec::CodecResult<ViewParts> load_view_heads(const StoreLayout& layout) {
  auto heads = load_heads(layout);
  if (!heads) return std::unexpected(heads.error());
  ViewParts parts;
  parts.heads = std::move(*heads);
  if (auto bytes = load_working_change(layout)) {
    auto nodes = decode_graph_file(*bytes);
    if (!nodes)
      return std::unexpected(named_file_error(working_change_path(layout), nodes.error()));
    parts.working_versions = std::move(*nodes);
  }
  return parts;
}

ChangeGraph assemble_node_store(ViewParts parts, std::span<const ChangeNode> store_versions) {
  NodeMap nodes;
  for (const ChangeNode& node : store_versions) {
    nodes.insert_or_assign(node.version_id, clone_change_node(node));
  }
  for (ChangeNode& node : parts.working_versions) {
    // Copied first so that the map key does not refer into the node the same call moves from.
    const codec::Oid id = node.version_id;
    nodes.insert_or_assign(id, std::move(node));
  }
  // graph_tips reads `nodes`, so this must come before the map is moved away below.
  const std::vector<codec::Oid> heads = parts.heads ? std::move(*parts.heads) : graph_tips(nodes);
  return graph_from_nodes(std::move(nodes), heads);
}

}  // namespace varn::core
