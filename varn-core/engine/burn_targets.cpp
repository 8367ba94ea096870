#include "varn-core/engine/burn_targets.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "varn-codec/manifest.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/store/store_nodes.hpp"

namespace varn::core {

namespace {

using codec::Oid;

bool burn_same_bytes(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// Calls visit(path, address) for every entry of the manifest. Canonical stored bytes are walked as
// they lie, so no map is built for the thousands of versions a long history holds; the views stay
// valid while the manifest lives.
template <class Visit>
void burn_walk_entries(const codec::Manifest& manifest, Visit&& visit) {
  auto raw = manifest.raw_bytes();
  if (const auto* stored = std::get_if<codec::RawManifestBytes>(&raw)) {
    codec::ByteCursor in(stored->bytes);
    std::uint32_t walked = 0;
    for (; walked < stored->count; ++walked) {
      auto path = in.read_len_slice();
      if (!path) break;
      auto address = in.read_id32();
      if (!address) break;
      if (!codec::skip_visibility(in)) break;
      visit(codec::as_text(*path), *address);
    }
    // The bytes were validated when they were deferred; should they not walk after all, the map
    // answers instead (an entry seen twice changes nothing).
    if (walked == stored->count) return;
  }
  for (const auto& [path, entry] : manifest.entries()) visit(std::string_view(path), entry.address);
}

// path_targets_in over the stored nodes, then the engine's graph in topological order.
PathTargets burn_targets_over(const Engine& engine, const std::vector<ChangeNode>& stored,
                              std::string_view path) {
  const auto& topo = engine.graph_topo_order();
  std::vector<const ChangeNode*> versions;
  versions.reserve(stored.size() + topo.size());
  for (const ChangeNode& node : stored) versions.push_back(&node);
  versions.insert(versions.end(), topo.begin(), topo.end());
  return path_targets_in(versions, path);
}

}  // namespace

PathTargets path_targets_in(std::span<const ChangeNode* const> versions, std::string_view path) {
  const std::string wanted = codec::to_slash_path(path);
  PathTargets out;
  // Every other path met with each address, as views into the manifests walked; only the
  // addresses that turn out to be targets are copied out at the end.
  std::unordered_map<Oid, std::vector<std::string_view>> elsewhere;
  std::unordered_set<Oid> walked;
  walked.reserve(versions.size());
  for (const ChangeNode* node : versions) {
    if (node == nullptr || !walked.insert(node->version_id).second) continue;
    burn_walk_entries(node->manifest, [&](std::string_view entry_path, const Oid& address) {
      if (burn_same_bytes(entry_path, wanted)) {
        std::vector<Oid>& ids = out.versions[address];
        if (std::find(ids.begin(), ids.end(), node->version_id) == ids.end()) {
          ids.push_back(node->version_id);
        }
        return;
      }
      std::vector<std::string_view>& paths = elsewhere[address];
      for (std::string_view known : paths) {
        if (burn_same_bytes(known, entry_path)) return;
      }
      paths.push_back(entry_path);
    });
  }
  for (const auto& [address, _] : out.versions) {
    auto found = elsewhere.find(address);
    if (found == elsewhere.end()) continue;
    std::vector<std::string> paths(found->second.begin(), found->second.end());
    std::sort(paths.begin(), paths.end(), codec::PathLess{});
    out.shared_with.emplace(address, std::move(paths));
  }
  return out;
}

codec::CodecResult<PathTargets> store_path_targets(const Engine& engine, const StoreLayout& layout,
                                                   std::string_view path) {
  auto stored = store_nodes_with_lanes_shared(layout);
  if (!stored) return std::unexpected(stored.error());
  return burn_targets_over(engine, *stored, path);
}

codec::CodecResult<std::map<Oid, std::vector<Oid>>> grant_targets(const Engine& engine,
                                                                  const StoreLayout& layout,
                                                                  std::string_view path) {
  auto targets = store_path_targets(engine, layout, path);
  if (!targets) return std::unexpected(targets.error());
  return std::move(targets->versions);
}

codec::CodecResult<PathTargets> burn_targets(const Engine& engine, const StoreLayout& layout,
                                             std::span<const OpRecord> ops, std::string_view path) {
  auto stored = store_nodes_with_lanes_shared(layout);
  if (!stored) return std::unexpected(stored.error());
  constexpr std::size_t kWorkingSlot = 1;
  for (const OpRecord& record : ops) {
    const std::optional<Bytes>& working = record.view[kWorkingSlot];
    if (!working || working->empty()) continue;
    auto shared = std::make_shared<const codec::Bytes>(*working);
    auto nodes = decode_graph_file(*shared, shared);
    if (!nodes) continue;
    for (ChangeNode& node : *nodes) stored->push_back(std::move(node));
  }
  return burn_targets_over(engine, *stored, path);
}

}  // namespace varn::core
