#pragma once
// One run of `varn apply-patch <file>`: read and parse the patch, refuse what cannot be carried,
// plan every stanza, then report (`--check`), refuse the whole run, stop on conflicts with the
// tree untouched, or write every path, record the working change and name the tier each path
// landed with.

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/patch/patch_model.hpp"
#include "varn-work/position/version_trees.hpp"

namespace varn::work {

struct Workspace;

// `file` is the argument as typed, read relative to the current directory.
std::expected<std::string, CliError> apply_patch_run(Workspace& workspace, std::string_view file,
                                                     bool check);

std::string render_check_report(std::string_view file, const PatchRecord& patch,
                                std::span<const PlannedRow> rows);

// `tiers` is the lookup of the recorded version, or its failure text.
std::string render_applied_report(std::string_view file, const PatchRecord& patch,
                                  std::span<const PlannedRow> rows,
                                  const std::expected<std::vector<TierRecord>, std::string>& tiers,
                                  std::size_t handled, std::string_view recorded_hex8);

std::string render_stopped_report(std::string_view file, std::span<const PlannedRow> rows);

}  // namespace varn::work
