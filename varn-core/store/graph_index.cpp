#include "varn-core/store/graph_index.hpp"

#include <sys/stat.h>

#include <utility>

#include "varn-codec/crypto.hpp"
#include "varn-codec/wire.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::ByteCursor;
using codec::ByteView;
using codec::ByteWriter;

namespace {

constexpr std::uint8_t kIndexMagic[4] = {'V', 'N', 'G', 'I'};
// An index of an older version lacks fields its readers rely on: it does not decode, and is
// built again.
constexpr std::uint32_t kIndexVersion = 2;
// Bytes of one record: id, change id, five offsets, time, manifest count and its two tallies,
// the parent and predecessor runs, then the flags.
constexpr std::size_t kRecordBytes = 32 + 16 + 5 * 8 + 8 + 3 * 4 + 4 * 4 + 4;
constexpr std::size_t kHeaderBytes = 4 + 4 + 2 + 8 + 5 * 8 + 32 + 3 * 4;
constexpr std::size_t kDigestBytes = 32;

constexpr std::uint32_t kHasChangeId = 1;
constexpr std::uint32_t kHasAuthoredAt = 2;
constexpr std::uint32_t kHasCounts = 4;
constexpr std::uint32_t kAuthoredUnsigned = 8;
constexpr std::uint32_t kRecordsMoves = 16;

codec::Oid digest_of(ByteView bytes) {
  return codec::crypto::blake3(bytes);
}

// The bytes the tail digest covers: the last indexed node, or the format header alone.
std::optional<ByteView> tail_bytes(const GraphIndex& index, ByteView file) {
  const std::uint64_t from = index.records.empty() ? 0 : index.records.back().span.offset;
  const std::uint64_t to = index.records.empty() ? 2 : index.nodes_end;
  if (from > to || to > file.size()) return std::nullopt;
  return file.subspan(from, to - from);
}

}  // namespace

std::span<const std::uint32_t> GraphIndex::parents_of(std::size_t node) const {
  const GraphIndexRecord& record = records[node];
  return std::span<const std::uint32_t>(parents).subspan(record.parents_first, record.parent_count);
}

std::span<const std::uint32_t> GraphIndex::predecessors_of(std::size_t node) const {
  const GraphIndexRecord& record = records[node];
  return std::span<const std::uint32_t>(predecessors)
      .subspan(record.predecessors_first, record.predecessor_count);
}

Bytes encode_graph_index(const GraphIndex& index) {
  ByteWriter w(kHeaderBytes + index.records.size() * kRecordBytes +
               (index.parents.size() + index.predecessors.size()) * 4 + kDigestBytes);
  w.write_raw(ByteView(kIndexMagic, 4));
  w.write_u32(kIndexVersion);
  w.write_u8(index.format_version);
  w.write_u8(index.second_byte);
  w.write_u64(index.nodes_end);
  w.write_u64(index.identity.device);
  w.write_u64(index.identity.inode);
  w.write_u64(index.identity.size);
  w.write_u64(static_cast<std::uint64_t>(index.identity.modified_ns));
  w.write_u64(static_cast<std::uint64_t>(index.identity.changed_ns));
  w.write_fixed(index.tail_digest);
  w.write_u32(static_cast<std::uint32_t>(index.records.size()));
  w.write_u32(static_cast<std::uint32_t>(index.parents.size()));
  w.write_u32(static_cast<std::uint32_t>(index.predecessors.size()));
  for (const GraphIndexRecord& r : index.records) {
    w.write_fixed(r.version_id);
    w.write_fixed(r.change_id.value_or(codec::ChangeId{}));
    w.write_u64(r.span.offset);
    w.write_u64(r.span.message_at);
    w.write_u64(r.span.manifest_at);
    w.write_u64(r.span.manifest_end);
    w.write_u64(r.span.end);
    w.write_u64(r.authored_at.value_or(0));
    const codec::ManifestCounts counts = r.manifest_counts.value_or(codec::ManifestCounts{});
    w.write_u32(r.span.manifest_count);
    w.write_u32(static_cast<std::uint32_t>(counts.restricted));
    w.write_u32(static_cast<std::uint32_t>(counts.embargoed));
    w.write_u32(r.parents_first);
    w.write_u32(r.parent_count);
    w.write_u32(r.predecessors_first);
    w.write_u32(r.predecessor_count);
    w.write_u32((r.change_id ? kHasChangeId : 0) | (r.authored_at ? kHasAuthoredAt : 0) |
                (r.manifest_counts ? kHasCounts : 0) |
                (r.authored_unsigned ? kAuthoredUnsigned : 0) |
                (r.records_moves ? kRecordsMoves : 0));
  }
  for (std::uint32_t parent : index.parents) w.write_u32(parent);
  for (std::uint32_t predecessor : index.predecessors) w.write_u32(predecessor);
  auto bytes = std::move(w).finish();
  Bytes out = bytes ? std::move(*bytes) : Bytes{};
  const codec::Oid digest = digest_of(out);
  out.insert(out.end(), digest.begin(), digest.end());
  return out;
}

