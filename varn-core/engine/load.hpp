#pragma once
// Loading a repository's Engine from its store and position directories: the identity name and
// the record files always, the change graph only when the verb declared `graph`, the object
// store only when it declared `objects`. Loading reads only and takes no lock; it yields a whole
// Engine or the first failure.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/position_view.hpp"

namespace varn::core {

codec::CodecResult<Engine> load_engine_state(const StoreLayout& layout, std::filesystem::path root,
                                             bool graph, bool objects);

// The last step of a load: reads the nine record files of the layout into an Engine that takes
// over the identity text, the graph and the object store.
codec::CodecResult<Engine> load_custody_entries(const StoreLayout& layout,
                                                std::filesystem::path root,
                                                std::string identity_text, ChangeGraph graph,
                                                ObjectStore objects);

// One position of several loaded over one store.
struct PositionToLoad {
  StoreLayout layout;
  std::filesystem::path root;
};

// What one position contributes before the shared reads: its identity text, its `heads` as read
// (absent without a file) and its working nodes.
struct PositionView {
  std::string identity_text;
  ViewParts parts;
};

// One row per position, in order; a position's first failure is its row.
std::vector<codec::CodecResult<PositionView>> load_view_identity(
    const std::vector<PositionToLoad>& positions);

// One Engine per position with both parts, built from the shared graph-file nodes and the one
// scan of the objects directory; a position's failure never stops the others.
std::vector<codec::CodecResult<Engine>> load_view_parts(
    const std::vector<PositionToLoad>& positions,
    std::vector<codec::CodecResult<PositionView>> rows, const std::vector<ChangeNode>& graph_nodes,
    const ObjectsDirScan& scan);

// Every version the store's graph file holds, in file order (ancestors first), read through the
// file's index: no manifest is walked or copied, each stays deferred over the mapped file. A
// missing file is no versions, as for a store whose graph was never written.
codec::CodecResult<std::vector<ChangeNode>> load_store_versions(const StoreLayout& layout);

// The engine of a relay's (or any bare) store directory, both parts loaded.
codec::CodecResult<Engine> load_engine_at(const std::filesystem::path& store_dir);

}  // namespace varn::core
