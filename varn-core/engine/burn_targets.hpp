#pragma once
// What a burn of one path would destroy: every content address a recorded version holds at
// exactly that path, the versions holding each, and which of those addresses other paths record
// too. Capture files identical bytes once, so destroying an address destroys every path that
// shares it; burn planning must see that before anything is deleted.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/op_log_file.hpp"

namespace varn::core {

struct PathTargets {
  // Content address to the ids of the versions recording exactly the path with it, each once, in
  // the order the versions were walked.
  std::map<codec::Oid, std::vector<codec::Oid>> versions;
  // For the addresses of `versions` that some other path records as well: those paths, each once,
  // in path order. An address only this path records is absent.
  std::map<codec::Oid, std::vector<std::string>> shared_with;
};

// One walk over the manifests of the versions given. A version id met again is not walked again:
// the id is a digest over the manifest, so its entries cannot differ.
PathTargets path_targets_in(std::span<const ChangeNode* const> versions, std::string_view path);

// path_targets_in over every version the store records (its graph file's versions and each lane's
// working change), then the engine's graph in topological order. A file that cannot be read or
// decoded is the codec error.
codec::CodecResult<PathTargets> store_path_targets(const Engine& engine, const StoreLayout& layout,
                                                   std::string_view path);
// The versions map of store_path_targets alone.
codec::CodecResult<std::map<codec::Oid, std::vector<codec::Oid>>> grant_targets(
    const Engine& engine, const StoreLayout& layout, std::string_view path);

// What a burn plans from: every version store_path_targets walks, then the working-change
// versions that this position's operation records keep in their view snapshots. A version `undo`
// or `op restore` stepped away from stays in the graph file without being in the engine's view,
// and a working version a later capture replaced lives on only in those snapshots; either still
// names its bytes, so a burn that skipped them would leave them on disk. A snapshot that does not
// decode is skipped: it names no version a burn could find.
codec::CodecResult<PathTargets> burn_targets(const Engine& engine, const StoreLayout& layout,
                                             std::span<const OpRecord> ops, std::string_view path);

}  // namespace varn::core
