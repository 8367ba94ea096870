/*
 * Brings a position's engine up to date with the shared store. A caller loads the graph file once
 * into a LaneGraph, then calls import_versions for each head it wants; nodes move out of that map
 * into the engine, and the first successful lookup also brings objects and keys. take_store_keys
 * separately copies keys from the store's own files into a lane. graph_for_file goes the other way
 * and merges stored and engine nodes for writing back.
 */
#include "varn-core/engine/adopt.hpp"

#include <set>
#include <utility>

#include "varn-codec/version_id.hpp"
#include "varn-core/engine/manifest_queries.hpp"
#include "varn-core/graph/collection_queries.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/state_files.hpp"

namespace varn::core {

using codec::CodecResult;
using codec::Oid;

StoreLayout store_position(const StoreLayout& layout) {
  StoreLayout store = layout;
  store.position_dir = layout.store_dir;
  return store;
}

CodecResult<LaneGraph> load_lane_graph(const StoreLayout& layout) {
  auto nodes = load_graph_shared(layout);
  if (!nodes) return std::unexpected(nodes.error());
  LaneGraph lane;
  for (ChangeNode& node : *nodes) {
    // The id is copied out first because the node is moved from in the next statement.
    const Oid id = node.version_id;
    lane.nodes.insert_or_assign(id, std::move(node));
  }
  return lane;
}

CodecResult<bool> import_versions(Engine& engine, const StoreLayout& layout, LaneGraph& lane,
                                  const Oid& head) {
  // Moved nodes leave the map, so asking again for a head that was already moved also answers
  // false.
  if (!lane.nodes.contains(head)) return false;
  // Two passes: the first checks every node and only notes ids, the second moves. Moving inside
  // the first would leave the engine with part of a history when a later node is refused.
  std::vector<Oid> ids;
  for (const ChangeNode* node :
       graph_topo_order_from(lane.nodes, std::span<const Oid>(&head, 1), engine.change_graph())) {
    if (auto checked = codec::verify_received_change(*node); !checked) {
      return std::unexpected(checked.error());
    }
    ids.push_back(node->version_id);
  }
  for (const Oid& id : ids) {
    auto taken = lane.nodes.extract(id);
    if (taken.empty()) continue;
    engine.insert_version(std::move(taken.mapped()));
  }
  // Objects and keys belong to the whole store, not to one head, so further heads of the same
  // LaneGraph skip this.
  if (!lane.merged) {
    lane.merged = true;
    ++lane.merges;
    engine.check_objects();
    if (auto imported = import_loose_objects(objects_path(layout), engine.objects()); !imported) {
      return std::unexpected(imported.error());
    }
    auto keyring = load_keyring(layout, keyring_path(layout));
    if (!keyring) return std::unexpected(keyring.error());
    // try_emplace leaves a key the engine already holds as it is.
    for (auto& [address, key] : *keyring) engine.keyring.try_emplace(address, key);
  }
  return true;
}

CodecResult<std::size_t> take_store_keys(Engine& engine, const StoreLayout& layout) {
  if (!is_lane_position(layout)) return 0;
  const StoreLayout store = store_position(layout);
  std::size_t taken = 0;
  auto keyring = load_keyring(store, keyring_path(store));
  if (!keyring) return std::unexpected(keyring.error());
  for (auto& [address, key] : *keyring) {
    if (engine.keyring.contains(address) || !engine.object_readable_by_me(address)) continue;
    engine.keyring.emplace(address, key);
    ++taken;
  }
  // An escrowed key is one this store holds but has not released: the embargo is a time check
  // over it, not a lock. A sealed lane (its hold narrowed) receives none, so nothing in it can
  // open an embargo early; it takes the key from the keyring once the store released it.
  if (engine.hold_narrowed) {
    engine.marooned_keys_drop(engine.keyring);
    return taken;
  }
  auto escrow = load_escrow(store, escrow_path(store));
  if (!escrow) return std::unexpected(escrow.error());
  for (auto& [address, entry] : *escrow) {
    if (!engine.object_readable_by_me(address)) continue;
    // Unlike the keyring above, the store's entry replaces the engine's, so a changed release time
    // reaches the lane. The entry is counted even when the engine already had one.
    engine.escrow.insert_or_assign(address, entry);
    ++taken;
  }
  engine.marooned_keys_drop(engine.keyring);
  return taken;
}

CodecResult<void> apply_view_entries(Engine& engine, const StoreLayout& layout) {
  auto taken = take_store_keys(engine, layout);
  if (!taken) return std::unexpected(std::move(taken.error()));
  return {};
}

CodecResult<std::size_t> take_store_keys_unnarrowed(Engine& engine, const StoreLayout& layout) {
  const bool narrowed = engine.hold_narrowed;
  engine.hold_narrowed = false;
  auto taken = take_store_keys(engine, layout);
  // Put back before the result is looked at, so a returned error does not leave the hold cleared.
  engine.hold_narrowed = narrowed;
  return taken;
}

ChangeGraph graph_for_file(const Engine& engine, std::vector<ChangeNode> stored) {
  // The heads are worked out once at the end: inserting node by node would look through every
  // held node for a child at each insert, quadratic in the history on each rewrite of the file.
  ChangeGraph graph;
  std::set<Oid> named;
  // Decides whether a node enters the graph and, if so, notes its parents. Parents of refused
  // nodes are not noted, so a version whose only child is a working node still counts as a head.
  auto admit = [&](const ChangeNode& node) {
    if (is_authored_unsigned(node) || graph.nodes.contains(node.version_id)) return false;
    named.insert(node.parents.begin(), node.parents.end());
    return true;
  };
  // Stored nodes go first because admit refuses an id already present; that order is what makes
  // them win.
  for (ChangeNode& node : stored) {
    if (!admit(node)) continue;
    const Oid id = node.version_id;
    graph.nodes.emplace(id, std::move(node));
  }
  for (const ChangeNode* node : engine.graph_topo_order()) {
    // The engine keeps its own nodes, so these are cloned where the stored ones are moved.
    if (admit(*node)) graph.nodes.emplace(node->version_id, clone_change_node(*node));
  }
  // For example, with 2 and 5 stored and 4 (parent 2) from the engine, named holds 2 and the heads
  // are 4 and 5.
  graph.heads = heads_not_parents(graph.nodes, named);
  return graph;
}

void add_conflicts(Engine& engine, ConflictMap conflicts) {
  for (auto& [path, record] : conflicts) engine.conflicts.insert_or_assign(path, record);
}

void replace_materialized_record(Engine& engine, MaterializedRecord record) {
  // Replaces the record whole; paths missing from the new one are gone, unlike in add_conflicts,
  // which keeps them.
  engine.materialized = std::move(record);
}

std::vector<std::string> unreadable_paths(const Engine& engine, const Oid& version) {
  return unreadable_manifest_paths(engine, version);
}

}  // namespace varn::core
