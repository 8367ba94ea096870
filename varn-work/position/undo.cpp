// `varn undo [--force]`: steps the position's view back one operation, and the step it shares
// with `op restore`.

#include "varn-work/position/undo.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/workspace/bisect_state.hpp"

#include "varn-core/clock.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-core/engine/forwarders.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/graph/change_graph.hpp"
#include "varn-core/oplog.hpp"
#include "varn-core/store/persist_codec.hpp"
#include "varn-core/store/position_view.hpp"
#include "varn-core/store/regular_file.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/position_faults.hpp"
#include "varn-work/workspace/working_version.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

bool undo_path_on_disk(const fs::path& root, const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(root / path, ec));
}

CliError undo_refusal_error(const core::UndoRefusal& refusal) {
  return cli_error(core::barrier_refusal_message(refusal));
}

constexpr std::size_t kUndoUnrecordedShown = 10;

std::optional<codec::Oid> undo_snapshot_oid(const std::optional<core::Bytes>& bytes) {
  if (!bytes || bytes->size() != 32) return std::nullopt;
  return codec::Oid::from_span(std::span(*bytes));
}

// The record whose view the step will re-apply; none when the log names no such record (the
// step itself then refuses).
std::optional<core::OpRecord> undo_target_record(const core::StoreLayout& layout, bool undo,
                                                 std::uint32_t n) {
  auto records = core::load_op_log(layout);
  if (!records) return std::nullopt;
  std::uint32_t target = n;
  if (undo) {
    auto plan = core::plan_undo(*records);
    if (!plan) return std::nullopt;
    target = plan->target;
  }
  if (target == 0 || target > records->size()) return std::nullopt;
  return (*records)[target - 1];
}

// The position's graph as the snapshot's view will assemble it once re-applied.
std::expected<core::ChangeGraph, CliError> undo_snapshot_graph(const Workspace& workspace,
                                                               const core::OpRecord& record) {
  core::ViewParts parts;
  if (const auto& working = record.view[1]; working && !working->empty()) {
    auto nodes = core::decode_graph_file(*working);
    if (!nodes) return std::unexpected(cli_error_from_codec(nodes.error()));
    parts.working_versions = std::move(*nodes);
  }
  if (std::vector<codec::Oid> heads = core::op_heads(record); !heads.empty()) {
    parts.heads = std::move(heads);
  }
  auto stored = core::load_graph_shared(workspace.layout);
  if (!stored) return std::unexpected(cli_error_from_codec(stored.error()));
  return core::assemble_node_store(std::move(parts), *stored);
}

// The version the working copy will show once the snapshot is re-applied, decided as for an open
// handle: an active bisect checkout, the working change, the pinned tip, the first head.
std::optional<codec::Oid> undo_snapshot_version(const core::OpRecord& record,
                                                const core::ChangeGraph& graph) {
  if (const auto& bisect = record.view[5]) {
    if (auto session = decode_bisect_state(*bisect); session && session->checked_out) {
      return session->checked_out;
    }
  }
  for (const core::OpPositionFiles& files : record.position_files) {
    if (files.name != "main") continue;
    if (auto working = undo_snapshot_oid(files.working)) return working;
    if (auto tip = undo_snapshot_oid(files.tip)) return tip;
  }
  if (graph.heads.empty()) return std::nullopt;
  return graph.heads.front();
}

// Whether the disk holds exactly these bytes at the path; anything that is not a regular file
// counts as different.
bool undo_disk_holds(const fs::path& file, const codec::Bytes& bytes) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::symlink_status(file, ec))) return false;
  std::vector<std::uint8_t> on_disk;
  auto read = core::read_regular_file_into(file, on_disk, bytes.size());
  return read && read->shape == core::FileShape::kRegular && std::ranges::equal(on_disk, bytes);
}

