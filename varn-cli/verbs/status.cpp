#include "varn-cli/verbs/status.hpp"

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/records.hpp"
#include "varn-codec/attributes.hpp"
#include "varn-core/graph/graph_queries.hpp"
#include "varn-core/store/object_digests.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-core/store/state_files.hpp"
#include "varn-work/base/codec_cli_error.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/compare/tree_diff.hpp"
#include "varn-work/history/history_listing.hpp"
#include "varn-work/policy/signing_hazard.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/refit/stopped_ops.hpp"
#include "varn-work/render/path_rows.hpp"
#include "varn-work/sync/git_mirror_state.hpp"
#include "varn-work/sync/remote_resolution.hpp"
#include "varn-work/sync/unpushed.hpp"
#include "varn-work/text/path_patterns.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/tree_write_mark.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

// The history line when changes here name parents this position does not hold.
std::string status_shallow_line(const Workspace& workspace) {
  const std::size_t missing = workspace.engine.graph_absent_parents().size();
  if (missing == 0) return {};
  if (missing == 1) {
    return "history: SHALLOW — 1 change here names a parent this position does not hold\n";
  }
  return fmt::format(
      "history: SHALLOW — {} changes here name a parent this position does not hold\n", missing);
}

// The line of a clone cut short, empty for any other store: until the clone run again finishes
// it, what it holds may lack files, objects and grants that nothing else would name.
std::expected<std::string, CliError> status_unfinished_clone_line(const Workspace& workspace) {
  auto url = core::load_clone_unfinished(workspace.layout);
  if (!url) return std::unexpected(cli_error_from_codec(url.error()));
  if (!*url) return std::string();
  const std::string from = cage_control_chars(**url);
  return fmt::format(
      "clone: UNFINISHED — the clone of {0} into this directory was cut short, so files, objects "
      "or grants may be missing; `varn clone {0} <this directory>` run again finishes it\n",
      from);
}

// The stopped operation's line, empty without one. A damaged record refuses the verb in every
// output shape, though only the human text shows the line.
std::expected<std::string, CliError> status_in_progress_line(const Workspace& workspace) {
  auto record = load_stop_record(workspace);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::string();
  return stopped_op_line(**record);
}

// The change cell: 8 letters, "!" when divergent; "—" without a change id.
std::string status_change_cell(const std::optional<codec::ChangeId>& change,
                               const std::set<codec::ChangeId>& divergent) {
  if (!change) return "—";
  std::string cell = short_change(*change);
  if (divergent.contains(*change)) cell += "!";
  return cell;
}

// The trailing white space removed and each inner line indented by four more spaces, so that
// continuation lines stay under the first.
std::string status_remote_detail(std::string_view why) {
  while (!why.empty() && (why.back() == ' ' || why.back() == '\t' || why.back() == '\n' ||
                          why.back() == '\r' || why.back() == '\v' || why.back() == '\f')) {
    why.remove_suffix(1);
  }
  std::string out;
  out.reserve(why.size());
  for (char c : why) {
    out.push_back(c);
    if (c == '\n') out += "    ";
  }
  return out;
}

// The remote's name and the reasons about it come from the command line, the configuration and
// the remote's own answer: each line is caged so none can steer the terminal, while the line
// breaks the detail is built on stay.
std::string status_caged_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t end = text.find('\n', at);
    out += cage_control_chars(text.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    out += '\n';
    at = end + 1;
  }
  return out;
}

// A path as one word of a shell command: quoted when it holds anything beyond the characters
// every shell takes as they are.
std::string status_shell_word(const std::string& path) {
  const bool plain = !path.empty() && path.find_first_not_of(
                                          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_./@%+=:,-") == std::string::npos;
  if (plain) return path;
  std::string word = "'";
  for (char c : path) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return word + "'";
}

// Each conflict the position holds open, with the command that settles it: signing the working
// change leaves a conflict standing, so it is told before the working change.
std::string status_conflict_lines(const Workspace& workspace) {
  std::string lines;
  for (const auto& [path, conflict] : workspace.engine.conflicts) {
    const std::string shown = cage_control_chars(path);
    lines += fmt::format("unresolved conflict at {} — settle it with `varn resolve {} <file>`\n",
                         shown, status_shell_word(shown));
  }
  return lines;
}

// The files a burn left holding its destroyed bytes, which every capture passes over while they
// stay as they are.
std::string status_burned_lines(const Workspace& workspace) {
  std::string lines;
  for (const std::string& path : workspace.engine.burned_disk_paths) {
    lines += fmt::format(
        "  burned  {} — still holds bytes a burn destroyed; no capture records them while the file "
        "stays as it is. Delete or rewrite it (any change to the file, even a touch, lets the next "
        "capture record what it then holds)\n",
        cage_control_chars(path));
  }
  return lines;
}

}  // namespace

