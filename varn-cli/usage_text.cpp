/*
 * Defines the help texts as views over string literals, which live for the whole run, so callers
 * may keep slices of them. The constants are visible to other sources only because the included
 * header declares them `extern` first.
 */
#include "varn-cli/usage_text.hpp"

namespace varn::cli {

// Placeholder until the full text is written.
const std::string_view kUsageText =
    "usage:\n"
    "  varn init [--identity <name>]             create a repository here\n"
    "  varn edit <change-id>                     reopen a finalized tip change as the working change, superseding it on finalize (amend, ADR 0032); refuses on uncaptured edits\n"
    "  varn bisect start                         begin a binary search for the change that introduced a regression (#390); mark bounds, then iterate\n"
    "\n"
    "a flag a verb does not accept is an error, never ignored (#67)";

const std::string_view kAlphaNote =
    "This is a public alpha: the tool will change, your work is not at risk.";
const std::string_view kAlphaPageUrl = "https://varn.dev/alpha";

}  // namespace varn::cli
