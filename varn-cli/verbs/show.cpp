/*
 * Prints one recorded change: a block of labelled header lines, then its diff against the first
 * parent. The version comes from the selector if one is given, otherwise from the recorded working
 * change, and with neither the answer is an explanatory text. Reading and printing are kept apart:
 * the header fields and the delta are gathered from the workspace first, and the header is then
 * rendered from that plain data. Errors from selecting, comparing or diffing are passed up
 * unchanged.
 */
#include "varn-cli/verbs/show.hpp"

#include <fmt/format.h>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/compare/recorded_reads.hpp"
#include "varn-work/compare/tree_comparison.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/position/selectors.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/text/columns.hpp"
#include "varn-work/text/hunks.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli {

namespace {

constexpr std::string_view kShowDash = "—";
// The longest labels used here, such as "subject" and "version", have 7 letters, so two spaces
// remain before the value.
constexpr std::size_t kShowLabelWidth = 9;

// Writes the value as it is, so text that comes from a change must be caged by the caller.
void header_line(std::string_view label, std::string_view value, std::string& out) {
  out += pad_right(label, kShowLabelWidth);
  out += value;
  out += '\n';
}

std::string when_text(const std::optional<std::int64_t>& authored_at) {
  // A negative time is treated like a missing one, because the cast below would turn -1 into the
  // largest unsigned value.
  if (!authored_at || *authored_at < 0) return std::string(kShowDash);
  return format_utc_datetime(static_cast<std::uint64_t>(*authored_at));
}

std::string or_dash(std::string text) {
  return text.empty() ? std::string(kShowDash) : text;
}

}  // namespace

const std::string_view kNoRecordedWorkingChange =
    "no recorded working change — nothing is captured into one here, so there is no change for "
    "`varn show` to render. `varn status` may still name a working-change handle: that row is the "
    "LIVE one for the tree on disk (ADR 0030), and `show` renders what a change RECORDS. For the "
    "edits on disk use `varn diff` or `varn status`; for the tip, `varn show HEAD`.\n";

ChangeHeader change_header_fields(const Workspace& workspace, const codec::Oid& version,
                                  const AuthorNamer& author_name) {
  const core::Engine& engine = workspace.engine;
  ChangeHeader header;
  header.version = version;
  // A missing description becomes an empty one, which leaves the subject empty and shows as a
  // dash.
  header.description = engine.graph_description(version).value_or(std::string());
  header.subject = std::string(first_line(header.description));
  header.author_key = engine.graph_author_key(version);
  // Without a key the author stays empty, and the header prints a dash for it.
  if (header.author_key) header.author = author_name(*header.author_key);
  header.change = engine.graph_change_id(version);
  if (const auto at = engine.graph_authored_at(version)) {
    header.authored_at = static_cast<std::int64_t>(*at);
  }
  header.parents = engine.graph_parents(version);
  // The slot's version counts just when its kind says a working change is recorded, so both must
  // match.
  header.is_working = workspace.working_slot.kind == WorkingSlot::Kind::kWorking &&
                      workspace.working_slot.version == version;
  header.notes = change_attestations(workspace, version);
  return header;
}

std::string render_show_header(const ChangeHeader& header) {
  std::string out;
  header_line("change", header.change ? short_change(*header.change) : std::string(kShowDash), out);
  header_line("version", short_version(header.version), out);
  header_line("author", or_dash(cage_control_chars(header.author)), out);
  header_line("when", when_text(header.authored_at), out);
  const std::vector<codec::Oid>& parents = header.parents;
  // No parent, one parent and a merge each get their own wording, because they decide what the
  // diff below is measured against.
  if (parents.empty()) {
    header_line("parent",
                "— (root change — diffed against the empty tree, so every path reads as added)",
                out);
  } else if (parents.size() == 1) {
    header_line("parent", short_version(parents.front()), out);
  } else {
    header_line("parents", short_versions(parents), out);
    // With two parents the text says "the other side", with three or more "the other sides"; the
    // suggested command names the second parent in either case.
    header_line(
        "merge",
        fmt::format("diff is against parent 1 ({}) — everything the other side{} brought in "
                    "therefore reads as this change's work. For that side: `varn diff --content "
                    "{} {}`",
                    short_version(parents[0]), parents.size() >= 3 ? "s" : "",
                    short_version(parents[1]), short_version(header.version)),
        out);
  }
  if (header.is_working) {
    header_line("state",
                "working change — not finalized. This is what it RECORDS; `varn status` is what "
                "is on disk.",
                out);
  }
  header_line("subject", or_dash(cage_control_chars(header.subject)), out);
  for (const ChangeNote& note : header.notes) {
    header_line("notes", cage_received_text(note.name) + ":", out);
    for (const std::string& line : split_lines(note.text)) {
      // 9 + 2 = 11 spaces, so note text sits two columns to the right of the header values.
      out += std::string(kShowLabelWidth + 2, ' ');
      out += cage_received_text(line);
      out += '\n';
    }
  }
  out += '\n';
  return out;
}

std::expected<ShownChange, CliError> shown_change(Workspace& workspace, const codec::Oid& version) {
  const AuthorNames names = load_mailmap(workspace);
  ChangeHeader header = change_header_fields(
      workspace, version,
      [&names](const codec::PublicKey& key) { return author_display_name(names, key); });

  // Stays unset for a root change, which at_or_none turns into a comparison with nothing on the
  // left. For a merge it is the first parent, the one the header names as parent 1.
  std::optional<codec::Oid> base;
  if (!header.parents.empty()) base = header.parents.front();
  const ComparisonRequest request{
      .pathspec = {}, .left = SideSpec::at_or_none(base), .right = SideSpec::at(version)};
  auto comparison = capture_working_tree(workspace, request, WorkingSource::from_disk());
  if (!comparison) return std::unexpected(std::move(comparison.error()));
  auto delta = version_diff(workspace, *comparison);
  if (!delta) return std::unexpected(std::move(delta.error()));
  // The header is moved last, since its parents were needed above to pick the base.
  return ShownChange{.header = std::move(header), .delta = std::move(*delta)};
}

std::expected<std::string, CliError> show_body(Workspace& workspace,
                                               const std::optional<std::string>& selector,
                                               DiffView view) {
  codec::Oid version;
  // A selector wins even when a working change is recorded.
  if (selector) {
    auto resolved = resolve_selector(workspace, *selector);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    version = *resolved;
  } else if (workspace.working_slot.kind == WorkingSlot::Kind::kWorking) {
    version = workspace.working_slot.version;
  } else {
    // Returned as ordinary text and not as an error, so the verb still succeeds.
    return std::string(kNoRecordedWorkingChange);
  }

  auto shown = shown_change(workspace, version);
  if (!shown) return std::unexpected(std::move(shown.error()));
  std::string out = render_show_header(shown->header);
  // An empty delta still prints the header, followed by one plain line in place of a diff.
  out += shown->delta.rows.empty() ? std::string("no changes\n")
                                   : render_diff_output(shown->delta, view);
  return out;
}

namespace verbs {

VerbResult run_show(const VerbArgs& args) {
  const std::optional<std::string> selector = args.first_positional();
  // Content is the default view; --stat changes how the delta is rendered, while the header and
  // the comparison stay the same.
  const DiffView view = args.has_flag("--stat") ? DiffView::kStat : DiffView::kContent;
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto text = show_body(*workspace, selector, view);
  if (!text) return std::unexpected(std::move(text.error()));
  return text_outcome(std::move(*text));
}

}  // namespace verbs

}  // namespace varn::cli
