#include "varn-core/engine/load.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "varn-core/engine/graph_baseline.hpp"
#include "varn-core/store/attestation_files.hpp"
#include "varn-core/store/burn_file.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/grant_files.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/object_digests.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/position_view.hpp"
#include "varn-core/store/state_files.hpp"

namespace varn::core {

using codec::CodecResult;
using codec::Oid;

namespace {

std::vector<Oid> ids_of(const std::vector<ChangeNode>& nodes) {
  std::vector<Oid> ids;
  ids.reserve(nodes.size());
  for (const ChangeNode& node : nodes) ids.push_back(node.version_id);
  return ids;
}

// A file that does not read or decode names itself, so the user knows which of the files under
// `.varn/` is damaged; errors of other kinds (locked custody among them) keep their kind, which
// callers act on. A version this build does not read keeps its kind too, named.
codec::CodecError custody_file_error(const std::filesystem::path& file,
                                     const codec::CodecError& error) {
  if (error.kind() != codec::CodecErrorKind::Backend &&
      error.kind() != codec::CodecErrorKind::UnsupportedFormat) {
    return error;
  }
  return named_file_error(file, error);
}

}  // namespace

CodecResult<Engine> load_custody_entries(const StoreLayout& layout, std::filesystem::path root,
                                         std::string identity_text, ChangeGraph graph,
                                         ObjectStore objects) {
  auto keyring = load_position_keyring(layout);
  if (!keyring) return std::unexpected(custody_file_error(keyring_path(layout), keyring.error()));
  auto escrow = load_escrow(layout, escrow_path(layout));
  if (!escrow) return std::unexpected(custody_file_error(escrow_path(layout), escrow.error()));
  auto grants = load_manifest(layout);
  if (!grants) return std::unexpected(custody_file_error(manifest_path(layout), grants.error()));
  auto deposits = load_deposits(layout);
  // Named by its loader, damage with its mending hint.
  if (!deposits) return std::unexpected(deposits.error());
  auto purges = load_purges(layout);
  if (!purges) return std::unexpected(custody_file_error(purges_path(layout), purges.error()));
  auto conflicts = load_conflicts(layout);
  if (!conflicts) return std::unexpected(conflicts.error());
  ConflictMap resolved = load_resolved(layout);
  auto attestations = load_attestations(layout);
  // Named by its loader.
  if (!attestations) return std::unexpected(attestations.error());
  auto burn = load_burn(layout);
  if (!burn) return std::unexpected(burn.error());

  Engine engine(std::move(root), std::move(identity_text));
  engine.replace_graph(std::move(graph));
  engine.objects() = std::move(objects);
  engine.keyring = std::move(*keyring);
  engine.escrow = std::move(*escrow);
  engine.grants = std::move(*grants);
  engine.deposits = std::move(*deposits);
  engine.purges.insert(purges->begin(), purges->end());
  engine.conflicts = std::move(*conflicts);
  engine.resolved = std::move(resolved);
  engine.attestations = std::move(*attestations);
  engine.burn = std::move(*burn);
  return engine;
}

CodecResult<Engine> load_engine_state(const StoreLayout& layout, std::filesystem::path root,
                                      bool graph, bool objects) {
  auto identity = load_identity_name(layout);
  if (!identity) return std::unexpected(identity.error());

  ChangeGraph change_graph;
  std::optional<std::vector<Oid>> heads;
  std::vector<Oid> working_ids;
  std::optional<ViewParts> view;
  std::shared_ptr<const IndexedGraph> stored;
  if (graph) {
    auto parts = load_view_heads(layout);
    if (!parts) return std::unexpected(parts.error());
    // The store's versions stay in the mapped file; the engine builds a node as it is asked for.
    working_ids = ids_of(parts->working_versions);
    // A listed head the index lacks may be a working version, or the index may lie.
    std::vector<Oid> stored_heads;
    if (parts->heads) {
      for (const Oid& head : *parts->heads)
        if (std::find(working_ids.begin(), working_ids.end(), head) == working_ids.end())
          stored_heads.push_back(head);
    }
    auto indexed = load_graph_indexed(layout, stored_heads);
    if (!indexed) return std::unexpected(indexed.error());
    heads = parts->heads;
    view = std::move(*parts);
    stored = std::move(*indexed);
  } else {
    change_graph.withheld = 1;
  }

  ObjectStore object_store;
  if (objects) {
    // Loose objects are found by name as the verb reads them; only the work that needs every
    // object lists them.
    auto scan = scan_objects_dir_unlisted(objects_path(layout));
    if (!scan) return std::unexpected(scan.error());
    object_store = open_object_store(*scan);
  } else {
    object_store.set_withheld(true);
  }

  auto engine = load_custody_entries(layout, std::move(root), std::move(*identity),
                                     std::move(change_graph), std::move(object_store));
  if (!engine) return engine;
  if (graph) {
    engine->replace_graph_indexed(std::move(stored), std::move(*view));
    record_graph_baseline(*engine, layout, heads, std::move(working_ids));
  }
  // Read only when a comparison first asks, so verbs that never compare pay nothing for it.
  if (objects) engine->object_digests = object_digests_at(layout);
  return engine;
}

std::vector<CodecResult<PositionView>> load_view_identity(
    const std::vector<PositionToLoad>& positions) {
  std::vector<CodecResult<PositionView>> rows;
  rows.reserve(positions.size());
  for (const PositionToLoad& position : positions) {
    auto identity = load_identity_name(position.layout);
    if (!identity) {
      rows.emplace_back(std::unexpected(identity.error()));
      continue;
    }
    auto parts = load_view_heads(position.layout);
    if (!parts) {
      rows.emplace_back(std::unexpected(parts.error()));
      continue;
    }
    rows.emplace_back(PositionView{std::move(*identity), std::move(*parts)});
  }
  return rows;
}

std::vector<CodecResult<Engine>> load_view_parts(const std::vector<PositionToLoad>& positions,
                                                 std::vector<CodecResult<PositionView>> rows,
                                                 const std::vector<ChangeNode>& graph_nodes,
                                                 const ObjectsDirScan& scan) {
  std::vector<CodecResult<Engine>> out;
  out.reserve(positions.size());
  for (std::size_t i = 0; i < positions.size() && i < rows.size(); ++i) {
    if (!rows[i]) {
      out.emplace_back(std::unexpected(rows[i].error()));
      continue;
    }
    PositionView& view = *rows[i];
    const std::vector<Oid> working_ids = ids_of(view.parts.working_versions);
    const std::optional<std::vector<Oid>> heads = view.parts.heads;
    ChangeGraph graph = assemble_node_store(std::move(view.parts), graph_nodes);
    auto engine =
        load_custody_entries(positions[i].layout, positions[i].root, std::move(view.identity_text),
                             std::move(graph), open_object_store(scan));
    if (engine) record_graph_baseline(*engine, positions[i].layout, heads, working_ids);
    out.push_back(std::move(engine));
  }
  return out;
}

CodecResult<std::vector<ChangeNode>> load_store_versions(const StoreLayout& layout) {
  // The indexed read waits for a missing file (one a writer is about to rename into place);
  // where no file is expected, an absent one is simply an empty history.
  std::error_code ec;
  if (std::filesystem::status(graph_path(layout), ec).type() ==
      std::filesystem::file_type::not_found) {
    return std::vector<ChangeNode>{};
  }
  return load_graph_required(layout);
}

CodecResult<Engine> load_engine_at(const std::filesystem::path& store_dir) {
  return load_engine_state(StoreLayout::primary(store_dir), store_dir, true, true);
}

}  // namespace varn::core
