#include "varn-core/store/state_files.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <set>

#include "varn-codec/invariant.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/file_removal.hpp"
#include "varn-core/store/graph_index.hpp"
#include "varn-core/store/indexed_graph.hpp"
#include "varn-core/store/listings.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/mapped_file.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/pack.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::CodecError;
using codec::CodecResult;

namespace {

// Whether the directory holds anything but empty subdirectories; a directory that cannot be
// listed counts as holding something, so nothing unseen is called safe to remove.
bool state_holds_any_file(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return !is_not_found_error(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return true;
    std::error_code kind_ec;
    if (!it->is_directory(kind_ec) || kind_ec || state_holds_any_file(it->path())) return true;
  }
  return static_cast<bool>(ec);
}

// The graph is written right after the identity when a store is made, so a store with its
// `identity` and no `graph` is what an `init` stopped between the two leaves behind; one that
// holds objects had a history and lost it.
std::string state_missing_graph_message(const StoreLayout& layout) {
  const std::string store = layout.store_dir.string();
  if (state_holds_any_file(objects_path(layout))) {
    return fmt::format(
        "the store {} has no graph file {} but holds objects: the history that names them is "
        "gone. Do not remove {}; restore its graph file from a backup",
        store, graph_path(layout).string(), store);
  }
  std::error_code ec;
  const bool holds_key = fs::symlink_status(id_path(layout), ec).type() != fs::file_type::not_found;
  const std::string incomplete = fmt::format(
      "the store {} is incomplete: it has no graph file, as when `varn init` is stopped before it "
      "finishes",
      store);
  if (holds_key) {
    return fmt::format(
        "{}. It holds a key ({}): keep a copy of that file, then remove {} and run `varn init` "
        "again",
        incomplete, id_path(layout).string(), store);
  }
  return fmt::format(
      "{}. It holds no key and no objects, so removing {} and running `varn init` again is safe",
      incomplete, store);
}

// The graph file as this process last read or wrote it, held open: while the descriptor is held
// the file's inode names that file alone, so a file found under the same inode later is the same
// file, grown in place at most. Its counted nodes never change there, so what was learnt of them
// holds; only nodes appended since need reading.
struct KnownGraph {
  std::shared_ptr<const void> pin;  // keeps the file open
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  GraphExtent extent;
};

std::mutex g_known_graph_mutex;
std::optional<KnownGraph> g_known_graph;

void remember_graph(std::shared_ptr<const void> pin, std::uint64_t device, std::uint64_t inode,
                    GraphExtent extent) {
  std::lock_guard guard(g_known_graph_mutex);
  g_known_graph.emplace(KnownGraph{std::move(pin), device, inode, std::move(extent)});
}

void remember_graph(OwnedFd fd, GraphExtent extent) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return;
  remember_graph(std::make_shared<const OwnedFd>(std::move(fd)),
                 static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                 std::move(extent));
}

void forget_graph() {
  std::lock_guard guard(g_known_graph_mutex);
  g_known_graph.reset();
}

// The extent of the open graph file `fd` (`st` its status, `header` its first bytes) from what
// this process knows of it, taken out of that memory; none when it knows nothing of this file or
// the file no longer reads as it did.
std::optional<GraphExtent> known_extent(int fd, const struct stat& st, codec::ByteView header) {
  std::lock_guard guard(g_known_graph_mutex);
  if (!g_known_graph) return std::nullopt;
  if (g_known_graph->device != static_cast<std::uint64_t>(st.st_dev) ||
      g_known_graph->inode != static_cast<std::uint64_t>(st.st_ino)) {
    return std::nullopt;
  }
  codec::ByteCursor in(header);
  const auto version = in.read_u8();
  const auto second = in.read_u8();
  const auto count = in.read_u32();
  const GraphExtent& known = g_known_graph->extent;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!version || !second || !count || *version != known.summary.version ||
      *second != known.summary.second_byte || *count < known.summary.ids.size() ||
      size < known.end) {
    return std::nullopt;
  }
  GraphExtent extent = std::move(g_known_graph->extent);
  g_known_graph.reset();
  const auto added = static_cast<std::uint32_t>(*count - extent.summary.ids.size());
  if (added == 0) return extent;
  auto records = read_at(fd, extent.end, static_cast<std::size_t>(size - extent.end));
  if (!records || !extend_graph_extent(extent, *records, added)) return std::nullopt;
  return extent;
}

