#pragma once
// Taking in what the shared store's files hold beyond what a position's engine loaded: versions
// another position recorded in the graph file, the objects filed since, and content keys held in
// another position's files. Also the graph the graph file is to hold, and three small engine
// operations beside them.

#include <cstdint>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

// The layout whose position files are the store directory's own: what a lane folds into.
StoreLayout store_position(const StoreLayout& layout);

// A store's graph file ready for import; import_versions takes nodes out of it.
struct LaneGraph {
  NodeMap nodes;
  // Set once the store's objects and the position's keys have been taken in.
  bool merged = false;
  std::uint64_t merges = 0;
};

// The graph file of the pair's store directory (missing: empty), keyed by id; a later node of an
// id replaces an earlier one.
codec::CodecResult<LaneGraph> load_lane_graph(const StoreLayout& layout);

// Moves the versions the head reaches that the engine lacks into its graph, ancestors first, and,
// the first time for this LaneGraph, takes in the store's loose objects and the position's keys the
// engine lacks. False (and nothing taken) when the map does not hold the head. The nodes come from
// another position's files, so each is checked before any moves: its id must be the one its
// contents hash to and its signature must verify.
codec::CodecResult<bool> import_versions(Engine& engine, const StoreLayout& layout, LaneGraph& lane,
                                         const codec::Oid& head);

// In a lane: takes the store's keys and escrowed keys of objects this identity may read; a lane
// whose hold is narrowed takes no escrowed key. The primary position takes nothing. Answers how
// many entries were taken.
codec::CodecResult<std::size_t> take_store_keys(Engine& engine, const StoreLayout& layout);
// What a position that took in outside versions still needs from a lane's store: its keys, as
// take_store_keys gives them; nothing in the primary position.
codec::CodecResult<void> apply_view_entries(Engine& engine, const StoreLayout& layout);
// As take_store_keys with the narrowed hold cleared for the call.
codec::CodecResult<std::size_t> take_store_keys_unnarrowed(Engine& engine,
                                                           const StoreLayout& layout);

// The graph the graph file is to hold: the stored nodes, then the engine's nodes in topological
// order, working nodes (authored, unsigned) left out of both; a stored node wins an id.
ChangeGraph graph_for_file(const Engine& engine, std::vector<ChangeNode> stored);

// A new record replaces the engine's record of the same path.
void add_conflicts(Engine& engine, ConflictMap conflicts);
void replace_materialized_record(Engine& engine, MaterializedRecord record);
// The paths of the version whose object this identity may not read; empty for an unknown id.
std::vector<std::string> unreadable_paths(const Engine& engine, const codec::Oid& version);

}  // namespace varn::core
