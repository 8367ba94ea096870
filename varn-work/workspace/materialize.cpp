#include "varn-work/workspace/materialize.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/repo_path.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/manifest_walks.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/engine/working_version.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/worktree/transition.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/settings/machine_id.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/tree/stat_cache.hpp"
#include "varn-work/tree/tree_read.hpp"
#include "varn-work/workspace/disk_record.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/tree_write_mark.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// The disk record after a whole tree was written: the target's paths in view that were neither
// written nor are on disk, when anything was withheld; and, stale, the files left in place where
// the target holds what this identity cannot open (`from`, the version the disk showed, when
// known).
std::expected<void, CliError> store_disk_record(Workspace& workspace, const codec::Oid& target,
                                                const std::optional<codec::Oid>& from,
                                                const core::WrittenTree& written) {
  std::vector<std::string> paths;
  paths.reserve(written.rows.size());
  for (const core::WrittenRow& row : written.rows) paths.push_back(row.path);
  const core::StaleDiskMap before = workspace.engine.stale_disk_paths;
  if (auto reset = reset_disk_record(
          workspace, never_materialized_paths(workspace, target, paths, written.withheld != 0));
      !reset) {
    return reset;
  }
  return record_left_in_place(workspace, target, from, paths, written.left_in_place, before);
}

// Drops the path from one record of the disk record as read from its file; only when it was
// there is the record stored again and, when the engine keeps a copy, handed to it.
template <class Record>
std::expected<void, CliError> clear_path(
    Workspace& workspace, std::expected<Record, CliError> record, const std::string& path,
    core::IoResult (*save)(const core::StoreLayout&, const Record&), const fs::path& file,
    Record* engine_copy) {
  if (!record) return std::unexpected(std::move(record.error()));
  if (record->erase(path) == 0) return {};
  if (auto saved = save(workspace.layout, *record); !saved) {
    return std::unexpected(record_write_error(file, saved.error()));
  }
  if (engine_copy != nullptr) *engine_copy = std::move(*record);
  return {};
}

// What the engine's materialized record says of a path stops being true once another write
// reaches the path.
void forget_rewritten(Workspace& workspace, const core::WrittenTree& written,
                      const core::PathSet& untouched) {
  for (const core::WrittenRow& row : written.rows) {
    if (!untouched.contains(row.path)) workspace.engine.materialized.erase(row.path);
  }
}

std::expected<void, CliError> write_one_file(Workspace& workspace,
                                             const MaterializeMode::WriteFile& file) {
  workspace.engine.materialized.erase(file.path);
  if (auto written = core::write_tree_file(workspace.root, file.path, file.bytes, file.access);
      !written) {
    return std::unexpected(cli_error(std::move(written.error())));
  }
  const core::StoreLayout& layout = workspace.layout;
  if (auto cleared = clear_path(
          workspace, read_never_materialized(workspace), file.path, core::save_never_materialized,
          core::never_materialized_path(layout), &workspace.engine.never_materialized_paths);
      !cleared) {
    return cleared;
  }
  if (auto cleared =
          clear_path(workspace, read_stale_disk(workspace), file.path, core::save_stale_disk,
                     core::stale_disk_path(layout), &workspace.engine.stale_disk_paths);
      !cleared) {
    return cleared;
  }
  // An unreadable record here is left for the next open, which refuses it with its remedy.
  auto unverified = core::load_stale_disk_unverified(layout);
  if (!unverified) return {};
  return clear_path<core::StaleDiskMap>(workspace, std::move(*unverified), file.path,
                                        core::save_stale_disk_unverified,
                                        core::stale_disk_unverified_path(layout), nullptr);
}

// Whether every directory above the path is a real directory of the tree, not a link: a file
// reached through a link is not the tree's own. Each directory is looked at once.
class TreeDirectories {
 public:
  explicit TreeDirectories(fs::path root) : root_(std::move(root)) {}

