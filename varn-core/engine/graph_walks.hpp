#pragma once
// Walks over the whole change graph rather than one version: the merged tree of the signed
// frontier (what a runner's key deposit may look at), every version with its description, and
// bringing a version another position recorded into this graph. Each reads the graph through the
// engine, so a verb that did not declare `graph` stops at the first read.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/adopt.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

// The tree of the versions nearest the heads that are not waiting for a signature: from every
// head, an authored-but-unsigned version is passed through to its parents, and any other version
// (signed, or never authored) stops the walk there. Their manifests merged in topological order,
// a later version's entry replacing an earlier one at the same path.
codec::ManifestMap signed_frontier_tree(const Engine& engine);

// Every version as (id, description), ancestors first.
std::vector<std::pair<codec::Oid, std::string>> graph_descriptions_topo(const Engine& engine);

// Every version's rank: 0 when none of its parents is held, else one more than the highest rank
// among its held parents. One pass over the cached topological order, which puts every parent
// before its children.
std::map<codec::Oid, std::uint64_t> graph_version_ranks(const Engine& engine);

// The version nodes of a position as its view assembles them: the store's graph file and the
// position's own working versions, reached from its heads.
codec::CodecResult<NodeMap> merge_entry_maps(const StoreLayout& position);

// Another position's nodes, read from its files once and kept between imports.
struct PositionNodeCache {
  LaneGraph graph;
  bool filled = false;
};

// Brings the version (with the ancestry and keys it needs) from the other position into this
// graph: from the cache when it holds the version, else after reloading the cache from the
// other position's files. True when the graph already held the version, false otherwise
// (imported, or the other position does not hold it either).
codec::CodecResult<bool> import_lane_versions(Engine& engine, const StoreLayout& other,
                                              PositionNodeCache& cache, const codec::Oid& version);

}  // namespace varn::core
