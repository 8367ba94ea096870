/*
 * Finds the versions where a path's entry changes by looking up one entry per lineage version and
 * dropping repeats. Both public variants hand reduce_change_points a lookup lambda: absorb_targets
 * asks for the same path everywhere, blame_change_points takes each version's path from a map. The
 * reduction walks from the oldest version and turns the result round at the end.
 */
#include "varn-work/blame/change_points.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-core/engine/engine.hpp"

namespace varn::work {

std::vector<ChangePoint> reduce_change_points(std::span<const codec::Oid> lineage,
                                              const EntryView& entry_of) {
  std::vector<ChangePoint> kept;
  // The outer optional is empty until a first version has been seen, the inner one when the path
  // is absent. With a single optional, an absent oldest version would look like a repeat and be
  // dropped.
  std::optional<std::optional<codec::Oid>> last;
  for (auto it = lineage.rbegin(); it != lineage.rend(); ++it) {
    std::optional<codec::Oid> entry = entry_of(*it);
    if (last && *last == entry) continue;
    kept.push_back({*it, entry.has_value(), entry.value_or(codec::Oid{})});
    last = std::move(entry);
  }
  std::ranges::reverse(kept);
  return kept;
}

std::vector<ChangePoint> absorb_targets(std::span<const codec::Oid> lineage,
                                        const core::Engine& engine, std::string_view path) {
  return reduce_change_points(lineage, [&](const codec::Oid& version) {
    std::optional<codec::Oid> address;
    if (const auto entry = engine.graph_path_entry(version, path)) address = entry->address;
    return address;
  });
}

std::vector<ChangePoint> blame_change_points(std::span<const codec::Oid> lineage,
                                             const std::map<codec::Oid, std::string>& path_of,
                                             const core::Engine& engine) {
  return reduce_change_points(lineage, [&](const codec::Oid& version) {
    const auto named = path_of.find(version);
    if (named == path_of.end()) std::abort();  // the lineage walk names every version it visits
    std::optional<codec::Oid> address;
    if (const auto entry = engine.graph_path_entry(version, named->second)) {
      address = entry->address;
    }
    return address;
  });
}

}  // namespace varn::work