  bool real_above(std::string_view path) {
    for (std::size_t end = path.find('/'); end != std::string_view::npos;
         end = path.find('/', end + 1)) {
      const std::string dir(path.substr(0, end));
      if (real_.contains(dir)) continue;
      if (not_real_.contains(dir)) return false;
      struct stat st {};
      const bool real = ::lstat((root_ / dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      (real ? real_ : not_real_).insert(dir);
      if (!real) return false;
    }
    return true;
  }

 private:
  fs::path root_;
  core::PathSet real_;
  core::PathSet not_real_;
};

// Whether a file's permission bits are already what a write for the access would leave: an
// owner-only file readable by no one else, a shared one readable by others. Any other file is
// written again and the writer decides its bits.
bool mode_fits(core::TreeFileAccess access, unsigned mode) {
  const bool others = (mode & 0077) != 0;
  return access == core::TreeFileAccess::kOwnerOnly ? !others : others;
}

}  // namespace

core::PathSet paths_showing_version(Workspace& workspace, const core::ReadView& view,
                                    const codec::Oid& target) {
  core::PathSet shown;
  const core::ChangeNode* node = workspace.engine.graph_node(target);
  if (node == nullptr) return shown;
  StatCache cache = load_stat_cache_entries(workspace.layout);
  if (!cache.previous_cutoff || cache.loaded.empty()) return shown;
  struct Candidate {
    const std::string* path;
    const codec::ManifestEntry* entry;
    const StatEntry* cached;
  };
  std::vector<Candidate> candidates;
  std::vector<codec::Oid> addresses;
  for (const auto& [path, entry] : node->manifest.entries()) {
    const StatEntry* cached = cache.loaded.find(path);
    if (cached == nullptr || !core::in_view(workspace.engine, path)) continue;
    candidates.push_back(Candidate{&path, &entry, cached});
    addresses.push_back(entry.address);
  }
  if (candidates.empty()) return shown;
  // Only a digest this identity can open stands for the bytes a write would put there.
  const std::vector<std::optional<codec::Oid>> digests =
      core::known_content_digests(view, addresses);
  TreeDirectories directories(workspace.root);
  const std::string& holder = workspace.engine.identity_text();
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& candidate = candidates[i];
    const std::string& path = *candidate.path;
    if (!digests[i] || *digests[i] != candidate.cached->digest) continue;
    if (!codec::validate_repo_path(path) || !directories.real_above(path)) continue;
    if (core::grant_expired(workspace.engine, candidate.entry->address, holder, view.now)) continue;
    struct stat st {};
    if (::lstat((workspace.root / path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const FileMetadata metadata{file_nanos(st.st_mtim), static_cast<std::uint64_t>(st.st_size)};
    if (stat_cache_vouches(cache, path, metadata) == nullptr) continue;
    if (!mode_fits(core::entry_file_access(workspace.engine, *candidate.entry), st.st_mode)) {
      continue;
    }
    shown.insert(shown.end(), path);
  }
  return shown;
}

namespace {

std::expected<void, CliError> write_whole_tree(Workspace& workspace,
                                               const std::optional<codec::Oid>& target,
                                               const std::optional<codec::Oid>& from) {
  if (!target) {
    return std::unexpected(
        cli_error("internal error: settle cannot materialize without a target tip"));
  }
  if (workspace.custody_lock) {
    return std::unexpected(cli_error(custody_locked_refusal("materializing a tree")));
  }
  // Embargoed content whose time has come is released first, so it is written.
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  // Files this verb just captured into the target are on disk already: rewriting their bytes
  // would only cost the time and the stat cache's trust in them.
  const core::PathSet on_disk = core::paths_already_on_disk(workspace.engine, *target);
  if (auto marked = mark_tree_write(workspace, *target); !marked) return marked;
  auto written =
      core::plan_materialize_fwd(view, from, *target, workspace.engine.identity_text(), on_disk);
  if (!written) {
    workspace.engine.materialized.clear();
    forget_reached_stale(workspace, view);
    return std::unexpected(codec_text_error(written.error()));
  }
  forget_rewritten(workspace, *written, on_disk);
  record_materialized_by(workspace);
  if (auto stored = store_disk_record(workspace, *target, from, *written); !stored) return stored;
  return clear_tree_write(workspace);
}

}  // namespace

std::string custody_locked_refusal(std::string_view what) {
  return fmt::format("{} would open sealed content, and {} — {}, then re-run", what,
                     "custody is passphrase-locked",
                     "set VARN_PASSPHRASE or run `varn unlock` (the session lasts until `varn "
                     "lock`)");
}

std::expected<void, CliError> materialize_tree(Workspace& workspace,
                                               const std::optional<codec::Oid>& target,
                                               const MaterializeMode& mode) {
  if (const auto* transition = std::get_if<MaterializeMode::Transition>(&mode.value)) {
    return write_whole_tree(workspace, target, transition->from);
  }
  if (const auto* file = std::get_if<MaterializeMode::WriteFile>(&mode.value)) {
    return write_one_file(workspace, *file);
  }
  return {};
}

void forget_reached_stale(Workspace& workspace, const core::ReadView& view) {
  core::StaleDiskMap remaining = workspace.engine.stale_disk_paths;
  TreeFileReader reader(workspace.root);
  const std::string& holder = workspace.engine.identity_text();
  const std::size_t before = remaining.size();
  std::erase_if(remaining, [&](const auto& item) {
    const auto& [path, record] = item;
    if (record.second == codec::Oid{}) return false;
    codec::Bytes disk;
    auto read = reader.read(path, disk);
    if (!read || *read != TreeReadShape::kRegular) return false;
    auto target = core::read_content(view, record.second, holder);
    return target && *target == disk;
  });
  if (remaining.size() == before) return;
  if (core::save_stale_disk(workspace.layout, remaining)) {
    workspace.engine.stale_disk_paths = std::move(remaining);
  }
}

void record_materialized_by(const Workspace& workspace) {
  const auto id = machine_id();
  if (!id) return;
  const fs::path file = core::materialized_by_path(workspace.layout);
  (void)core::create_directories_step(file.parent_path(), "materialize: mkdir");
  (void)core::write_atomic(file, *id);
}

std::expected<void, CliError> move_working_tree(Workspace& workspace,
                                                const std::optional<codec::Oid>& target,
                                                std::span<const std::string> previous_paths) {
  core::WrittenTree written;
  if (target) {
    if (auto marked = mark_tree_write(workspace, *target); !marked) return marked;
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    // The previous tree's files that stand where the target needs a directory, or below a path
    // where it puts a file, go first: the target could not be written over them.
    if (auto cleared = core::clear_way_for_version(workspace.engine, *target, previous_paths,
                                                   workspace.engine.identity_text(), view.now);
        !cleared) {
      return std::unexpected(cli_error(std::move(cleared.error())));
    }
    // Files that already hold the target's bytes stay as they are, and the stat cache's trust in
    // them with them: a step back over three changed files writes three files.
    const core::PathSet on_disk = paths_showing_version(workspace, view, *target);
    workspace.engine.materialized.clear();
    auto rows = core::write_readable_tree(workspace.engine, *target,
                                          workspace.engine.identity_text(), view.now, on_disk);
    if (!rows) return std::unexpected(codec_text_error(rows.error()));
    written = std::move(*rows);
    written.left_in_place =
        core::unwritten_old_paths(workspace.engine, *target, written.rows, previous_paths);
    if (auto stored = store_disk_record(workspace, *target, std::nullopt, written); !stored) {
      return stored;
    }
  } else if (auto stored = reset_disk_record(workspace, {}); !stored) {
    return stored;
  }
  std::vector<std::string> removable(previous_paths.begin(), previous_paths.end());
  if (!written.left_in_place.empty()) {
    const core::PathSet kept(written.left_in_place.begin(), written.left_in_place.end());
    std::erase_if(removable, [&](const std::string& path) { return kept.contains(path); });
  }
  auto applied = core::rewrite_path_map(workspace.root, written.rows, removable);
  if (!applied) return std::unexpected(cli_error(std::move(applied.error())));
  if (!target) return {};
  return clear_tree_write(workspace);
}

std::expected<void, CliError> materialize_and_save_tip(Workspace& workspace,
                                                       const std::optional<codec::Oid>& tip,
                                                       const MaterializeMode& mode) {
  if (auto done = materialize_tree(workspace, tip, mode); !done) return done;
  // The tip names what the working copy shows: one left behind would have the next capture
  // compare the disk with the wrong version. It is written with the position, once the persist
  // passed its compare, so a step that lost a race leaves another command's tip alone.
  StagedPositionFiles staged;
  staged.drop_tree_hash = true;
  if (tip && (workspace.lane_id || workspace.tip)) staged.tip = tip;
  return persist_position(workspace, ViewGuard::kWhenWritten, staged);
}

}  // namespace varn::work
