#pragma once
// `split -p`: the edits on disk are offered hunk by hunk against the version the working tree
// stands on, and only what the user accepts moves into the finalized change below. Nothing is
// recorded until every question is answered; a quit or an empty selection leaves the store and
// the working tree as they were.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/history/hunkpick.hpp"
#include "varn-work/history/split_plan.hpp"
#include "varn-work/policy/allowances.hpp"
#include "varn-work/text/path_patterns.hpp"

namespace varn::work {

struct Workspace;

// Asks one question: the prompt's question, the offer, its position (from 1) and the number of
// offers. `read_hunk_key` is the one a terminal run passes.
using HunkKeyReader =
    std::function<HunkAnswer(std::string_view, const HunkOffer&, std::size_t, std::size_t)>;

// The PATH arguments as globs that narrow what is offered: backslashes read as slashes, trailing
// slashes dropped, a word left empty adds nothing.
Pathspec split_pathspec(std::span<const std::string> words);

// Offers the edits the pathspec keeps, asks about each, and splits the accepted ones out of the
// working change. `question` is what the terminal check returned.
std::expected<SplitReport, CliError> split_interactive(
    Workspace& workspace, std::span<const std::string> words, const std::string& message,
    std::string_view question, const HunkKeyReader& read_key, const Allowances& allowances);

}  // namespace varn::work
