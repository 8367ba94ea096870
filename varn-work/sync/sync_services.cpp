#include "varn-work/sync/sync_services.hpp"

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/position/fold_heads.hpp"
#include "varn-work/position/position_materialize.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::expected<std::optional<MoveSnapshot>, CliError> pull_snapshot_before_fetch(
    Workspace& workspace, bool no_capture) {
  if (no_capture) return std::nullopt;
  const WorkingRecorder recorder = [](Workspace& handle, const TreeCapture& capture,
                                      const std::optional<codec::Oid>& base,
                                      std::string_view description) {
    return record_working_change(handle, capture, base, description, {});
  };
  auto snapshot = snapshot_before_move(workspace, recorder);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  return std::optional<MoveSnapshot>(std::move(*snapshot));
}

std::expected<void, CliError> pull_fold_after_fetch(Workspace& workspace, bool no_fold,
                                                    core::MergeReport& report,
                                                    std::optional<MoveSnapshot>& snapshot) {
  if (!no_fold) {
    auto folded = fold_position_heads(workspace, std::nullopt);
    if (!folded) return std::unexpected(std::move(folded.error()));
    if (folded->merged) merge_verdict_rows(report, folded->merged->verdicts);
  }
  if (snapshot && repo_heads(workspace).size() < 2) snapshot.reset();
  return {};
}

}  // namespace varn::work
