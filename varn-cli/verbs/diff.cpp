/*
 * Compares two versions of the tree, or shows the sides of one open conflict, and writes neither.
 * For a comparison, run_diff turns the arguments into a DiffRequest, and diff_body picks the two
 * ends, has diff_comparison scan the disk only if one end is the working tree, and renders the
 * result into a DiffReport. A conflict takes a separate path: conflict_view looks the path up in
 * the engine's conflict map, loads each side's bytes and renders them. Both paths need an opened
 * workspace.
 */
#include "varn-cli/verbs/diff.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-codec/codec_error.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/compare/tree_diff.hpp"
#include "varn-work/position/change_args.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/diff_stat.hpp"
#include "varn-work/render/path_rows.hpp"
#include "varn-work/sync/mirror_objects.hpp"
#include "varn-work/text/path_patterns.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/history_ops.hpp"
#include "varn-work/workspace/tree_write_mark.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

// Handed to require_one_change for either endpoint, as the explanation for an argument that names
// several changes.
constexpr std::string_view kDiffOneChangeWhy =
    "`varn diff` compares ONE change at each endpoint (name the second as the second argument, "
    "not as a second member)";

// The recorded version the working tree stands on; the empty tree when there is none.
SideSpec diff_anchor(const Workspace& workspace) {
  // Stays empty unless the slot is in the kWorking state, as its version is read in that state
  // only. What resolve_change returns for an empty value then decides between a real version and
  // the empty tree.
  std::optional<codec::Oid> working;
  if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    working = workspace.working_slot.version;
  }
  return SideSpec::at_or_none(resolve_change(workspace, working));
}

// A diff only reads the working tree: the stat cache saves re-reading files it vouches for, but
// is left unsaved, and bytes are read later only for the paths whose digests differ.
std::expected<TreeComparison, CliError> diff_comparison(Workspace& workspace,
                                                        const ComparisonRequest& request) {
  // With two recorded endpoints neither side is the working copy, so the tree scan is skipped and
  // the comparison runs on stored versions alone.
  const bool needs_disk = request.left.tag == SideSpec::Tag::kWorkingCopy ||
                          request.right.tag == SideSpec::Tag::kWorkingCopy;
  if (!needs_disk) return capture_working_tree(workspace, request, WorkingSource::from_disk());
  auto captured = capture_tree(workspace.root, workspace.layout, true, CaptureBytes::kDigestsOnly);
  if (!captured) return std::unexpected(std::move(captured.error()));
  return capture_working_tree(workspace, request, WorkingSource::capture(*captured));
}

// Tells two outcomes apart. A failed read is an error that stops the view, while an object
// reported as not readable still yields a side, with its visibility and address but no bytes, so
// the conflict can be shown without it.
std::expected<ConflictSide, std::string> diff_conflict_side(Workspace& workspace,
                                                            const codec::Oid& address) {
  auto read = read_object_for_mirror(workspace, address);
  if (!read) {
    return std::unexpected(
        fmt::format("cannot read conflict side: {}", codec::codec_error_display(read.error())));
  }
  if (auto* object = std::get_if<MirrorObject>(&*read)) {
    return ConflictSide{object->visibility, address, std::move(object->bytes)};
  }
  return ConflictSide{std::get<MirrorObjectNotReadable>(*read).visibility, address, std::nullopt};
}

}  // namespace

std::vector<DiffMachineRow> machine_rows(std::span<const DeltaRow> entries) {
  std::vector<DiffMachineRow> rows;
  rows.reserve(entries.size());
  for (const DeltaRow& entry : entries) rows.push_back(build_diff_machine_row(entry));
  return rows;
}

