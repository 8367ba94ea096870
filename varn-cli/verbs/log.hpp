#pragma once
// `varn log [<selector>|<revset>] [--path <path>] [--unpushed [--remote <name>]] [--oneline]
// [-n <count>] [--reverse] [--graph] [--porcelain|--json]`: the change history, the ancestry of
// one point in it, or exactly the set a revset names.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varn-cli/outcome.hpp"
#include "varn-cli/verbs/history/log_outcome.hpp"
#include "varn-work/history/history_listing.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

class VerbArgs;

struct LogOptions {
  std::optional<std::uint64_t> count;  // caps each list of the listing; absent is no cap
  bool oneline = false;
  bool reverse = false;
  bool graph = false;
  std::optional<std::string> argument;  // a selector or a revset
  std::optional<std::string> path;      // already relative to the repository root
  UnpushedOption unpushed;
  OutputMode mode = OutputMode::kHuman;
};

// An unsigned 64-bit decimal count with an optional leading "+"; anything else is refused with
// code bad_flag_value, quoting the value as typed.
std::expected<std::uint64_t, CliError> parse_log_count(std::string_view value);

// The listing's outcome; when given, `note` receives what the listing had to leave out and why,
// for standard error.
std::expected<LogOutcome, CliError> log_body(Workspace& workspace, const LogOptions& options,
                                             std::optional<std::string>* note = nullptr);

VerbResult log_entry(const VerbArgs& args);

}  // namespace varn::cli
