#pragma once
// Small engine services between a verb and the engine's maps: loading several positions that
// share one store, taking a lane's version into a position, the position's never-materialized
// paths, reading an object together with the visibility it was sealed under, and the id list a
// view load starts from.

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/load.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_records.hpp"

namespace varn::core {

// One read-only engine per position, in the order given, over one read of the shared graph file
// and one scan of the shared objects directory. Every position must be over the first one's
// store directory; the first that is not fails the call (Backend) before anything is read. An
// empty list reads nothing.
codec::CodecResult<std::vector<Engine>> load_positions_from(
    std::span<const PositionToLoad> positions);

// Makes the engine's graph hold the version, importing it and the ancestry it needs from the
// graph file of the other layout's store. True when held already (nothing is read) or imported;
// false when that graph does not hold it either.
codec::CodecResult<bool> adopt_lane_versions(Engine& engine, const StoreLayout& other,
                                             const codec::Oid& version);

// Replaces the engine's set of paths never written to this position's disk.
void set_never_materialized(Engine& engine, PathSet paths);
bool is_never_materialized(const Engine& engine, std::string_view path);

// A stored object's recorded visibility, and what opening its content for the view's identity at
// the view's time gave. Only a failure to read the stored object fails the call.
struct ObjectWithVisibility {
  codec::Visibility visibility;
  codec::CodecResult<codec::Bytes> content;
};
codec::CodecResult<ObjectWithVisibility> read_object_with_visibility(
    const ReadView& view, const codec::Oid& address, std::string_view reader_identity);

// The version ids of the nodes, in order, with a copy of the id list.
std::pair<std::vector<codec::Oid>, std::optional<std::vector<codec::Oid>>> node_ids_with_list(
    std::span<const ChangeNode> nodes, const std::optional<std::vector<codec::Oid>>& ids);

}  // namespace varn::core
