#pragma once
// `varn diff`: which paths changed between two endpoints and, on request, what changed inside
// them (`--content`, `--stat`); the machine shapes always carry the rows themselves. The end the
// user does not name is the working tree on disk, read without recording anything. `varn diff
// --conflict <path>` shows the sides of one recorded conflict.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-cli/verbs/render/diff_machine.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/text/delta.hpp"
#include "varn-work/text/path_patterns.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

// What the verb hands on: up to two endpoint words (the old end, then the new end), the
// pathspec, and the views asked for.
struct DiffRequest {
  std::vector<std::string> endpoints;
  Pathspec pathspec;
  bool content = false;
  bool stat = false;
  OutputMode mode = OutputMode::kHuman;
};

// The old end defaults to the version the position stands on (the empty tree without one), the
// new end to the working tree on disk; each word names one change instead.
std::expected<DiffReport, CliError> diff_body(Workspace& workspace, const DiffRequest& request);

std::vector<DiffMachineRow> machine_rows(std::span<const DeltaRow> entries);

// The path's recorded conflict, each side read with this identity's keys (a side it cannot open
// keeps only its address), or the refusal's message.
std::expected<ConflictRecord, std::string> load_conflict_sides(Workspace& workspace,
                                                               std::string_view path);
std::expected<std::string, CliError> conflict_view(Workspace& workspace, std::string_view path);

}  // namespace varn::cli
