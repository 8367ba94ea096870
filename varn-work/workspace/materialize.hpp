#pragma once
// Materializing: putting onto disk the content of one recorded version that this identity may
// read, and keeping the position's disk record true about what the disk now shows. Nothing here
// checks for uncaptured edits; the callers' guards do that before they call in.
//
// Files are replaced whole through the working tree's safe writer: every path passes the
// repository-path check, and nothing is written, removed or renamed through a symbolic link
// below the root.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/worktree/tree_paths.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

// What a caller asks materialize_tree to do.
struct MaterializeMode {
  // Write the whole target version; with `from` (the version the disk showed before), take off
  // disk what `from` held and the target no longer does.
  struct Transition {
    std::optional<codec::Oid> from;
  };
  // Write exactly one file, readable as its content's seal allows, and clear its path from the
  // disk record.
  struct WriteFile {
    std::string path;
    codec::Bytes bytes;
    core::TreeFileAccess access = core::TreeFileAccess::kOwnerOnly;
  };
  // Nothing at all: for callers that want only the bookkeeping of materialize_and_save_tip.
  struct Nothing {};

  std::variant<Transition, WriteFile, Nothing> value;

  static MaterializeMode transition(std::optional<codec::Oid> from) { return {Transition{from}}; }
  static MaterializeMode write_file(std::string path, codec::Bytes bytes,
                                    core::TreeFileAccess access) {
    return {WriteFile{std::move(path), std::move(bytes), access}};
  }
  static MaterializeMode nothing() { return {Nothing{}}; }
};

// The refusal of a step that would open sealed content while custody is passphrase-locked:
// "{what} would open sealed content, and custody is passphrase-locked — ..., then re-run".
std::string custody_locked_refusal(std::string_view what);

// `target` is the version to show; Transition needs it, the other modes ignore it. On success the
// disk shows the readable files asked for and the disk record is current; a failure leaves the
// files already written in place. A file at a path the target holds but this identity cannot open
// is never taken off disk: it stays as it was, recorded stale while it shows the bytes of before
// (record_left_in_place).
std::expected<void, CliError> materialize_tree(Workspace& workspace,
                                               const std::optional<codec::Oid>& target,
                                               const MaterializeMode& mode);

// After a whole-tree write stopped part-way: the files it reached show the target now, and a
// stale mark left on one of them would have a later capture take an edit of those bytes for one
// made over the bytes of before. Only a file holding exactly the bytes its mark's entry opens to
// loses the mark; one that still shows the bytes of before keeps it. Best effort: a record that
// cannot be stored stays as it was, which costs a needless conflict and loses nothing.
void forget_reached_stale(Workspace& workspace, const core::ReadView& view);

// Writes this machine's id as the position's `materialized-by`; every failure is ignored.
void record_materialized_by(const Workspace& workspace);

// The target's paths whose file already holds the bytes its entry names, with the permission
// bits a write would leave: the stat cache vouches for the file (size and time, before its
// cutoff), the digest it records is the one the entry's object opens to for this identity, and
// the file is a regular file below real directories. Anything else is left to a write.
core::PathSet paths_showing_version(Workspace& workspace, const core::ReadView& view,
                                    const codec::Oid& target);

// After a history verb moved the position: clears the previous tree's files out of the target's
// way, writes the target's readable files, stores the disk record, then takes off disk what the
// previous version had put there (`previous_paths`, the paths this identity could read in it) and
// the target no longer holds. A file that already shows the target (paths_showing_version) is not
// written again, and one whose new content this identity cannot open stays, recorded stale.
// Without a target the previous paths are reconciled against an empty tree.
std::expected<void, CliError> move_working_tree(Workspace& workspace,
                                                const std::optional<codec::Oid>& target,
                                                std::span<const std::string> previous_paths);

// materialize_tree, then the handle's tip follows the version written (when the handle is a lane
// or already has a tip), the cached tree hash is dropped and the position is persisted.
std::expected<void, CliError> materialize_and_save_tip(Workspace& workspace,
                                                       const std::optional<codec::Oid>& tip,
                                                       const MaterializeMode& mode);

}  // namespace varn::work
