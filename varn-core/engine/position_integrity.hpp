#pragma once
// The open's check of the position's records that name versions (store/position_names.hpp), and
// what the position's operation log says of a file that names one nothing holds.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_names.hpp"

namespace varn::core {

// What the position's operation log says of a faulty file.
struct PositionRecordHistory {
  struct Writer {
    std::uint32_t number = 0;
    std::string kind;
    std::string description;
    // The file holds now what that operation left in it.
    bool holds_now = false;
    bool operator==(const Writer&) const = default;
  };
  // The newest operation whose copy of the file differs from the copy before it.
  std::optional<Writer> last_writer;
  // The newest operation whose copy names only held versions: restoring it mends the file.
  std::optional<std::uint32_t> sound_copy;
  bool operator==(const PositionRecordHistory&) const = default;
};

// The open's check, over an engine loaded with its graph and the `working` and `tip` it read. What
// the loaded graph holds passes at once; only an id it lacks sends the check to the disk, where
// the graph file's ids and the working change are read afresh (twice, should a writer have moved
// the position between the reads), so a version this position merely does not reach is no fault.
std::optional<PositionRecordFault> find_position_record_fault(
    const Engine& engine, const StoreLayout& layout, const std::optional<codec::Oid>& working,
    const std::optional<codec::Oid>& tip);

PositionRecordHistory position_record_history(const StoreLayout& layout,
                                              const PositionRecordFault& fault,
                                              const HeldVersion& held);

}  // namespace varn::core
