/*
 * Turns change nodes and key maps into bytes and back, with no disk access. Graph records carry no
 * field tags, so write_node fixes a field order that read_node, summarize_node and
 * decode_indexed_node must all follow, with the file's version deciding which later fields are
 * present. Full decoding builds nodes, while the summary pass walks the same layout and keeps only
 * ids, flags and, on request, parent ids. Both passes can yield a GraphExtent, which
 * extend_graph_extent moves forward after records from encode_graph_records are appended. The
 * key-map codecs share one header and loop helper for plain records and another for sealed ones.
 */
#include "varn-core/store/persist_codec.hpp"

#include <algorithm>
#include <cstring>
#include <set>
#include <variant>

#include "varn-codec/change_record.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-core/graph/graph_queries.hpp"

namespace varn::core {

using codec::ByteCursor;
using codec::ByteView;
using codec::ByteWriter;
using codec::CodecError;
using codec::CodecResult;
using codec::Oid;

namespace {

// Smallest node record: id, parent count, message length, entry count, three flags,
// predecessor count, time flag, pair count.
constexpr std::size_t kMinNodeBytes = 56;

// A count above the format's 32-bit field is a broken invariant of the data model.
Bytes finish_or_stop(ByteWriter&& w) {
  // finish() is called on an rvalue, so the writer is used up here. The dereference at the end
  // relies on invariant_broken not returning.
  auto bytes = std::move(w).finish();
  if (!bytes) invariant_broken(codec::codec_error_display(bytes.error()));
  return std::move(*bytes);
}

// Every count and length goes through the checked writer: one that does not fit the 32-bit
// field stops the program rather than being written truncated.
void write_ids(ByteWriter& w, const std::vector<Oid>& ids) {
  // A 32-bit count followed by 32 bytes per id; skip_ids computes its jump from exactly this
  // shape.
  w.write_u32_len(ids.size());
  for (const Oid& id : ids) w.write_fixed(id);
}

// Fields 1 to 3, the manifest as `write_manifest`, then fields 5 to 10.
template <class WriteManifest>
void write_node(ByteWriter& w, const ChangeNode& node, WriteManifest&& write_manifest) {
  // The order is the format: a field added, dropped or moved here shifts everything after it for
  // read_node_head, read_node_tail and summarize_node. There is no version argument, so each field
  // is written in its newest form even when the node was read from an older file.
  w.write_fixed(node.version_id);
  write_ids(w, node.parents);
  w.write_text(node.message);
  // The callback must write the entry count as well as the entries, because the readers expect the
  // count right after the message.
  write_manifest(w);
  codec::write_opt_key_and_signature(w, node.author_key, node.signature);
  codec::write_opt_change_id(w, node.change_id);
  write_ids(w, node.predecessors);
  codec::write_opt_u64(w, node.authored_at);
  codec::write_path_pairs(w, node.path_pairs);
}

void write_decoded_manifest(ByteWriter& w, const codec::ManifestMap& entries) {
  // The count goes first, matching the count that write_persist_manifest puts before copied bytes,
  // so both paths give a reader the same shape.
  w.write_u32_len(entries.size());
  codec::write_manifest_entries(w, entries, /*bundle_form=*/false);
}

// Fields 5 to 10, after the manifest.
CodecResult<void> read_node_tail(ByteCursor& in, std::uint8_t version, ChangeNode& node) {
  // Each helper gets the file's version because older files lack some of these fields;
  // summarize_node, for instance, expects predecessors from version 7 on and path pairs from
  // version 12 on. The calls must keep write_node's order.
  auto key_sig = codec::read_opt_key_and_signature_v3(in, version);
  if (!key_sig) return std::unexpected(key_sig.error());
  node.author_key = key_sig->key;
  node.signature = key_sig->signature;
  auto change_id = codec::read_opt_id16_v6(in, version);
  if (!change_id) return std::unexpected(change_id.error());
  node.change_id = *change_id;
  auto predecessors = codec::read_id_list_v7(in, version);
  if (!predecessors) return std::unexpected(predecessors.error());
  node.predecessors = std::move(*predecessors);
  auto authored_at = codec::read_opt_u64_v11(in, version);
  if (!authored_at) return std::unexpected(authored_at.error());
  node.authored_at = *authored_at;
  auto pairs = codec::read_path_pairs_v12(in, version, codec::PathCheck::AsStored);
  if (!pairs) return std::unexpected(pairs.error());
  node.path_pairs = std::move(*pairs);
  // A node from a version 2 file gets true here, one from version 3 gets false.
  node.from_unsigned_format = version < 3;
  return {};
}

// The fields before a node's manifest (its id, its parents, its message) into `node`; answers
// where its message starts.
CodecResult<std::size_t> read_node_head(ByteCursor& in, ChangeNode& node) {
  // On success the cursor stands at the manifest's entry count. Both read_node and
  // decode_indexed_node depend on that position.
  auto id = in.read_id32();
  if (!id) return std::unexpected(id.error());
  node.version_id = *id;
  auto parents =
      codec::read_list<Oid>(in, kParentsCap, 32, [](ByteCursor& c) { return c.read_id32(); });
  if (!parents) return std::unexpected(parents.error());
  node.parents = std::move(*parents);
  // Taken before the string is read, so it points at the message's length field and not at its
  // first character.
  const std::size_t message_at = in.position();
  auto message = in.read_len_string();
  if (!message) return std::unexpected(message.error());
  node.message = std::move(*message);
  return message_at;
}

// With a span, the positions are the cursor's, which reads the whole file.
CodecResult<ChangeNode> read_node(ByteCursor& in, std::uint8_t version,
                                  const codec::SharedBytes& shared, NodeSpan* span = nullptr) {
  ChangeNode node;
  // Each span field is noted just before or just after the read it describes, so these lines can't
  // be moved past a read. On failure the span stays half filled, and decode_graph_nodes then drops
  // it.
  if (span) span->offset = in.position();
  auto message_at = read_node_head(in, node);
  if (!message_at) return std::unexpected(message_at.error());
  if (span) span->message_at = *message_at;
  // Noted before the count is read: with the manifest at 100, the 4-byte count fills 100 to 103
  // and the entries start at 104.
  if (span) span->manifest_at = in.position();
  auto count = in.read_u32();
  if (!count) return std::unexpected(count.error());
  // Whether the entries are decoded now or deferred over `shared`, the cursor has to end up past
  // them, since the tail is read from there.
  auto manifest = codec::decode_manifest_entries(in, *count, shared);
  if (!manifest) return std::unexpected(manifest.error());
  node.manifest = std::move(*manifest);
  if (span) {
    span->manifest_end = in.position();
    span->manifest_count = *count;
  }
  if (auto tail = read_node_tail(in, version, node); !tail) return std::unexpected(tail.error());
  if (span) span->end = in.position();
  return node;
}

CodecResult<void> skip_ids(ByteCursor& in) {
  // The count is widened before the multiplication. In 32 bits, 134217728 ids times 32 would wrap
  // to 0, and the skip would succeed without moving.
  auto count = in.read_u32();
  if (!count) return std::unexpected(count.error());
  return in.skip(std::size_t{*count} * 32);
}

CodecResult<void> skip_len_bytes(ByteCursor& in) {
  // Reads a length-prefixed field only to step over it; a length that runs past the input still
  // comes back as an error.
  auto bytes = in.read_len_slice();
  if (!bytes) return std::unexpected(bytes.error());
  return {};
}

// One node into the summary; with `parents`, the ids of its parents are collected there too.
CodecResult<void> summarize_node(ByteCursor& in, std::uint8_t version, GraphSummary& summary,
                                 std::vector<Oid>* parents) {
  // Walks the layout of write_node without building a node. A change to the record has to be made
  // here as well as in read_node. Results are added to the summary as they are read, so after a
  // failure it may hold part of a node.
  auto id = in.read_id32();
  if (!id) return std::unexpected(id.error());
  summary.ids.push_back(*id);
  // Without a collector the whole list is jumped over in one step; with one, each id has to be
  // read. Both branches leave the cursor at the message length.
  if (parents == nullptr) {
    if (auto r = skip_ids(in); !r) return r;
  } else {
    auto count = in.read_u32();
    if (!count) return std::unexpected(count.error());
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto parent = in.read_id32();
      if (!parent) return std::unexpected(parent.error());
      parents->push_back(*parent);
    }
  }
  if (auto r = skip_len_bytes(in); !r) return r;
  auto entries = in.read_u32();
  if (!entries) return std::unexpected(entries.error());
  // An entry is a length-prefixed path, 32 fixed bytes and a visibility, in that order. Only the
  // path is looked at.
  for (std::uint32_t i = 0; i < *entries; ++i) {
    auto path = in.read_len_slice();
    if (!path) return std::unexpected(path.error());
    // One such path anywhere in the file is enough: the flag is set and not cleared again, and it
    // makes graph_file_needs_rewrite answer true.
    if (std::memchr(path->data(), '\\', path->size()) != nullptr) {
      summary.has_backslash_path = true;
    }
    if (auto r = in.skip(32); !r) return r;
    if (auto r = codec::skip_visibility(in); !r) return r;
  }
  auto key_sig = codec::read_opt_key_and_signature_v3(in, version);
  if (!key_sig) return std::unexpected(key_sig.error());
  // A node with no author key does not count as unsigned; only a key that lacks its signature
  // does.
  if (key_sig->key && !key_sig->signature) summary.has_unsigned_node = true;
  if (auto r = codec::read_opt_id16_v6(in, version); !r) return std::unexpected(r.error());
  // Files before version 7 have no predecessor list. Reading one there would take the bytes of the
  // next field for a count.
  if (version >= 7) {
    if (auto r = skip_ids(in); !r) return r;
  }
  if (auto r = codec::read_opt_u64_v11(in, version); !r) return std::unexpected(r.error());
  if (version >= 12) {
    auto pairs = in.read_u32();
    if (!pairs) return std::unexpected(pairs.error());
    // Each pair is two length-prefixed fields, so 3 pairs mean 6 skips.
    for (std::uint32_t i = 0; i < 2 * std::uint64_t{*pairs}; ++i) {
      if (auto r = skip_len_bytes(in); !r) return r;
    }
  }
  return {};
}

// The named parents that are not among the ids, ascending and each once.
std::vector<Oid> parents_not_held(std::vector<Oid> ids, std::vector<Oid> named) {
  // Both lists are taken by value, so sorting them leaves the caller's file order alone. With ids
  // {B, A} and named {C, A, C}, sorting and removing repeats gives {A, C}, and dropping the held
  // ids leaves {C}.
  std::ranges::sort(ids);
  std::ranges::sort(named);
  // unique only drops neighbours that are equal, so it needs the sort above; the binary search
  // below needs the sorted ids in the same way.
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::erase_if(named, [&](const Oid& id) { return std::ranges::binary_search(ids, id); });
  return named;
}

// The summary pass over a whole file; with `parents`, the parents named are collected too.
CodecResult<GraphSummary> summarize_file(ByteView bytes, std::vector<Oid>* parents,
                                         std::size_t* end) {
  ByteCursor in(bytes);
  auto header = in.read_format_header();
  if (!header) return std::unexpected(header.error());
  GraphSummary summary;
  summary.version = header->version;
  summary.second_byte = header->reserved;
  auto count = in.read_u32();
  if (!count) return std::unexpected(count.error());
  // The reservation is capped, but the loop still runs to the full count, so a larger file is read
  // whole and the vector grows as needed.
  summary.ids.reserve(
      codec::reserve_for_count(*count, kGraphNodesCap, in.remaining(), kMinNodeBytes));
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (auto r = summarize_node(in, header->version, summary, parents); !r) {
      return std::unexpected(r.error());
    }
  }
  // Bytes may follow the last counted node. They are no error, and the end noted here lies before
  // them.
  if (end != nullptr) *end = in.position();
  return summary;
}

