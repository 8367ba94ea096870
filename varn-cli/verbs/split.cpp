// `varn split -m <subject> <path...>`: moves the named paths out of the working change into a new
// finalized change below it; `-p` picks hunks of the edits on disk instead, and needs a terminal.

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-cli/handlers.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/history/hunkpick.hpp"
#include "varn-work/history/split_interactive.hpp"
#include "varn-work/history/split_plan.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/recording/snapshot.hpp"

namespace varn::cli::verbs {

namespace {

// Serves both a message flag left without its value and a missing flag, so either mistake gets the
// same answer.
constexpr std::string_view kSplitNeedsSubject =
    "varn split needs a subject for the finalized first change: -m \"<subject>\"";
constexpr std::string_view kSplitPickInvocation = "varn split -p";
constexpr std::string_view kSplitPickQuestion = "split this hunk into the change below?";
constexpr std::string_view kSplitPickAlternative = "varn split -m <subject> <path...>";

// The verb body; the table's handler names it.
VerbResult split_verb(const VerbArgs& args) {
  // Both spellings are listed, so that a bare `-m` or `--message` is answered with the split text.
  const std::array<MissingValueText, 2> own_texts{
      MissingValueText{"-m", kSplitNeedsSubject},
      MissingValueText{"--message", kSplitNeedsSubject}};
  if (auto refused = args.refuse_bare_value_flag(own_texts); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  // The result has two layers: an error when the value is refused, and an empty optional when no
  // message was given. Both return here, which is what lets `**message` be read further down.
  auto message = args.checked_message_value(kSplitNeedsSubject);
  if (!message) return std::unexpected(std::move(message.error()));
  if (!*message) return std::unexpected(cli_error(std::string(kSplitNeedsSubject)));

  const std::vector<std::string> paths = args.positionals();
  const bool pick = args.has_flag("-p") || args.has_flag("--patch");
  // Paths are required only without `-p`. With it an empty list is let through to the interactive
  // split.
  if (!pick && paths.empty()) {
    return std::unexpected(
        cli_error("usage: varn split -m <subject> <path...>  (or `varn split -p -m <subject>` to "
                  "choose hunk by hunk)"));
  }
  // Asked before anything is opened: without a terminal there is nobody to answer.
  std::optional<std::string> question;
  // From here on `question` also records the mode: it holds a value exactly when hunks are to be
  // picked, and the choice of split below tests it instead of `pick`.
  if (pick) {
    auto asked = require_interactive_terminal(kSplitPickInvocation, kSplitPickQuestion,
                                              kSplitPickAlternative);
    if (!asked) return std::unexpected(std::move(asked.error()));
    question = std::move(*asked);
  }

  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  // Needs the root and starting place of the opened workspace, so it cannot join the argument
  // checks above. It must still pass before either split runs, as both take its allowances.
  auto allowances = args.args_visibility_gate(workspace->root, workspace->found_from);
  if (!allowances) return std::unexpected(std::move(allowances.error()));
  // Both ways give the same kind of report, so the error check and the printed text below serve
  // either. Only the interactive one takes the question and a callback, which hands each hunk on
  // offer, with its position and the total, to `read_hunk_key` for an answer.
  auto report =
      question ? split_interactive(
                     *workspace, paths, **message, *question,
                     [](std::string_view asked, const HunkOffer& offer, std::size_t position,
                        std::size_t total) { return read_hunk_key(asked, offer, position, total); },
                     *allowances)
               : split_paths(*workspace, paths, **message, *allowances);
  if (!report) return std::unexpected(std::move(report.error()));
  return text_outcome(split_report_text(*report));
}

}  // namespace

VerbResult run_split(const VerbArgs& args) {
  return split_verb(args);
}

}  // namespace varn::cli::verbs