// Files that exist only on disk (no path the working copy shows now) and that the move would
// overwrite with other bytes: nothing records them, so the move would lose them for good.
std::expected<std::vector<std::string>, CliError> undo_unrecorded_overwrites(
    Workspace& workspace, const core::OpRecord& record, std::span<const std::string> shown_paths) {
  auto graph = undo_snapshot_graph(workspace, record);
  if (!graph) return std::unexpected(std::move(graph.error()));
  const std::optional<codec::Oid> version = undo_snapshot_version(record, *graph);
  if (!version) return std::vector<std::string>{};
  const auto node = graph->nodes.find(*version);
  if (node == graph->nodes.end()) return std::vector<std::string>{};
  const std::set<std::string_view> shown(shown_paths.begin(), shown_paths.end());
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  std::vector<std::string> paths;
  for (const auto& [path, entry] : node->second.manifest.entries()) {
    if (shown.contains(path) || !core::in_view(workspace.engine, path)) continue;
    if (!core::readable_now(view, entry.address, workspace.identity_name)) continue;
    // A path the tree cannot hold (a link above it) is one the move cannot write either.
    const std::optional<fs::path> file = core::path_in_tree(workspace.root, path);
    if (!file || core::path_missing_on_disk(workspace.root, path)) continue;
    auto bytes = core::read_content(view, entry.address, workspace.identity_name);
    if (!bytes || !undo_disk_holds(*file, *bytes)) paths.push_back(path);
  }
  return paths;
}

std::string undo_unrecorded_refusal(std::span<const std::string> paths) {
  const std::size_t n = paths.size();
  return fmt::format(
      "refusing to move the working tree: {} path{} hold{} {} no change records, and "
      "re-materializing would overwrite {}\n{}move {} outside the repo and re-run. To discard "
      "{} deliberately, re-run with --force.",
      n, plural_s(n), n == 1 ? "s" : "", n == 1 ? "a file" : "files", n == 1 ? "it" : "them",
      write_capped_path_list(paths, "  ", kUndoUnrecordedShown), n == 1 ? "it" : "them",
      n == 1 ? "it" : "them");
}

// A reopen or working-tree move that fails after the step was logged: the view and the log stand,
// only the disk lags. Running the step again would take a second step (an undo) or log the same
// one twice, so the way forward is to clear what stopped the move and let `surface` write the view.
CliError undo_tree_lag_error(const CliError& failure, bool undo, const core::ViewRestore& step) {
  return CliError{
      fmt::format(
          "{} — now at op {}, but the working tree was not moved there: {}\n  the step itself is "
          "done: the view is op {}'s and the operation log records the step as op {}; only the "
          "disk lags behind it. Clear what the error names, then run `varn surface` to write the "
          "view's files ({}).",
          step.record.description, step.target, failure.message, step.target, step.record.number,
          undo ? "not `varn undo` again — that would step back one more operation"
               : "not `varn op restore` again — that would log the same step a second time"),
      failure.code};
}

// What a path holds in a manifest as the working tree would show it: its bytes, or none when the
// manifest does not record it; unset when it records content this identity cannot open now.
std::optional<std::optional<codec::Bytes>> undo_recorded_at(const core::ReadView& view,
                                                            const codec::ManifestMap* entries,
                                                            const std::string& path,
                                                            std::string_view holder) {
  if (entries == nullptr) return std::optional<codec::Bytes>();
  const auto entry = entries->find(path);
  if (entry == entries->end()) return std::optional<codec::Bytes>();
  if (!core::readable_now(view, entry->second.address, holder)) return std::nullopt;
  auto bytes = core::read_content(view, entry->second.address, holder);
  if (!bytes) return std::nullopt;
  return std::optional<codec::Bytes>(std::move(*bytes));
}

bool undo_disk_shows(const fs::path& root, const std::string& path,
                     const std::optional<std::optional<codec::Bytes>>& recorded) {
  if (!recorded) return false;
  if (!*recorded) return core::path_missing_on_disk(root, path);
  const std::optional<fs::path> file = core::path_in_tree(root, path);
  return file && undo_disk_holds(*file, **recorded);
}

// The working version when the position's graph holds it. A view half re-applied may name a
// working version whose nodes it has already dropped: no file on disk is then explained by it.
std::optional<codec::Oid> undo_known_working_version(const Workspace& workspace) {
  std::optional<codec::Oid> shown = working_version(workspace);
  if (shown && workspace.engine.graph_node(*shown) == nullptr) return std::nullopt;
  return shown;
}

