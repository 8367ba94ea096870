#pragma once
// What the lane listing observes in each registered lane, and the row it shows. `lanes` shows
// every lane's row; `lane new` shows the new lane's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-work/lanes/lane_ownership.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

enum class LaneDirt : std::uint8_t { kClean = 0, kDirty = 1, kUnreadable = 2 };

struct LaneState {
  std::optional<std::string> change_key;
  std::optional<codec::Oid> tip;
  LaneDirt dirty = LaneDirt::kUnreadable;
  bool operator==(const LaneState&) const = default;
};

struct LanePeek {
  std::optional<std::uint64_t> pr;
  core::LaneRecord record;
  std::optional<std::string> change_key;
  LaneOwnership ownership;
  std::optional<codec::Oid> tip;
  LaneDirt dirty = LaneDirt::kUnreadable;
};

struct LaneRow {
  std::optional<std::uint64_t> pr;
  std::string id;
  std::string path;
  std::optional<std::string> name;
  std::optional<std::string> change_key;
  std::uint64_t heartbeat_age = 0;
  std::optional<codec::Oid> tip;
  bool landed = false;
  bool stale = false;
  bool unsealed = false;
  LaneDirt dirty = LaneDirt::kUnreadable;
  LaneOwnership ownership;
  bool operator==(const LaneRow&) const = default;
};

// An unnamed lane is stale once its heartbeat is more than this many seconds old.
inline constexpr std::uint64_t kLaneStaleSeconds = 86'400;

// Every registered lane's peek, in registry order; the shared graph and objects are read once
// for all of them.
std::vector<LanePeek> collect_lane_peeks(Workspace& workspace);
// The peek of one registered lane; none when its entry does not load.
std::optional<LanePeek> peek_lanes(Workspace& workspace, std::string_view lane_id);

LaneRow lane_row(const LanePeek& peek, std::uint64_t now);

// The Outcome `lanes` and `lane new` share: `human` as it is in human mode, the rows in the
// machine shapes.
OutcomePtr render_lane_rows(std::string human, std::vector<LaneRow> rows);

// The listing's human text for the rows and this session.
std::string lane_rows_human(const std::vector<LaneRow>& rows, std::string_view session);
std::string lane_rows_porcelain(const std::vector<LaneRow>& rows);
std::string lane_rows_json(const std::vector<LaneRow>& rows);

}  // namespace varn::cli
