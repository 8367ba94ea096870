/*
 * Writes what a verb changed back to the store without overwriting another command's move of the
 * same position. Store-side files go first and without the store lock; then the graph view and the
 * working slot are each compared with what this handle loaded. If either changed, the store lock
 * is taken, both are checked against the disk, and only then are they written. The remembered
 * baselines are renewed after the writes, so a later persist on the same handle compares with its
 * own result.
 */
#include "varn-cli/workspace/persist.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <system_error>

#include "varn-cli/codec_cli_error.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-core/engine/graph_baseline.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/custody_files.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/store/store_lock.hpp"

namespace varn::cli {

namespace fs = std::filesystem;

namespace {

CliError write_state_error(const std::error_code& error) {
  return cli_error(fmt::format("write working state: {}", error.message()));
}

// The store-side half: the identity name of a store being created, the objects directory and
// the objects filed during the verb.
std::expected<void, CliError> persist_engine_state(Workspace& workspace) {
  const core::StoreLayout& layout = workspace.layout;
  // An identity already on disk is left as it is; only a store without one gets the engine's name.
  if (!core::identity_exists(layout)) {
    const std::string& name = workspace.engine.identity_text();
    if (auto written = core::write_entry_atomic(
            layout, core::EntryKind::kIdentity,
            std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
        !written) {
      return std::unexpected(cli_error_from_codec(core::io_error_backend(written.error())));
    }
  }
  // A primary position without a keyring cannot be opened again: a store being created starts
  // with the engine's (empty) one.
  if (!core::is_lane_position(layout) && !core::keyring_exists(layout)) {
    if (auto saved = core::save_keyring(layout, core::keyring_path(layout), workspace.engine.keyring);
        !saved) {
      return std::unexpected(cli_error_from_codec(saved.error()));
    }
  }
  std::error_code ec;
  // A directory that already exists is no error here, so this can run on every persist.
  fs::create_directories(core::objects_path(layout), ec);
  if (ec) return std::unexpected(cli_error_from_codec(core::io_error_backend(ec)));
  // A withheld object set is skipped without an error.
  if (!workspace.engine.objects().withheld()) {
    if (auto written = core::write_loose_objects(core::objects_path(layout),
                                                 workspace.engine.objects());
        !written) {
      return std::unexpected(cli_error_from_codec(written.error()));
    }
  }
  return {};
}

// A withheld graph counts as unchanged, so it is never written back. Without a baseline there is
// nothing to compare with, and the view counts as changed.
bool view_state_changed(const Workspace& workspace) {
  if (workspace.engine.graph_withheld()) return false;
  const auto baseline = workspace.engine.baseline();
  if (!baseline) return true;
  return workspace.engine.graph_view_snapshot() != baseline->snapshot;
}

// Short ids joined by commas for the race message; an absent list and an empty one both read
// "none".
std::string heads_text(const std::optional<std::vector<codec::Oid>>& heads) {
  if (!heads || heads->empty()) return "none";
  std::string text;
  for (const codec::Oid& id : *heads) {
    if (!text.empty()) text += ",";
    text += codec::oid_short_hex(id);
  }
  return text;
}

// Under the store lock: another command's move of the heads since this handle loaded them.
std::optional<std::string> view_race(const Workspace& workspace) {
  // With no baseline there is no earlier reading to race against, so the write goes ahead.
  const auto baseline = workspace.engine.baseline();
  if (!baseline) return std::nullopt;
  auto on_disk = core::load_heads(workspace.layout);
  // A heads file that cannot be loaded also stops the write, with the codec error as the message.
  if (!on_disk) return codec::codec_error_display(on_disk.error());
  std::optional<std::vector<codec::Oid>> sorted = *on_disk;
  // Sorted so that a different order of the same heads on disk is not taken for a move.
  if (sorted) std::sort(sorted->begin(), sorted->end());
  if (sorted == baseline->heads_as_read) return std::nullopt;
  return position_race_message(fmt::format("its heads from {} to {}",
                                           heads_text(baseline->heads_as_read), heads_text(sorted)));
}

std::expected<void, CliError> write_view_state(Workspace& workspace) {
  const std::vector<codec::Oid> heads = workspace.engine.graph_heads();
  if (auto saved = core::save_heads(workspace.layout, heads); !saved) {
    return std::unexpected(cli_error_from_codec(core::io_error_backend(saved.error())));
  }
  if (auto saved = core::save_graph(workspace.layout, workspace.engine.change_graph()); !saved) {
    return std::unexpected(cli_error_from_codec(core::io_error_backend(saved.error())));
  }
  // Comes after both saves: if either fails, the old baseline stays and the view still counts as
  // changed on the next try.
  core::record_graph_baseline(workspace.engine, workspace.layout, heads, {});
  return {};
}

}  // namespace

std::string position_race_message(std::string_view details) {
  return fmt::format(
      "another varn command moved this position while this one ran ({}), so this command did not "
      "write its own change to the position over that one. What it filed in the shared store is "
      "kept. Read `varn status`, then run it again.",
      details);
}

// Names each part that differs from what was read, marking one that already holds this command's
// value. If the working change moved elsewhere and the pending handle moved to the target, the
// result is "its working change" and "its pending handle, to what this command would write".
std::vector<std::string> position_race_detail(const PositionFiles& on_disk,
                                              const PositionFiles& as_read,
                                              const PositionFiles& target) {
  std::vector<std::string> details;
  auto part = [&](bool moved, bool to_target, std::string_view text) {
    if (!moved) return;
    details.push_back(to_target ? fmt::format("{}, to what this command would write", text)
                                : std::string(text));
  };
  part(on_disk.working != as_read.working, on_disk.working == target.working,
       "its working change");
  part(on_disk.next_change != as_read.next_change, on_disk.next_change == target.next_change,
       "its pending handle");
  return details;
}

std::expected<void, CliError> persist_position(Workspace& workspace) {
  if (workspace.forge_view) {
    return std::unexpected(cli_error(
        "this handle holds a forge's changes in view for a ticket read (ADR 0098 §6), and a read "
        "never writes them to a position, so it does not persist"));
  }
  // Objects are filed before the position is written, so a position on disk does not name a
  // version ahead of its objects. They also stay when a race is found below, as the race message
  // tells the user.
  if (auto stored = persist_engine_state(workspace); !stored) return stored;

  const bool view_changed = view_state_changed(workspace);
  const PositionFiles target = workspace.working_slot.files();
  bool slot_changed = false;
  {
    // The position lock guards the two remembered copies within this process; the store lock below
    // is what holds off other commands.
    std::lock_guard guard(*workspace.position_lock);
    slot_changed = !workspace.position_as_read || target != workspace.slot_as_loaded;
  }
  // A verb that changed neither half returns here and never waits for the store lock.
  if (!view_changed && !slot_changed) return {};

  // Held from the race checks through the last write; otherwise another command could move the
  // position between the two.
  auto lock = core::acquire_store_lock(workspace.layout);
  if (!lock) {
    return std::unexpected(cli_error_from_codec(core::io_error_backend(lock.error().error)));
  }
  if (view_changed) {
    if (auto race = view_race(workspace)) return std::unexpected(cli_error(std::move(*race)));
  }
  if (slot_changed) {
    std::lock_guard guard(*workspace.position_lock);
    if (workspace.position_as_read) {
      const PositionFiles on_disk = read_position(workspace.layout);
      // A position that moved to exactly the target is no conflict. With A read and C to write,
      // finding A or C on disk passes, and finding B is refused. This runs before the view is
      // written, so a refusal leaves both halves untouched.
      if (on_disk != *workspace.position_as_read && on_disk != target) {
        const auto details = position_race_detail(on_disk, *workspace.position_as_read, target);
        return std::unexpected(cli_error(position_race_message(fmt::format("{}", fmt::join(details, "; ")))));
      }
    }
  }
  if (view_changed) {
    if (auto written = write_view_state(workspace); !written) return written;
  }
  if (slot_changed) {
    // A delete that fails for any reason but absence is a failure: a stale `working` left
    // behind would reopen as the working change.
    if (auto saved = core::save_working(workspace.layout, target.working); !saved) {
      return std::unexpected(write_state_error(saved.error()));
    }
    if (auto saved = core::save_next_change(workspace.layout, target.next_change); !saved) {
      return std::unexpected(write_state_error(saved.error()));
    }
    // Reached only when both files are saved, so after a failure the slot still differs from the
    // remembered copy and is tried again.
    std::lock_guard guard(*workspace.position_lock);
    workspace.position_as_read = target;
    workspace.slot_as_loaded = target;
  }
  lock->release();
  return {};
}

}  // namespace varn::cli