// The counted nodes of a graph file, with its header and where they end.
CodecResult<std::vector<ChangeNode>> decode_nodes(ByteView bytes, const codec::SharedBytes& shared,
                                                  codec::FormatHeader& header, std::size_t& end) {
  // `header` is set once the header has been read, `end` only when all nodes have been; a caller
  // must check the result before using `end`.
  ByteCursor in(bytes);
  auto read_header = in.read_format_header();
  if (!read_header) return std::unexpected(read_header.error());
  header = *read_header;
  auto count = in.read_u32();
  if (!count) return std::unexpected(count.error());
  std::vector<ChangeNode> nodes;
  nodes.reserve(codec::reserve_for_count(*count, kGraphNodesCap, in.remaining(), kMinNodeBytes));
  for (std::uint32_t i = 0; i < *count; ++i) {
    // The cursor began at the start of the file, so the offsets at which manifests are deferred
    // fit `shared`, provided it holds the same bytes as `bytes`.
    auto node = read_node(in, header.version, shared);
    if (!node) return std::unexpected(node.error());
    nodes.push_back(std::move(*node));
  }
  end = in.position();
  return nodes;
}

// A manifest as a persist writes it: canonical deferred bytes copied, a map written entry by entry.
// Non-canonical deferred bytes are left to the caller; false then, and nothing written.
bool write_persist_manifest(ByteWriter& w, const ChangeNode& node) {
  // raw_bytes() answers one of three things: not available, stored bytes with their count, or a
  // pointer to a decoded map. The first must be ruled out before anything is written, so that a
  // false result leaves the writer where it was.
  const auto raw = node.manifest.raw_bytes();
  if (std::holds_alternative<codec::ManifestUnavailable>(raw)) return false;
  if (const auto* bytes = std::get_if<codec::RawManifestBytes>(&raw)) {
    // The stored entries carry no count of their own, so it is written here before they are copied
    // unchanged.
    w.write_u32(bytes->count);
    w.write_raw(bytes->bytes);
  } else {
    write_decoded_manifest(w, *std::get<const codec::ManifestMap*>(raw));
  }
  return true;
}

