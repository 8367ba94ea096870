// `varn apply <file> [--porcelain|--json] [--abort|--continue] [--force]`: a bundle file a peer
// wrote with `varn bundle`, ingested exactly as a fetched bundle is. It reports what each path
// came to, stops on conflicts like every merging verb, and never writes the working tree:
// `varn surface` does that.

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <filesystem>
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
#include "varn-work/compare/tree_guards.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/refit/stopped_ops.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/sync/ingest_fetched.hpp"
#include "varn-work/sync/sync_preamble.hpp"
#include "varn-work/sync/sync_services.hpp"
#include "varn-work/text/text_cage.hpp"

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

}  // namespace

VerbResult run_apply(const VerbArgs& args) {
  auto choice = parse_stop_flags(args);
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (choice->kind != StopChoice::Kind::kRun) return resume_stop(args.spec(), *choice);

  const auto positionals = args.positionals();
  if (positionals.empty()) return std::unexpected(cli_error("apply requires <file>"));
  const std::string file(positionals.front());
  const std::string shown_file = cage_control_chars(file);
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // A position holds one stop at a time: a second would replace the first's record, and the
  // first's --abort would then back out this apply too.
  if (auto free = refuse_while_stopped(*workspace, "apply"); !free) {
    return std::unexpected(std::move(free.error()));
  }
  auto bytes = core::read_with_retry(std::filesystem::path(file));
  if (!bytes) {
    return std::unexpected(
        cli_error(fmt::format("read {}: {}", shown_file, bytes.error().message())));
  }
  const std::uint32_t return_to_op = last_op_number(*workspace);

  auto snapshot = pull_snapshot_before_fetch(*workspace, false);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const bool captured = *snapshot && (*snapshot)->kind == MoveSnapshot::Kind::kRecorded;
  std::string text;
  if (captured) {
    text = fmt::format("captured working change {} (uncaptured edits) before applying\n",
                       codec::oid_short_hex((*snapshot)->version).substr(0, 8));
  }

  auto ingested = ingest_fetched(*workspace, *bytes, DepthBound{});
  if (!ingested) return std::unexpected(std::move(ingested.error()));
  const core::MergeReport& verdicts = ingested->verdicts;
  if (verdicts.empty()) {
    text += fmt::format("applied {}: nothing new (already up to date)\n", shown_file);
  } else {
    text += apply_rows_text(*workspace, shown_file, verdicts);
  }
  if (captured || !verdicts.empty()) {
    record_workspace_op(*workspace, "apply",
                        fmt::format("apply {} ({} path(s))", file, verdicts.size()), false);
  }
  const bool conflict = std::ranges::any_of(
      verdicts, [](const auto& entry) { return entry.second.kind == core::ReportKind::kConflict; });
  if (conflict) {
    if (auto stopped = record_stop(*workspace, "apply", file, return_to_op); !stopped) {
      return std::unexpected(std::move(stopped.error()));
    }
  }
  return record_outcome(std::move(text), merge_report_verdicts(verdicts));
}

}  // namespace varn::cli::verbs
