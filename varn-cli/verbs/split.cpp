// `varn split -m <subject> <path...>`: moves the named paths out of the working change into a new
// finalized change below it. Picking hunks (`-p`) is a later build: after the subject is checked
// it refuses before anything is opened.

#include <fmt/format.h>

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "varn-cli/history/split_plan.hpp"
#include "varn-cli/open_repo.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/refit_refusal.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/verbs.hpp"
#include "varn-cli/workspace/snapshot.hpp"

namespace varn::cli::verbs {

namespace {

constexpr std::string_view kSplitNeedsSubject =
    "varn split needs a subject for the finalized first change: -m \"<subject>\"";

// The verb body; the table's handler names it.
VerbResult split_verb(const VerbArgs& args) {
  const std::array<MissingValueText, 2> own_texts{
      MissingValueText{"-m", kSplitNeedsSubject},
      MissingValueText{"--message", kSplitNeedsSubject}};
  if (auto refused = args.refuse_bare_value_flag(own_texts); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto message = args.checked_message_value(kSplitNeedsSubject);
  if (!message) return std::unexpected(std::move(message.error()));
  if (!*message) return std::unexpected(cli_error(std::string(kSplitNeedsSubject)));

  const std::vector<std::string> paths = args.positionals();
  const bool pick = args.has_flag("-p") || args.has_flag("--patch");
  if (!pick && paths.empty()) {
    return std::unexpected(
        cli_error("usage: varn split -m <subject> <path...>  (or `varn split -p -m <subject>` to "
                  "choose hunk by hunk)"));
  }
  if (pick) {
    if (is_undescribed_message(**message)) {
      return std::unexpected(cli_error(
          refit_refusal_text(RefitRefusal{RefitRefusal::Kind::kSplitUnnamed, {}, {}, 0})));
    }
    return std::unexpected(cli_error("`varn split -p` is not available yet in this build"));
  }

  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto allowances = args.args_visibility_gate(workspace->root, workspace->found_from);
  if (!allowances) return std::unexpected(std::move(allowances.error()));
  auto report = split_paths(*workspace, paths, **message, *allowances);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(split_report_text(*report));
}

}  // namespace

VerbResult run_split(const VerbArgs& args) {
  return split_verb(args);
}

}  // namespace varn::cli::verbs