// Two header bytes and a 32-bit count: the 6 that encode_keyring and encode_escrow add to their
// size.
void write_plain_header(ByteWriter& w, std::size_t count) {
  w.write_format_header();
  w.write_u32_len(count);
}

// Mark, version, 32-byte recipient key and 32-bit count make 1 + 1 + 32 + 4 = 38 bytes, the
// constant in the sealed encoders. read_sealed_header takes the first three back and
// read_sealed_map the count.
void write_sealed_header(ByteWriter& w, const codec::X25519PublicKey& recipient,
                         std::size_t count) {
  w.write_u8(kSealedRecordMark);
  w.write_u8(kSealedRecordVersion);
  w.write_fixed(recipient);
  w.write_u32_len(count);
}

// The result of from_span is dereferenced without a check, which rests on read_bytes having
// returned exactly 32 bytes.
CodecResult<codec::crypto::ContentKey> read_content_key(ByteCursor& in) {
  auto bytes = in.read_bytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return *codec::crypto::ContentKey::from_span(*bytes);
}

// Header, count, then `read_entry(cursor, map)` per entry.
template <class Map, class ReadEntry>
CodecResult<Map> read_plain_map(ByteView bytes, ReadEntry&& read_entry) {
  ByteCursor in(bytes);
  if (auto header = in.read_format_header(); !header) return std::unexpected(header.error());
  auto count = in.read_u32();
  if (!count) return std::unexpected(count.error());
  Map map;
  // `read_entry` must consume exactly one entry, as the next one starts where it stops. The map
  // can end up smaller than the count: two entries under one address leave a single one. The first
  // failure drops all that was read.
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (auto r = read_entry(in, map); !r) return std::unexpected(r.error());
  }
  return map;
}

