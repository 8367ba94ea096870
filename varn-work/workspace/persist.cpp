#include "varn-work/workspace/persist.hpp"

#include <fmt/format.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "varn-core/engine/persist.hpp"
#include "varn-core/engine/view_state.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/store_lock.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/workspace/disk_record.hpp"

namespace varn::work {

CliError write_state_error(const std::filesystem::path& file, const std::error_code& error) {
  return cli_error(fmt::format("write working state: {}: {}", display_path(file), error.message()));
}

namespace {

// The position files, written once the compare under the store lock has passed. A delete that
// fails for any reason but absence is a failure: a stale `working` left behind would reopen as
// the working change. The file the new slot keeps is written before the other goes, so a run
// killed between the two leaves the slot as it was (`working` is read first) rather than none at
// all; a `working` that cannot go takes the pending handle written for it back.
std::expected<void, CliError> write_position_files(Workspace& workspace,
                                                   const PositionFiles& target) {
  if (target.working) {
    if (auto saved = core::save_working(workspace.layout, target.working); !saved) {
      return std::unexpected(
          write_state_error(core::working_path(workspace.layout), saved.error()));
    }
    if (auto saved = core::save_next_change(workspace.layout, target.next_change); !saved) {
      return std::unexpected(
          write_state_error(core::next_change_path(workspace.layout), saved.error()));
    }
  } else {
    const std::optional<codec::ChangeId> pending = core::load_next_change(workspace.layout);
    if (auto saved = core::save_next_change(workspace.layout, target.next_change); !saved) {
      return std::unexpected(
          write_state_error(core::next_change_path(workspace.layout), saved.error()));
    }
    if (auto saved = core::save_working(workspace.layout, std::nullopt); !saved) {
      (void)core::save_next_change(workspace.layout, pending);
      return std::unexpected(
          write_state_error(core::working_path(workspace.layout), saved.error()));
    }
  }
  std::lock_guard guard(*workspace.position_lock);
  workspace.position_as_read = target;
  workspace.slot_as_loaded = target;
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

std::vector<std::string> position_race_detail(const PositionFiles& on_disk,
                                              const PositionFiles& as_read,
                                              const PositionFiles& target) {
  std::vector<std::string> details;
  auto part = [&](bool moved, bool to_target, std::string_view text) {
    if (!moved) return;
    details.push_back(to_target ? fmt::format("{}, to what this command would write", text)
                                : std::string(text));
  };
  part(on_disk.working != as_read.working, on_disk.working == target.working, "its working change");
  part(on_disk.next_change != as_read.next_change, on_disk.next_change == target.next_change,
       "its pending handle");
  return details;
}

std::expected<void, CliError> persist_position(Workspace& workspace, ViewGuard guard,
                                               const StagedPositionFiles& staged) {
  if (workspace.forge_view) {
    return std::unexpected(cli_error(
        "this handle holds a forge's changes in view for a ticket read (ADR 0098 §6), and a read "
        "never writes them to a position, so it does not persist"));
  }
  // The store-wide records take and release the store lock themselves; it is not re-entrant, so
  // it is taken again below only after they are done.
  auto report = core::persist_engine_state(workspace.engine, workspace.layout);
  if (!report) return std::unexpected(cli_error_from_codec(report.error()));
  for (const std::string& warning : report->warnings) {
    write_stderr_line(fmt::format("warning: {}", warning));
  }
  // The burns are on disk now: a working file still holding their bytes is marked before anything
  // else runs, so no capture after this one records them again.
  if (auto marked = mark_burned_working_files(workspace); !marked) {
    return std::unexpected(std::move(marked.error()));
  }

  const bool view_changed = core::graph_view_changed(workspace.engine, workspace.layout);
  const PositionFiles target = workspace.working_slot.files();
  bool slot_changed = false;
  {
    std::lock_guard guard(*workspace.position_lock);
    slot_changed = !workspace.position_as_read || target != workspace.slot_as_loaded;
  }
  const bool staged_changed = staged.tip.has_value() || staged.drop_tree_hash;
  if (!view_changed && !slot_changed && !staged_changed) return {};

  auto lock = core::acquire_store_lock(workspace.layout);
  if (!lock) {
    return std::unexpected(cli_error_from_codec(core::store_lock_error(lock.error())));
  }
  if (view_changed || guard == ViewGuard::kAlways) {
    auto unmoved = core::check_position_unmoved(workspace.engine, workspace.layout);
    if (!unmoved) return std::unexpected(cli_error_from_codec(unmoved.error()));
    if (*unmoved) return std::unexpected(cli_error(std::move(**unmoved)));
  }
  if (slot_changed) {
    std::lock_guard guard(*workspace.position_lock);
    if (workspace.position_as_read) {
      const PositionFiles on_disk = read_position(workspace.layout);
      if (on_disk != *workspace.position_as_read && on_disk != target) {
        const auto details = position_race_detail(on_disk, *workspace.position_as_read, target);
        return std::unexpected(
            cli_error(position_race_message(fmt::format("{}", fmt::join(details, "; ")))));
      }
    }
  }
  // A lock taken from this command while it was stopped lets another writer past the checks
  // above; writing the position now could undo what that one recorded.
  if (auto own = lock->confirm(); !own) return std::unexpected(cli_error_from_codec(own.error()));
  if (staged.drop_tree_hash) {
    if (auto removed = core::remove_tree_hash(workspace.layout); !removed) {
      return std::unexpected(cli_error(
          fmt::format("remove {}: {}", display_path(core::tree_hash_path(workspace.layout)),
                      removed.error().message())));
    }
  }
  bool settle = false;
  if (view_changed) {
    auto written =
        core::persist_graph_view(workspace.engine, workspace.layout, core::WorkingSettle::kLater);
    if (!written) return std::unexpected(cli_error_from_codec(written.error()));
    settle = *written;
  }
  // The tip follows the heads: a tip naming a version the heads do not hold yet would have a run
  // killed between the two open on a version out of view, every file reading as changed. The
  // other way round the position still stands on the version the disk shows.
  if (staged.tip) {
    if (auto saved = core::save_tip(workspace.layout, *staged.tip); !saved) {
      return std::unexpected(write_state_error(core::tip_path(workspace.layout), saved.error()));
    }
    workspace.tip = *staged.tip;
  }
  if (slot_changed) {
    if (auto written = write_position_files(workspace, target); !written) return written;
  }
  if (settle) {
    if (auto settled = core::settle_working_change(workspace.engine, workspace.layout); !settled) {
      return std::unexpected(cli_error_from_codec(settled.error()));
    }
  }
  lock->release();
  return {};
}

}  // namespace varn::work
