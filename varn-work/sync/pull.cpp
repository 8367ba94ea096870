#include "varn-work/sync/pull.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "varn-core/engine/content_ops.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/base/std_streams.hpp"
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/position/fold_heads.hpp"
#include "varn-work/position/position_materialize.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/sync/fetch_changes.hpp"
#include "varn-work/sync/git_mirror_state.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/sync/sync_preamble.hpp"
#include "varn-work/sync/sync_services.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/tree_write_mark.hpp"
#include "varn-work/workspace/working_version.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

namespace {

// What the fetch step hands the pull road: its report, with the verdicts the fold merges into.
struct PullFetch {
  FetchReport fetched;
  core::MergeReport report;
};

// What `varn converge` would do with the heads now standing, for a pull that was asked to leave
// them: "integrating: {H} head(s) stand; …".
std::expected<std::string, CliError> standing_heads_line(const Workspace& workspace) {
  auto partition = position_head_partition(workspace, std::nullopt);
  if (!partition) return std::unexpected(std::move(partition.error()));
  return integration_line(repo_heads(workspace).size(), *partition);
}

}  // namespace

bool disk_behind_position(Workspace& workspace) {
  const std::optional<codec::Oid> shown = slot_tip_or_first_head(workspace);
  if (!shown) return false;
  // A write that stopped part-way may have left files the records below know nothing of. A
  // damaged mark counts as one: the write that follows refuses it, naming the file.
  if (const auto unfinished = unfinished_tree_write(workspace); !unfinished || *unfinished) {
    return true;
  }
  const auto manifest = workspace.engine.graph_manifest(*shown);
  if (!manifest) return false;
  const core::ReadView view = core::flush_escrow(workspace.engine, workspace.now);
  // Only what a surface could write counts: a path whose object never arrived, or that this
  // identity may not read, stays as it is however often the pull runs.
  const auto writable = [&](const std::string& path) {
    const auto entry = manifest->find(path);
    if (entry == manifest->end()) return false;
    return core::in_view(workspace.engine, path) &&
           core::readable_now(view, entry->second.address, workspace.engine.identity_text());
  };
  for (const std::string& path : workspace.engine.never_materialized_paths) {
    if (writable(path)) return true;
  }
  // A stale copy of a path the version no longer holds is a removal still to make.
  for (const auto& [path, record] : workspace.engine.stale_disk_paths) {
    if (manifest->contains(path) ? writable(path)
                                 : !core::path_missing_on_disk(workspace.root, path)) {
      return true;
    }
  }
  // A locked ingest's unchecked paths wait for an open that can read them; a damaged record is
  // the open's to report.
  if (auto unverified = core::load_stale_disk_unverified(workspace.layout); unverified) {
    for (const auto& [path, record] : *unverified) {
      if (writable(path)) return true;
    }
  }
  // A pass kept before its bookkeeping was written leaves no record: a file the version holds,
  // this identity may read and the disk lacks tells the same.
  for (const auto& [path, entry] : *manifest) {
    if (!core::in_view(workspace.engine, path)) continue;
    if (workspace.engine.never_materialized_paths.contains(path)) continue;
    if (!core::path_missing_on_disk(workspace.root, path)) continue;
    if (core::readable_now(view, entry.address, workspace.engine.identity_text())) return true;
  }
  return false;
}

std::string resolution_count_line(const core::MergeReport& verdicts) {
  const auto conflicts = std::ranges::count_if(
      verdicts, [](const auto& entry) { return entry.second.kind == core::ReportKind::kConflict; });
  if (conflicts == 0) return {};
  return fmt::format(
      "  {} path(s) need resolution — `varn resolve <path> <file>` (`varn conflicts` lists "
      "them)\n",
      conflicts);
}

std::string deferral_text(const codec::Oid& working, std::string_view rerun,
                          const std::optional<LandedContent>& landed, bool has_remote) {
  const std::string short_id = codec::oid_short_hex(working).substr(0, 8);
  if (!landed) {
    return fmt::format(
        "captured working change {}; heads left unconverged — finalize (`varn new`) then {} to "
        "converge",
        short_id, rerun);
  }
  return fmt::format("captured working change {}; heads left unconverged.\n{}", short_id,
                     signing_hazard_note(*landed, has_remote));
}

std::expected<std::string, CliError> deferral_message(Workspace& workspace, std::string_view rerun,
                                                      const codec::Oid& working) {
  auto landed = load_mirror_view(workspace);
  if (!landed) return std::unexpected(std::move(landed.error()));
  // Advice needs at least one pending path that git's `main` already holds.
  std::optional<LandedContent> advice;
  if (*landed && (*landed)->matching > 0) advice = **landed;
  return deferral_text(working, rerun, advice, advice && has_any_remote(workspace));
}

std::expected<PullOutcome, CliError> pull_changes(Workspace& workspace, const std::string& url,
                                                  const SyncHost& host, const PullOptions& options,
                                                  const PullSurface& surface) {
  return pull_changes(workspace, url, host, options, surface, relay_fetch_calls());
}

