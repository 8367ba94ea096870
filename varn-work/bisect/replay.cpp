/*
 * Turns parsed transcript directives into a bisect session, refusing before any state is built.
 * The checks run in a fixed order: an open session, uncaptured edits, marked ids absent from the
 * change graph, then a missing working version. After them the directives are applied in order to
 * a BisectState held in memory, and advance_bisect takes that state over together with the
 * description of the operation.
 */
#include "varn-work/bisect/replay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn-work/bisect/advance.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/bisect_state.hpp"
#include "varn-work/workspace/working_version.hpp"

namespace varn::work {

namespace {

// Some version the graph holds names a parent the graph does not: the history is cut short.
bool bisect_replay_shallow(const std::set<codec::Oid>& held, const core::Engine& engine) {
  for (const codec::Oid& id : held) {
    for (const codec::Oid& parent : engine.graph_parents(id)) {
      // One absent parent settles the answer. An empty graph names no parents and so counts as not
      // shallow.
      if (!held.contains(parent)) return true;
    }
  }
  return false;
}

}  // namespace

std::uint64_t bisect_mark_count(std::span<const BisectDirective> directives) {
  return static_cast<std::uint64_t>(std::count_if(
      directives.begin(), directives.end(),
      [](const BisectDirective& d) { return d.kind == BisectDirective::Kind::kMark; }));
}

std::expected<BisectStep, CliError> bisect_replay(Workspace& workspace,
                                                  std::span<const BisectDirective> directives) {
  if (load_bisect_state(workspace.layout)) {
    return std::unexpected(
        cli_error("a bisect is already in progress — `varn bisect reset` to end it first (a "
                  "replay never folds a transcript into a running search)"));
  }

  // May be empty when nothing is recorded. That is refused further down, so a transcript naming
  // changes the graph lacks gets the list of them first.
  const std::optional<codec::Oid> base = working_version(workspace);
  auto edited = has_uncaptured_edits(workspace, base);
  if (!edited) return std::unexpected(std::move(edited.error()));
  if (*edited) {
    return std::unexpected(cli_error(
        "refusing to materialize over uncaptured working-tree edits — capture them first "
        "(`varn describe -m \"<subject>\"`), then retry\n  (a transcript saved inside the "
        "working tree is one of those edits — keep it outside the repo, or list it in "
        "`.varnignore`)"));
  }

  const std::vector<codec::Oid> topo = workspace.engine.graph_ids_topo();
  const std::set<codec::Oid> held(topo.begin(), topo.end());
  // Counts mark lines, while the list below holds distinct ids: three marks, two of them on the
  // same absent id, read as "1 of the 3".
  const std::uint64_t marks = bisect_mark_count(directives);
  std::vector<std::pair<std::uint64_t, codec::Oid>> missing;
  for (const BisectDirective& directive : directives) {
    if (directive.kind != BisectDirective::Kind::kMark || held.contains(directive.id)) continue;
    // The linear search keeps the entries in transcript order, each with the line that named the
    // id first.
    const bool listed = std::any_of(missing.begin(), missing.end(), [&](const auto& entry) {
      return entry.second == directive.id;
    });
    if (!listed) missing.emplace_back(directive.line, directive.id);
  }
  if (!missing.empty()) {
    std::string text = fmt::format(
        "replay refused — this store does not hold {} of the {} change(s) the transcript "
        "names:\n",
        missing.size(), marks);
    for (const auto& [line, id] : missing) {
      text += fmt::format("  line {}: {}\n", line, codec::hex_encode(id.span()));
    }
    text +=
        "nothing was written. A session is created only once every change in the transcript "
        "resolves, so a replay is never partly applied and a partial result can never be "
        "mistaken for a whole one.\n";
    // The graph is walked for a cut only on this refusal path, as the answer changes nothing but
    // the hint.
    text += bisect_replay_shallow(held, workspace.engine)
                ? "this position is SHALLOW, so a named change may be behind its frontier — "
                  "`varn fetch --deepen all` widens it.\n"
                : "`varn pull` if the history is on a relay, or edit the transcript.\n";
    return std::unexpected(cli_error(std::move(text)));
  }

  if (!base)
    return std::unexpected(cli_error("nothing to bisect yet — no finalized changes recorded"));

  BisectState state;
  // The defaults hold for a transcript with no terms directive; where there are several, the last
  // one wins.
  state.terms = default_bisect_terms();
  for (const BisectDirective& directive : directives) {
    switch (directive.kind) {
      case BisectDirective::Kind::kStart:
        break;
      case BisectDirective::Kind::kTerms:
        state.terms = directive.terms;
        break;
      case BisectDirective::Kind::kMark:
        mark_bisect_verdict(state, directive.verdict, directive.id);
        break;
    }
  }
  // Set from the version read before the checks; it is known to be present here.
  state.started_from = base;
  return advance_bisect(workspace, state, fmt::format("replay {} mark(s)", marks));
}

}  // namespace varn::work