std::optional<GraphIndex> decode_graph_index(ByteView bytes) {
  if (bytes.size() < kHeaderBytes + kDigestBytes) return std::nullopt;
  const ByteView body = bytes.first(bytes.size() - kDigestBytes);
  const codec::Oid digest = digest_of(body);
  if (!std::equal(digest.begin(), digest.end(), bytes.end() - kDigestBytes)) return std::nullopt;
  ByteCursor in(body);
  // Every read below stays within the body, whose size was checked against the counts first.
  const auto u32 = [&] { return *in.read_u32(); };
  const auto u64 = [&] { return *in.read_u64(); };
  const ByteView magic = *in.read_bytes(4);
  if (!std::equal(magic.begin(), magic.end(), kIndexMagic) || u32() != kIndexVersion) {
    return std::nullopt;
  }
  GraphIndex index;
  index.format_version = *in.read_u8();
  index.second_byte = *in.read_u8();
  index.nodes_end = u64();
  index.identity.device = u64();
  index.identity.inode = u64();
  index.identity.size = u64();
  index.identity.modified_ns = static_cast<std::int64_t>(u64());
  index.identity.changed_ns = static_cast<std::int64_t>(u64());
  index.tail_digest = *in.read_id32();
  const std::uint64_t records = u32();
  const std::uint64_t parents = u32();
  const std::uint64_t predecessors = u32();
  if (body.size() != kHeaderBytes + records * kRecordBytes + (parents + predecessors) * 4) {
    return std::nullopt;
  }
  // The body's size was checked against the count, so the count sizes nothing the bytes lack.
  index.records.reserve(records);
  std::uint64_t expected_offset = kGraphHeaderBytes;
  for (std::uint64_t i = 0; i < records; ++i) {
    GraphIndexRecord& r = index.records.emplace_back();
    r.version_id = *in.read_id32();
    const auto change_id = *in.read_fixed<codec::ChangeId>();
    r.span.offset = u64();
    r.span.message_at = u64();
    r.span.manifest_at = u64();
    r.span.manifest_end = u64();
    r.span.end = u64();
    const std::uint64_t authored_at = u64();
    r.span.manifest_count = u32();
    const std::uint32_t restricted = u32();
    const std::uint32_t embargoed = u32();
    r.parents_first = u32();
    r.parent_count = u32();
    r.predecessors_first = u32();
    r.predecessor_count = u32();
    const std::uint32_t flags = u32();
    r.authored_unsigned = (flags & kAuthoredUnsigned) != 0;
    r.records_moves = (flags & kRecordsMoves) != 0;
    if (flags & kHasChangeId) r.change_id = change_id;
    if (flags & kHasAuthoredAt) r.authored_at = authored_at;
    if (flags & kHasCounts)
      r.manifest_counts = codec::ManifestCounts{r.span.manifest_count, restricted, embargoed};
    // Nodes lie back to back from the graph header on, each field run inside its node.
    const NodeSpan& s = r.span;
    if (s.offset != expected_offset || s.message_at < s.offset + 32 ||
        s.manifest_at < s.message_at + 4 || s.manifest_end < s.manifest_at + 4 ||
        s.end < s.manifest_end || std::uint64_t{r.parents_first} + r.parent_count > parents ||
        std::uint64_t{r.predecessors_first} + r.predecessor_count > predecessors) {
      return std::nullopt;
    }
    expected_offset = s.end;
  }
  if (expected_offset != index.nodes_end) return std::nullopt;
  index.parents.resize(parents);
  for (std::uint32_t& parent : index.parents) {
    parent = u32();
    if (parent != kAbsentParent && parent >= records) return std::nullopt;
  }
  index.predecessors.resize(predecessors);
  for (std::uint32_t& predecessor : index.predecessors) {
    predecessor = u32();
    if (predecessor != kAbsentParent && predecessor >= records) return std::nullopt;
  }
  // The graph file is in topological order and a node is numbered only once the nodes it names
  // are: a parent or predecessor at or after its own node (a loop, a node its own parent) is an
  // index this build never wrote, and a write that took its parents from it would detach history.
  for (std::size_t node = 0; node < index.records.size(); ++node) {
    for (const std::uint32_t parent : index.parents_of(node))
      if (parent != kAbsentParent && parent >= node) return std::nullopt;
    for (const std::uint32_t predecessor : index.predecessors_of(node))
      if (predecessor != kAbsentParent && predecessor >= node) return std::nullopt;
  }
  return index;
}