// Counterpart of read_plain_map for sealed records. The recipient is handed back with the map,
// since the entries themselves do not name it.
template <class Map, class ReadEntry>
CodecResult<std::pair<codec::X25519PublicKey, Map>> read_sealed_map(ByteView bytes,
                                                                    ReadEntry&& read_entry) {
  ByteCursor in(bytes);
  auto recipient = read_sealed_header(in);
  if (!recipient) return std::unexpected(recipient.error());
  auto count = in.read_u32();
  if (!count) return std::unexpected(count.error());
  Map map;
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (auto r = read_entry(in, map); !r) return std::unexpected(r.error());
  }
  return std::pair{*recipient, std::move(map)};
}

}  // namespace

Bytes encode_graph_file(std::span<const ChangeNode* const> nodes) {
  ByteWriter w;
  w.write_format_header();
  w.write_u32_len(nodes.size());
  for (const ChangeNode* node : nodes) {
    // entries() is used for every manifest, so this encoder has no case it must refuse, at the
    // cost of decoding the deferred ones.
    write_node(w, *node,
               [&](ByteWriter& out) { write_decoded_manifest(out, node->manifest.entries()); });
  }
  return finish_or_stop(std::move(w));
}

std::optional<Bytes> encode_graph_for_persist(const ChangeGraph& graph) {
  const std::vector<const ChangeNode*> nodes = graph_topo_order(graph);
  ByteWriter w;
  w.write_format_header();
  w.write_u32_len(nodes.size());
  for (const ChangeNode* node : nodes) {
    // Checked before the node is begun, because the callback below ignores
    // write_persist_manifest's answer. Were a false one to get through, the node would have no
    // manifest count and the bytes after it would be misread. The partly filled writer is simply
    // dropped.
    if (std::holds_alternative<codec::ManifestUnavailable>(node->manifest.raw_bytes())) {
      return std::nullopt;
    }
    write_node(w, *node, [&](ByteWriter& out) { write_persist_manifest(out, *node); });
  }
  return finish_or_stop(std::move(w));
}