// A Backend failure to decode the graph file, named; errors of other kinds keep their kind.
CodecError graph_decode_error(const fs::path& path, const CodecError& error) {
  if (error.kind() == codec::CodecErrorKind::Backend) {
    return CodecError::backend("the graph file " + path.string() +
                               " does not decode: " + std::string(error.backend_message()));
  }
  return named_file_error(path, error);
}

enum class Missing { kEmpty, kRequired };
enum class Manifests { kDecoded, kDeferred, kIndexed };

// The nodes an index holds. Each node's fields are read from the file, not through the mapping,
// and its manifest is deferred over the mapping without being walked again: the mapping's pages
// are brought in only for the manifests a verb reads. None when a node does not lie where its
// record says; the caller then reads the file whole.
std::optional<std::vector<ChangeNode>> nodes_at_index(const GraphIndex& index,
                                                      const MappedFile& mapped,
                                                      const codec::SharedBytes& file) {
  std::vector<ChangeNode> nodes;
  nodes.reserve(index.node_count());
  for (const GraphIndexRecord& record : index.records) {
    const NodeSpan& span = record.span;
    // The node as if its manifest had no entries: the fields before them, a zero count, then
    // the fields after them.
    auto bare = std::make_shared<codec::Bytes>();
    if (!mapped.read_at(span.offset, span.manifest_at + 4 - span.offset, *bare)) {
      return std::nullopt;
    }
    const std::size_t count_at = bare->size() - 4;
    codec::ByteCursor count_bytes(codec::ByteView(*bare).subspan(count_at));
    if (*count_bytes.read_u32() != span.manifest_count) return std::nullopt;
    std::fill(bare->begin() + static_cast<std::ptrdiff_t>(count_at), bare->end(), 0);
    if (!mapped.read_at(span.manifest_end, span.end - span.manifest_end, *bare)) {
      return std::nullopt;
    }
    // Where its fields lie in those bytes.
    const NodeSpan within{0,
                          span.message_at - span.offset,
                          span.manifest_at - span.offset,
                          span.manifest_at - span.offset + 4,
                          bare->size(),
                          0};
    auto read = decode_indexed_node(codec::SharedBytes(std::move(bare)), index.format_version,
                                    within, std::nullopt);
    if (!read || read->version_id != record.version_id) return std::nullopt;
    ChangeNode node = std::move(*read);
    auto manifest = codec::Manifest::deferred_validated(
        file, span.manifest_at + 4, span.manifest_end, span.manifest_count, record.manifest_counts);
    if (!manifest) return std::nullopt;
    node.manifest = std::move(*manifest);
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// The index of the mapped graph file. The stored one serves where it is current (unless
// `trust_stored` is false); one behind an append is brought up to it by reading the appended nodes
// alone, and saved. Otherwise the file is read whole and its index built in memory, saved only
// where the stored one was unsettled (a writer's refresh_graph_index builds one that does not
// fit); `decoded` then takes the nodes read. The index is derived: a failure to write it is no
// failure of this read.
CodecResult<GraphIndex> index_of_graph(const StoreLayout& layout, const MappedFile& mapped,
                                       const codec::SharedBytes& file, bool trust_stored,
                                       std::vector<ChangeNode>& decoded) {
  codec::ByteCursor in(file.view());
  auto header = in.read_format_header();
  auto count = header ? in.read_u32() : CodecResult<std::uint32_t>(std::unexpected(header.error()));
  if (!count) {
    auto nodes = decode_graph_file(file.view(), file);
    if (!nodes) return std::unexpected(std::move(nodes.error()));
    decoded = std::move(*nodes);
    return GraphIndex{};
  }
  const FileIdentity& identity = mapped.identity();
  std::optional<StoredGraphIndex> stored = read_graph_index(layout);
  IndexFit fit = IndexFit::kRebuild;
  if (stored) {
    GraphIndex& index = stored->index;
    fit = graph_index_fit(index, file.view(), *count, identity, stored->written_ns);
    if (fit == IndexFit::kCurrent && trust_stored) return std::move(index);
    if (fit == IndexFit::kBehind && trust_stored) {
      std::vector<NodeSpan> spans;
      auto added =
          decode_graph_nodes(file, header->version, index.nodes_end,
                             *count - static_cast<std::uint32_t>(index.node_count()), spans);
      if (added) {
        index_append_nodes(index, *added, spans);
        index_seal_to(index, file.view(), identity);
        (void)save_graph_index(layout, index);
        return std::move(index);
      }
    }
  }
  std::vector<NodeSpan> spans;
  auto nodes = decode_graph_nodes(file, header->version, in.position(), *count, spans);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  GraphIndex index;
  index_append_nodes(index, *nodes, spans);
  index_seal_to(index, file.view(), identity);
  if (fit == IndexFit::kUnsettled) (void)save_graph_index(layout, index);
  decoded = std::move(*nodes);
  return index;
}

// Every node of the mapped graph file with manifests deferred over the mapping. Where the index
// beside it is current, no manifest is walked: the nodes are read at their spans; where it is
// behind an append, only the appended nodes are walked, and the index is brought up to them.
// Otherwise the file is read whole. `end` is set to where the counted nodes end.
CodecResult<std::vector<ChangeNode>> load_through_index(const StoreLayout& layout,
                                                        const MappedFile& mapped,
                                                        const codec::SharedBytes& file,
                                                        std::size_t& end) {
  std::vector<ChangeNode> decoded;
  auto index = index_of_graph(layout, mapped, file, true, decoded);
  if (!index) return std::unexpected(std::move(index.error()));
  end = static_cast<std::size_t>(index->nodes_end);
  if (!decoded.empty() || index->node_count() == 0) return decoded;
  if (auto nodes = nodes_at_index(*index, mapped, file)) return std::move(*nodes);
  index = index_of_graph(layout, mapped, file, false, decoded);
  if (!index) return std::unexpected(std::move(index.error()));
  end = static_cast<std::size_t>(index->nodes_end);
  return decoded;
}

// Whether the file at the path is no longer the one mapped: a writer appended to it or renamed a
// new one over it while it was read.
bool graph_moved_on(const fs::path& path, const MappedFile& mapped) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_size) != mapped.identity().size ||
         static_cast<std::uint64_t>(st.st_ino) != mapped.identity().inode;
}

