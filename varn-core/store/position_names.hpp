#pragma once
// The position's records that name versions: `heads`, `working`, `tip`, and the parents of the
// versions its `working-change` holds. Each must name a version the store's graph or the
// position's own working change holds: one damaged byte in any of them otherwise reads as a
// position with no parent, whose status shows every file added and whose next signature is a
// root holding the whole tree. Reading them never writes.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

// What is wrong with one copy of a position file.
struct PositionCopyFault {
  enum class Kind : std::uint8_t {
    kNamesUnheld,  // it names a version nothing holds
    kDoesNotHash,  // a version `working-change` holds does not hash to the id it carries
  };
  Kind kind = Kind::kNamesUnheld;
  codec::Oid named;
  bool operator==(const PositionCopyFault&) const = default;
};

// One position file at fault.
struct PositionRecordFault {
  std::filesystem::path file;
  // The entry's name: "working-change", "heads", "working" or "tip".
  std::string entry;
  PositionCopyFault fault;
  bool operator==(const PositionRecordFault&) const = default;
};

using HeldVersion = std::function<bool(const codec::Oid&)>;

// The first fault of one copy of the entry: a version it names that `held` does not answer for
// (the ids of `heads`, the one id of `working` and `tip`, the parents of each version of
// `working-change`), else a version of `working-change` that does not hash to its id. A copy not of
// its entry's shape has none here: its loader reads it as absent or refuses it with its own
// message.
std::optional<PositionCopyFault> position_copy_fault(std::string_view entry,
                                                     std::span<const std::uint8_t> bytes,
                                                     const HeldVersion& held);

// Every fault of the position's records as they are on disk, one per file, in the order
// working-change (whose versions the others name), heads, working, tip; a file that is missing
// or unreadable has none here. None at all unless some file names a version `held` does not
// answer for: a working-change version that does not hash to its id is reported only beside one.
std::vector<PositionRecordFault> position_record_faults(const StoreLayout& layout,
                                                        const HeldVersion& held);

// The ids the store's graph file and the position's working change hold, read from disk; none
// when either cannot be read or decoded.
std::optional<HeldVersion> held_versions_on_disk(const StoreLayout& layout);

}  // namespace varn::core