// Neither header nor count is written. Readers stop at the count stored at kGraphCountOffset, so
// appended records are seen only once that count includes them. The records also have write_node's
// newest layout, so the file they follow must be of a version that reads all of those fields.
Bytes encode_graph_records(std::span<const ChangeNode* const> nodes) {
  ByteWriter w;
  for (const ChangeNode* node : nodes) {
    write_node(w, *node, [&](ByteWriter& out) {
      // A false answer means nothing was written, so the fallback starts at the right place,
      // directly after the message.
      if (!write_persist_manifest(out, *node)) {
        write_decoded_manifest(out, node->manifest.entries());
      }
    });
  }
  return finish_or_stop(std::move(w));
}

CodecResult<std::vector<ChangeNode>> decode_graph_file(ByteView bytes, codec::SharedBytes shared) {
  codec::FormatHeader header;
  std::size_t end = 0;
  return decode_nodes(bytes, shared, header, end);
}

// Gets from nodes already in memory what read_graph_extent gets by a second walk over the bytes.
// The manifests must still be deferred as read, because the backslash flag comes from their stored
// counts.
GraphExtent graph_extent_of(std::span<const ChangeNode> nodes, std::uint8_t version,
                            std::uint8_t second_byte, std::size_t end) {
  GraphExtent extent;
  extent.end = end;
  GraphSummary& summary = extent.summary;
  summary.version = version;
  summary.second_byte = second_byte;
  summary.ids.reserve(nodes.size());
  std::vector<Oid> named;
  for (const ChangeNode& node : nodes) {
    summary.ids.push_back(node.version_id);
    named.insert(named.end(), node.parents.begin(), node.parents.end());
    // Does the work of the key-without-signature test in summarize_node; the two must agree, or
    // the staleness answer would depend on how the file was read.
    if (is_authored_unsigned(node)) summary.has_unsigned_node = true;
    // Deferred bytes that hold a backslash are the ones the reader kept no counts for.
    if (!node.manifest.stored_counts()) summary.has_backslash_path = true;
  }
  // The ids are copied into the call, so summary.ids keeps file order.
  extent.missing_parents = parents_not_held(summary.ids, std::move(named));
  return extent;
}