std::vector<TreeRow> path_policy_on_disk(
    const Workspace& workspace, std::span<const std::pair<std::string, codec::Visibility>> paths) {
  // A missing, unreadable or refused `.varnattributes` marks nothing published.
  const codec::AttributeRules rules =
      attribute_rules_on_disk(workspace.root).value_or(codec::AttributeRules{});
  std::vector<TreeRow> rows;
  rows.reserve(paths.size());
  for (const auto& [path, visibility] : paths) {
    rows.push_back(TreeRow{path, visibility, codec::path_is_published(rules, path)});
  }
  return rows;
}

RemoteProbe remote_probe_of(const UnpushedProbe& probe) {
  RemoteProbe remote;
  remote.name = probe.remote;
  switch (probe.refusal) {
    case UnpushedProbe::Refusal::kAnswered:
      remote.state = RemoteProbe::State::kDeclared;
      remote.unpushed = probe.unpushed.size();
      remote.unheld_heads = probe.unknown_remote_heads.size();
      // Declared heads say where the tips are, not how deep they run: nothing is estimated.
      if (probe.unknown_remote_heads.empty()) remote.unpulled = 0;
      return remote;
    case UnpushedProbe::Refusal::kNoRemote:
      remote.state = RemoteProbe::State::kUnconfigured;
      break;
    case UnpushedProbe::Refusal::kUnreached:
      remote.state = RemoteProbe::State::kOffline;
      break;
    case UnpushedProbe::Refusal::kUnreadable:
      remote.state = RemoteProbe::State::kUnusable;
      break;
  }
  remote.why = probe.reason;
  return remote;
}

std::string render_remote_line(const RemoteProbe& remote) {
  const std::string name = cage_control_chars(remote.name);
  switch (remote.state) {
    case RemoteProbe::State::kDeclared: {
      std::string line = fmt::format("  remote {}  {} change(s) it does not have", name,
                                     remote.unpushed.value_or(0));
      const std::uint64_t unheld = remote.unheld_heads.value_or(0);
      if (unheld != 0) {
        line += fmt::format(
            ", and {} head(s) it declares that this position does not hold — how many changes "
            "those carry is not knowable without pulling\n",
            unheld);
      } else {
        line += ", nothing here to pull\n";
      }
      return line;
    }
    case RemoteProbe::State::kUnconfigured:
      return fmt::format("  [info] remote  {}\n", cage_control_chars(remote.why));
    case RemoteProbe::State::kOffline:
      return fmt::format("  ⚠ remote {}  cannot tell — could not reach it\n    {}\n", name,
                         status_caged_lines(status_remote_detail(remote.why)));
    case RemoteProbe::State::kUnusable:
      return fmt::format(
          "  ⚠ remote {}  cannot tell — it answered, and not with a head set this build can "
          "read\n    {}\n",
          name, status_caged_lines(status_remote_detail(remote.why)));
  }
  return {};
}

std::expected<std::string, CliError> landed_content_note(std::span<const DiffRow> rows,
                                                         const Workspace& workspace) {
  if (rows.empty()) return std::string();
  const auto landed = mirror_commit_lookup(rows, workspace);
  if (!landed) return std::string();
  return signing_hazard_note(*landed, has_any_remote(workspace)) + "\n";
}