// A missing graph file is no nodes, or the stopped-init message where one is required; another
// failure names the file.
CodecResult<std::vector<ChangeNode>> missing_or_unread(const StoreLayout& layout,
                                                       const fs::path& path, Missing missing,
                                                       const std::error_code& error) {
  if (!is_not_found_error(error)) return std::unexpected(read_file_error(path, error));
  if (missing == Missing::kEmpty) return std::vector<ChangeNode>{};
  return std::unexpected(CodecError::backend(state_missing_graph_message(layout)));
}

// A decoding failure names the graph file.
CodecResult<std::vector<ChangeNode>> named_decode(const fs::path& path,
                                                  CodecResult<std::vector<ChangeNode>> nodes) {
  if (!nodes) return std::unexpected(graph_decode_error(path, nodes.error()));
  return nodes;
}

// A read that fails while a writer appends (the count it read names nodes past the bytes it
// mapped) is tried again over the file as it stands, a few times.
constexpr int kGraphReadAttempts = 3;

CodecResult<std::vector<ChangeNode>> load_graph_with(const StoreLayout& layout, Missing missing,
                                                     Manifests manifests) {
  const fs::path path = graph_path(layout);
  for (int attempt = 1;; ++attempt) {
    // Nodes that stay deferred past this read keep the bytes they were read from. Unless an
    // index vouches for them those bytes are a copy, so damage done to the file in place
    // afterwards (varn only appends to it, but a user or a failing disk may not) cannot reach
    // them.
    // What a load learns of the file is kept, so the next persist appends without reading it
    // again.
    if (manifests == Manifests::kDeferred) {
      auto read = read_with_retry_held(path, missing == Missing::kRequired);
      if (!read) return missing_or_unread(layout, path, missing, read.error());
      auto decoded = decode_graph_file_extent(
          codec::SharedBytes(std::make_shared<const codec::Bytes>(std::move(read->bytes))));
      if (!decoded) return named_decode(path, std::unexpected(std::move(decoded.error())));
      remember_graph(std::move(read->fd), std::move(decoded->second));
      return std::move(decoded->first);
    }
    auto mapped = map_with_retry(path, missing == Missing::kRequired);
    if (!mapped) return missing_or_unread(layout, path, missing, mapped.error());
    const codec::SharedBytes file = shared_bytes_of(*mapped);
    CodecResult<std::vector<ChangeNode>> nodes;
    if (manifests == Manifests::kDecoded) {
      nodes = decode_graph_file(file.view());
    } else {
      std::size_t end = 0;
      nodes = load_through_index(layout, **mapped, file, end);
      if (nodes) {
        codec::ByteCursor in(file.view());
        const auto version = in.read_u8();
        const auto second = in.read_u8();
        if (version && second) {
          const FileIdentity& identity = (*mapped)->identity();
          remember_graph(*mapped, identity.device, identity.inode,
                         graph_extent_of(*nodes, *version, *second, end));
        }
      }
    }
    if (!nodes && attempt < kGraphReadAttempts && graph_moved_on(path, **mapped)) continue;
    return named_decode(path, std::move(nodes));
  }
}

}  // namespace

