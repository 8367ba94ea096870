#pragma once
// The road out of a stopped merging verb: the three stop flags and the `--continue`/`--abort`
// driver every stopping verb shares, over the stop record of varn-work/refit/stopped_ops.hpp.

#include <cstdint>
#include <expected>

#include "varn-cli/commands.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-work/refit/stopped_ops.hpp"

namespace varn::cli {

struct StopChoice {
  enum class Kind : std::uint8_t { kAbort, kContinue, kRun };
  Kind kind = Kind::kRun;
  bool force = false;  // kAbort only
};

// Runs before the verb reads its own arguments.
std::expected<StopChoice, CliError> parse_stop_flags(const VerbArgs& args);

// The shared `--continue`/`--abort` driver; the verb name is the row's.
VerbResult resume_stop(const ArgSpec& row, StopChoice choice);

}  // namespace varn::cli