CodecResult<std::pair<std::vector<ChangeNode>, GraphExtent>> decode_graph_file_extent(
    const codec::SharedBytes& shared) {
  codec::FormatHeader header;
  std::size_t end = 0;
  auto nodes = decode_nodes(shared.view(), shared, header, end);
  if (!nodes) return std::unexpected(nodes.error());
  // Built before the nodes are moved into the result, since it reads their ids, parents and
  // manifests.
  GraphExtent extent = graph_extent_of(*nodes, header.version, header.reserved, end);
  return std::pair{std::move(*nodes), std::move(extent)};
}

CodecResult<std::vector<ChangeNode>> decode_graph_nodes(const codec::SharedBytes& file,
                                                        std::uint8_t version, std::uint64_t at,
                                                        std::uint32_t count,
                                                        std::vector<NodeSpan>& spans) {
  ByteCursor in(file.view());
  // The cursor covers the whole file and is moved to `at`, instead of starting on a slice, so that
  // spans and deferred manifests hold offsets from the start of the file.
  if (auto skipped = in.skip(at); !skipped) return std::unexpected(skipped.error());
  std::vector<ChangeNode> nodes;
  const std::size_t reserve =
      codec::reserve_for_count(count, kGraphNodesCap, in.remaining(), kMinNodeBytes);
  nodes.reserve(reserve);
  // Spans are appended to what the caller already has, hence the added size.
  spans.reserve(spans.size() + reserve);
  for (std::uint32_t i = 0; i < count; ++i) {
    NodeSpan span;
    auto node = read_node(in, version, file, &span);
    if (!node) return std::unexpected(node.error());
    nodes.push_back(std::move(*node));
    // Added only after its node was read, so new spans and nodes pair up one to one. If a later
    // node fails, the nodes are lost but the spans already added stay in the caller's vector.
    spans.push_back(span);
  }
  return nodes;
}

CodecResult<ChangeNode> decode_indexed_node(const codec::SharedBytes& file, std::uint8_t version,
                                            const NodeSpan& span,
                                            const std::optional<codec::ManifestCounts>& counts) {
  // One error for every mismatch between span and bytes. Errors from reading the head or the tail
  // are passed on as they are.
  const auto misplaced = [] {
    return std::unexpected(CodecError::backend("the graph index does not fit the graph file"));
  };
  ByteCursor in(file.view());
  // Nothing has been read yet, so remaining() is the size of the whole buffer.
  if (span.end > in.remaining()) return misplaced();
  if (auto skipped = in.skip(span.offset); !skipped) return misplaced();
  ChangeNode node;
  auto message_at = read_node_head(in, node);
  if (!message_at) return std::unexpected(message_at.error());
  // Parsing the head again checks the span: had the parent list or message another length than
  // recorded, one of these two positions would differ.
  if (*message_at != span.message_at || in.position() != span.manifest_at) return misplaced();
  auto count = in.read_u32();
  // The last test also protects the subtraction further down. With the cursor at 120 and
  // manifest_end at 100, the unsigned difference would wrap to a huge skip.
  if (!count || *count != span.manifest_count || span.manifest_end < in.position()) {
    return misplaced();
  }
  // The range runs from just past the count to manifest_end. The entries are not walked here, so
  // `counts` must be those found when the span was recorded.
  auto manifest =
      codec::Manifest::deferred_validated(file, in.position(), span.manifest_end, *count, counts);
  if (!manifest) return misplaced();
  node.manifest = std::move(*manifest);
  // Deferring the manifest did not move this cursor, so it is carried over the entries to reach
  // the tail.
  if (auto skipped = in.skip(span.manifest_end - in.position()); !skipped) return misplaced();
  if (auto tail = read_node_tail(in, version, node); !tail) return std::unexpected(tail.error());
  // The tail has no recorded positions of its own; ending exactly at span.end is the check on its
  // fields together.
  if (in.position() != span.end) return misplaced();
  return node;
}

CodecResult<GraphSummary> read_graph_summary(ByteView bytes) {
  return summarize_file(bytes, nullptr, nullptr);
}

