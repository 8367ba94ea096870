// `varn apply <file> [--porcelain|--json] [--abort|--continue] [--force]`: a bundle file a peer
// wrote with `varn bundle`, ingested exactly as a fetched bundle is. It reports what each path
// came to, stops on conflicts like every merging verb, and never writes the working tree:
// `varn surface` does that.

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/records.hpp"
#include "varn-cli/verbs/resume_stop.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/mapped_file.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/tree_run_lock.hpp"
#include "varn-work/refit/stopped_ops.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/sync/ingest_fetched.hpp"
#include "varn-work/sync/sync_preamble.hpp"
#include "varn-work/sync/sync_services.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/persist.hpp"

namespace varn::cli::verbs {

namespace {

// The report after the rows: what to do about conflicts, how to see what arrived, and how many
// files on disk still show what stood before.
std::string apply_rows_text(const Workspace& workspace, const std::string& shown_file,
                            const core::MergeReport& verdicts) {
  const bool conflict = std::ranges::any_of(
      verdicts, [](const auto& entry) { return entry.second.kind == core::ReportKind::kConflict; });
  std::string text =
      fmt::format("applied {} as {}:\n", shown_file, cage_control_chars(workspace.identity_name));
  text += write_path_value_rows(merge_report_entries(verdicts));
  if (conflict) {
    text += fmt::format("  once `varn conflicts` is empty, {}\n", stopped_op_advice("apply"));
  }
  text += "run `varn surface` to materialize what you may see\n";
  if (const std::size_t stale = workspace.engine.stale_disk_paths.size(); stale > 0) {
    text += stale_disk_line(stale);
  }
  return text;
}

// What a targeted grant did: each key it filed or found held, by the paths of the current tree
// that name its object, or by the object alone when no version held here names it yet.
std::string grant_text(const Workspace& workspace, const std::string& shown_file,
                       const core::GrantApplied& grant,
                       const std::map<codec::Oid, std::vector<std::string>>& paths) {
  const std::string me = cage_control_chars(workspace.identity_name);
  std::string text =
      grant.filed.empty()
          ? fmt::format(
                "applied {}: grant for {} — its key was held here already, so it filed "
                "nothing\n",
                shown_file, me)
          : fmt::format("applied {}: grant for {} filed\n", shown_file, me);
  const auto rows = [&](const std::vector<codec::Oid>& addresses, std::string_view word) {
    for (const codec::Oid& address : addresses) {
      const std::string object = codec::oid_short_hex(address);
      auto named = paths.find(address);
      if (named == paths.end()) {
        text +=
            fmt::format("  object {}: {} — no path of the current tree names it\n", object, word);
        continue;
      }
      for (const std::string& path : named->second) {
        text += fmt::format("  {:<24} {} (object {})\n", cage_control_chars(path), word, object);
      }
    }
  };
  rows(grant.filed, "key filed");
  rows(grant.held, "key already held");
  if (!grant.filed.empty()) text += "run `varn surface` to materialize what you may see\n";
  return text;
}

// Whether the standing stop is one this apply of `file` saved and a kill cut short: its verb and
// file, and a conflict it was saved for that neither stands nor was resolved. A whole stop
// refuses the rerun like any other.
bool is_own_stop(const Workspace& workspace, const core::InProgressOp& op, std::string_view file) {
  if (op.verb != "apply" || op.detail != file || op.target) return false;
  return std::ranges::any_of(op.conflicts_at_stop, [&](const auto& entry) {
    return !op.resolutions.contains(entry.first) &&
           !workspace.engine.conflicts.contains(entry.first);
  });
}

// The conflicts the stop was saved for that neither stand nor were resolved: a run killed after
// the graph took the versions in, before the conflict records were saved. They are recorded
// again; answers how many.
std::expected<std::size_t, CliError> restore_lost_conflicts(Workspace& workspace,
                                                            const core::InProgressOp& op) {
  std::size_t restored = 0;
  for (const auto& [path, record] : op.conflicts_at_stop) {
    if (op.resolutions.contains(path) || workspace.engine.conflicts.contains(path)) continue;
    workspace.engine.conflicts.insert_or_assign(path, record);
    ++restored;
  }
  if (restored == 0) return restored;
  if (auto persisted = persist_position(workspace); !persisted) {
    return std::unexpected(std::move(persisted.error()));
  }
  return restored;
}

}  // namespace

VerbResult run_apply(const VerbArgs& args) {
  auto choice = parse_stop_flags(args);
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (choice->kind != StopChoice::Kind::kRun) return resume_stop(args.spec(), *choice);

  const auto positionals = args.positionals();
  if (positionals.empty()) return std::unexpected(cli_error("apply requires <file>"));
  const std::string file(positionals.front());
  const std::string shown_file = cage_control_chars(file);
  // Applies in one working tree take turns: one opened beside another would judge the bundle
  // against the position before the other's ingest and report and record the same change again.
  auto tree_lock = TreeRunLock::wait_here();
  if (!tree_lock) return std::unexpected(std::move(tree_lock.error()));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  if (auto free = refuse_while_bisecting(*workspace, "apply"); !free) {
    return std::unexpected(std::move(free.error()));
  }
  // A position holds one stop at a time: a second would replace the first's record, and the
  // first's --abort would then back out this apply too. The stop of this same apply is the
  // exception: a run killed after it saved its stop is finished by running it again.
  auto standing = load_stop_record(*workspace);
  if (!standing) return std::unexpected(std::move(standing.error()));
  std::optional<core::InProgressOp> own_stop;
  if (*standing && is_own_stop(*workspace, **standing, file)) {
    own_stop = std::move(**standing);
  } else if (auto free = refuse_while_stopped(*workspace, "apply"); !free) {
    return std::unexpected(std::move(free.error()));
  }
  // Mapped, not read: a bundle of any size costs memory for what the apply holds at a time.
  auto mapped = core::map_with_retry(std::filesystem::path(file), /*retry_missing=*/false);
  if (!mapped) {
    return std::unexpected(
        cli_error(fmt::format("read {}: {}", shown_file, mapped.error().message())));
  }
  const std::shared_ptr<const core::MappedFile> bundle_file = std::move(*mapped);
  const std::uint32_t return_to_op = own_stop ? own_stop->return_to_op : last_op_number(*workspace);

  auto snapshot = pull_snapshot_before_fetch(*workspace, false);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const bool captured = *snapshot && (*snapshot)->kind == MoveSnapshot::Kind::kRecorded;
  std::string text;
  if (captured) {
    text = fmt::format("captured working change {} (uncaptured edits) before applying\n",
                       codec::oid_short_hex((*snapshot)->version).substr(0, 8));
  }

  // The stop is saved before the ingest saves anything: once the graph holds the incoming
  // versions a rerun finds nothing new, so a stop saved after it could be lost for good. The
  // stop carries the conflicts it was made for, so a rerun can put back any the kill lost.
  bool stop_saved = false;
  const auto save_stop = [&](const IngestReport& report) -> std::expected<void, CliError> {
    core::ConflictMap found;
    for (const auto& [path, row] : report.verdicts) {
      if (row.kind != core::ReportKind::kConflict) continue;
      if (auto record = workspace->engine.conflicts.find(path);
          record != workspace->engine.conflicts.end()) {
        found.insert_or_assign(path, record->second);
      }
    }
    if (found.empty()) return {};
    core::InProgressOp op =
        own_stop ? *own_stop : core::in_progress_new("apply", file, return_to_op);
    for (auto& [path, record] : found) op.conflicts_at_stop.insert_or_assign(path, record);
    if (auto saved = record_in_progress_op(*workspace, op); !saved) return saved;
    stop_saved = true;
    own_stop = std::move(op);
    return {};
  };
  auto ingested = ingest_mapped(
      *workspace, bundle_file->bytes(),
      [&bundle_file](codec::ByteView part) { bundle_file->release(part); }, DepthBound{},
      save_stop);
  if (!ingested) {
    // Nothing the stop was saved for may be kept: a stop over an ingest that failed would have
    // `--continue` close what never arrived.
    if (stop_saved && !standing->has_value()) (void)record_in_progress_op(*workspace, std::nullopt);
    return std::unexpected(std::move(ingested.error()));
  }
  const core::MergeReport& verdicts = ingested->verdicts;
  std::size_t restored = 0;
  if (verdicts.empty() && own_stop) {
    auto put_back = restore_lost_conflicts(*workspace, *own_stop);
    if (!put_back) return std::unexpected(std::move(put_back.error()));
    restored = *put_back;
  }
  if (restored > 0) {
    text += fmt::format(
        "applied {}: its changes were already taken in by a run that was cut short; the {} "
        "conflict(s) it stopped on are recorded again\n",
        shown_file, restored);
    text += fmt::format("  once `varn conflicts` is empty, {}\n", stopped_op_advice("apply"));
  } else if (ingested->grant) {
    text += grant_text(*workspace, shown_file, *ingested->grant, ingested->grant_paths);
  } else if (verdicts.empty()) {
    text += fmt::format("applied {}: nothing new (already up to date)\n", shown_file);
  } else {
    text += apply_rows_text(*workspace, shown_file, verdicts);
  }
  if (captured || !verdicts.empty() || restored > 0) {
    record_workspace_op(
        *workspace, "apply",
        fmt::format("apply {} ({} path(s))", file, verdicts.empty() ? restored : verdicts.size()),
        false);
  }
  return record_outcome(std::move(text), merge_report_verdicts(verdicts));
}

}  // namespace varn::cli::verbs
