// `varn surface [--porcelain|--json] [--force]`: materializes what the current identity may see
// of the version the working copy should show. It writes the working tree, so it refuses over
// edits no change records; `--force` overwrites them and names what it took (#782). Files standing
// where the version holds content this identity cannot open are never overwritten: `--force` moves
// them aside into the position's `.varn/set-aside/`, and names where they went.

#include "varn-cli/verbs/surface.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/records.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/manifest_queries.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/store/grant_audit.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/worktree/transition.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/render/surface_report.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/disk_record.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/persist.hpp"
#include "varn-work/workspace/tree_write_mark.hpp"
#include "varn-work/workspace/working_version.hpp"

namespace varn::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSurfaceNothingRecorded = "nothing to surface yet (no changes recorded)";
constexpr std::string_view kSetAsideDir = "set-aside";

// The paths the check confirmed to hold the target's bytes already, when it read this very
// target as this identity at this handle's time; otherwise none.
core::PathSet surface_untouched_paths(const Workspace& workspace, const codec::Oid& target,
                                      const OverwriteCheck* check) {
  if (check == nullptr || !check->reader.memo) return {};
  const core::VerifyMemo& memo = *check->reader.memo;
  if (memo.version != target || memo.identity_text != workspace.identity_name ||
      memo.now != workspace.now) {
    return {};
  }
  return core::PathSet(memo.verified.begin(), memo.verified.end());
}

// What reconciling the stale-disk record decided: the entries that stay, and the untouched old
// copies of paths the target no longer holds, which go off disk.
struct SurfaceStaleSettle {
  core::StaleDiskMap kept;
  std::vector<std::string> removals;
};

SurfaceStaleSettle surface_settle_stale(const Workspace& workspace,
                                        const std::vector<SurfacedRow>& rows,
                                        const codec::ManifestMap* manifest) {
  core::PathSet written;
  for (const SurfacedRow& row : rows) written.insert(row.path);
  SurfaceStaleSettle settle;
  for (const auto& [path, pair] : workspace.engine.stale_disk_paths) {
    if (written.contains(path)) continue;
    // An edited or vanished copy is no longer the stale pre-pull bytes: its entry goes.
    if (!is_stale_copy(workspace, path)) continue;
    if (manifest != nullptr && manifest->contains(path)) {
      settle.kept.emplace(path, pair);
    } else {
      settle.removals.push_back(path);
    }
  }
  return settle;
}

// The disk record after a surface: the never-materialized set, the kept stale-disk entries, and
// the unverified record less the removed paths (stored only when that changed). Each store is
// installed in the engine when it keeps a copy. The first failure is the answer.
std::expected<void, CliError> surface_store_disk_record(Workspace& workspace,
                                                        const SurfaceResult& result,
                                                        core::StaleDiskMap kept,
                                                        const core::PathSet& removed) {
  std::vector<std::string> written;
  written.reserve(result.rows.size());
  for (const SurfacedRow& row : result.rows) written.push_back(row.path);
  core::PathSet never =
      never_materialized_paths(workspace, result.target, written, result.withheld != 0);
  const core::StoreLayout& layout = workspace.layout;
  if (auto saved = core::save_never_materialized(layout, never); !saved) {
    return std::unexpected(
        record_write_error(core::never_materialized_path(layout), saved.error()));
  }
  workspace.engine.never_materialized_paths = std::move(never);
  if (auto saved = core::save_stale_disk(layout, kept); !saved) {
    return std::unexpected(record_write_error(core::stale_disk_path(layout), saved.error()));
  }
  workspace.engine.stale_disk_paths = std::move(kept);
  if (removed.empty()) return {};
  auto unverified = read_stale_disk_unverified(workspace);
  if (!unverified) return std::unexpected(std::move(unverified.error()));
  const std::size_t before = unverified->size();
  std::erase_if(*unverified, [&](const auto& entry) { return removed.contains(entry.first); });
  if (unverified->size() == before) return {};
  if (auto saved = core::save_stale_disk_unverified(layout, *unverified); !saved) {
    return std::unexpected(
        record_write_error(core::stale_disk_unverified_path(layout), saved.error()));
  }
  return {};
}