std::expected<PullOutcome, CliError> pull_changes(Workspace& workspace, const std::string& url,
                                                  const SyncHost& host, const PullOptions& options,
                                                  const PullSurface& surface,
                                                  const FetchCalls& calls) {
  const bool locked = workspace.custody_lock.has_value();
  const bool bounded =
      options.bound.kind == DepthBound::kDepth || options.bound.kind == DepthBound::kDeepen;
  if (bounded && options.assume_nothing) {
    return std::unexpected(cli_error(
        "--depth and --assume-nothing ask for opposite things: --assume-nothing declares no "
        "history so the server ships everything it would serve, and --depth bounds what is "
        "taken. Choose one",
        "error"));
  }
  if (options.bound.kind != DepthBound::kNone && locked) {
    return std::unexpected(cli_error(
        "this repo's custody is locked, and a locked pull ingests without converging or "
        "materializing (#1172) — a bounded clone into it would leave a truncated graph and an "
        "empty tree. Run `varn unlock` first",
        "error"));
  }

  // A locked custody can neither capture nor write the tree. --no-surface still records the
  // disk's edits, so nothing the ingest does can be read later as an edit of the user's, but it
  // folds onto no version it would not write.
  auto pulled = pull_into_working(workspace, locked, locked || options.no_surface,
                                  [&](Workspace& handle) -> std::expected<PullFetch, CliError> {
                                    auto fetched = fetch_via(handle, host, options.assume_nothing,
                                                             options.bound, calls);
                                    if (!fetched)
                                      return std::unexpected(std::move(fetched.error()));
                                    core::MergeReport report = fetched->verdicts;
                                    return PullFetch{std::move(*fetched), std::move(report)};
                                  });
  if (!pulled) return std::unexpected(std::move(pulled.error()));

  PullOutcome outcome;
  outcome.verdicts = std::move(pulled->report);
  // The snapshot outlives the fold only while two or more heads stand; a working change then
  // holds the line where it is.
  const std::optional<MoveSnapshot>& snapshot = pulled->snapshot;
  const bool deferred = snapshot && snapshot->kind != MoveSnapshot::Kind::kSkipped;
  const std::string shown_url = cage_control_chars(url);

  // A run that brings nothing still writes what an earlier one kept without surfacing: a pass
  // saved before an interruption, a `fetch`, or a surface step that failed. What may be read is
  // decided on the keys as they stand now, another run's among them.
  const bool may_surface = !locked && !options.no_surface && !deferred;
  if (may_surface) {
    if (auto taken = take_keys_filed_elsewhere(workspace); !taken) {
      return std::unexpected(std::move(taken.error()));
    }
  }
  const bool surfaces =
      may_surface && (!outcome.verdicts.empty() || disk_behind_position(workspace));

  // Heads of another history stand until a merge asks for one by name, so every pull that
  // leaves them names them, whatever else it did or did not bring.
  std::string unrelated;
  if (!locked && !options.no_surface && !deferred) {
    auto partition = position_head_partition(workspace, std::nullopt);
    if (!partition) return std::unexpected(std::move(partition.error()));
    unrelated = unrelated_heads_lines(*partition);
  }

  std::string& text = outcome.text;
  if (outcome.verdicts.empty() && !deferred && unrelated.empty()) {
    text = fmt::format("pulled from {}: nothing new (already up to date)\n", shown_url);
  } else {
    text = fmt::format("pulled from {} as {}:\n", shown_url,
                       cage_control_chars(workspace.identity_name));
    text += write_path_value_rows(merge_report_entries(outcome.verdicts));
    if (!locked) {
      if (deferred) {
        auto message = deferral_message(workspace, kRerunPull, snapshot->version);
        if (!message) return std::unexpected(std::move(message.error()));
        text += *message;
        text += '\n';
      } else if (options.no_surface) {
        // The heads were left as the fetch put them: one line to write, or a fold still to run.
        if (repo_heads(workspace).size() >= 2) {
          auto line = standing_heads_line(workspace);
          if (!line) return std::unexpected(std::move(line.error()));
          text += *line;
        } else {
          text += "converged onto one line; run `varn surface` to materialize what you may see\n";
        }
        if (const std::size_t stale = workspace.engine.stale_disk_paths.size(); stale > 0) {
          text += stale_disk_line(stale);
        }
      } else if (!pulled->held.empty()) {
        for (const HeldHead& held : pulled->held)
          text += held_head_line(held, workspace.engine.identity_text());
        text += unrelated;
      } else {
        text += unrelated;
        // Nothing of this line moved when all there is to say is a head left standing.
        if (!outcome.verdicts.empty() || surfaces) text += "converged onto one line:\n";
      }
    }
  }
  if (const std::size_t missing = pulled->fetched.fetched.missing.size(); missing > 0) {
    outcome.missing = missing;
    const std::string line = missing_objects_line(missing);
    text += line;
    if (options.mode != OutputMode::kHuman) {
      write_stderr_line(std::string_view(line).substr(0, line.size() - 1));
    }
  }

  if (!outcome.verdicts.empty() || deferred) {
    record_workspace_op(workspace, "pull",
                        fmt::format("pull from {} ({} path(s))", url, outcome.verdicts.size()),
                        false);
  }

  if (surfaces) {
    auto report = surface(workspace, options.mode);
    if (!report) return std::unexpected(std::move(report.error()));
    if (options.mode == OutputMode::kHuman) text += *report;
  }
  if (options.mode == OutputMode::kHuman && !locked && !outcome.verdicts.empty()) {
    text += left_on_disk_line(workspace);
  }

  if (locked) {
    const std::string note = locked_sync_note("pull");
    if (options.mode == OutputMode::kHuman) {
      text += note;
    } else {
      write_stderr_line(std::string_view(note).substr(0, note.size() - 1));
    }
  }
  // Last, where it is read: the rows above may be many and the surface report long.
  text += resolution_count_line(outcome.verdicts);
  return outcome;
}

}  // namespace varn::work
