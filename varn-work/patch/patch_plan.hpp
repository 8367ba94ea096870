#pragma once
// Deciding, before anything is written, what applying a parsed patch would do with each of its
// stanzas: write new content, delete the file, write a clean three-way merge, record a conflict,
// or refuse the stanza with its reason. Planning reads the working tree, the version the
// workspace reads by default and, when a hunk does not apply where it says, the version the patch
// names as its parent; it writes nothing. A file this identity cannot read, that is not text, or
// whose content is not what the stanza says it was is refused rather than overwritten.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/patch/patch_model.hpp"
#include "varn-work/position/patch_paths.hpp"

namespace varn::work {

struct Workspace;

// The most planned content (new bytes, merges and conflict sides together) one run holds in
// memory: many stanzas naming one large file would otherwise multiply it without bound.
inline constexpr std::uint64_t kPatchPlanLimit = std::uint64_t{1} << 30;
// The largest working-tree file a patch can make the planner read.
inline constexpr std::uint64_t kPatchTreeFileLimit = std::uint64_t{64} << 20;

struct PatchPlanOptions {
  std::uint64_t content_limit = kPatchPlanLimit;
  // Whether two paths under the root are one file; asked for a rename that changes only the
  // spelling of its path, and to find whether the file system folds letter case.
  SameFileProbe same_file = canonical_under_root;
  // Paths (as the patch spells them) read as these bytes, or as absent, instead of from the
  // working tree: the recorded content of paths a killed run of the same patch already wrote,
  // so that running it again plans what the killed run planned.
  const std::map<std::string, std::optional<std::string>, std::less<>>* tree_in_place = nullptr;
};

// A plan and the working-tree bytes it was made from.
struct PatchPlan {
  // One row per stanza, in stanza order, collisions already refused.
  std::vector<PlannedRow> rows;
  // Before-images: each path the planner read from the working tree (keyed by the patch's own
  // path text, as the rows' path and renamed_from hold it), with its bytes, or none when no file
  // was there. Each path is read once per run. Rows refused before a read have no entry, and
  // neither has the new spelling of a rename that changes only letter case on a file system
  // that folds it (that file is its old path's, whose entry is here).
  std::map<std::string, std::optional<std::string>> before;
};

// The plan, or the error that fails the whole run (as plan_patch_stanzas).
std::expected<PatchPlan, CliError> plan_patch(Workspace& workspace, const PatchRecord& patch,
                                              const PatchPlanOptions& options = {});

// One row per stanza, in stanza order, collisions already refused; or the error that fails the
// whole run (a stanza naming no path, a path the repository will not take, a rename with no old
// path, a working-tree read that fails other than by absence, a plan over its content limit).
std::expected<std::vector<PlannedRow>, CliError> plan_patch_stanzas(
    Workspace& workspace, const PatchRecord& patch, const PatchPlanOptions& options = {});

// The file at root joined with path: none when it does not exist; anything else that stops the
// read (a directory, a device, a permission) is "read {}: {}". The last component is not
// followed when it is a link.
std::expected<std::optional<std::string>, CliError> read_tree_file(
    const std::filesystem::path& root, std::string_view path);

// Why a patch may not write the path, judged by the version the workspace reads by default: its
// content there was burned, or is sealed beyond this identity's keys. None otherwise, a failed
// read included.
std::optional<std::string> unreadable_here_reason(Workspace& workspace, std::string_view path);

// A refusal that blames a rename's old path.
RowOutcome rename_old_refusal(std::string_view old_path, std::string_view text);

// A byte count as the limit it names: "1 GiB", "64 MiB", else "{n} bytes".
std::string patch_plan_limit_text(std::uint64_t bytes);

}  // namespace varn::work
