#pragma once
// What history edits and the recording verbs share about a position: the version it stands on,
// recording a new tip, and signing a version so that what is signed reaches the position at once.

#include <expected>
#include <optional>

#include "varn-codec/ids.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct Workspace;

// The version the position stands on: its recorded tip; else, when the working-change slot holds
// a working version, that version's first parent (none for a root or a version the graph lacks,
// without falling back on the heads); else the graph's first head. Callers pass the working
// version exactly when the slot holds one.
std::optional<codec::Oid> resolve_change(const Workspace& workspace,
                                         const std::optional<codec::Oid>& working_version);

// Records the tip in the position's `tip` entry (deleted for none) and then in the handle. A tip
// that could not be written or deleted is returned, and the handle keeps the tip the entry still
// holds: a stale entry would silently re-parent the next change.
std::expected<void, CliError> set_tip(Workspace& workspace, const std::optional<codec::Oid>& tip);
// As set_tip, only in a lane or a position that already records a tip; the primary without one
// keeps following the graph's heads.
std::expected<void, CliError> save_tip_if_set(Workspace& workspace,
                                              const std::optional<codec::Oid>& tip);

// Signs the version's change record with the handle's identity and stores the signature in the
// graph; without a keypair, nothing is signed. An unknown version is refused with the engine's
// "cannot sign unknown change" text, code "error".
std::expected<void, CliError> sign_change_record(Workspace& workspace, const codec::Oid& version);
// Signs and then persists the position; without a keypair it does neither. A signing refusal
// comes back before anything is persisted.
std::expected<void, CliError> sign_and_persist(Workspace& workspace, const codec::Oid& version);

}  // namespace varn::work