// A step killed after it rewrote the view, or part way through it, leaves the disk showing the
// view it moved from, or a mix of that view and the new one while the tree was being moved. The
// version the disk still shows stands in for the working version as the move's starting point.
struct UndoTreeLag {
  std::vector<std::string> source_paths;
  // Set when the log's newest record is the very step asked for again: only its move is left.
  std::optional<core::ViewRestore> unfinished;
};

// Whether the disk holds what the manifest records at the path, or nothing when it records none.
bool undo_disk_shows_entry(const core::ReadView& view, const fs::path& root,
                           const codec::ManifestMap* entries, const std::string& path,
                           std::string_view holder) {
  return undo_disk_shows(root, path, undo_recorded_at(view, entries, path, holder));
}

// The readable paths of the version a record's view shows, when the disk is a mix of that version
// and the working version (`shown`) that differs from the working version somewhere: every path
// either version records, and every uncaptured edit, holds what one of the two records there. No
// edit of the user's is then on disk, only files the two recorded versions hold.
std::optional<std::vector<std::string>> undo_tree_shows(Workspace& workspace,
                                                        const core::OpRecord& record,
                                                        const std::optional<codec::Oid>& shown,
                                                        std::span<const std::string> edits) {
  auto graph = undo_snapshot_graph(workspace, record);
  if (!graph) return std::nullopt;
  const std::optional<codec::Oid> version = undo_snapshot_version(record, *graph);
  if (!version || version == shown) return std::nullopt;
  const auto node = graph->nodes.find(*version);
  if (node == graph->nodes.end()) return std::nullopt;
  const codec::ManifestMap& source = node->second.manifest.entries();
  const codec::ManifestMap* current = nullptr;
  if (shown) current = &workspace.engine.graph_node(*shown)->manifest.entries();
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  const std::string& holder = workspace.engine.identity_text();
  std::vector<std::string> source_paths;
  for (const auto& [path, entry] : source) {
    if (core::readable_now(view, entry.address, holder)) source_paths.push_back(path);
  }
  // Without an edit, only a file of that version's own still on disk tells the disk from the
  // working version; without one, nothing is read.
  const auto only_in_source = [&](const std::string& path) {
    return (current == nullptr || !current->contains(path)) &&
           core::in_view(workspace.engine, path) && undo_path_on_disk(workspace.root, path);
  };
  if (edits.empty() && std::ranges::none_of(source_paths, only_in_source)) return std::nullopt;

  std::set<std::string> looked_at(source_paths.begin(), source_paths.end());
  looked_at.insert(edits.begin(), edits.end());
  bool differs = false;
  for (const std::string& path : looked_at) {
    if (!core::in_view(workspace.engine, path)) continue;
    const bool as_current = undo_disk_shows_entry(view, workspace.root, current, path, holder);
    if (as_current) continue;
    if (!undo_disk_shows_entry(view, workspace.root, &source, path, holder)) {
      return std::nullopt;
    }
    differs = true;
  }
  if (!differs) return std::nullopt;
  return source_paths;
}

// Whether the position's files hold the view the record captured (its cached tree hash aside),
// read without loading any graph: the common case of a position the log names exactly.
bool undo_position_holds(const core::StoreLayout& layout, const core::OpRecord& record) {
  const core::OpRecord now = core::capture_op_view(layout);
  if (now.view != record.view) return false;
  const auto main_set = [](const core::OpRecord& r) -> const core::OpPositionFiles* {
    for (const core::OpPositionFiles& files : r.position_files) {
      if (files.name == "main") return &files;
    }
    return nullptr;
  };
  const core::OpPositionFiles* held = main_set(now);
  const core::OpPositionFiles* recorded = main_set(record);
  if (held == nullptr || recorded == nullptr) return held == recorded;
  return held->working == recorded->working && held->tip == recorded->tip &&
         held->next_change == recorded->next_change;
}

