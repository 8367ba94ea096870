#include "varn-core/store/verify.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "varn-codec/version_id.hpp"
#include "varn-core/graph/collection_queries.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/content_collectors.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/store/store_nodes.hpp"
#include "varn-core/store/working_change_file.hpp"

namespace varn::core {

using codec::CodecResult;
using codec::Oid;

namespace {

// A store whose `graph` is gone has lost the history that names its objects; verifying its
// objects against nothing would call it sound. A store that never recorded anything (no object,
// no heads, no operation log) has nothing to lose.
CodecResult<void> refuse_without_graph(const StoreLayout& layout, const RehashReport& objects) {
  std::error_code ec;
  const std::filesystem::path graph = graph_path(layout);
  if (std::filesystem::exists(std::filesystem::symlink_status(graph, ec))) return {};
  if (ec && ec != std::errc::no_such_file_or_directory) return {};
  std::vector<std::string> held;
  if (!objects.sizes.empty()) held.push_back(fmt::format("{} object(s)", objects.sizes.size()));
  const auto present = [](const std::filesystem::path& path) {
    std::error_code status_ec;
    return std::filesystem::exists(std::filesystem::symlink_status(path, status_ec));
  };
  if (present(heads_path(layout))) held.push_back("heads");
  if (present(ops_path(layout))) held.push_back("an operation log");
  if (held.empty()) return {};
  std::string listed = held.front();
  for (std::size_t i = 1; i < held.size(); ++i) {
    listed += (i + 1 == held.size() ? " and " : ", ") + held[i];
  }
  return std::unexpected(codec::CodecError::backend(fmt::format(
      "the graph file {} is missing, but the store holds {}: the history that names its objects "
      "is gone, so nothing can be verified against it. Restore `graph` from a backup or another "
      "copy of this repository; the objects alone cannot rebuild it",
      graph.string(), listed)));
}

// The primary's position and every registered lane's that is still this store's lane, judged
// against every version the store and its lanes hold.
std::vector<PositionRecordFault> store_position_faults(const StoreLayout& layout,
                                                       const std::vector<ChangeNode>& nodes) {
  std::vector<Oid> ids;
  ids.reserve(nodes.size());
  for (const ChangeNode& node : nodes) ids.push_back(node.version_id);
  std::sort(ids.begin(), ids.end());
  const HeldVersion held = [&ids](const Oid& id) {
    return std::binary_search(ids.begin(), ids.end(), id);
  };
  std::vector<PositionRecordFault> faults = position_record_faults(layout, held);
  for (const LaneRecord& lane : load_lane_registry(layout)) {
    if (!is_store_lane_dir(layout.store_dir, lane.path, lane.id)) continue;
    const StoreLayout position{layout.store_dir, lane.path / ".varn", layout.custody};
    for (PositionRecordFault& fault : position_record_faults(position, held)) {
      faults.push_back(std::move(fault));
    }
  }
  return faults;
}

// A parent no collected node holds is the edge of a shallow fetch only when the store records
// one, and only when the node naming it still hashes to its own id: a changed byte inside a
// parent id would otherwise read as an edge and hide the damage.
std::vector<GraphNodeFault> graph_node_faults(const StoreLayout& layout,
                                              const std::vector<ChangeNode>& nodes,
                                              std::size_t graph_count,
                                              const std::filesystem::path& working_file,
                                              std::size_t working_start) {
  std::vector<Oid> ids;
  ids.reserve(nodes.size());
  for (const ChangeNode& node : nodes) ids.push_back(node.version_id);
  std::sort(ids.begin(), ids.end());
  const bool shallow = load_shallow(layout).has_value();
  std::vector<GraphNodeFault> faults;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const ChangeNode& node = nodes[i];
    const std::filesystem::path file = i < graph_count      ? graph_path(layout)
                                       : i >= working_start ? working_file
                                                            : std::filesystem::path();
    std::optional<bool> mismatch;
    const auto changed = [&] {
      if (!mismatch) {
        auto recomputed = codec::compute_node_version_id(node);
        mismatch = !recomputed || *recomputed != node.version_id;
      }
      return *mismatch;
    };
    for (const Oid& parent : node.parents) {
      if (std::binary_search(ids.begin(), ids.end(), parent)) continue;
      if (shallow && !changed()) continue;
      faults.push_back({file, node.version_id, parent, changed()});
    }
  }
  return faults;
}

}  // namespace

