#pragma once
// The integrity check of a store: every stored object re-hashed, every address a recorded change
// names but the store lacks reported with the changes that name it, and every position file that
// names a version the store lacks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/store/position_names.hpp"

namespace varn::core {

// One change that names a missing address: its version id, its description and the manifest
// path.
struct MissingReference {
  codec::Oid version;
  std::string description;
  std::string path;
  bool operator==(const MissingReference&) const = default;
};

struct MissingObject {
  codec::Oid address;
  std::vector<MissingReference> references;
  bool operator==(const MissingObject&) const = default;
};

struct UnreachableEntry {
  codec::Oid address;
  std::uint64_t size = 0;  // bytes on disk
  bool packed = false;
  bool operator==(const UnreachableEntry&) const = default;
};

// A change node that names a parent the store does not hold, where that absence is not a shallow
// history's edge: the store records no shallow fetch, or the node's bytes no longer give its own
// version id (a byte of it, the parent's included, was changed).
struct GraphNodeFault {
  std::filesystem::path file;  // the graph file, or a working-change file
  codec::Oid version;
  codec::Oid parent;
  bool id_mismatch = false;
  bool operator==(const GraphNodeFault&) const = default;
};

struct VerifyReport {
  std::vector<codec::Oid> corrupt;
  // In ascending address order.
  std::vector<MissingObject> missing;
  std::vector<codec::Oid> acknowledged_lost;
  std::vector<codec::Oid> burned;
  // Present only when a keep set was given.
  std::optional<std::vector<UnreachableEntry>> unreachable;
  std::uint64_t ok_count = 0;
  // With a keep set widened by the age rule: how many of the objects it spared nothing
  // references.
  std::uint64_t kept_by_hour_rule = 0;
  // The primary's position files, then each lane's, that name a version no change of the store
  // holds.
  std::vector<PositionRecordFault> position_faults;
  // In the order the nodes were collected, one per absent parent.
  std::vector<GraphNodeFault> graph_faults;
};

// Reads only and takes no lock. With a keep set the report lists the held objects it lacks.
codec::CodecResult<VerifyReport> verify_repository(
    const std::filesystem::path& store_dir,
    const std::optional<std::set<codec::Oid>>& keep = std::nullopt);

}  // namespace varn::core