std::vector<core::WrittenRow> surface_written_rows(const std::vector<SurfacedRow>& rows) {
  std::vector<core::WrittenRow> out;
  out.reserve(rows.size());
  for (const SurfacedRow& row : rows) out.push_back({row.path, row.visibility});
  return out;
}

// "  path\n" for the first ten, then "  … and {} more\n".
std::string surface_listing(std::span<const std::string> paths) {
  return write_capped_path_list(paths, "  ", 10);
}

std::string surface_force_note(std::span<const std::string> paths) {
  const std::size_t n = paths.size();
  std::string note = fmt::format("--force: overwrote {} path{} holding edits no change recorded\n",
                                 n, n == 1 ? "" : "s");
  note += surface_listing(paths);
  // The dispatcher ends the note's line itself.
  if (note.ends_with('\n')) note.pop_back();
  return note;
}

// The note names only the edited files the surface wrote over: a path out of view or sealed
// from this identity still holds its edit.
std::optional<std::string> surface_overwrite_note(const std::vector<std::string>& edited,
                                                  const std::vector<SurfacedRow>& written) {
  if (edited.empty()) return std::nullopt;
  std::set<std::string_view> written_paths;
  for (const SurfacedRow& row : written) written_paths.insert(row.path);
  std::vector<std::string> overwritten;
  for (const std::string& path : edited) {
    if (written_paths.contains(path)) overwritten.push_back(path);
  }
  if (overwritten.empty()) return std::nullopt;
  return surface_force_note(overwritten);
}

std::vector<fs::path> surface_burned_paths(const Workspace& workspace, const codec::Oid& target) {
  std::vector<fs::path> out;
  for (auto& [path, address] : core::burned_manifest_entries(workspace.engine, target)) {
    out.emplace_back(path);
  }
  return out;
}

std::vector<fs::path> surface_absent_paths(const Workspace& workspace,
                                           const codec::ManifestMap* manifest) {
  std::vector<fs::path> out;
  if (manifest == nullptr) return out;
  std::vector<codec::Oid> addresses;
  addresses.reserve(manifest->size());
  for (const auto& [path, entry] : *manifest) addresses.push_back(entry.address);
  const std::vector<codec::Oid> absent = core::absent_addresses(workspace.engine, addresses);
  const std::set<codec::Oid> absent_set(absent.begin(), absent.end());
  for (const auto& [path, entry] : *manifest) {
    if (absent_set.contains(entry.address)) out.emplace_back(path);
  }
  return out;
}

// Files on disk at the paths where the version holds content this identity cannot open (restricted
// to others, an embargo still running), in view: no capture may record them over that content,
// and `new` refuses while such a file stands where the surface would have written it.
std::vector<std::string> surface_unreadable_on_disk(Workspace& workspace,
                                                    const codec::Oid& target) {
  std::vector<std::string> paths;
  const std::optional<codec::ManifestMap> manifest = workspace.engine.graph_manifest(target);
  if (!manifest) return paths;
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  const auto& in_view = workspace.engine.view_matcher;
  for (const auto& [path, entry] : *manifest) {
    if (in_view && !(*in_view)(path)) continue;
    const std::optional<fs::path> file = core::path_in_tree(workspace.root, path);
    std::error_code error;
    if (!file) continue;
    const fs::file_status status = fs::symlink_status(*file, error);
    if (error || !fs::exists(status) || fs::is_directory(status)) continue;
    if (workspace.engine.stale_disk_paths.contains(path) && is_stale_copy(workspace, path)) {
      continue;
    }
    if (core::readable_now(view, entry.address, workspace.engine.identity_text())) continue;
    paths.push_back(path);
  }
  return paths;
}

