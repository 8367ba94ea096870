#pragma once
// The byte encoding of the engine's own records on disk: the graph file (every change node in
// one record, also the form of a position's `working-change`), the stored-object record of loose
// files and pack bodies, and the key-map records of `keyring` and `escrow`, plain and sealed.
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
#include "varn-codec/shared_bytes.hpp"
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

// A graph file as its writers need it: the summary, the offset just past its counted nodes (the
// place an append starts; bytes after it belong to no node), and the parents its nodes name that
// it does not hold, ascending (a shallow history's edge): a node appended under one of those ids
// would come after its own child.
struct GraphExtent {
  GraphSummary summary;
  std::size_t end = 0;
  std::vector<codec::Oid> missing_parents;
};

// Where a graph file's node count sits, from the start of the file.
inline constexpr std::size_t kGraphCountOffset = 2;
inline constexpr std::size_t kGraphHeaderBytes = 6;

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
codec::CodecResult<std::vector<ChangeNode>> decode_graph_file(codec::ByteView bytes,
                                                              codec::SharedBytes shared = nullptr);
// As decode_graph_file over the shared bytes, with the file's extent taken from the nodes read.
codec::CodecResult<std::pair<std::vector<ChangeNode>, GraphExtent>> decode_graph_file_extent(
    const codec::SharedBytes& shared);
// The extent of a graph file whose counted nodes, read with manifests deferred, are `nodes`, of
// the header's version and second byte, ending at `end`.
GraphExtent graph_extent_of(std::span<const ChangeNode> nodes, std::uint8_t version,
                            std::uint8_t second_byte, std::size_t end);
codec::CodecResult<GraphSummary> read_graph_summary(codec::ByteView bytes);
// The summary pass, also noting where the counted nodes end and the parents they name.
codec::CodecResult<GraphExtent> read_graph_extent(codec::ByteView bytes);
// Extends the extent by `count` more node records of the file's version, read from the start of
// `records` (the file's bytes from the extent's end on).
codec::CodecResult<void> extend_graph_extent(GraphExtent& extent, codec::ByteView records,
                                             std::uint32_t count);

// Where a node record lies in the graph file: its first byte, its message's length field, its
// manifest's entry count field, the end of its manifest entries and the end of the node; and the
// manifest's entry count.
struct NodeSpan {
  std::uint64_t offset = 0;
  std::uint64_t message_at = 0;
  std::uint64_t manifest_at = 0;
  std::uint64_t manifest_end = 0;
  std::uint64_t end = 0;
  std::uint32_t manifest_count = 0;
  bool operator==(const NodeSpan&) const = default;
};
// `count` nodes read from `at` on in the graph file the shared bytes hold (its header gave
// `version`), manifests deferred over those bytes, each node's span added to `spans`; the first
// failure as decode_graph_file gives it.
codec::CodecResult<std::vector<ChangeNode>> decode_graph_nodes(const codec::SharedBytes& file,
                                                               std::uint8_t version,
                                                               std::uint64_t at,
                                                               std::uint32_t count,
                                                               std::vector<NodeSpan>& spans);
// The node whose fields lie where the span says in the bytes (a graph file, or one node's bytes
// with its manifest entries left out): its fields read, its manifest deferred over the bytes
// without being walked (its entries were validated when the span was recorded, and `counts` are
// what that found). An error when a field does not lie where the span says.
codec::CodecResult<ChangeNode> decode_indexed_node(
    const codec::SharedBytes& file, std::uint8_t version, const NodeSpan& span,
    const std::optional<codec::ManifestCounts>& counts);
// Whether the file on disk (absent: no file) must be rewritten to hold the in-memory nodes.
bool graph_file_is_stale(const std::optional<GraphSummary>& summary,
                         std::span<const ChangeNode* const> nodes);
// Whether a file must be rewritten whatever nodes it is to hold: another format version or second
// header byte, a path with a backslash, or a node with an author key and no signature.
bool graph_file_needs_rewrite(const GraphSummary& summary);
// The node records alone, in the order given, to follow a file's counted nodes; manifests are
// copied or written as encode_graph_for_persist does, and one whose deferred bytes are not
// canonical is decoded and written entry by entry, as encode_graph_file does.
Bytes encode_graph_records(std::span<const ChangeNode* const> nodes);

// The stored-object record (a loose file's whole content, a pack entry's body).
using codec::decode_stored_object;
using codec::encode_stored_object;
using codec::sealed_object_address;

// Key maps. Plain records begin with the format header, sealed ones with 0x80, 0x01 and the
// recipient key every envelope is sealed to. Entries are written in ascending address order; a
// repeated address on reading replaces the earlier entry.
using PlainKeyring = std::map<codec::Oid, codec::crypto::ContentKey>;
using SealedKeyring = std::map<codec::Oid, codec::KeyEnvelope>;
using PlainEscrow = std::map<codec::Oid, std::pair<codec::crypto::ContentKey, std::uint64_t>>;
using SealedEscrow = std::map<codec::Oid, std::pair<codec::KeyEnvelope, std::uint64_t>>;

inline constexpr std::uint8_t kSealedRecordMark = 0x80;
inline constexpr std::uint8_t kSealedRecordVersion = 1;

Bytes encode_keyring(const PlainKeyring& keys);
codec::CodecResult<PlainKeyring> decode_keyring(codec::ByteView bytes);
Bytes encode_sealed_keyring(const codec::X25519PublicKey& recipient, const SealedKeyring& keys);
codec::CodecResult<std::pair<codec::X25519PublicKey, SealedKeyring>> decode_sealed_keyring(
    codec::ByteView bytes);
Bytes encode_escrow(const PlainEscrow& keys);
codec::CodecResult<PlainEscrow> decode_escrow(codec::ByteView bytes);
Bytes encode_sealed_escrow(const codec::X25519PublicKey& recipient, const SealedEscrow& keys);
codec::CodecResult<std::pair<codec::X25519PublicKey, SealedEscrow>> decode_sealed_escrow(
    codec::ByteView bytes);
// The two header bytes of a sealed record and its recipient key.
codec::CodecResult<codec::X25519PublicKey> read_sealed_header(codec::ByteCursor& cursor);
// Whether a key-map record is sealed: its first byte alone tells.
inline bool is_sealed_record(codec::ByteView bytes) {
  return !bytes.empty() && bytes[0] == kSealedRecordMark;
}

}  // namespace varn::core