CodecResult<std::vector<ChangeNode>> load_graph(const StoreLayout& layout) {
  return load_graph_with(layout, Missing::kEmpty, Manifests::kDecoded);
}

CodecResult<std::vector<ChangeNode>> load_graph_shared(const StoreLayout& layout) {
  return load_graph_with(layout, Missing::kEmpty, Manifests::kDeferred);
}

CodecResult<std::vector<ChangeNode>> load_graph_required(const StoreLayout& layout) {
  return load_graph_with(layout, Missing::kRequired, Manifests::kIndexed);
}

CodecResult<std::shared_ptr<const IndexedGraph>> load_graph_indexed(
    const StoreLayout& layout, std::span<const codec::Oid> must_hold) {
  const fs::path path = graph_path(layout);
  bool trust_stored = true;
  for (int attempt = 1;; ++attempt) {
    auto mapped = map_with_retry(path, true);
    if (!mapped) {
      auto missing = missing_or_unread(layout, path, Missing::kRequired, mapped.error());
      return std::unexpected(std::move(missing.error()));
    }
    const codec::SharedBytes file = shared_bytes_of(*mapped);
    std::vector<ChangeNode> decoded;
    auto index = index_of_graph(layout, **mapped, file, trust_stored, decoded);
    if (!index) {
      if (attempt < kGraphReadAttempts && graph_moved_on(path, **mapped)) continue;
      return std::unexpected(graph_decode_error(path, index.error()));
    }
    const FileIdentity& identity = (*mapped)->identity();
    auto graph = std::make_shared<const IndexedGraph>(file, identity, std::move(*index));
    if (trust_stored && decoded.empty()) {
      bool holds_all = true;
      for (const codec::Oid& id : must_hold) holds_all = holds_all && graph->number_of(id);
      if (!holds_all) {
        trust_stored = false;
        continue;
      }
    }
    remember_graph(*mapped, identity.device, identity.inode, graph->extent());
    return graph;
  }
}

CodecResult<std::optional<GraphSummary>> load_graph_summary(const StoreLayout& layout) {
  auto bytes = read_with_retry(graph_path(layout));
  if (!bytes) {
    if (is_not_found_error(bytes.error())) return std::optional<GraphSummary>{};
    return std::unexpected(read_file_error(graph_path(layout), bytes.error()));
  }
  auto summary = read_graph_summary(*bytes);
  if (!summary) return std::unexpected(summary.error());
  return std::optional<GraphSummary>(std::move(*summary));
}

namespace {

void refresh_graph_index_from(const StoreLayout& layout, std::optional<StoredGraphIndex> stored);

// The index as it stands before an append to the graph file (`st`, held open by the appender).
// A store copied whole (`cp -a`, a backup put back) keeps an index that vouches for the copy by
// its times but names the original's inode, and the append changes those times: sealed to this
// file first, the index is then only behind the append, and the refresh after it reads the
// appended nodes alone instead of every node in the file.
std::optional<StoredGraphIndex> index_before_append(const StoreLayout& layout,
                                                    const struct stat& st) {
  std::optional<StoredGraphIndex> stored = read_graph_index(layout);
  if (!stored || (stored->index.identity.device == static_cast<std::uint64_t>(st.st_dev) &&
                  stored->index.identity.inode == static_cast<std::uint64_t>(st.st_ino))) {
    return stored;
  }
  auto mapped = map_with_retry(graph_path(layout), false);
  if (!mapped) return stored;
  const FileIdentity& identity = (*mapped)->identity();
  if (identity.device != static_cast<std::uint64_t>(st.st_dev) ||
      identity.inode != static_cast<std::uint64_t>(st.st_ino)) {
    return stored;
  }
  const codec::SharedBytes file = shared_bytes_of(*mapped);
  codec::ByteCursor in(file.view());
  const auto header = in.read_format_header();
  const auto count = header ? in.read_u32() : CodecResult<std::uint32_t>(0);
  if (!header || !count) return stored;
  if (graph_index_fit(stored->index, file.view(), *count, identity, stored->written_ns) ==
      IndexFit::kCurrent) {
    index_seal_to(stored->index, file.view(), identity);
  }
  return stored;
}

}  // namespace

