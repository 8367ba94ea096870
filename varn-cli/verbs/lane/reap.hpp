#pragma once
// Ending lanes: `varn lane rm` reaps one (or, with `--deregister`, drops only its registry
// entry) and `varn lane gc` sweeps the unnamed lanes that landed or went stale. Neither records
// an operation: the registry is not view state, and an undo must never bring a lane back.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

// What the sweep did with one registered lane, with the text its report line carries.
struct SweepVerdict {
  enum class Kind : std::uint8_t { kReaped, kKept, kFailed };
  Kind kind = Kind::kKept;
  std::string text;
  bool operator==(const SweepVerdict&) const = default;
};

struct SweptLane {
  core::LaneRecord lane;
  SweepVerdict verdict;
};

// The sweep's threshold in seconds from `--stale-hours` (none: a day). Decimal digits with an
// optional leading '+'; anything else is refused. Hours past what seconds can count saturate.
std::expected<std::uint64_t, CliError> stale_threshold_secs(std::optional<std::string_view> hours);

// Why an unnamed lane may be swept at `now`: "landed", or a heartbeat older than the threshold;
// none when it may not.
std::optional<std::string> sweep_reason(const core::LaneRecord& lane, std::uint64_t now,
                                        std::uint64_t threshold_secs);

// Deletes the lane's registry entry with its files.
std::expected<void, CliError> drop_lane_entry(const Workspace& workspace,
                                              const core::LaneRecord& lane);

// `lane rm`: the lane's directory (marker last), then its entry; the removed record.
std::expected<core::LaneRecord, CliError> remove_lane(const Workspace& workspace,
                                                      std::string_view id_or_name,
                                                      bool reap_others);
// `lane rm --deregister`: the entry alone, refused while the directory is still that lane.
std::expected<core::LaneRecord, CliError> deregister_lane(const Workspace& workspace,
                                                          std::string_view id_or_name,
                                                          bool reap_others);

// One verdict per registered lane, in registry order; a lane that fails never stops the sweep.
std::expected<std::vector<SweptLane>, CliError> sweep_lanes(const Workspace& workspace,
                                                            std::uint64_t threshold_secs,
                                                            bool reap_others);
std::string sweep_report_text(std::span<const SweptLane> swept, std::string_view session);

VerbResult lane_rm(const Workspace& workspace, std::string_view id_or_name, bool reap_others,
                   bool deregister);
VerbResult lane_gc(const Workspace& workspace, std::uint64_t threshold_secs, bool reap_others);

}  // namespace varn::cli::verbs
