/*
 * Decides which version the working tree stands for, and whether the files on disk differ from a
 * given version. The first question walks a fixed order of sources, with everything after the
 * bisect session split off so it can be asked alone. The second captures the tree and previews a
 * version from it.
 */
#include "varn-work/workspace/working_version.hpp"

#include <vector>

#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/bisect_state.hpp"

namespace varn::work {

std::optional<codec::Oid> working_version(const Workspace& workspace) {
  // A session that does not load, or has nothing checked out, falls through to the slot.
  if (const auto session = load_bisect_state(workspace.layout); session && session->checked_out) {
    return session->checked_out;
  }
  return slot_tip_or_first_head(workspace);
}

std::optional<codec::Oid> slot_tip_or_first_head(const Workspace& workspace) {
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    return workspace.working_slot.version;
  }
  if (workspace.tip) return workspace.tip;
  const std::vector<codec::Oid> heads = repo_heads(workspace);
  if (heads.empty()) return std::nullopt;
  return heads.front();
}

std::expected<bool, CliError> has_uncaptured_edits(Workspace& workspace,
                                                   const std::optional<codec::Oid>& version) {
  // Digests suffice because only sameness is asked.
  auto captured = capture_tree(workspace.root, workspace.layout, false, CaptureBytes::kDigestsOnly);
  if (!captured) return std::unexpected(std::move(captured.error()));
  // The preview runs on the view the flush returns.
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  auto preview = core::graph_derive_version_paths(view, version, captured->entries, "");
  if (!preview) return std::unexpected(cli_error_from_codec(preview.error()));
  return !preview->unchanged;
}

}  // namespace varn::work
