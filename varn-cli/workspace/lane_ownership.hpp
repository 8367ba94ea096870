#pragma once
// Who a lane belongs to and how many lanes share the store. A lane records the session that
// spawned it; sessions are told apart by `VARN_SESSION`, else by an id derived once per process
// from the clock and the process id.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "varn-codec/wire.hpp"

namespace varn::cli {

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

// A lane's recorded owner compared with this session.
struct LaneOwnership {
  enum class Kind : std::uint8_t { kMine, kForeign, kUnowned };
  Kind kind = Kind::kUnowned;
  std::string owner;  // the recorded owner, for kForeign
  bool operator==(const LaneOwnership&) const = default;
};
LaneOwnership lane_owned_by_session(const Workspace& workspace, std::string_view lane_id);

// The number of lanes the store's registry holds, from any position.
std::size_t lane_count(const Workspace& workspace);
// The same on the primary; absent when the handle is itself a lane.
std::optional<std::size_t> primary_lane_count(const Workspace& workspace);

}  // namespace varn::cli