// Whether the disk lags behind the position's view the way a killed step leaves it: the view the
// newest record names (a step killed before it logged), or the view before the newest record when
// that is a step (one killed after it logged). None when the disk shows the working version, or
// holds anything that neither view explains: the move guard then judges the edits as ever.
std::optional<UndoTreeLag> undo_tree_lag(Workspace& workspace, bool undo, std::uint32_t n,
                                         std::span<const std::string> edits) {
  auto records = core::load_op_log(workspace.layout);
  if (!records || records->empty()) return std::nullopt;
  const std::optional<codec::Oid> shown = undo_known_working_version(workspace);
  const core::OpRecord& last = records->back();
  if (last.view_op != last.number && records->size() >= 2) {
    // The position must show what the step re-applied, or something else moved it since.
    auto graph = undo_snapshot_graph(workspace, last);
    if (graph && undo_snapshot_version(last, *graph) == shown) {
      const core::OpRecord& before = (*records)[records->size() - 2];
      if (auto paths = undo_tree_shows(workspace, before, shown, edits)) {
        UndoTreeLag lag{std::move(*paths), std::nullopt};
        const bool same_step =
            undo ? last.kind == "undo" : last.kind == "restore" && last.view_op == n;
        if (same_step) lag.unfinished = core::ViewRestore{last, last.view_op};
        return lag;
      }
    }
  }
  if (undo_position_holds(workspace.layout, last)) return std::nullopt;
  if (auto paths = undo_tree_shows(workspace, last, shown, edits)) {
    return UndoTreeLag{std::move(*paths), std::nullopt};
  }
  return std::nullopt;
}

// Moves the working tree from the paths it showed to what the position's view shows now, and
// reports the step.
std::expected<OpRestoreReport, CliError> undo_move_tree(Workspace& workspace, bool undo,
                                                        const core::ViewRestore& step,
                                                        std::span<const std::string> shown_paths) {
  // The move reports no removals of its own: what it took off disk is what stood there before
  // and no longer does.
  std::vector<std::string> present_before;
  for (const std::string& path : shown_paths) {
    if (undo_path_on_disk(workspace.root, path)) present_before.push_back(path);
  }
  if (auto moved = move_working_tree(workspace, working_version(workspace), shown_paths); !moved) {
    return std::unexpected(undo_tree_lag_error(moved.error(), undo, step));
  }

  OpRestoreReport report;
  report.description = step.record.description;
  report.heads = core::op_heads(step.record);
  report.target = step.target;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    report.working = workspace.working_slot.version;
  }
  for (const std::string& path : present_before) {
    if (!undo_path_on_disk(workspace.root, path)) report.pruned.emplace_back(path);
  }
  return report;
}

// What the versions a step leaves behind recorded, read before the step moves the view: once it
// has, they may be held by no view but the one left. The version the working copy shows is left
// behind when the view the step brings back holds neither it nor any version above it; so is each
// version below it down to the first that view still holds. Every path one of them changed is
// captured content, and what the shown version holds there is what the disk showed of it.
struct UndoCapturedEdits {
  codec::Oid shown;
  bool working_change = false;
  std::uint32_t view_op = 0;
  // Each changed path this identity can read, with the object the shown version holds there;
  // none for a removal. Objects stay in the store whatever view stands, so their bytes are read
  // one at a time once the step has moved the tree, never all held at once.
  std::vector<std::pair<std::string, std::optional<codec::Oid>>> paths;
};

// The ids the record's view holds: what it shows and every version below it.
std::set<codec::Oid> undo_view_holds(const Workspace& workspace, const core::OpRecord& record) {
  std::set<codec::Oid> held;
  auto graph = undo_snapshot_graph(workspace, record);
  if (!graph) return held;
  std::vector<codec::Oid> pending = graph->heads;
  if (std::optional<codec::Oid> shown = undo_snapshot_version(record, *graph)) {
    pending.push_back(*shown);
  }
  while (!pending.empty()) {
    const codec::Oid id = pending.back();
    pending.pop_back();
    if (!held.insert(id).second) continue;
    if (const auto node = graph->nodes.find(id); node != graph->nodes.end()) {
      pending.insert(pending.end(), node->second.parents.begin(), node->second.parents.end());
    }
  }
  return held;
}

