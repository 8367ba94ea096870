#pragma once
// The reference point of persisting: the position's graph view as it was read (or last
// written), held by the engine under its own mutex.

#include <optional>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

// Records the baseline from the engine's graph view, the position's `heads` as read (absent
// when there was no file, which differs from an empty list) and the working nodes' ids. Reads
// the graph, so a withheld graph stops the program.
void record_graph_baseline(Engine& engine, const StoreLayout& layout,
                           const std::optional<std::vector<codec::Oid>>& heads_as_read,
                           std::vector<codec::Oid> working_ids);
// The same with the graph view snapshot the caller already built, so it is not built again.
void record_graph_baseline(Engine& engine, const StoreLayout& layout,
                           const std::optional<std::vector<codec::Oid>>& heads_as_read,
                           std::vector<codec::Oid> working_ids, ViewSnapshot snapshot);

}  // namespace varn::core
