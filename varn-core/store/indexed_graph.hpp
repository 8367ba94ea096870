#pragma once
// The graph file read through its index: the mapped file and the index that describes it, so a
// reader asks for one node's fields, its parents or its predecessors by node number and builds a
// node only for the versions it reads. Nothing is walked at opening; a node's bytes are read where
// its record says when it is first asked for.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/shared_bytes.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/store/graph_index.hpp"
#include "varn-core/store/persist_codec.hpp"

namespace varn::core {

class IndexedGraph {
 public:
  // `file` holds the graph file's bytes (a mapping of the file `identity` names), `index`
  // describes them.
  IndexedGraph(codec::SharedBytes file, FileIdentity identity, GraphIndex index);

  std::size_t size() const { return index_.node_count(); }
  const FileIdentity& identity() const { return identity_; }
  const GraphIndex& index() const { return index_; }
  const GraphIndexRecord& record(std::uint32_t node) const { return index_.records[node]; }
  const codec::Oid& id_of(std::uint32_t node) const { return index_.records[node].version_id; }
  // The last node stored under the id (a later one replaces an earlier, as loading does).
  std::optional<std::uint32_t> number_of(const codec::Oid& id) const;
  // Every node number, ordered by id (then by number).
  std::span<const std::uint32_t> numbers_by_id() const { return by_id_; }
  // Every node stored under the id, in file order.
  std::vector<std::uint32_t> numbers_of(const codec::Oid& id) const;
  // The node numbers whose ids start with the hex digits (lower case), ascending by id.
  std::vector<std::uint32_t> numbers_with_prefix(std::string_view hex) const;
  std::span<const std::uint32_t> parents_of(std::uint32_t node) const {
    return index_.parents_of(node);
  }
  std::span<const std::uint32_t> predecessors_of(std::uint32_t node) const {
    return index_.predecessors_of(node);
  }
  // The parent ids as the node names them, read from the file (an absent parent has no number).
  std::vector<codec::Oid> parent_ids(std::uint32_t node) const;
  // The node with its manifest deferred over the file; an error when its bytes do not lie where
  // its record says.
  codec::CodecResult<ChangeNode> node(std::uint32_t number) const;
  // What an append to this file needs to know of it, from the index alone.
  GraphExtent extent() const;

 private:
  codec::SharedBytes file_;
  FileIdentity identity_;
  GraphIndex index_;
  std::vector<std::uint32_t> by_id_;  // node numbers ordered by id, then by number
};

}  // namespace varn::core
