#pragma once
// The versions of a first-parent lineage at which one path's entry changed. A version whose
// entry equals the one before it cannot have introduced a line, so blame and absorb read content
// only at these points. Only manifest entries are read here, never content.

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::core {
class Engine;
}

namespace varn::work {

struct ChangePoint {
  codec::Oid version{};
  bool present = false;
  codec::Oid address{};  // meaningful only when present
  bool operator==(const ChangePoint&) const = default;
};

// A version's entry for the path: its content address, or none when the path is absent there.
using EntryView = std::function<std::optional<codec::Oid>(const codec::Oid& version)>;

// The reduction both variants share. `lineage` is newest first; the answer is newest first and
// keeps, of each run of equal entries, the oldest version (where that content first appeared).
std::vector<ChangePoint> reduce_change_points(std::span<const codec::Oid> lineage,
                                              const EntryView& entry_of);

// One fixed path looked up in every version; a version the graph does not hold counts as absent.
std::vector<ChangePoint> absorb_targets(std::span<const codec::Oid> lineage,
                                        const core::Engine& engine, std::string_view path);

// Each version's own name for the path, from `path_of`, so a renamed file keeps its history. A
// lineage version missing from `path_of` is a caller's bug and stops the program.
std::vector<ChangePoint> blame_change_points(std::span<const codec::Oid> lineage,
                                             const std::map<codec::Oid, std::string>& path_of,
                                             const core::Engine& engine);

}  // namespace varn::work
