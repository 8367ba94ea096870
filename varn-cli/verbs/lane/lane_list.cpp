// `varn lanes`, `varn lane list` (and `ls`, and `lane` alone): every registered lane as one row.

#include <utility>
#include <vector>

#include "varn-cli/verbs/lane/lane_listing.hpp"
#include "varn-cli/verbs/lane/lane_verbs.hpp"
#include "varn-work/lanes/lane_ownership.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace {

OutcomePtr list_lanes(Workspace& workspace) {
  std::vector<LaneRow> rows;
  for (const LanePeek& peek : collect_lane_peeks(workspace)) {
    rows.push_back(lane_row(peek, workspace.recorded_now));
  }
  std::string human = lane_rows_human(rows, session_id());
  return render_lane_rows(std::move(human), std::move(rows));
}

}  // namespace

VerbResult lane_list_verb(const VerbArgs&) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return list_lanes(*workspace);
}

}  // namespace varn::cli::verbs
