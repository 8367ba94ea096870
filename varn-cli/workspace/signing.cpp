#include "varn-cli/workspace/signing.hpp"

#include <fmt/format.h>

#include <vector>

#include "varn-cli/repo_discovery.hpp"
#include "varn-cli/workspace/history_ops.hpp"
#include "varn-cli/workspace/persist.hpp"
#include "varn-cli/workspace/snapshot.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-core/engine/version_building.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"

namespace varn::cli {

std::expected<void, CliError> start_new_working_change(Workspace& workspace,
                                                       const MaterializeMode& mode) {
  std::optional<codec::Oid> signed_version;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    signed_version = workspace.working_slot.version;
    if (auto signed_ok = sign_change_record(workspace, *signed_version); !signed_ok) {
      return signed_ok;
    }
  }
  const auto next = core::mint_change_id_if_graph(workspace.engine);
  workspace.working_slot = next ? WorkingSlot::next(*next) : WorkingSlot::none();

  if (auto shown = materialize_tree(workspace, signed_version, mode); !shown) return shown;
  if (signed_version) {
    // The tip names what the working copy shows; one that could not be written would have the
    // next recording build on the wrong version, so the failure is the verb's.
    // A primary that keeps no tip follows its first head, which is not always what was just
    // signed: an amended root leaves the version it supersedes a head beside it, and a change
    // finalized on a fork head is not the first head. Then the tip is kept from here on.
    const std::vector<codec::Oid> heads = workspace.engine.graph_heads();
    const bool first_head = !heads.empty() && heads.front() == *signed_version;
    auto saved = first_head ? save_tip_if_set(workspace, signed_version)
                            : set_tip(workspace, signed_version);
    if (!saved) return saved;
  }
  if (auto removed = core::remove_tree_hash(workspace.layout); !removed) {
    return std::unexpected(
        cli_error(fmt::format("remove {}: {}", display_path(core::tree_hash_path(workspace.layout)),
                              removed.error().message())));
  }
  // The fresh change is started on the view this handle read: one that another command moved
  // meanwhile (an undo, say) is not written over, whether or not anything was signed.
  return persist_position(workspace, ViewGuard::kAlways);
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

}  // namespace varn::cli