CodecResult<GraphAppend> append_graph_for_persist(const StoreLayout& layout,
                                                  std::span<const ChangeNode* const> nodes) {
  const fs::path path = graph_path(layout);
  auto opened = open_growing_file(path);
  if (!opened) {
    const std::error_code error = opened.error();
    // A rewrite renames a file of its own into place, which needs none of these to be writable.
    if (is_not_found_error(error) || error == std::errc::too_many_symbolic_link_levels ||
        error == std::errc::permission_denied || error == std::errc::operation_not_permitted) {
      return GraphAppend::kRewrite;
    }
    return std::unexpected(read_file_error(path, error));
  }
  OwnedFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(read_file_error(path, std::error_code(errno, std::generic_category())));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  auto header = read_at(fd.get(), 0, kGraphHeaderBytes);
  if (!header) return std::unexpected(read_file_error(path, header.error()));
  std::optional<GraphExtent> extent = known_extent(fd.get(), st, *header);
  if (!extent) {
    auto bytes = read_at(fd.get(), 0, size);
    if (!bytes) return std::unexpected(read_file_error(path, bytes.error()));
    auto read = read_graph_extent(*bytes);
    if (!read) return std::unexpected(graph_decode_error(path, read.error()));
    extent = std::move(*read);
  }
  if (graph_file_needs_rewrite(extent->summary)) return GraphAppend::kRewrite;

  // Which offered ids the file holds, in one pass over its ids: the offer is what a save added,
  // a handful, where the file holds the whole history.
  std::set<codec::Oid> offered_ids;
  for (const ChangeNode* node : nodes) offered_ids.insert(node->version_id);
  std::set<codec::Oid> held;
  for (const codec::Oid& id : extent->summary.ids) {
    if (offered_ids.contains(id)) held.insert(id);
  }
  std::vector<const ChangeNode*> added;
  for (const ChangeNode* node : nodes) {
    if (is_authored_unsigned(*node) || held.contains(node->version_id)) continue;
    // Appended, it would follow a child the file holds: only a rewrite keeps ancestors first.
    if (std::ranges::binary_search(extent->missing_parents, node->version_id)) {
      return GraphAppend::kRewrite;
    }
    added.push_back(node);
  }
  if (added.empty()) {
    remember_graph(std::move(fd), std::move(*extent));
    return GraphAppend::kCurrent;
  }
  std::optional<StoredGraphIndex> index = index_before_append(layout, st);
  const Bytes records = encode_graph_records(added);
  codec::ByteWriter count;
  count.write_u32_len(extent->summary.ids.size() + added.size());
  auto count_bytes = std::move(count).finish();
  if (!count_bytes) invariant_broken(codec::codec_error_display(count_bytes.error()));
  if (auto appended =
          append_counted(fd.get(), path, extent->end, records, kGraphCountOffset, *count_bytes);
      !appended) {
    return std::unexpected(write_file_error(path, appended.error()));
  }
  if (extend_graph_extent(*extent, records, static_cast<std::uint32_t>(added.size()))) {
    remember_graph(std::move(fd), std::move(*extent));
  }
  refresh_graph_index_from(layout, std::move(index));
  return GraphAppend::kAppended;
}

void refresh_graph_index(const StoreLayout& layout) {
  refresh_graph_index_from(layout, read_graph_index(layout));
}

