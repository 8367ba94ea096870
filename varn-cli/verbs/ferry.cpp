// `varn ferry`: the entry opens the repository, reads the flags, runs the pass and renders what
// it reports. Machine output carries only the working tree's verdict rows.

#include <fmt/format.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/records.hpp"
#include "varn-work/ferry/advice.hpp"
#include "varn-work/ferry/ferry_run.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {
namespace {

// True when the pass left something to report: a nonzero count, a verdict row, or `moved` on its
// own. `ferry_text` uses it to choose between the summary and "up to date", and `run_ferry` to
// decide whether to record an operation, so both change together.
bool ferry_did_something(const work::FerryReport& report) {
  return report.ingested != 0 || report.projected != 0 || report.ticket_only != 0 ||
         !report.verdicts.empty() || report.moved;
}

std::string ferry_text(const work::Workspace& workspace, const work::FerryOptions& options,
                       const work::FerryReport& report) {
  std::string text;
  for (const std::string& note : report.notes) text += fmt::format("note: {}\n", note);
  if (report.sealed) {
    text += fmt::format("sealed \"{}\" (--seal-wip) — {}\n", *report.sealed,
                        work::sealed_work_advice(workspace));
  }
  // With `--with-wip` the summary and the verdict rows are both left out, so the text is only the
  // notes, the seal line and the closing line.
  if (!options.with_wip) {
    if (ferry_did_something(report)) {
      text += fmt::format("ferry: ingested {} git commit(s), projected {} varn change(s)",
                          report.ingested, report.projected);
      // Continues the summary line, whose newline is added only after this block: with counts 0, 1
      // and 2 it reads "ingested 0 git commit(s), projected 1 varn change(s); 2 made no commit…".
      if (report.ticket_only != 0) {
        text += fmt::format(
            "; {} made no commit, since what they would add to git is tickets, which never reach "
            "it (ADR 0098 §8)",
            report.ticket_only);
      }
      text += '\n';
      text += work::write_path_value_rows(work::merge_report_entries(report.verdicts));
    } else {
      text += "ferry: up to date (nothing to ingest or project)\n";
    }
  }
  if (report.closing_line) text += *report.closing_line + '\n';
  return text;
}

}  // namespace

VerbResult run_ferry(const VerbArgs& args) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  work::FerryOptions options;
  // The result has two layers: the outer one fails on a bad flag, and the inner value is handed to
  // the options as it stands.
  auto git_dir = args.checked_flag_value("--git-dir");
  if (!git_dir) return std::unexpected(std::move(git_dir.error()));
  options.git_dir = std::move(*git_dir);
  auto dock = args.checked_flag_value("--dock");
  if (!dock) return std::unexpected(std::move(dock.error()));
  options.dock = std::move(*dock);
  options.with_wip = args.has_flag("--with-wip");
  options.seal_wip = args.has_flag("--seal-wip");
  options.adopt_absent = args.has_flag("--adopt-absent");
  auto report = work::ferry_verb(*workspace, options);
  if (!report) return std::unexpected(std::move(report.error()));
  // A pass that changed nothing leaves no operation behind. The result of recording is dropped, so
  // a failure there does not turn a finished ferry into an error.
  if (ferry_did_something(*report)) {
    (void)work::record_workspace_op_said(
        *workspace, "ferry",
        fmt::format("ferry (+{} ingested, +{} projected)", report->ingested, report->projected),
        false);
  }
  return record_outcome(ferry_text(*workspace, options, *report),
                        merge_report_verdicts(report->verdicts));
}

}  // namespace varn::cli::verbs
