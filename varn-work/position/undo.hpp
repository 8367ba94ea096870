#pragma once
// The operation-log step behind `undo`, `op restore` and the `--abort` of a stopped operation:
// refuse what the log refuses, guard the working tree, re-apply a recorded view, then move the
// working tree to what that view shows.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/oplog.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/render/reports.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

enum class OpRestoreMode : std::uint8_t { kUndo, kRestore };

struct OpRestoreReport {
  std::string description;
  std::vector<codec::Oid> heads;
  std::uint32_t target = 0;
  std::optional<codec::Oid> working;
  std::vector<std::filesystem::path> pruned;
  // Edits the working change recorded before the step, which the step took off disk.
  std::optional<EditsOffDisk> edits_off_disk;
};

// `n` is read in restore mode only. When the reopen or the working-tree move fails, the view has
// already moved and the log already holds the step's record: the error says so and sends the user
// to `varn surface`, never to the step again.
std::expected<OpRestoreReport, CliError> apply_op_restore(Workspace& workspace, OpRestoreMode mode,
                                                          std::uint32_t n, bool force);

// A restore killed once it logged its step but before the working tree reached the view (an
// `--abort` is one): the tree's move, finished. Unset when the newest record is no restore, or the
// tree does not provably lag behind it (an edit made since is then left to the move guard).
std::optional<std::expected<OpRestoreReport, CliError>> finish_killed_restore(Workspace& workspace);

// The report in the text every step prints.
OpOutcome op_restore_outcome(const OpRestoreReport& report);

// The `op log` listing: one line per record, newest first, or the empty log's line.
std::string render_op_log(std::span<const core::OpRecord> records);

}  // namespace varn::work
