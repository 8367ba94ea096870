#pragma once
// Moving a ticket to another space: every file of it rewritten byte for byte under the new
// space's directory, then the old files removed. A move gives every file a new path, so the
// capture's demotion guard, which compares a path with its own history, never sees a widening:
// the consent is asked here instead.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "varn-codec/manifest.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-ticket/load.hpp"
#include "varn-work/base/cli_error.hpp"

namespace varn::work {

struct TicketMoveOutcome {
  std::string text;  // "moved {id} to {space}\n"
  std::string note;  // what was written, then the notes
};

// The rules the new paths are checked against, loaded only when the move gets that far.
using SpaceRulesSource = std::function<std::expected<ticket::SpaceRules, CliError>()>;

// The manifest of the recorded version the working tree stands on, none when there is none yet;
// asked only when a move has to judge its files' seals.
using RecordedManifestSource =
    std::function<std::expected<std::optional<codec::ManifestMap>, CliError>()>;

// Moves the ticket `id`, found by the guard in space `from`, to `to`, under the working tree at
// `root`. Every file of the ticket on disk outside `to` is moved, whatever space it sits in, so
// a move that stopped half-way is finished by running it again: a file already under `to` with
// the same bytes counts as moved, one with other bytes is refused. Refuses, before anything is
// written, a ticket wholly there already, a file whose readers would widen (its old path's rule
// or recorded seal against its new path's rule) without `allow_demote`, a ticket some of whose
// files this working tree does not hold, and a destination entry that exists. A consented move
// whose bytes the position records under a stricter seal says, in its note, the flags the next
// capture asks for: nothing records the consent in between.
std::expected<TicketMoveOutcome, CliError> move_loaded_ticket(
    const std::filesystem::path& root, const ticket::LoadedTickets& loaded,
    const ticket::TicketId& id, const ticket::TicketSpace& from, const ticket::TicketSpace& to,
    bool allow_demote, const SpaceRulesSource& rules, const RecordedManifestSource& recorded = {});

}  // namespace varn::work
