#pragma once
// Finalizing the working change: its current version is signed with the identity's key and the
// position moves onto a fresh working change. Signing one recorded version is
// `sign_change_record` (history_ops.hpp).

#include <expected>
#include <optional>
#include <string>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/materialize.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// Signs the recorded working version (when the slot holds one), mints the next working change,
// materializes the signed version with the caller's mode (a lane, or a position that keeps a tip,
// then has its tip there), drops the cached tree hash and persists. A signing failure changes
// nothing; a failure to write the tip is returned. A `pending` handle no change has taken yet is
// kept for the fresh change instead of minting another.
std::expected<void, CliError> start_new_working_change(
    Workspace& workspace, const MaterializeMode& mode,
    const std::optional<codec::ChangeId>& pending = std::nullopt);

// The working change's one-line subject: its description's first line, trimmed, or
// "(working change)" when there is no working version or it has no description.
std::string working_change_subject(const Workspace& workspace);

}  // namespace varn::work