// A fresh directory under the position's `.varn/set-aside/`, named for the clock (and a number
// when that name is taken), private to its owner like the rest of `.varn`.
std::expected<fs::path, CliError> surface_set_aside_dir(const Workspace& workspace) {
  const fs::path base = workspace.layout.position_dir / kSetAsideDir;
  const auto failed = [](const fs::path& dir, const std::error_code& error) {
    return std::unexpected(
        cli_error(fmt::format("create {}: {}", display_path(dir), error.message())));
  };
  if (const std::error_code made =
          core::make_private_directory(base, core::ExistingDirectory::kTake);
      made) {
    return failed(base, made);
  }
  for (std::uint64_t n = 0;; ++n) {
    const std::string name =
        n == 0 ? std::to_string(workspace.now) : fmt::format("{}-{}", workspace.now, n);
    const fs::path dir = base / name;
    const std::error_code made =
        core::make_private_directory(dir, core::ExistingDirectory::kRefuse);
    if (!made) return dir;
    if (made != std::errc::file_exists) return failed(dir, made);
  }
}

// What a forced surface moved aside: the directory and each path moved, with the mode it had in
// the tree, so a surface that fails afterwards can put every one back where it was.
struct SetAside {
  fs::path dir;
  std::vector<std::pair<std::string, fs::perms>> moved;
};

// Puts every file moved aside back at its path, in its mode, and removes the set-aside directory
// when nothing is left in it; the paths that could not be put back (something stands there now).
std::vector<std::string> surface_put_back(const Workspace& workspace, const SetAside& aside) {
  std::vector<std::string> stuck;
  for (const auto& [path, mode] : aside.moved) {
    const fs::path from = aside.dir / path;
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(from, error))) {
      fs::permissions(from, mode, error);
    }
    auto back = core::move_tree_file_back(workspace.root, path, from);
    if (!back || !*back) stuck.push_back(path);
  }
  if (stuck.empty()) {
    std::error_code removed;
    fs::remove_all(aside.dir, removed);
  }
  return stuck;
}

// A failure after files were moved aside: they go back first, and the error says so when one
// could not.
CliError surface_rolled_back(const Workspace& workspace, const SetAside& aside, CliError error) {
  const std::vector<std::string> stuck = surface_put_back(workspace, aside);
  if (!stuck.empty()) {
    error.message += fmt::format(
        "\n  {} path{} moved aside could not be put back, since something stands there now — "
        "{} in {}",
        stuck.size(), stuck.size() == 1 ? "" : "s", stuck.size() == 1 ? "it is" : "they are",
        display_path(aside.dir));
  }
  return error;
}

// Moves each file out of the working tree into a fresh set-aside directory, keeping its path
// below it, readable by its owner alone. A file that cannot be moved stops the run, naming it;
// those moved before it are put back first.
std::expected<SetAside, CliError> surface_set_aside(const Workspace& workspace,
                                                    std::span<const std::string> paths) {
  auto dir = surface_set_aside_dir(workspace);
  if (!dir) return std::unexpected(std::move(dir.error()));
  SetAside aside{std::move(*dir), {}};
  for (const std::string& path : paths) {
    const fs::path to = aside.dir / path;
    const auto failed = [&](const std::string& reason) {
      return std::unexpected(surface_rolled_back(
          workspace, aside,
          cli_error(fmt::format("could not move {} aside to {}: {} — nothing was moved",
                                cage_control_chars(path), display_path(to), reason))));
    };
    fs::path at = aside.dir;
    const fs::path relative(path);
    for (auto part = relative.begin(); std::next(part) != relative.end(); ++part) {
      at /= *part;
      if (const std::error_code made =
              core::make_private_directory(at, core::ExistingDirectory::kTake);
          made) {
        return failed(made.message());
      }
    }
    std::error_code status_error;
    const fs::file_status status = fs::symlink_status(workspace.root / path, status_error);
    auto moved = core::move_tree_file_out(workspace.root, path, to);
    if (!moved) return failed(moved.error());
    if (*moved != core::TreeRemoval::kRemoved) continue;
    aside.moved.emplace_back(path, status.permissions() & fs::perms::mask);
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(to, error))) {
      fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, error);
    }
  }
  return aside;
}