// Endpoints replace the defaults from the left: none compares the recorded anchor with the working
// tree, one compares that change with the working tree, and two compare the changes with each
// other.
std::expected<DiffReport, CliError> diff_body(Workspace& workspace, const DiffRequest& request) {
  ComparisonRequest comparison_request{.pathspec = request.pathspec,
                                       .left = diff_anchor(workspace),
                                       .right = SideSpec::working_copy()};
  if (!request.endpoints.empty()) {
    auto old_end = require_one_change(workspace, request.endpoints[0], kDiffOneChangeWhy);
    if (!old_end) return std::unexpected(std::move(old_end.error()));
    comparison_request.left = SideSpec::at(*old_end);
  }
  if (request.endpoints.size() >= 2) {
    auto new_end = require_one_change(workspace, request.endpoints[1], kDiffOneChangeWhy);
    if (!new_end) return std::unexpected(std::move(new_end.error()));
    comparison_request.right = SideSpec::at(*new_end);
  }

  auto comparison = diff_comparison(workspace, comparison_request);
  if (!comparison) return std::unexpected(std::move(comparison.error()));
  // With the working tree at one end, one a write left short is not what it seems to show.
  std::string short_tree;
  // Fewer than two endpoints means the right side is still the working tree. The warning is prose,
  // so it is fetched for the human mode only.
  if (request.mode == OutputMode::kHuman && request.endpoints.size() < 2) {
    auto line = unfinished_tree_write_line(workspace);
    if (!line) return std::unexpected(std::move(line.error()));
    short_tree = std::move(*line);
  }

  // Only the plain human listing leaves early, with no machine rows and an empty tally. The
  // machine modes always go on to version_diff, because their rows are built from its delta.
  if (request.mode == OutputMode::kHuman && !request.content && !request.stat) {
    // The path list needs no content: nothing is opened beyond what telling paths apart took.
    const std::vector<DiffRow> rows = tree_diff_paths(workspace, *comparison);
    std::string text = rows.empty() ? std::string("no changes\n") : render_path_rows(rows);
    text += short_tree;
    return DiffReport(std::move(text), {}, DisclosureTally{});
  }

  auto delta = version_diff(workspace, *comparison);
  if (!delta) return std::unexpected(std::move(delta.error()));
  std::string text;
  if (request.mode == OutputMode::kHuman) {
    // In human mode this point is reached only with content or stat requested, so anything that
    // isn't content is the stat view.
    text = delta->rows.empty()
               ? std::string("no changes\n")
               : render_diff_output(*delta, request.content ? DiffView::kContent : DiffView::kStat);
    text += short_tree;
  }
  // In the machine modes the text is left empty and the rows carry the result.
  return DiffReport(std::move(text), machine_rows(delta->rows), delta->tally);
}

// Finds the conflict by its slash-separated path, the form the conflict map is keyed by, and loads
// every side. One side that fails to read fails the whole call, so a caller never gets a
// half-filled record.
std::expected<ConflictRecord, std::string> load_conflict_sides(Workspace& workspace,
                                                               std::string_view path) {
  const std::string key = codec::to_slash_path(path);
  const auto found = workspace.engine.conflicts.find(key);
  if (found == workspace.engine.conflicts.end()) {
    return std::unexpected(
        fmt::format("no conflict at {} — run `varn conflicts` to list them", key));
  }
  // Copied out of the map, so the reads below, which take the workspace as mutable, don't depend
  // on the map entry staying in place.
  const core::ConflictRecord recorded = found->second;
  ConflictRecord record;
  record.path = key;
  // The base is optional and a conflict without one leaves the field unset; ours and theirs are
  // always read.
  if (recorded.base) {
    auto base = diff_conflict_side(workspace, *recorded.base);
    if (!base) return std::unexpected(std::move(base.error()));
    record.base = std::move(*base);
  }
  auto ours = diff_conflict_side(workspace, recorded.ours);
  if (!ours) return std::unexpected(std::move(ours.error()));
  record.ours = std::move(*ours);
  auto theirs = diff_conflict_side(workspace, recorded.theirs);
  if (!theirs) return std::unexpected(std::move(theirs.error()));
  record.theirs = std::move(*theirs);
  return record;
}

std::expected<std::string, CliError> conflict_view(Workspace& workspace, std::string_view path) {
  // The published flag only changes how the sides are labelled.
  const bool published = path_is_published_on_disk(workspace.root, codec::to_slash_path(path));
  auto record = load_conflict_sides(workspace, path);
  if (!record) return std::unexpected(cli_error(std::move(record.error())));
  return render_conflict(*record, published);
}

namespace verbs {

VerbResult run_diff(const VerbArgs& args) {
  // Handled ahead of everything else: once `--conflict` is present, the endpoints and view flags
  // are not looked at and the function returns from this block.
  const FlagValue conflict = args.flag_value("--conflict");
  if (!conflict.is_absent()) {
    const std::optional<std::string> path = conflict.get();
    // Covers the flag given with no value as well as an empty one, and answers before a repository
    // is opened.
    if (!path || path->empty())
      return std::unexpected(cli_error("usage: varn diff --conflict <path>"));
    auto workspace = open_repo_for_verb();
    if (!workspace) return std::unexpected(std::move(workspace.error()));
    auto text = conflict_view(*workspace, *path);
    if (!text) return std::unexpected(std::move(text.error()));
    return text_outcome(std::move(*text));
  }

  DiffRequest request;
  request.endpoints = args.split_positionals();
  if (request.endpoints.size() > 2) {
    return std::unexpected(cli_error("usage: varn diff [<from>] [<to>]"));
  }
  request.content = args.has_flag("--content");
  request.stat = args.has_flag("--stat");
  // Refused here because diff_body tests content first and would otherwise drop the stat view
  // without a word.
  if (request.content && request.stat) {
    return std::unexpected(
        cli_error("varn diff: --content and --stat are separate views; pass one"));
  }
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  request.pathspec = pathspec_from_args(args);
  request.mode = args.args_output_mode();
  auto report = diff_body(*workspace, request);
  if (!report) return std::unexpected(std::move(report.error()));
  return std::make_unique<DiffReport>(std::move(*report));
}

}  // namespace verbs

}  // namespace varn::cli
