/*
 * Captures the working tree, picks a subject for it and passes both to record_working_change. A
 * working slot lends its own description, while any other slot kind goes through a preview that
 * can end the run with nothing recorded. Each step that fails returns its error at once, so the
 * recording is reached only with a good capture.
 */
#include "varn-work/position/grant_capture.hpp"

#include <optional>
#include <utility>

#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/recording/record.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/history_ops.hpp"

namespace varn::work {

std::expected<void, CliError> capture_before_grant(Workspace& workspace, bool skip,
                                                   std::span<const std::string> demote) {
  // Returns before the tree is read, so a capture that would fail cannot stop a skipped run.
  if (skip) return {};
  auto captured = capture_tree(workspace.root, workspace.layout, false);
  if (!captured) return std::unexpected(std::move(captured.error()));

  std::string subject(kWorkingChangeText);
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    // With no description to take, the subject stays kWorkingChangeText.
    if (auto named = workspace.engine.graph_description(workspace.working_slot.version)) {
      subject = std::move(*named);
    }
  } else {
    // No working change yet: one is started only for edits the position does not already hold.
    const std::optional<codec::Oid> base = resolve_change(workspace, std::nullopt);
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    auto preview = core::graph_derive_version_paths(view, base, captured->entries, "");
    if (!preview) return std::unexpected(cli_error_from_codec(preview.error()));
    if (preview->unchanged) return {};
  }
  auto recorded = record_working_change(workspace, *captured, workspace.tip, subject, demote);
  if (!recorded) return std::unexpected(std::move(recorded.error()));
  return {};
}

}  // namespace varn::work
