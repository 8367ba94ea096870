#pragma once
// Who a lane belongs to and how many lanes share the store. A lane records the session that
// spawned it; sessions are told apart by `VARN_SESSION`, else by an id derived once per process
// from the clock and the process id.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/wire.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// Nanoseconds since the Unix epoch.
__extension__ typedef unsigned __int128 SessionNanos;

// SipHash-1-3 of the bytes under two zero 64-bit keys.
std::uint64_t siphash13_zero_keys(codec::ByteView bytes);

// The session id for an environment value (absent when `VARN_SESSION` is unset), a time and a
// process id: the value trimmed when it is valid UTF-8 and not blank, else "session-" and six
// hex digits of the hash of the time (16 little-endian bytes) and the process id (4 bytes).
std::string session_id_for(std::optional<std::string_view> env_value, SessionNanos nanos,
                           std::uint32_t pid);
// This process's session id: computed on the first call, the same for the rest of the process.
std::string session_id();
// Whether the session is named by VARN_SESSION, and so is still this one in the next run.
bool session_outlives_process();

// "lane-" and six hex digits of the same hash over the time and the process id.
std::string lane_id_for(SessionNanos nanos, std::uint32_t pid);
// A fresh lane id, hashed at the moment of the call (never cached).
std::string mint_lane_id();

// Where lanes of the repository at `root` go by default: beside the root, never inside it, in
// "<root's name>-lanes".
std::expected<std::filesystem::path, CliError> lanes_dir_for_root(
    const std::filesystem::path& root);

// A lane's recorded owner compared with this session.
struct LaneOwnership {
  enum class Kind : std::uint8_t { kMine, kForeign, kUnowned };
  Kind kind = Kind::kUnowned;
  std::string owner;  // the recorded owner, for kForeign
  bool operator==(const LaneOwnership&) const = default;
};
LaneOwnership lane_owned_by_session(const Workspace& workspace, std::string_view lane_id);
// The phrase listings and refusals use for an ownership.
std::string ownership_text(const LaneOwnership& ownership);

// The refusal of a primary-only command (in backticks, as typed) inside a lane.
CliError lane_gate_refusal(std::string_view command, std::string_view lane_id);

// The first registered lane, in id order, whose id or name is the text.
std::expected<core::LaneRecord, CliError> find_lane(const Workspace& workspace,
                                                    std::string_view id_or_name);

// A destructive lane action: its command as refusals quote it, and what it refuses to do.
struct LaneAction {
  std::string_view command;
  std::string_view clause;
};
inline constexpr LaneAction kLaneRmAction{
    "`varn lane rm`", "refusing to delete it (its uncaptured work dies with the directory)"};
inline constexpr LaneAction kLaneDeregisterAction{"`varn lane rm --deregister`",
                                                  "refusing to drop its registry entry"};

// The lane the action may touch: from the primary only, and only this session's lane unless
// `reap_others`.
std::expected<core::LaneRecord, CliError> resolve_lane_for_action(const Workspace& workspace,
                                                                  const LaneAction& action,
                                                                  std::string_view id_or_name,
                                                                  bool reap_others);

// Whether the record's directory is that lane of this store: real directories whose
// `.varn/lane-id` is the id and whose `.varn/store` names this store. A registry path may since
// hold another repository's lane of the same id.
bool dir_is_lane(const Workspace& workspace, const core::LaneRecord& record);

// Refused when a registered lane other than `naming_id` has the name as its id or its name.
std::expected<void, CliError> check_lane_name_free(const Workspace& workspace,
                                                   std::string_view name,
                                                   std::optional<std::string_view> naming_id);

// Deletes the lane's directory marker-last. Nothing there is success; a directory that is not
// this store's lane is refused untouched; a failure names the path and how to finish the reap
// (`rerun` is the command to re-run, in backticks).
std::expected<void, CliError> reap_lane_dir(const Workspace& workspace,
                                            const core::LaneRecord& record, std::string_view rerun);

// Whether the lane's spawn ended before it made the lane's folder: a registered name with no
// folder behind it, which no later spawn finishes and no verb can work in.
bool lane_never_made(const Workspace& workspace, const core::LaneRecord& record);

// The number of lanes the store's registry holds, from any position, but for those never made.
std::size_t lane_count(const Workspace& workspace);
// The same on the primary; absent when the handle is itself a lane.
std::optional<std::size_t> primary_lane_count(const Workspace& workspace);

}  // namespace varn::work