std::string surface_set_aside_note(std::span<const std::string> paths, const fs::path& dir,
                                   const fs::path& root) {
  const fs::path shown = dir.lexically_relative(root);
  const std::size_t n = paths.size();
  std::string note = fmt::format(
      "--force: moved {} path{} holding content this identity cannot open aside, into {} — their "
      "bytes are kept there, nothing was deleted\n",
      n, n == 1 ? "" : "s", display_path(shown.empty() || *shown.begin() == ".." ? dir : shown));
  note += surface_listing(paths);
  if (note.ends_with('\n')) note.pop_back();
  return note;
}

std::optional<std::string> surface_joined_notes(std::optional<std::string> first,
                                                std::optional<std::string> second) {
  if (!first) return second;
  if (!second) return first;
  return *first + "\n" + *second;
}

}  // namespace

std::expected<OverwriteCheck, CliError> surface_edit_check(Workspace& workspace) {
  const ComparisonRequest request{.pathspec = {},
                                  .left = SideSpec::at_or_none(working_version(workspace)),
                                  .right = SideSpec::working_copy()};
  auto comparison = capture_working_tree(workspace, request, WorkingSource::from_disk());
  if (!comparison) return std::unexpected(std::move(comparison.error()));
  OverwriteCheck check;
  for (ChangeRow& row : comparison_changes(*comparison)) {
    if (row.delta_class == DeltaClass::kDeleted || is_rename(row.delta_class)) {
      check.paths_missing = true;
    }
    if (row.delta_class == DeltaClass::kModified) check.paths.push_back(std::move(row.path));
  }
  check.reader = std::move(comparison->reader);
  return check;
}

