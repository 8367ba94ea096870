#include "varn-work/recording/signing.hpp"

#include <fmt/format.h>

#include <vector>

#include "varn-codec/plain_text.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/recording/snapshot.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::work {

std::expected<void, CliError> start_new_working_change(
    Workspace& workspace, const MaterializeMode& mode,
    const std::optional<codec::ChangeId>& pending) {
  std::optional<codec::Oid> signed_version;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    signed_version = workspace.working_slot.version;
    if (auto signed_ok = sign_change_record(workspace, *signed_version); !signed_ok) {
      return signed_ok;
    }
  }
  const auto next = pending ? pending : core::mint_change_id_if_graph(workspace.engine);
  workspace.working_slot = next ? WorkingSlot::next(*next) : WorkingSlot::none();

  if (auto shown = materialize_tree(workspace, signed_version, mode); !shown) return shown;
  // The tip and the tree hash are written with the position, after its compare: a `new` that
  // lost a race to another command leaves them as that command left them.
  StagedPositionFiles staged;
  staged.drop_tree_hash = true;
  if (signed_version) {
    // The tip names what the working copy shows; one that could not be written would have the
    // next recording build on the wrong version, so the failure is the verb's.
    // A primary that keeps no tip follows its first head, which is not always what was just
    // signed: an amended root leaves the version it supersedes a head beside it, and a change
    // finalized on a fork head is not the first head. Then the tip is kept from here on.
    const std::vector<codec::Oid> heads = workspace.engine.graph_heads();
    const bool first_head = !heads.empty() && heads.front() == *signed_version;
    if (!first_head || workspace.lane_id || workspace.tip) staged.tip = signed_version;
  }
  // The fresh change is started on the view this handle read: one that another command moved
  // meanwhile (an undo, say) is not written over, whether or not anything was signed.
  return persist_position(workspace, ViewGuard::kAlways, staged);
}

std::string working_change_subject(const Workspace& workspace) {
  std::optional<std::string> description;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    description = workspace.engine.graph_description(workspace.working_slot.version);
  }
  if (!description) return std::string(kWorkingChangeText);
  std::string_view line = *description;
  if (const auto end = line.find('\n'); end != std::string_view::npos) {
    line = line.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  return std::string(codec::trim_white_space(line));
}

}  // namespace varn::work