CodecResult<GraphExtent> read_graph_extent(ByteView bytes) {
  GraphExtent extent;
  std::vector<Oid> named;
  // The walk fills `named` and extent.end directly; the extent is returned only if every counted
  // node could be read.
  auto summary = summarize_file(bytes, &named, &extent.end);
  if (!summary) return std::unexpected(summary.error());
  extent.summary = std::move(*summary);
  extent.missing_parents = parents_not_held(extent.summary.ids, std::move(named));
  return extent;
}

CodecResult<void> extend_graph_extent(GraphExtent& extent, ByteView records, std::uint32_t count) {
  ByteCursor in(records);
  // New nodes are gathered apart from the extent, so a record that can't be read leaves the extent
  // as it was.
  GraphSummary more;
  // Starts from the parents missing so far, as a new node may supply one. If P was missing and the
  // new node is P with parent Q, the list becomes {P, Q} and, once P is held, {Q}. Parents found
  // earlier need no second look, because ids are only added.
  std::vector<Oid> named = extent.missing_parents;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (auto r = summarize_node(in, extent.summary.version, more, &named); !r) return r;
  }
  GraphSummary& summary = extent.summary;
  summary.ids.insert(summary.ids.end(), more.ids.begin(), more.ids.end());
  summary.has_backslash_path = summary.has_backslash_path || more.has_backslash_path;
  summary.has_unsigned_node = summary.has_unsigned_node || more.has_unsigned_node;
  // The cursor counts from the start of `records`, so its position is added: an end of 500 and 120
  // bytes of new nodes give 620.
  extent.end += in.position();
  // Must come after the new ids were merged, or parents supplied by the new nodes would still be
  // listed as missing.
  extent.missing_parents = parents_not_held(summary.ids, std::move(named));
  return {};
}

bool graph_file_needs_rewrite(const GraphSummary& summary) {
  return summary.version != codec::kFormatVersion || summary.second_byte != 0 ||
         summary.has_backslash_path || summary.has_unsigned_node;
}

bool graph_file_is_stale(const std::optional<GraphSummary>& summary,
                         std::span<const ChangeNode* const> nodes) {
  // The missing file is tested first, as the second test dereferences the summary.
  if (!summary || graph_file_needs_rewrite(*summary)) return true;
  const std::set<Oid> in_file(summary->ids.begin(), summary->ids.end());
  for (const ChangeNode* node : nodes) {
    // An authored node without a signature is not expected in the file, so its absence does not
    // make the file stale. Its presence does, through has_unsigned_node above.
    if (is_authored_unsigned(*node)) continue;
    // The comparison goes one way: ids that the file holds and `nodes` lacks are not noticed.
    if (!in_file.contains(node->version_id)) return true;
  }
  return false;
}

// Leaves the cursor at the entry count, where read_sealed_map goes on.
CodecResult<codec::X25519PublicKey> read_sealed_header(ByteCursor& in) {
  auto head = in.read_bytes(2);
  if (!head) return std::unexpected(head.error());
  if ((*head)[0] != kSealedRecordMark || (*head)[1] != kSealedRecordVersion) {
    return std::unexpected(CodecError::unsupported_format((*head)[1], kSealedRecordVersion));
  }
  return in.read_fixed<codec::X25519PublicKey>();
}

Bytes encode_keyring(const PlainKeyring& keys) {
  // An entry is a 32-byte address and a 32-byte key, so two keys take 6 + 2 * 64 = 134 bytes.
  ByteWriter w(6 + keys.size() * 64);
  write_plain_header(w, keys.size());
  // Ascending address order comes from std::map's iteration, so equal maps encode to equal bytes.
  for (const auto& [address, key] : keys) {
    w.write_fixed(address);
    w.write_raw(key.span());
  }
  return finish_or_stop(std::move(w));
}

