#pragma once
// `varn seek --gc`: one row per cache position, removing what is older than --older-than days and
// then, oldest first, what keeps the home over the cap, in the three shapes; exit 1 when a
// removal failed.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-work/seek/seek_sweep.hpp"

namespace varn::cli {

class VerbArgs;

struct SeekGcReport {
  std::filesystem::path home;
  std::vector<SweepEntry> entries;  // in listing order
  std::uint64_t older_than_days = 30;
  std::uint64_t cap = 0;  // 0: no cap
  bool dry_run = false;
};

// The whole of a --gc invocation up to its report: stray flags, --older-than, --cap, the home,
// the listing, the plan and, unless a dry run, the removals.
std::expected<SeekGcReport, CliError> seek_gc(const VerbArgs& args);

std::string render_seek_gc(const SeekGcReport& report, OutputMode mode);

// The report as an outcome: its note names each failed removal, and any failure exits 1.
OutcomePtr seek_gc_outcome(SeekGcReport report);

}  // namespace varn::cli
