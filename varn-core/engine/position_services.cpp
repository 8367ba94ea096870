/*
 * Builds engines from positions on disk and serves small requests against an engine already
 * loaded. The load of several positions goes in stages: it refuses a mixed list, reads what each
 * position holds for itself, reads once what the store shares, then joins the two. The first error
 * at a stage ends the load, so a caller gets an engine for the whole list or none. Content that
 * does not open is treated differently: its error travels inside a successful answer.
 */
#include "varn-core/engine/position_services.hpp"

#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/engine/adopt.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/state_files.hpp"

namespace varn::core {

codec::CodecResult<std::vector<Engine>> load_positions_from(
    std::span<const PositionToLoad> positions) {
  std::vector<Engine> engines;
  if (positions.empty()) return engines;
  const StoreLayout& first = positions.front().layout;
  // The whole list is compared before the first read. Paths are compared by their elements without
  // asking the disk, so two spellings of one directory count as different stores.
  for (const PositionToLoad& position : positions) {
    if (position.layout.store_dir != first.store_dir) {
      return std::unexpected(codec::CodecError::backend(
          fmt::format("load_positions_from: {} is over a different store than {}",
                      position.layout.store_dir.string(), first.store_dir.string())));
    }
  }
  const std::vector<PositionToLoad> list(positions.begin(), positions.end());
  auto rows = load_view_identity(list);
  // A position whose identity failed to load ends the call here, before the cost of reading the
  // shared graph and scanning the objects.
  for (auto& row : rows) {
    if (!row) return std::unexpected(std::move(row.error()));
  }
  auto nodes = load_graph_shared(first);
  if (!nodes) return std::unexpected(std::move(nodes.error()));
  auto scan = scan_objects_dir_unlisted(objects_path(first));
  if (!scan) return std::unexpected(std::move(scan.error()));
  auto loaded = load_view_parts(list, std::move(rows), *nodes, *scan);
  engines.reserve(loaded.size());
  // Returning from inside the loop also drops the engines already moved out, so no partial list
  // escapes.
  for (auto& engine : loaded) {
    if (!engine) return std::unexpected(std::move(engine.error()));
    engines.push_back(std::move(*engine));
  }
  return engines;
}

codec::CodecResult<bool> adopt_lane_versions(Engine& engine, const StoreLayout& other,
                                             const codec::Oid& version) {
  engine.check_graph();
  // Asking the engine first keeps an unreadable lane graph from failing a call whose version is
  // already here.
  if (engine.graph_node(version) != nullptr) return true;
  auto lane = load_lane_graph(other);
  if (!lane) return std::unexpected(std::move(lane.error()));
  return import_versions(engine, other, *lane, version);
}

void set_never_materialized(Engine& engine, PathSet paths) {
  engine.never_materialized_paths = std::move(paths);
}

bool is_never_materialized(const Engine& engine, std::string_view path) {
  // The match is on the exact path: with "dir/b.txt" in the set, "dir" answers false.
  return engine.never_materialized_paths.contains(std::string(path));
}

codec::CodecResult<ObjectWithVisibility> read_object_with_visibility(const ReadView& view,
                                                                     const codec::Oid& address,
                                                                     std::string_view) {
  auto object = view.engine.objects().read_object(address);
  if (!object) return std::unexpected(std::move(object.error()));
  // The visibility is taken from the stored object and not from the opening, so content embargoed
  // until 500 and read at 499 still reports its visibility, beside an Embargoed error.
  return ObjectWithVisibility{
      (*object)->visibility,
      codec::read_sealed_object(**object, address, view.engine.keyring, view.now)};
}

std::pair<std::vector<codec::Oid>, std::optional<std::vector<codec::Oid>>> node_ids_with_list(
    std::span<const ChangeNode> nodes, const std::optional<std::vector<codec::Oid>>& ids) {
  std::vector<codec::Oid> out;
  out.reserve(nodes.size());
  for (const ChangeNode& node : nodes) out.push_back(node.version_id);
  // The list is passed through untouched, so an absent list stays distinct from an empty one.
  return {std::move(out), ids};
}

}  // namespace varn::core
