#pragma once
// The graph file's index: a derived file beside it (`graph-index` in the store directory) with
// one fixed-size record per counted node, so a reader finds a node's fields, its manifest and
// its parents without walking the nodes before it. It is never trusted: it names the graph file
// it was built from (the header, the node count, where the counted nodes end, the file's
// identity on disk and a digest of the last node's bytes) and carries a digest of itself; a
// reader that finds it missing, damaged or built from another file rebuilds it from the graph
// file, and one that finds it only behind an append indexes the appended nodes alone.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/persist_codec.hpp"

namespace varn::core {

// The index's file name in the store directory.
inline constexpr std::string_view kGraphIndexName = "graph-index";

// A parent or predecessor that is not among the nodes before it (a shallow history's edge).
inline constexpr std::uint32_t kAbsentParent = 0xFFFFFFFF;

struct GraphIndexRecord {
  codec::Oid version_id;
  std::optional<codec::ChangeId> change_id;
  std::optional<std::uint64_t> authored_at;
  NodeSpan span;  // with the manifest's entry count
  // As the manifest reader counted them; absent when some path held a backslash.
  std::optional<codec::ManifestCounts> manifest_counts;
  std::uint32_t parents_first = 0;  // into GraphIndex::parents
  std::uint32_t parent_count = 0;
  std::uint32_t predecessors_first = 0;  // into GraphIndex::predecessors
  std::uint32_t predecessor_count = 0;
  bool authored_unsigned = false;  // an author key without a signature
  bool records_moves = false;      // it carries path pairs
  bool operator==(const GraphIndexRecord&) const = default;
};

struct GraphIndex {
  std::uint8_t format_version = 0;
  std::uint8_t second_byte = 0;
  std::uint64_t nodes_end = 0;  // just past the last indexed node
  FileIdentity identity;
  // BLAKE3 of the last indexed node's bytes (of the header when there is none): an append that
  // left them as they were is told from a file rewritten in their place.
  codec::Oid tail_digest{};
  std::vector<GraphIndexRecord> records;  // file order
  std::vector<std::uint32_t> parents;     // node numbers, kAbsentParent for an absent one
  std::vector<std::uint32_t> predecessors;  // the same, for the nodes' predecessors

  std::size_t node_count() const { return records.size(); }
  std::span<const std::uint32_t> parents_of(std::size_t node) const;
  std::span<const std::uint32_t> predecessors_of(std::size_t node) const;
  bool operator==(const GraphIndex&) const = default;
};

// The index file's bytes: header, records, parent and predecessor tables, then a BLAKE3 digest
// of all before it.
Bytes encode_graph_index(const GraphIndex& index);
// None for anything but an index this build writes, whole and undamaged.
std::optional<GraphIndex> decode_graph_index(codec::ByteView bytes);

// Adds the nodes read from the graph file (with where each lies in it) after those indexed; a
// parent is numbered by the latest indexed node with its id.
void index_append_nodes(GraphIndex& index, std::span<const ChangeNode> nodes,
                        std::span<const NodeSpan> spans);
// Takes the file's identity and the digest of its last indexed node: the index then describes
// the file these bytes were read from.
void index_seal_to(GraphIndex& index, codec::ByteView file, const FileIdentity& identity);

// How an index stands to the graph file (its bytes and identity as read now, the node count in
// its header).
enum class IndexFit : std::uint8_t {
  kCurrent,  // built from this very file: its records hold
  kBehind,   // built from this file before nodes were appended: index the rest from nodes_end
  // Built from a file of the same size and time but another inode (a copy, or a file renamed
  // into place), and written in the same clock tick as that file last changed, so a change in
  // that tick cannot be told apart: read the file whole, and write the index again (the same
  // bytes, unless the file did change).
  kUnsettled,
  kRebuild,  // anything else
};
// `index_written` is when the index file was last written.
IndexFit graph_index_fit(const GraphIndex& index, codec::ByteView file, std::uint32_t file_count,
                         const FileIdentity& identity, std::int64_t index_written_ns);

std::filesystem::path graph_index_path(const StoreLayout& layout);
// The index and when its file was last written; none when missing, unreadable or damaged.
struct StoredGraphIndex {
  GraphIndex index;
  std::int64_t written_ns = 0;
};
std::optional<StoredGraphIndex> read_graph_index(const StoreLayout& layout);
// Replaces the index file. It is derived, so it is not flushed: a crash may lose it or leave it
// short, and the next reader rebuilds it.
IoResult save_graph_index(const StoreLayout& layout, const GraphIndex& index);

// Brings the index up to the graph file as it stands, building it when it is missing or does not
// fit: a writer of the graph file calls it after each write, so that reads find it current. A
// read (load_graph_required) writes the index only to bring one up to an append or past a change
// in its own clock tick; it never makes one where there is none nor replaces one that does not
// fit, so a verb that reads a store it was given changes nothing in it. A failure leaves the
// next writer to build it.
void refresh_graph_index(const StoreLayout& layout);

}  // namespace varn::core