namespace {

void refresh_graph_index_from(const StoreLayout& layout, std::optional<StoredGraphIndex> stored) {
  // Only the index is brought up to the file: no node is built, and where the index is behind an
  // append only the appended nodes are read.
  auto mapped = map_with_retry(graph_path(layout), false);
  if (!mapped) return;
  const codec::SharedBytes file = shared_bytes_of(*mapped);
  codec::ByteCursor in(file.view());
  const auto header = in.read_format_header();
  const auto count = header ? in.read_u32() : CodecResult<std::uint32_t>(0);
  if (!header || !count) return;
  const FileIdentity& identity = (*mapped)->identity();
  GraphIndex index;
  std::uint64_t from = in.position();
  std::uint32_t to_read = *count;
  if (stored) {
    const IndexFit fit =
        graph_index_fit(stored->index, file.view(), *count, identity, stored->written_ns);
    if (fit == IndexFit::kCurrent) return;
    if (fit == IndexFit::kBehind) {
      index = std::move(stored->index);
      from = index.nodes_end;
      to_read = *count - static_cast<std::uint32_t>(index.node_count());
    }
  }
  std::vector<NodeSpan> spans;
  auto added = decode_graph_nodes(file, header->version, from, to_read, spans);
  if (!added) return;
  index_append_nodes(index, *added, spans);
  index_seal_to(index, file.view(), identity);
  (void)save_graph_index(layout, index);
}

}  // namespace

IoResult save_graph(const StoreLayout& layout, const ChangeGraph& graph) {
  forget_graph();
  auto written = write_atomic(graph_path(layout), encode_graph_file(graph_topo_order(graph)));
  if (written) refresh_graph_index(layout);
  return written;
}

std::expected<GraphWrite, std::error_code> save_graph_for_persist(const StoreLayout& layout,
                                                                  const ChangeGraph& graph) {
  auto bytes = encode_graph_for_persist(graph);
  if (!bytes) return GraphWrite::kNotWritten;
  forget_graph();
  if (auto written = write_atomic(graph_path(layout), *bytes); !written) {
    return std::unexpected(written.error());
  }
  refresh_graph_index(layout);
  return GraphWrite::kWritten;
}

CodecResult<std::string> load_identity_name(const StoreLayout& layout) {
  const fs::path path = identity_path(layout);
  auto bytes = read_with_retry_missing(path, kShortTextBound);
  if (!bytes) return std::unexpected(read_file_error(path, bytes.error(), kShortTextBound));
  auto text = codec::require_utf8(*bytes);
  if (!text) return std::unexpected(named_file_error(path, text.error()));
  // No store is made without a name, so a file without one was damaged: signing under an empty
  // name would file changes under no author.
  if (trim_unicode_space(*text).empty()) {
    return std::unexpected(codec::CodecError::backend(fmt::format(
        "malformed .varn/identity: it holds no name, and every store is made with one — write "
        "the identity name this repository was made with back into {} (its key's comment in "
        "id.pub is that name followed by @varn)",
        path.string())));
  }
  return std::string(*text);
}

std::optional<ShallowState> load_shallow(const StoreLayout& layout) {
  auto bytes = read_short_state_file(shallow_path(layout));
  if (!bytes) return std::nullopt;
  const std::string_view text = codec::as_text(*bytes);
  if (!is_valid_utf8(text)) return std::nullopt;
  const auto keys = codec::parse_key_values(text);
  const auto width_it = keys.find("width");
  if (width_it == keys.end()) return std::nullopt;
  const auto width = codec::parse_plus_decimal_u64(width_it->second);
  if (!width || *width == 0) return std::nullopt;
  ShallowState state{*width, {}};
  if (auto asked = keys.find("asked"); asked != keys.end()) state.asked = asked->second;
  return state;
}

IoResult save_shallow(const StoreLayout& layout, std::uint64_t width, std::string_view asked) {
  if (width == 0) return remove_state_file(shallow_path(layout));
  return write_atomic(shallow_path(layout), "width = " + std::to_string(width) +
                                                "\nasked = " + std::string(asked) + "\n");
}

std::optional<DeferredBodies> load_deferred_bodies(const StoreLayout& layout) {
  auto bytes = read_short_state_file(deferred_bodies_path(layout));
  if (!bytes) {
    if (is_not_found_error(bytes.error())) return std::nullopt;
    return DeferredBodies{};
  }
  const auto keys = codec::parse_key_values(codec::utf8_lossy(codec::as_text(*bytes)));
  DeferredBodies out;
  if (auto it = keys.find("remote"); it != keys.end()) out.remote = it->second;
  if (auto it = keys.find("asked"); it != keys.end()) out.asked = it->second;
  return out;
}

