#pragma once
// The recording/ folder: turning the working tree into a signed version: recording, snapshots,
// signing, the seals a recording carries, and the gates it passes (publish, mis-seal, signing).
// It includes compare/, workspace/, policy/ and the folders below them.
//
// Recording the working change: a capture of the working tree becomes a new, unsigned version of
// the change the position works on, sealed path by path under each path's visibility. The disk
// record says where the disk does not tell the truth about the position, so the entries it no
// longer needs are retired first, and the places it still covers are not read as edits.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/tree/capture.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// A read of the working tree in the shape recordings take: every file's digest, with the bytes
// already read kept beside them (the others are read when their content must be sealed).
TreeCapture capture_from_read(WorkingTreeRead read, const std::filesystem::path& root);

// The digest a position caches as its `tree-hash` for this capture under this description.
codec::Oid capture_tree_hash(const TreeCapture& capture, std::string_view description);

// Records the capture as the working change's version under the description and persists the
// position; answers the id the working change has afterwards (unchanged, writing nothing, when
// the cached tree hash shows it already records exactly this). Without a base the working change
// goes on from the version the position stands on (`resolve_change`), never from nothing.
// `overwrite_unseen` names the paths the verb itself wrote over content this identity cannot
// read, having decided by content address that its result replaces that content.
std::expected<codec::Oid, CliError> record_working_change(
    Workspace& workspace, const TreeCapture& capture, const std::optional<codec::Oid>& base,
    std::string_view description, std::span<const std::string> allowed_demotions,
    std::span<const std::string> overwrite_unseen = {});
std::expected<codec::Oid, CliError> record_working_change(
    Workspace& workspace, WorkingTreeRead read, const std::optional<codec::Oid>& base,
    std::string_view description, std::span<const std::string> allowed_demotions);

}  // namespace varn::work