std::expected<StatusReport, CliError> status_verb(Workspace& workspace,
                                                  const StatusRequest& request) {
  auto in_progress = status_in_progress_line(workspace);
  if (!in_progress) return std::unexpected(std::move(in_progress.error()));
  // What the position owes beyond the working change follows the stopped operation it may owe it
  // to: a tree a write left short, then the conflicts still open.
  if (request.mode == OutputMode::kHuman) {
    auto short_tree = unfinished_tree_write_line(workspace);
    if (!short_tree) return std::unexpected(std::move(short_tree.error()));
    *in_progress += *short_tree + status_conflict_lines(workspace);
  }
  auto unfinished_clone = status_unfinished_clone_line(workspace);
  if (!unfinished_clone) return std::unexpected(std::move(unfinished_clone.error()));
  const std::string shallow = *unfinished_clone + status_shallow_line(workspace);

  StatusReport report;
  std::string remote_line;
  if (request.remote_query) {
    auto probe = query_unpushed(workspace, *request.remote_query);
    if (!probe) return std::unexpected(std::move(probe.error()));
    report.answer.remote = remote_probe_of(*probe);
    remote_line = render_remote_line(*report.answer.remote);
  }

  // Every shape shows the version only of a working change that is not empty.
  auto snapshot = status_snapshot(workspace, core::PreviewId::kWhenChanged);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  const bool human = request.mode == OutputMode::kHuman;

  if (!*snapshot) {
    if (!request.pathspec.empty()) {
      // Only so that a pathspec naming nothing is refused; the rows themselves are not shown.
      std::optional<codec::Oid> working;
      if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
        working = workspace.working_slot.version;
      }
      const ComparisonRequest comparison{
          .pathspec = request.pathspec,
          .left = SideSpec::at_or_none(resolve_change(workspace, working)),
          .right = SideSpec::working_copy()};
      auto compared = capture_working_tree(workspace, comparison, WorkingSource::from_disk());
      if (!compared) return std::unexpected(std::move(compared.error()));
    }
    if (human) {
      report.text = fmt::format(
          "{}{}no working change (run `varn describe -m \"<subject>\"` to start one)\n{}{}",
          shallow, *in_progress, status_burned_lines(workspace), remote_line);
    }
    return report;
  }

  WorkingFooter& footer = **snapshot;
  report.answer.change = footer.change;
  if (!footer.empty) {
    report.answer.version = footer.version;
  }
  // The listing of every kept file is shown only by the machine shapes.
  if (!footer.empty && !human) {
    for (TreeRow& row : path_policy_on_disk(workspace, footer.capture.visibilities)) {
      // A link is published only when the seal its capture decided is.
      if (const auto link = footer.capture.links.find(row.path.string());
          link != footer.capture.links.end()) {
        row.published = link->second.published;
      }
      if (request.pathspec.empty() || pathspec_matches(request.pathspec, row.path)) {
        report.answer.working.push_back(std::move(row));
      }
    }
  }

  std::vector<DiffRow> rows;
  if ((human && !footer.empty) || !request.pathspec.empty()) {
    auto diff = status_capture_diff(workspace, std::move(footer.capture), request.pathspec);
    if (!diff) return std::unexpected(std::move(diff.error()));
    rows = std::move(*diff);
  }
  if (!human) return report;

  auto liveness = live_version_marks(workspace);
  if (!liveness) return std::unexpected(std::move(liveness.error()));
  const std::string change_cell = status_change_cell(footer.change, liveness->divergent);
  if (footer.empty) {
    report.text = fmt::format(
        "{}{}working change {} is empty (no changes since the last `new`)\n{}{}", shallow,
        *in_progress, change_cell, status_burned_lines(workspace), remote_line);
    return report;
  }
  report.text =
      fmt::format("{}{}working change {}  {}  \"{}\"\n", shallow, *in_progress, change_cell,
                  short_version(footer.version), cage_control_chars(footer.description));
  report.text += render_path_rows(rows);
  report.text += status_burned_lines(workspace);
  auto note = landed_content_note(rows, workspace);
  if (!note) return std::unexpected(std::move(note.error()));
  report.text += *note;
  report.text += remote_line;
  return report;
}

namespace {

// Status records nothing, so it shows a rule file the next capture will refuse: said once, on
// standard error, whatever the output shape.
std::optional<std::string> status_malformed_rules_note(const Workspace& workspace) {
  auto rules = attribute_rules_on_disk(workspace.root);
  if (!rules || rules->problems.empty()) return std::nullopt;
  std::string note = fmt::format(
      "warning: .varnattributes has {} line{} varn cannot apply, so `varn new` and `varn "
      "describe` refuse to capture until {} mended (`varn explain <path>` shows what the other "
      "rules give):",
      rules->problems.size(), rules->problems.size() == 1 ? "" : "s",
      rules->problems.size() == 1 ? "it is" : "they are");
  for (const codec::AttributeProblem& problem : rules->problems) {
    note += "\n  " + cage_control_chars(codec::attribute_problem_line(problem));
  }
  return note;
}

class StatusOutcome : public RecordOutcome<StatusAnswer> {
 public:
  StatusOutcome(std::string human, StatusAnswer answer, std::optional<std::string> note)
      : RecordOutcome(std::move(human), std::move(answer)), note_(std::move(note)) {}
  std::optional<std::string> note() const override { return note_; }

 private:
  std::optional<std::string> note_;
};

}  // namespace

namespace verbs {

VerbResult run_status(const VerbArgs& args) {
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  StatusRequest request;
  request.mode = args.args_output_mode();
  request.pathspec = pathspec_from_args(args);
  auto remote = parse_remote_flag(args, "status");
  if (!remote) return std::unexpected(std::move(remote.error()));
  if (args.has_flag("--unpushed") || *remote) request.remote_query = *remote;
  auto report = status_verb(*workspace, request);
  if (!report) return std::unexpected(std::move(report.error()));
  // Like the stat cache, the record of opened objects is the one other file status may write:
  // the next comparison need not open again what this one opened.
  core::save_object_digests(workspace->engine.object_digests);
  return std::make_unique<StatusOutcome>(std::move(report->text), std::move(report->answer),
                                         status_malformed_rules_note(*workspace));
}

}  // namespace verbs

}  // namespace varn::cli
