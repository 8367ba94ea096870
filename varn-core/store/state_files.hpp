#pragma once
// The store-wide state files that are not custody or grant records: the graph file's loaders
// and savers, the keyholder name, the shallow and deferred-bodies records, the accepted-loss
// ledger, and the object totals of the objects directory.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/indexed_graph.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/persist_codec.hpp"

namespace varn::core {

struct ShallowState {
  std::uint64_t width = 0;  // never 0 in a loaded state
  std::string asked;
  bool operator==(const ShallowState&) const = default;
};

struct DeferredBodies {
  std::string remote;
  std::string asked;
  bool operator==(const DeferredBodies&) const = default;
};

// Graph file. A missing file is an empty list (absent for the summary); another read failure is
// Backend; a Backend decoding failure is wrapped as "the graph file <path> does not decode: ...".
codec::CodecResult<std::vector<ChangeNode>> load_graph(const StoreLayout& layout);
// As load_graph, but manifests stay deferred over one shared copy of the file.
codec::CodecResult<std::vector<ChangeNode>> load_graph_shared(const StoreLayout& layout);
// As load_graph_shared, but a missing file is an error once the retry schedule is spent, and
// the manifests stay deferred over a mapping of the file: the graph file's index
// (graph_index.hpp) is read beside it, and the nodes it holds are read at their places, their
// manifests (validated when they were indexed) not walked again.
codec::CodecResult<std::vector<ChangeNode>> load_graph_required(const StoreLayout& layout);
// The graph file mapped, with its index (the stored one, brought up to an append, or built in
// memory when it is missing or does not fit), so nodes are built only as they are asked for. A
// missing file is an error, as for load_graph_required. A stored index that holds none of
// `must_hold` for one of its ids (the heads the store lists) is not trusted: the index is built
// from the file instead, so an index that lies about an id cannot hide the versions it names.
codec::CodecResult<std::shared_ptr<const IndexedGraph>> load_graph_indexed(
    const StoreLayout& layout, std::span<const codec::Oid> must_hold = {});
codec::CodecResult<std::optional<GraphSummary>> load_graph_summary(const StoreLayout& layout);
// The graph's nodes in topological order.
IoResult save_graph(const StoreLayout& layout, const ChangeGraph& graph);
// What a persist did to bring the graph file up to the nodes it holds.
enum class GraphAppend : std::uint8_t { kCurrent, kAppended, kRewrite };
// Appends the nodes (ancestors first) that the graph file lacks after its counted nodes, then
// writes the new count in place, each step flushed. Nodes with an author key and no signature
// are never written. What the file holds is known from this process's last read or write of that
// same file, reading only what was appended since, or else from a summary pass over the whole
// file. kRewrite, with nothing written, when there is no file (or a link, or a file this process
// may not write, in its place), when the file needs a rewrite whatever it is to hold
// (graph_file_needs_rewrite), or when a node to add is the parent of one the file already holds.
codec::CodecResult<GraphAppend> append_graph_for_persist(const StoreLayout& layout,
                                                         std::span<const ChangeNode* const> nodes);
enum class GraphWrite : std::uint8_t { kWritten, kNotWritten };
std::expected<GraphWrite, std::error_code> save_graph_for_persist(const StoreLayout& layout,
                                                                  const ChangeGraph& graph);

// The keyholder name exactly as stored (not trimmed).
codec::CodecResult<std::string> load_identity_name(const StoreLayout& layout);

std::optional<ShallowState> load_shallow(const StoreLayout& layout);
// Width 0 deletes the file.
IoResult save_shallow(const StoreLayout& layout, std::uint64_t width, std::string_view asked);

std::optional<DeferredBodies> load_deferred_bodies(const StoreLayout& layout);
IoResult save_deferred_bodies(const StoreLayout& layout, std::string_view remote,
                              std::string_view asked);

// The URL a clone that has not finished was made from; none when the store holds no such mark.
// A mark that cannot be read, or names no URL, is refused naming the file: it cannot tell which
// clone to finish.
codec::CodecResult<std::optional<std::string>> load_clone_unfinished(const StoreLayout& layout);
IoResult save_clone_unfinished(const StoreLayout& layout, std::string_view url);
IoResult remove_clone_unfinished(const StoreLayout& layout);

codec::CodecResult<std::set<codec::Oid>> load_lost(const StoreLayout& layout);
// An empty set deletes the file; a deletion that fails other than by absence is an error.
IoResult save_lost(const StoreLayout& layout, const std::set<codec::Oid>& lost);

struct ObjectTotals {
  std::uint64_t objects = 0;
  std::uint64_t bytes = 0;
  bool operator==(const ObjectTotals&) const = default;
};
// Loose files named by 64 hex digits plus pack entries; an object both loose and packed counts
// twice. Sizes come from the listing and the pack files' metadata; no object is read.
codec::CodecResult<ObjectTotals> count_store_objects(const StoreLayout& layout);

}  // namespace varn::core