void index_append_nodes(GraphIndex& index, std::span<const ChangeNode> nodes,
                        std::span<const NodeSpan> spans) {
  for (std::size_t i = 0; i < nodes.size() && i < spans.size(); ++i) {
    const ChangeNode& node = nodes[i];
    GraphIndexRecord r;
    r.version_id = node.version_id;
    r.change_id = node.change_id;
    r.authored_at = node.authored_at;
    r.span = spans[i];
    r.manifest_counts = node.manifest.stored_counts();
    r.parents_first = static_cast<std::uint32_t>(index.parents.size());
    r.parent_count = static_cast<std::uint32_t>(node.parents.size());
    r.predecessors_first = static_cast<std::uint32_t>(index.predecessors.size());
    r.predecessor_count = static_cast<std::uint32_t>(node.predecessors.size());
    r.authored_unsigned = is_authored_unsigned(node);
    r.records_moves = !node.path_pairs.empty();
    // A parent is nearly always one of the last few nodes (the file is in topological order),
    // and a predecessor one of the recent ones, so the search runs from the newest back.
    const auto number_of = [&](const codec::Oid& id) {
      for (std::size_t at = index.records.size(); at > 0; --at) {
        if (index.records[at - 1].version_id == id) return static_cast<std::uint32_t>(at - 1);
      }
      return kAbsentParent;
    };
    for (const codec::Oid& parent : node.parents) index.parents.push_back(number_of(parent));
    for (const codec::Oid& predecessor : node.predecessors) {
      index.predecessors.push_back(number_of(predecessor));
    }
    index.records.push_back(std::move(r));
    index.nodes_end = spans[i].end;
  }
}

void index_seal_to(GraphIndex& index, ByteView file, const FileIdentity& identity) {
  if (index.records.empty()) index.nodes_end = kGraphHeaderBytes;
  index.identity = identity;
  if (file.size() >= 2) {
    index.format_version = file[0];
    index.second_byte = file[1];
  }
  const auto tail = tail_bytes(index, file);
  index.tail_digest = tail ? digest_of(*tail) : codec::Oid{};
}

IndexFit graph_index_fit(const GraphIndex& index, ByteView file, std::uint32_t file_count,
                         const FileIdentity& identity, std::int64_t index_written_ns) {
  if (file.size() < kGraphHeaderBytes || file[0] != index.format_version ||
      file[1] != index.second_byte || file_count < index.node_count() ||
      file.size() < index.nodes_end) {
    return IndexFit::kRebuild;
  }
  // The file's size and modification time are what tell it. The graph file is only ever grown
  // in place or replaced by a rename, so the same inode at the same size is the file indexed. A
  // copy that kept its times (a backup put back, a repository copied whole) is another inode with
  // the same bytes, and its index holds for it as for the original, unless the index was written
  // in the clock tick the file last changed in: a file renamed into place in that same tick
  // cannot be told from it.
  const bool same_stamp =
      identity.size == index.identity.size && identity.modified_ns == index.identity.modified_ns;
  if (same_stamp && file_count == index.node_count()) {
    const bool same_file =
        identity.device == index.identity.device && identity.inode == index.identity.inode;
    return same_file || identity.modified_ns < index_written_ns ? IndexFit::kCurrent
                                                                : IndexFit::kUnsettled;
  }
  // Only an append keeps the inode and adds nodes; the last indexed node's bytes, unchanged,
  // show the nodes before them were not rewritten in their place.
  if (identity.device != index.identity.device || identity.inode != index.identity.inode ||
      file_count == index.node_count()) {
    return IndexFit::kRebuild;
  }
  const auto tail = tail_bytes(index, file);
  if (!tail || digest_of(*tail) != index.tail_digest) return IndexFit::kRebuild;
  return IndexFit::kBehind;
}

fs::path graph_index_path(const StoreLayout& layout) {
  return layout.store_dir / kGraphIndexName;
}

std::optional<StoredGraphIndex> read_graph_index(const StoreLayout& layout) {
  const fs::path path = graph_index_path(layout);
  auto opened = open_regular_for_read(path, false);
  if (!opened) return std::nullopt;
  struct stat st {};
  if (::fstat(opened->fd.get(), &st) != 0) return std::nullopt;
  Bytes bytes;
  auto read =
      read_fd_into(opened->fd.get(), static_cast<std::size_t>(opened->size), bytes, kNoReadBound);
  if (!read || !*read) return std::nullopt;
  auto index = decode_graph_index(bytes);
  if (!index) return std::nullopt;
  return StoredGraphIndex{std::move(*index),
                          std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

IoResult save_graph_index(const StoreLayout& layout, const GraphIndex& index) {
  return write_derived_file(graph_index_path(layout), encode_graph_index(index));
}

}  // namespace varn::core