// Adds each path whose entry differs between the two manifests.
void undo_changed_paths(const codec::ManifestMap& now, const codec::ManifestMap& before,
                        std::set<std::string>& paths) {
  for (const auto& [path, entry] : now) {
    const auto was = before.find(path);
    if (was == before.end() || !(was->second == entry)) paths.insert(path);
  }
  for (const auto& [path, entry] : before) {
    if (!now.contains(path)) paths.insert(path);
  }
}

std::optional<UndoCapturedEdits> undo_captured_edits(Workspace& workspace, bool undo,
                                                     std::uint32_t n) {
  const std::optional<codec::Oid> shown = working_version(workspace);
  if (!shown) return std::nullopt;
  const core::ChangeNode* shown_node = workspace.engine.graph_node(*shown);
  if (shown_node == nullptr) return std::nullopt;
  auto records = core::load_op_log(workspace.layout);
  if (!records) return std::nullopt;
  const std::optional<std::uint32_t> view_op = core::current_view_op(*records);
  if (!view_op) return std::nullopt;
  const std::optional<core::OpRecord> target = undo_target_record(workspace.layout, undo, n);
  if (!target) return std::nullopt;
  const std::set<codec::Oid> kept = undo_view_holds(workspace, *target);

  std::set<std::string> paths;
  std::set<codec::Oid> seen;
  std::vector<codec::Oid> pending{*shown};
  while (!pending.empty()) {
    const codec::Oid id = pending.back();
    pending.pop_back();
    if (kept.contains(id) || !seen.insert(id).second) continue;
    const core::ChangeNode* node = workspace.engine.graph_node(id);
    if (node == nullptr) continue;
    const std::vector<codec::Oid> parents = workspace.engine.graph_parents(id);
    if (parents.empty()) undo_changed_paths(node->manifest.entries(), {}, paths);
    for (const codec::Oid& parent : parents) {
      undo_changed_paths(node->manifest.entries(), workspace.engine.graph_manifest_or_empty(parent),
                         paths);
      pending.push_back(parent);
    }
  }

  const bool working_change = workspace.working_slot.kind == WorkingSlot::Kind::kWorking &&
                              workspace.working_slot.version == *shown;
  UndoCapturedEdits edits{*shown, working_change, *view_op, {}};
  const codec::ManifestMap& held = shown_node->manifest.entries();
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  const std::string& holder = workspace.engine.identity_text();
  for (const std::string& path : paths) {
    if (!core::in_view(workspace.engine, path)) continue;
    const auto entry = held.find(path);
    if (entry == held.end()) {
      edits.paths.emplace_back(path, std::nullopt);
      continue;
    }
    if (!core::readable_now(view, entry->second.address, holder)) continue;
    edits.paths.emplace_back(path, entry->second.address);
  }
  if (edits.paths.empty()) return std::nullopt;
  return edits;
}

// The captured edits the disk no longer shows once the step moved the tree: said with the way
// back, since nothing but the operation log holds them now.
void undo_note_edits_off_disk(Workspace& workspace, const UndoCapturedEdits& edits,
                              OpRestoreReport& report) {
  EditsOffDisk off{edits.shown, {}, edits.view_op, edits.working_change};
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  const std::string& holder = workspace.engine.identity_text();
  for (const auto& [path, address] : edits.paths) {
    bool shown = false;
    if (!address) {
      shown = core::path_missing_on_disk(workspace.root, path);
    } else if (const std::optional<fs::path> file = core::path_in_tree(workspace.root, path)) {
      auto bytes = core::read_content(view, *address, holder);
      // Content that can no longer be opened is not told as lost on the strength of a failed read.
      shown = !bytes || undo_disk_holds(*file, *bytes);
    }
    if (!shown) off.paths.push_back(path);
  }
  if (!off.paths.empty()) report.edits_off_disk = std::move(off);
}

}  // namespace