CodecResult<PlainKeyring> decode_keyring(ByteView bytes) {
  return read_plain_map<PlainKeyring>(bytes,
                                      [](ByteCursor& in, PlainKeyring& map) -> CodecResult<void> {
                                        auto address = in.read_id32();
                                        if (!address) return std::unexpected(address.error());
                                        auto key = read_content_key(in);
                                        if (!key) return std::unexpected(key.error());
                                        map.insert_or_assign(*address, *key);
                                        return {};
                                      });
}

Bytes encode_sealed_keyring(const codec::X25519PublicKey& recipient, const SealedKeyring& keys) {
  // Of the 112 bytes per entry, 32 are the address and 80 the envelope; three entries take 38 +
  // 336 = 374 bytes.
  ByteWriter w(38 + keys.size() * 112);
  write_sealed_header(w, recipient, keys.size());
  for (const auto& [address, envelope] : keys) {
    w.write_fixed(address);
    w.write_fixed(envelope);
  }
  return finish_or_stop(std::move(w));
}

CodecResult<std::pair<codec::X25519PublicKey, SealedKeyring>> decode_sealed_keyring(
    ByteView bytes) {
  return read_sealed_map<SealedKeyring>(
      bytes, [](ByteCursor& in, SealedKeyring& map) -> CodecResult<void> {
        auto address = in.read_id32();
        if (!address) return std::unexpected(address.error());
        // The envelope is taken as stored and not opened, so decoding needs no private key.
        auto envelope = in.read_fixed<codec::KeyEnvelope>();
        if (!envelope) return std::unexpected(envelope.error());
        map.insert_or_assign(*address, *envelope);
        return {};
      });
}

Bytes encode_escrow(const PlainEscrow& keys) {
  // A keyring entry plus an 8-byte number: 32 + 32 + 8 = 72, so one entry makes a record of 78
  // bytes.
  ByteWriter w(6 + keys.size() * 72);
  write_plain_header(w, keys.size());
  for (const auto& [address, entry] : keys) {
    w.write_fixed(address);
    w.write_raw(entry.first.span());
    w.write_u64(entry.second);
  }
  return finish_or_stop(std::move(w));
}

CodecResult<PlainEscrow> decode_escrow(ByteView bytes) {
  return read_plain_map<PlainEscrow>(bytes,
                                     [](ByteCursor& in, PlainEscrow& map) -> CodecResult<void> {
                                       auto address = in.read_id32();
                                       if (!address) return std::unexpected(address.error());
                                       auto key = read_content_key(in);
                                       if (!key) return std::unexpected(key.error());
                                       // Read last, as encode_escrow writes it last; a record cut
                                       // off inside this number fails as a whole.
                                       auto reveal = in.read_u64();
                                       if (!reveal) return std::unexpected(reveal.error());
                                       map.insert_or_assign(*address, std::pair{*key, *reveal});
                                       return {};
                                     });
}

Bytes encode_sealed_escrow(const codec::X25519PublicKey& recipient, const SealedEscrow& keys) {
  // The plain key's 32 bytes give way to an 80-byte envelope: 32 + 80 + 8 = 120, so two entries
  // take 38 + 240 = 278 bytes.
  ByteWriter w(38 + keys.size() * 120);
  write_sealed_header(w, recipient, keys.size());
  for (const auto& [address, entry] : keys) {
    w.write_fixed(address);
    w.write_fixed(entry.first);
    w.write_u64(entry.second);
  }
  return finish_or_stop(std::move(w));
}

CodecResult<std::pair<codec::X25519PublicKey, SealedEscrow>> decode_sealed_escrow(ByteView bytes) {
  return read_sealed_map<SealedEscrow>(
      bytes, [](ByteCursor& in, SealedEscrow& map) -> CodecResult<void> {
        auto address = in.read_id32();
        if (!address) return std::unexpected(address.error());
        auto envelope = in.read_fixed<codec::KeyEnvelope>();
        if (!envelope) return std::unexpected(envelope.error());
        auto reveal = in.read_u64();
        if (!reveal) return std::unexpected(reveal.error());
        // The number sits outside the envelope and can be read without opening it.
        map.insert_or_assign(*address, std::pair{*envelope, *reveal});
        return {};
      });
}

}  // namespace varn::core
