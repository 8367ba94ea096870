/*
 * Finds the version a position stands on, moves its recorded tip and signs versions. The tip is
 * held both in the position's file and in the handle; set_tip writes the file first, so a reported
 * failure leaves the handle as it was. Signing changes the engine in memory, and sign_and_persist
 * then saves the position.
 */
#include "varn-work/workspace/history_ops.hpp"

#include "varn-codec/codec_error.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::optional<codec::Oid> resolve_change(const Workspace& workspace,
                                         const std::optional<codec::Oid>& working_version) {
  if (workspace.tip) return workspace.tip;
  if (working_version) {
    // An unknown version yields an empty list too, so it ends here like a root.
    const std::vector<codec::Oid> parents = workspace.engine.graph_parents(*working_version);
    if (parents.empty()) return std::nullopt;
    return parents.front();
  }
  const std::vector<codec::Oid> heads = workspace.engine.graph_heads();
  if (heads.empty()) return std::nullopt;
  return heads.front();
}

std::expected<void, CliError> set_tip(Workspace& workspace, const std::optional<codec::Oid>& tip) {
  if (auto saved = core::save_tip(workspace.layout, tip); !saved) {
    return std::unexpected(write_state_error(core::tip_path(workspace.layout), saved.error()));
  }
  workspace.tip = tip;
  return {};
}

std::expected<void, CliError> save_tip_if_set(Workspace& workspace,
                                              const std::optional<codec::Oid>& tip) {
  if (!workspace.lane_id && !workspace.tip) return {};
  return set_tip(workspace, tip);
}

std::expected<void, CliError> sign_change_record(Workspace& workspace, const codec::Oid& version) {
  if (!workspace.keypair) return {};
  // The signature goes into the engine's graph only; it reaches disk when the position is next
  // persisted.
  if (auto signed_version = core::sign_version(workspace.engine, version, *workspace.keypair);
      !signed_version) {
    return std::unexpected(codec_text_error(signed_version.error()));
  }
  return {};
}

std::expected<void, CliError> sign_and_persist(Workspace& workspace, const codec::Oid& version) {
  // Tested here as well because sign_change_record reports success without a keypair, and a
  // keyless handle would otherwise go on to persist.
  if (!workspace.keypair) return {};
  if (auto signed_version = sign_change_record(workspace, version); !signed_version) {
    return signed_version;
  }
  return persist_position(workspace);
}

}  // namespace varn::work
