// The store's graph file, read as the store opens it: manifests deferred over the file's buffer,
// and read whole with every manifest decoded at once. Both readers accept the same files and read
// the same nodes; a deferred manifest answers lookups, counts and its address walk as its decoded
// map does; the summary lists the file's ids; the nodes re-encode to a file that decodes to them
// again; and persisting the graph assembled from them, canonical manifests copied as they stand,
// writes the nodes that re-encoding them one by one writes.

#include <vector>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_view.hpp"
#include "varn-core/store/state_files.hpp"

using namespace varn;
using codec::ChangeNode;
using codec::Manifest;

namespace {

std::vector<const ChangeNode*> graph_node_ptrs(const std::vector<ChangeNode>& nodes) {
  std::vector<const ChangeNode*> out;
  out.reserve(nodes.size());
  for (const ChangeNode& node : nodes) out.push_back(&node);
  return out;
}

// A file of format 1 or 2 marks its nodes; written again they are format 14.
std::vector<ChangeNode> graph_as_rewritten(std::vector<ChangeNode> nodes) {
  for (ChangeNode& node : nodes) node.from_unsigned_format = false;
  return nodes;
}

// Called on a deferred manifest before anything decodes it.
void graph_check_deferred(const Manifest& deferred) {
  const Manifest reference = codec::manifest_clone(deferred);
  const codec::ManifestMap& map = reference.entries();
  const auto raw = deferred.raw_bytes();
  if (const auto* bytes = std::get_if<codec::RawManifestBytes>(&raw)) {
    // Canonical: every answer comes from the bytes, and must be the map's.
    VARN_FUZZ_EXPECT(bytes->count == map.size());
    VARN_FUZZ_EXPECT(deferred.counts() == Manifest(map).counts());
    std::vector<codec::Oid> addresses;
    for (const auto& [path, entry] : map) addresses.push_back(entry.address);
    VARN_FUZZ_EXPECT(codec::manifest_addresses(deferred) == addresses);
    // Each lookup walks the bytes: a sample of at most 64 paths keeps a long manifest linear.
    const std::size_t step = map.size() / 64 + 1;
    std::size_t i = 0;
    for (const auto& [path, entry] : map) {
      if (i++ % step == 0) VARN_FUZZ_EXPECT(deferred.lookup(path) == entry.address);
    }
    VARN_FUZZ_EXPECT(!deferred.is_decoded());
  } else {
    VARN_FUZZ_EXPECT(std::holds_alternative<codec::ManifestUnavailable>(raw));
  }
  VARN_FUZZ_EXPECT(deferred.entries() == map);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const core::StoreLayout layout = fuzz::store_with(core::EntryKind::kGraph, data, size);
  auto deferred = core::load_graph_shared(layout);
  auto decoded = core::load_graph(layout);
  auto summary = core::load_graph_summary(layout);
  VARN_FUZZ_EXPECT(deferred.has_value() == decoded.has_value());
  if (!decoded) return 0;

  VARN_FUZZ_EXPECT(summary.has_value() && summary->has_value());
  std::vector<codec::Oid> ids;
  bool unsigned_node = false;
  for (const ChangeNode& node : *decoded) {
    ids.push_back(node.version_id);
    unsigned_node = unsigned_node || core::is_authored_unsigned(node);
  }
  VARN_FUZZ_EXPECT((*summary)->ids == ids);
  VARN_FUZZ_EXPECT((*summary)->has_unsigned_node == unsigned_node);

  VARN_FUZZ_EXPECT(deferred->size() == decoded->size());
  for (const ChangeNode& node : *deferred)
    graph_check_deferred(codec::manifest_clone(node.manifest));
  VARN_FUZZ_EXPECT(*deferred == *decoded);

  const codec::Bytes encoded = core::encode_graph_file(graph_node_ptrs(*decoded));
  auto again = core::decode_graph_file(encoded);
  VARN_FUZZ_EXPECT(again.has_value());
  VARN_FUZZ_EXPECT(*again == graph_as_rewritten(*decoded));
  VARN_FUZZ_EXPECT(core::encode_graph_file(graph_node_ptrs(*again)) == encoded);

  // The graph a verb loads, persisted the fast way and the plain way.
  const core::ChangeGraph graph = core::assemble_node_store(core::ViewParts{}, *deferred);
  const auto order = core::graph_topo_order(graph);
  VARN_FUZZ_EXPECT(order.size() == graph.nodes.size());
  if (auto persisted = core::encode_graph_for_persist(graph)) {
    auto fast = core::decode_graph_file(*persisted);
    VARN_FUZZ_EXPECT(fast.has_value());
    auto plain = core::decode_graph_file(core::encode_graph_file(order));
    VARN_FUZZ_EXPECT(plain.has_value());
    VARN_FUZZ_EXPECT(*fast == *plain);
  }
  return 0;
}
