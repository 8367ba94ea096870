// `varn move <selector> --onto <selector> [--branch]` re-anchors a change and its live descendants
// on a new parent; `varn move <selector> --before <selector>` swaps a change with its parent. A
// clash stops either for `--abort` or `--continue`.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/render/refit_report.hpp"
#include "varn-cli/verbs/resume_stop.hpp"
#include "varn-work/history/move.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace {

VerbResult move_verb(const VerbArgs& args) {
  auto choice = parse_stop_flags(args);
  if (!choice) return std::unexpected(std::move(choice.error()));
  if (choice->kind != StopChoice::Kind::kRun) return resume_stop(args.spec(), *choice);

  const auto positionals = args.positionals();
  if (positionals.empty()) {
    return std::unexpected(
        cli_error("usage: varn move <selector> --onto <selector> [--branch]\n"
                  "   or: varn move <selector> --before <selector>"));
  }
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto onto_value = args.checked_flag_value("--onto");
  if (!onto_value) return std::unexpected(std::move(onto_value.error()));
  auto before_value = args.checked_flag_value("--before");
  if (!before_value) return std::unexpected(std::move(before_value.error()));
  const std::optional<std::string>& onto = *onto_value;
  const std::optional<std::string>& before = *before_value;
  const bool branch = args.has_flag("--branch");
  if (onto && before) {
    return std::unexpected(cli_error(
        "varn move takes ONE destination: --onto <selector> re-anchors the line on a new parent, "
        "--before <selector> reorders it within its own line"));
  }
  if (before && branch) {
    return std::unexpected(cli_error(
        "varn move --branch widens what --onto moves — the whole line back to its fork point "
        "with the new parent. A reorder stays inside one line, so --before takes no --branch"));
  }

  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // A second stop would replace the standing one's record, and its --abort would back out
  // this run too.
  if (auto free = refuse_while_stopped(*workspace, "move"); !free) {
    return std::unexpected(std::move(free.error()));
  }
  // The way back a stop records; the wrappers move it past a snapshot of uncaptured edits, so an
  // `--abort` does not take them off disk.
  std::uint32_t return_to_op = last_op_number(*workspace);
  const std::string selector(positionals.front());

  // Both forms report alike; a stop's record comes last, after the executor has recorded the
  // conflicts and the operation.
  auto finish = [&](auto report, std::string text) -> VerbResult {
    const bool stopped_here = !report.moved;
    RefitReport refit{
        std::move(report.reanchored), std::move(report.conflicts), {}, {}, std::move(text)};
    if (stopped_here) {
      if (auto stopped = record_stop(*workspace, "move", "", return_to_op); !stopped) {
        return std::unexpected(std::move(stopped.error()));
      }
    }
    return std::make_unique<RefitReportOutcome>(std::move(refit));
  };
  if (before) {
    auto report = reorder_before(*workspace, selector, *before, &return_to_op);
    if (!report) return std::unexpected(std::move(report.error()));
    std::string text = reorder_report(*report);
    return finish(std::move(*report), std::move(text));
  }
  if (onto) {
    auto report = move_onto(*workspace, selector, *onto, branch, &return_to_op);
    if (!report) return std::unexpected(std::move(report.error()));
    std::string text = move_report(*report);
    return finish(std::move(*report), std::move(text));
  }
  return std::unexpected(cli_error(
      "varn move needs a destination: --onto <selector> (a new parent) or --before <selector> "
      "(reorder with the adjacent change)"));
}

}  // namespace

VerbResult run_move(const VerbArgs& args) {
  return move_verb(args);
}

}  // namespace varn::cli::verbs