CodecResult<VerifyReport> verify_repository(const std::filesystem::path& store_dir,
                                            const std::optional<std::set<Oid>>& keep) {
  const StoreLayout layout = StoreLayout::primary(store_dir);
  auto graph_nodes = load_graph(layout);
  if (!graph_nodes) return std::unexpected(graph_nodes.error());
  const std::size_t graph_count = graph_nodes->size();
  auto nodes = append_lane_nodes(std::move(*graph_nodes), layout);
  if (!nodes) return std::unexpected(nodes.error());
  const std::size_t working_start = nodes->size();
  if (auto working = load_working_change(layout)) {
    auto working_nodes = decode_graph_file(*working);
    if (!working_nodes) {
      return std::unexpected(named_file_error(working_change_path(layout), working_nodes.error()));
    }
    for (ChangeNode& node : *working_nodes) nodes->push_back(std::move(node));
  }

  const std::filesystem::path objects = objects_path(layout);
  auto rehash = rehash_objects_dir(objects);
  if (!rehash) return std::unexpected(rehash.error());
  if (auto missing_graph = refuse_without_graph(layout, *rehash); !missing_graph) {
    return std::unexpected(missing_graph.error());
  }
  // An object a writer moved from loose to packed while the directory was read can be seen in
  // neither place: the packs were read before it was packed, the loose files after its file
  // went. A repack writes the pack before it deletes the loose file, so looking the absent
  // addresses up again, packs first, finds every object that was there all along.
  {
    std::set<Oid> held_first;
    for (const auto& [address, _] : rehash->sizes) held_first.insert(address);
    const std::vector<Oid> unseen = missing_manifest_addresses(*nodes, held_first);
    auto again = rehash_addresses(objects, std::set<Oid>(unseen.begin(), unseen.end()));
    if (!again) return std::unexpected(again.error());
    for (const Oid& bad : again->bad) rehash->bad.push_back(bad);
    for (const auto& [address, size] : again->sizes) rehash->sizes.insert_or_assign(address, size);
  }
  auto lost = load_lost(layout);
  if (!lost) return std::unexpected(lost.error());
  auto burned = load_burn(layout);
  if (!burned) return std::unexpected(burned.error());

  VerifyReport report;
  for (const Oid& bad : rehash->bad) {
    if (std::find(report.corrupt.begin(), report.corrupt.end(), bad) == report.corrupt.end()) {
      report.corrupt.push_back(bad);
    }
  }

  std::set<Oid> held;
  for (const auto& [address, _] : rehash->sizes) held.insert(address);
  const std::vector<Oid> absent_list = missing_manifest_addresses(*nodes, held);
  const std::set<Oid> absent(absent_list.begin(), absent_list.end());
  std::vector<Oid> missing;
  for (const Oid& address : absent) {
    if (burned->contains(address)) {
      report.burned.push_back(address);
    } else if (lost->contains(address)) {
      report.acknowledged_lost.push_back(address);
    } else {
      missing.push_back(address);
    }
  }

  auto seeded = seed_id_lists<MissingReference>(missing);
  std::map<Oid, std::vector<MissingReference>> references(seeded.begin(), seeded.end());
  for (const ChangeNode& node : *nodes) {
    for (const auto& [path, entry] : node.manifest.entries()) {
      auto found = references.find(entry.address);
      if (found == references.end()) continue;
      MissingReference reference{node.version_id, node.message, path};
      auto& list = found->second;
      if (std::find(list.begin(), list.end(), reference) == list.end()) {
        list.push_back(std::move(reference));
      }
    }
  }
  for (auto& [address, list] : references) {
    report.missing.push_back(MissingObject{address, std::move(list)});
  }

  report.position_faults = store_position_faults(layout, *nodes);
  report.graph_faults =
      graph_node_faults(layout, *nodes, graph_count, working_change_path(layout), working_start);

  if (keep) report.unreachable = unreachable_index_entries(rehash->sizes, *keep);
  report.ok_count = held.size() - report.corrupt.size();
  return report;
}

}  // namespace varn::core
