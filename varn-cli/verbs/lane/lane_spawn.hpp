#pragma once
// Spawning a lane: a directory beside the primary whose `.varn/` points at the primary's store,
// seeded at the primary's finalized tip, registered with this session as owner and filled with
// the tree its hold may read.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn-cli/outcome.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

struct LaneNewOptions {
  std::optional<std::string> name;
  std::optional<std::filesystem::path> at;
  std::optional<std::string> ticket;  // the ticket handle, not the value as typed
  bool hold_restricted = false;
  bool again = false;
};

struct LaneSpawn {
  std::string id;
  std::filesystem::path dir;
  std::string session;
};

// The `--ticket` value as a lane id: leading '#' dropped, a bare number made "t<number>", any
// other value unchanged.
std::string ticket_handle(std::string_view ticket);

enum class LaneIdAvailability : std::uint8_t { kFree, kRegistered, kOnDisk };
// Whether a lane may take the id: no registered lane has it as its id or its name, and (when
// the default lanes directory is known) nothing of that name lies there.
LaneIdAvailability lane_id_availability(const Workspace& workspace, std::string_view id,
                                        const std::optional<std::filesystem::path>& lanes_dir);

std::expected<LaneSpawn, CliError> create_lane(Workspace& workspace, const LaneNewOptions& options);

}  // namespace varn::cli