std::expected<OpRestoreReport, CliError> apply_op_restore(Workspace& workspace, OpRestoreMode mode,
                                                          std::uint32_t n, bool force) {
  const bool undo = mode == OpRestoreMode::kUndo;
  // The same step killed after it logged is finished, not taken a second time: an undo run again
  // would otherwise step back one more operation over a tree that never reached the first.
  auto edits = uncaptured_edit_paths(workspace);
  std::optional<UndoTreeLag> lag;
  if (edits) lag = undo_tree_lag(workspace, undo, n, *edits);
  if (lag && lag->unfinished) {
    return undo_move_tree(workspace, undo, *lag->unfinished, lag->source_paths);
  }

  auto checked =
      undo ? core::check_undo(workspace.layout) : core::check_restore(workspace.layout, n);
  if (!checked) return std::unexpected(undo_refusal_error(checked.error()));

  // The move guard. Edits that only a killed step's lagging tree holds are no edits: the
  // version it shows records them.
  if (!force && !lag) {
    if (!edits) return std::unexpected(std::move(edits.error()));
    if (!edits->empty()) return std::unexpected(cli_error(move_refusal_text(*edits)));
  }

  std::vector<std::string> shown_paths;
  if (lag) {
    shown_paths = std::move(lag->source_paths);
  } else if (const std::optional<codec::Oid> shown = working_version(workspace)) {
    const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
    shown_paths = core::graph_resolve_path(view, *shown, workspace.engine.identity_text());
  }

  // The move guard passes over files only the disk holds; the version this step brings in may
  // record some of those paths, and the move would write over them.
  if (!force) {
    if (const std::optional<core::OpRecord> target =
            undo_target_record(workspace.layout, undo, n)) {
      auto overwrites = undo_unrecorded_overwrites(workspace, *target, shown_paths);
      if (!overwrites) return std::unexpected(std::move(overwrites.error()));
      if (!overwrites->empty()) {
        return std::unexpected(cli_error(undo_unrecorded_refusal(*overwrites)));
      }
    }
  }

  const std::optional<UndoCapturedEdits> captured = undo_captured_edits(workspace, undo, n);
  auto stepped =
      undo ? core::undo_op(workspace.layout, workspace.dock, workspace.recorded_now)
           : core::restore_op(workspace.layout, workspace.dock, n, workspace.recorded_now);
  if (!stepped) return std::unexpected(undo_refusal_error(stepped.error()));

  if (auto reopened = reopen_workspace(workspace); !reopened) {
    return std::unexpected(undo_tree_lag_error(reopened.error(), undo, *stepped));
  }
  const core::VerbClock clock = core::read_verb_clock();
  workspace.now = clock.opening;
  workspace.recorded_now = clock.recorded;
  auto report = undo_move_tree(workspace, undo, *stepped, shown_paths);
  if (report && captured) undo_note_edits_off_disk(workspace, *captured, *report);
  return report;
}

std::optional<std::expected<OpRestoreReport, CliError>> finish_killed_restore(
    Workspace& workspace) {
  auto records = core::load_op_log(workspace.layout);
  if (!records || records->empty() || records->back().kind != "restore") return std::nullopt;
  auto edits = uncaptured_edit_paths(workspace);
  if (!edits) return std::nullopt;
  std::optional<UndoTreeLag> lag = undo_tree_lag(workspace, false, records->back().view_op, *edits);
  if (!lag || !lag->unfinished) return std::nullopt;
  return undo_move_tree(workspace, false, *lag->unfinished, lag->source_paths);
}

OpOutcome op_restore_outcome(const OpRestoreReport& report) {
  return OpOutcome{report.description, report.target, report.heads,
                   report.working,     report.pruned, report.edits_off_disk};
}
std::string render_op_log(std::span<const core::OpRecord> records) {
  if (records.empty()) return "no operations recorded yet\n";
  std::string out;
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    const core::OpRecord& record = *it;
    out += fmt::format("op {:<4} {:<11} {}", record.number, cage_control_chars(record.kind),
                       cage_control_chars(record.description));
    const std::vector<codec::Oid> heads = core::op_heads(record);
    if (!heads.empty()) {
      out += "  heads {";
      for (std::size_t i = 0; i < heads.size(); ++i) {
        if (i > 0) out += ", ";
        out += codec::hex_encode(heads[i].span().first(4));
      }
      out += '}';
    }
    if (record.barrier) out += "  ⚠ barrier";
    out += '\n';
  }
  return out;
}

}  // namespace varn::work
