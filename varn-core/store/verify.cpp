#include "varn-core/store/verify.hpp"

#include <algorithm>
#include <map>

#include "varn-core/engine/content_collectors.hpp"
#include "varn-core/graph/collection_queries.hpp"
#include "varn-core/store/burn_file.hpp"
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

CodecResult<VerifyReport> verify_repository(const std::filesystem::path& store_dir,
                                            const std::optional<std::set<Oid>>& keep) {
  const StoreLayout layout = StoreLayout::primary(store_dir);
  auto nodes = store_nodes_with_lanes(layout);
  if (!nodes) return std::unexpected(nodes.error());
  if (auto working = load_working_change(layout)) {
    auto working_nodes = decode_graph_file(*working);
    if (!working_nodes) {
      return std::unexpected(named_file_error(working_change_path(layout), working_nodes.error()));
    }
    for (ChangeNode& node : *working_nodes) nodes->push_back(std::move(node));
  }

  auto rehash = rehash_objects_dir(objects_path(layout));
  if (!rehash) return std::unexpected(rehash.error());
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

  if (keep) report.unreachable = unreachable_index_entries(rehash->sizes, *keep);
  report.ok_count = held.size() - report.corrupt.size();
  return report;
}

}  // namespace varn::core