std::expected<SurfaceResult, CliError> surface_tree(Workspace& workspace,
                                                    const OverwriteCheck* check, bool keep_edits) {
  if (workspace.custody_lock) {
    return std::unexpected(cli_error(custody_locked_refusal("surfacing the tree")));
  }
  const std::optional<codec::Oid> target = slot_tip_or_first_head(workspace);
  if (!target) return std::unexpected(cli_error(std::string(kSurfaceNothingRecorded)));

  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  core::PathSet untouched = surface_untouched_paths(workspace, *target, check);
  if (keep_edits && check != nullptr) untouched.insert(check->paths.begin(), check->paths.end());
  if (auto marked = mark_tree_write(workspace, *target); !marked) {
    return std::unexpected(std::move(marked.error()));
  }
  auto written = core::plan_materialize_fwd(view, std::nullopt, *target,
                                            workspace.engine.identity_text(), untouched);
  if (!written) {
    // Some files may have been rewritten before the failure: what the disk shows is unknown.
    workspace.engine.materialized.clear();
    forget_reached_stale(workspace, view);
    return std::unexpected(cli_error_from_codec(written.error()));
  }
  SurfaceResult result{*target, {}, written->withheld};
  result.rows.reserve(written->rows.size());
  for (core::WrittenRow& row : written->rows) {
    if (!untouched.contains(row.path)) workspace.engine.materialized.erase(row.path);
    result.rows.push_back({std::move(row.path), std::move(row.visibility)});
  }

  const std::optional<codec::ManifestMap> manifest = workspace.engine.graph_manifest(*target);
  SurfaceStaleSettle settle =
      surface_settle_stale(workspace, result.rows, manifest ? &*manifest : nullptr);

  // A copy the applier could not take off disk keeps its entry, so the record stays true about
  // it; the failure is reported once the rest of the bookkeeping is stored.
  std::optional<CliError> removal_failure;
  core::PathSet removed;
  if (!settle.removals.empty()) {
    auto applied =
        core::rewrite_path_map(workspace.root, surface_written_rows(result.rows), settle.removals);
    if (!applied) removal_failure = cli_error(std::move(applied.error()));
    const auto& stale = workspace.engine.stale_disk_paths;
    for (const std::string& path : settle.removals) {
      if (removal_failure && is_stale_copy(workspace, path)) {
        settle.kept.emplace(path, stale.at(path));
      } else {
        removed.insert(path);
      }
    }
  }

  record_materialized_by(workspace);
  if (auto stored = surface_store_disk_record(workspace, result, std::move(settle.kept), removed);
      !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  if (auto persisted = persist_position(workspace); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  if (removal_failure) return std::unexpected(std::move(*removal_failure));
  if (auto cleared = clear_tree_write(workspace); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  return result;
}

std::expected<std::optional<SurfaceResult>, CliError> surface_if_any(Workspace& workspace,
                                                                     const OverwriteCheck& check) {
  if (!slot_tip_or_first_head(workspace)) return std::optional<SurfaceResult>{};
  auto result = surface_tree(workspace, &check);
  if (!result) return std::unexpected(std::move(result.error()));
  return std::optional<SurfaceResult>{std::move(*result)};
}

std::expected<void, CliError> surface_new_checkout(Workspace& workspace) {
  // A checkout made over files already there (a clone into a directory holding them, or one
  // whose pull already wrote the tree) keeps every file whose bytes the version holds as it is:
  // rewriting it would give it a new inode and the default mode, widening one kept owner-only.
  auto check = surface_edit_check(workspace);
  if (!check) return std::unexpected(std::move(check.error()));
  auto result = surface_tree(workspace, &*check);
  if (!result) return std::unexpected(std::move(result.error()));
  return {};
}

std::expected<std::vector<PublishedRow>, CliError> published_rows(
    const Workspace& workspace, const codec::Oid& target, const std::vector<SurfacedRow>& rows) {
  auto manifest = version_manifest(workspace, target);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  const codec::ManifestMap& entries = manifest->entries();
  std::vector<PublishedRow> out;
  out.reserve(rows.size());
  for (const SurfacedRow& row : rows) {
    bool published = false;
    if (const auto entry = entries.find(row.path); entry != entries.end()) {
      published =
          core::object_is_published(workspace.engine, entry->second.address).value_or(false);
    }
    out.push_back({row, published});
  }
  return out;
}

std::vector<std::string> grantee_names(const Workspace& workspace,
                                       const codec::ManifestEntry& entry) {
  std::set<std::string> names;
  for (const core::GrantAuditRow& row :
       core::grants_for_address(workspace.engine.grants, entry.address)) {
    names.insert(row.grantee);
  }
  return {names.begin(), names.end()};
}

KnownHolders known_holders(const Workspace& workspace, const codec::Oid& target,
                           const std::vector<SurfacedRow>& rows) {
  KnownHolders out;
  const std::optional<codec::ManifestMap> manifest = workspace.engine.graph_manifest(target);
  if (!manifest) return out;
  for (const SurfacedRow& row : rows) {
    if (!row.visibility.is_restricted() || !row.visibility.holders().empty()) continue;
    const auto entry = manifest->find(row.path);
    if (entry == manifest->end()) continue;
    std::vector<std::string> names = grantee_names(workspace, entry->second);
    if (!names.empty()) out.emplace(row.path, std::move(names));
  }
  return out;
}

std::string render_surfaced_rows(const std::vector<PublishedRow>& rows, OutputMode mode) {
  std::vector<TreeRow> tree;
  tree.reserve(rows.size());
  for (const PublishedRow& row : rows) {
    tree.push_back({fs::path(row.row.path), row.row.visibility, row.published});
  }
  if (mode == OutputMode::kJson) return policy_rows_json(tree) + "\n";
  return policy_rows(tree);
}

std::expected<SurfaceReport, CliError> surface_report_of(Workspace& workspace,
                                                         const SurfaceResult& surfaced) {
  const std::optional<codec::ManifestMap> manifest =
      workspace.engine.graph_manifest(surfaced.target);
  SurfaceReport report;
  report.version = surfaced.target;
  report.identity = workspace.identity_name;
  report.burned = surface_burned_paths(workspace, surfaced.target);
  report.absent = surface_absent_paths(workspace, manifest ? &*manifest : nullptr);
  report.skipped = surfaced.withheld;
  const KnownHolders holders = known_holders(workspace, surfaced.target, surfaced.rows);
  auto published = published_rows(workspace, surfaced.target, surfaced.rows);
  if (!published) return std::unexpected(std::move(published.error()));
  for (const PublishedRow& row : *published) {
    report.withheld.push_back({fs::path(row.row.path), row.row.visibility, row.published});
  }
  for (const auto& [path, names] : holders) report.known_holders.emplace(fs::path(path), names);
  return report;
}

VerbResult surface_verb(Workspace& workspace, OutputMode mode, bool force) {
  auto check = surface_edit_check(workspace);
  if (!check) return std::unexpected(std::move(check.error()));
  if (!check->paths.empty() && !force) {
    return std::unexpected(cli_error(move_refusal_text(check->paths)));
  }
  std::optional<std::string> note;
  std::optional<std::string> set_aside_note;
  std::optional<SetAside> aside;
  if (force) {
    if (const std::optional<codec::Oid> target = slot_tip_or_first_head(workspace)) {
      const std::vector<std::string> unreadable = surface_unreadable_on_disk(workspace, *target);
      if (!unreadable.empty()) {
        auto moved = surface_set_aside(workspace, unreadable);
        if (!moved) return std::unexpected(std::move(moved.error()));
        set_aside_note = surface_set_aside_note(unreadable, moved->dir, workspace.root);
        aside = std::move(*moved);
      }
    }
  }
  // A surface that fails leaves the files it moved aside where they were.
  const auto failed = [&](CliError error) {
    if (aside) return std::unexpected(surface_rolled_back(workspace, *aside, std::move(error)));
    return std::unexpected(std::move(error));
  };

  if (mode != OutputMode::kHuman) {
    auto surfaced = surface_if_any(workspace, *check);
    if (!surfaced) return failed(std::move(surfaced.error()));
    std::vector<PublishedRow> rows;
    if (*surfaced) {
      note = surface_joined_notes(surface_overwrite_note(check->paths, (*surfaced)->rows),
                                  std::move(set_aside_note));
      auto published = published_rows(workspace, (*surfaced)->target, (*surfaced)->rows);
      if (!published) return std::unexpected(std::move(published.error()));
      rows = std::move(*published);
    }
    return text_outcome(render_surfaced_rows(rows, mode), std::move(note));
  }

  auto surfaced = surface_tree(workspace, &*check);
  if (!surfaced) return failed(std::move(surfaced.error()));
  note = surface_joined_notes(surface_overwrite_note(check->paths, surfaced->rows),
                              std::move(set_aside_note));
  auto report = surface_report_of(workspace, *surfaced);
  if (!report) return std::unexpected(std::move(report.error()));
  if (surfaced->rows.empty() && surfaced->withheld == 0 && report->burned.empty() &&
      report->absent.empty()) {
    return text_outcome("nothing to surface (no changes recorded)\n", std::move(note));
  }
  return text_outcome(render_surface_report(*report), std::move(note));
}

namespace verbs {

VerbResult run_surface(const VerbArgs& args) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return surface_verb(*workspace, args.args_output_mode(), args.has_flag("--force"));
}

}  // namespace verbs

std::expected<std::string, CliError> surface_with_report(Workspace& workspace, OutputMode mode) {
  auto surfaced = surface_tree(workspace, nullptr);
  if (!surfaced) return std::unexpected(std::move(surfaced.error()));
  if (mode != OutputMode::kHuman) return std::string();
  auto report = surface_report_of(workspace, *surfaced);
  if (!report) return std::unexpected(std::move(report.error()));
  return render_surface_report(*report);
}

}  // namespace varn::cli
