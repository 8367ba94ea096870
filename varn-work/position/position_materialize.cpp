#include "varn-work/position/position_materialize.hpp"

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "varn-core/merge/merge_versions.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/recording/signing.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

void merge_verdict_rows(core::MergeReport& into, const core::MergeReport& rows) {
  for (const auto& [path, row] : rows) {
    auto [held, added] = into.try_emplace(path, row);
    if (!added && static_cast<int>(row.kind) > static_cast<int>(held->second.kind)) {
      held->second = row;
    }
  }
}

std::expected<PositionMerge, CliError> materialize_position(
    Workspace& workspace, const codec::Oid& line_head, std::span<const codec::Oid> heads,
    const std::optional<codec::Oid>& stands_on, std::string_view description,
    const BeforeMergeKept& before_kept) {
  PositionMerge result{line_head, {}};
  for (const codec::Oid& head : heads) {
    auto merged = core::merge_into_version(workspace.engine, result.version, head, description,
                                           workspace.now);
    if (!merged) return std::unexpected(cli_error_from_codec(merged.error()));
    if (before_kept) {
      if (auto ready = before_kept(merged->report); !ready) {
        return std::unexpected(std::move(ready.error()));
      }
    }
    // The merge is the change being finished: it is signed and a fresh change starts on it. The
    // disk is written once, for the last merge, below.
    workspace.working_slot = WorkingSlot::working(merged->id);
    if (auto started = start_new_working_change(workspace, MaterializeMode::nothing()); !started) {
      return std::unexpected(std::move(started.error()));
    }
    merge_verdict_rows(result.verdicts, merged->report);
    result.version = merged->id;
  }

  if (auto shown =
          materialize_tree(workspace, result.version, MaterializeMode::transition(stands_on));
      !shown) {
    return std::unexpected(std::move(shown.error()));
  }
  if (workspace.lane_id || workspace.tip) {
    // Best effort: the position persisted below names the line all the same.
    if (core::save_tip(workspace.layout, result.version)) workspace.tip = result.version;
  }
  if (auto removed = core::remove_tree_hash(workspace.layout); !removed) {
    return std::unexpected(
        cli_error(fmt::format("remove {}: {}", display_path(core::tree_hash_path(workspace.layout)),
                              removed.error().message())));
  }
  if (auto persisted = persist_position(workspace); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  return result;
}

}  // namespace varn::work
