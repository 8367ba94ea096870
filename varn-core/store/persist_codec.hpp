#pragma once
// The byte encoding of the engine's own records on disk: the graph file (every change node in
// one record, also the form of a position's `working-change`) and the stored-object record of
// loose files and pack bodies.
// Nothing here touches the disk.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::core {

// What the staleness test needs of a graph file, read without building nodes.
struct GraphSummary {
  std::vector<codec::Oid> ids;  // file order
  std::uint8_t version = 0;
  std::uint8_t second_byte = 0;
  bool has_backslash_path = false;
  bool has_unsigned_node = false;  // an author key without a signature
};

// Reservation caps: a count read from a file never sizes an allocation beyond these.
inline constexpr std::size_t kGraphNodesCap = 65536;
inline constexpr std::size_t kParentsCap = 16;

// The graph file of the nodes, in the order given; deferred manifests are decoded and rewritten.
Bytes encode_graph_file(std::span<const ChangeNode* const> nodes);
// Every node of the graph in topological order; canonical deferred manifests are copied byte for
// byte. None when a deferred manifest's bytes are not canonical: the caller then writes nothing.
std::optional<Bytes> encode_graph_for_persist(const ChangeGraph& graph);
// The nodes in file order. With the shared buffer (holding these same bytes) manifests stay
// deferred over it; without, every manifest is decoded now.
codec::CodecResult<std::vector<ChangeNode>> decode_graph_file(
    codec::ByteView bytes, std::shared_ptr<const codec::Bytes> shared = nullptr);
codec::CodecResult<GraphSummary> read_graph_summary(codec::ByteView bytes);
// Whether the file on disk (absent: no file) must be rewritten to hold the in-memory nodes.
bool graph_file_is_stale(const std::optional<GraphSummary>& summary,
                         std::span<const ChangeNode* const> nodes);

// The stored-object record (a loose file's whole content, a pack entry's body).
using codec::decode_stored_object;
using codec::encode_stored_object;
using codec::sealed_object_address;

// The key-map records of `keyring` and `escrow` are the custody files' own (key_maps.hpp).

}  // namespace varn::core