IoResult save_deferred_bodies(const StoreLayout& layout, std::string_view remote,
                              std::string_view asked) {
  return write_atomic(deferred_bodies_path(layout),
                      "remote = " + std::string(remote) + "\nasked = " + std::string(asked) + "\n");
}

CodecResult<std::optional<std::string>> load_clone_unfinished(const StoreLayout& layout) {
  const fs::path file = clone_unfinished_path(layout);
  auto bytes = read_short_state_file(file);
  if (!bytes) {
    if (is_not_found_error(bytes.error())) return std::nullopt;
    return std::unexpected(read_file_error(file, bytes.error(), kShortTextBound));
  }
  const auto keys = codec::parse_key_values(codec::utf8_lossy(codec::as_text(*bytes)));
  const auto url = keys.find("url");
  if (url == keys.end() || url->second.empty()) {
    return std::unexpected(
        CodecError::backend(fmt::format("{} is damaged: it names no url", file.string())));
  }
  return std::optional<std::string>(url->second);
}

IoResult save_clone_unfinished(const StoreLayout& layout, std::string_view url) {
  return write_atomic(clone_unfinished_path(layout), "url = " + std::string(url) + "\n");
}

IoResult remove_clone_unfinished(const StoreLayout& layout) {
  return remove_state_file(clone_unfinished_path(layout));
}

CodecResult<std::set<codec::Oid>> load_lost(const StoreLayout& layout) {
  auto bytes = read_with_retry(lost_path(layout));
  if (!bytes) {
    if (is_not_found_error(bytes.error())) return std::set<codec::Oid>{};
    return std::unexpected(read_file_error(lost_path(layout), bytes.error()));
  }
  return decode_id_set(*bytes, "lost");
}

IoResult save_lost(const StoreLayout& layout, const std::set<codec::Oid>& lost) {
  if (lost.empty()) return remove_state_file(lost_path(layout));
  return write_atomic(lost_path(layout), encode_id_set(lost));
}

CodecResult<ObjectTotals> count_store_objects(const StoreLayout& layout) {
  const fs::path objects = objects_path(layout);
  // The loose names are listed before the packs are read: a repack writes its pack before it
  // deletes the loose files, so an object it moves meanwhile is counted in its pack, and its
  // loose file, gone by the time it is measured, is passed over. A file that vanished since its
  // listing is never an error by itself.
  auto listed = list_store_dir(objects);
  if (!listed) return std::unexpected(listed.error());
  auto packs = list_packs(objects);
  if (!packs) return std::unexpected(packs.error());
  ObjectTotals totals;
  // An object is counted once however many copies the store holds: a repack killed between
  // writing its pack and deleting the loose files leaves both (the bytes still count).
  std::set<codec::Oid> packed;
  std::vector<codec::Oid> vanished;
  for (const PackFile& pack : *packs) {
    std::error_code ec;
    const auto size = fs::file_size(pack.path, ec);
    if (ec && is_not_found_error(ec)) continue;
    if (ec) return std::unexpected(read_file_error(pack.path, ec));
    for (const auto& [address, entry] : pack.entries) {
      if (packed.insert(address).second) totals.objects += 1;
    }
    totals.bytes += size;
  }
  for (const fs::path& entry : *listed) {
    const std::string name = entry.filename().string();
    if (!is_loose_object_name(name)) continue;
    const auto address = codec::parse_hex_id<codec::Oid>(name);
    const bool also_packed = address && packed.contains(*address);
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0) {
      const std::error_code ec(errno, std::generic_category());
      if (!is_not_found_error(ec)) return std::unexpected(read_file_error(entry, ec));
      if (address && !also_packed) vanished.push_back(*address);
      continue;
    }
    if (!also_packed) totals.objects += 1;
    totals.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  if (vanished.empty()) return totals;
  // A loose file gone since the packs were read was moved by a repack that finished meanwhile:
  // its object is in a pack now.
  auto fresh = list_packs(objects);
  if (!fresh) return std::unexpected(fresh.error());
  for (const codec::Oid& address : vanished) {
    for (const PackFile& pack : *fresh) {
      const auto found = pack.entries.find(address);
      if (found == pack.entries.end()) continue;
      totals.objects += 1;
      totals.bytes += found->second.length;
      break;
    }
  }
  return totals;
}

}  // namespace varn::core
