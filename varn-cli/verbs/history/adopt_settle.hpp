#pragma once
// `varn adopt <version-id>`: settling the dock onto a version that landed on the git mirror's
// main, with no merge. The target must be on main's lineage and on a live line of the dock; every
// head off the target's line is abandoned (kept in the store, undoable), and the working tree
// moves onto the target.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-cli/verbs/history/adopt_catch_up.hpp"
#include "varn-codec/ids.hpp"

namespace varn::core {
struct ChangeGraph;
struct LaneGraph;
}  // namespace varn::core

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

struct AdoptReport {
  // The heads the settle abandoned, in the order it abandoned them.
  std::vector<codec::Oid> abandoned_heads;
  codec::Oid target{};
  // The dock had work (a recorded working change or an edited tree) that `--discard-wip` dropped.
  bool dropped_working_change = false;
  // Nothing had to move; nothing was written.
  bool already_on = false;
};

std::expected<AdoptReport, CliError> run_adopt(
    Workspace& workspace, std::string_view prefix, bool discard_wip,
    const LandedMainLookup& landed_main = load_git_mirror_state);

// The report the user reads, each line ending with a line feed.
std::string adopt_report_text(const AdoptReport& report);

// The heads that are neither the target nor one of its ancestors, in head order.
std::vector<codec::Oid> heads_off_target_line(const core::ChangeGraph& graph,
                                              const std::vector<codec::Oid>& heads,
                                              const codec::Oid& target);

// Brings the version, with its history, from the store's shared graph into the handle; a lane
// also takes in the store's keys it may hold once its graph grew. Answers whether the handle
// already held the version.
std::expected<bool, CliError> import_lane_view(Workspace& workspace, core::LaneGraph& shared,
                                               const codec::Oid& version);

}  // namespace varn::cli
