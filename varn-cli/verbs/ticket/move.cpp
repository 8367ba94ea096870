// `varn ticket move <ticket-id> (--internal | --published | --restricted-to <group>)`: rewrites the
// ticket under the named space's directory and removes its old files; the destination must be
// named, once. Records nothing: the next capture seals the files under their new paths' rules.

#include <fmt/format.h>

#include <optional>

#include "varn-cli/verbs/history/adopt_catch_up.hpp"
#include "varn-cli/verbs/ticket/ticket_events.hpp"
#include "varn-cli/verbs/ticket/ticket_verbs.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/ticket/move.hpp"
#include "varn-work/ticket/ticket_load.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace {
// Finds the ticket and the space it is in now, then leaves the move itself to move_loaded_ticket.
// The space rules and the recorded manifest are handed over as callbacks, so they are read only
// when the move asks for them, and each can answer with an error. run_ticket_move settles the
// destination from the flags before it opens the repo.
constexpr std::string_view kTicketMoveUsage =
    "usage: varn ticket move <ticket-id> (--internal | --published | --restricted-to <group>) "
    "[--allow-demote]";
}  // namespace

// allow_demote is passed on as given: whether a move needs it is decided in move_loaded_ticket,
// not here.
VerbResult ticket_move(Workspace& workspace, std::string_view id_text,
                       const ticket::TicketSpace& destination, bool allow_demote) {
  auto id = event_ticket_id(id_text);
  if (!id) return std::unexpected(std::move(id.error()));
  auto loaded = work::load_tickets(workspace, adopt_lane_state);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  auto target = work::ticket_for_write(workspace, *loaded, id->text());
  if (!target) return std::unexpected(std::move(target.error()));
  const std::optional<codec::Oid> position = loaded->position;
  // Gives three distinct answers: a manifest, an error when there is a position but its manifest
  // cannot be read, and a success holding nullopt when there is no position, as then no version
  // exists to look up seals in. It captures locals by reference, so it must not be kept after this
  // call.
  const auto recorded =
      [&workspace, &position]() -> std::expected<std::optional<codec::ManifestMap>, CliError> {
    if (!position) return std::nullopt;
    std::optional<codec::ManifestMap> manifest = workspace.engine.graph_manifest(*position);
    // Without it a file's recorded seal is unknown, and a widening could pass unasked.
    if (!manifest) {
      return std::unexpected(cli_error(fmt::format(
          "cannot read the manifest of {}, the version this working tree stands on, so the "
          "seals its ticket files were recorded under are unknown",
          codec::oid_short_hex(*position))));
    }
    return manifest;
  };
  // target->space is where the files lie now and destination is where they go; swapping the two
  // would still compile.
  auto moved = work::move_loaded_ticket(
      workspace.root, *loaded, *id, target->space, destination, allow_demote,
      [&workspace] { return work::load_space_rules(workspace); }, recorded);
  if (!moved) return std::unexpected(std::move(moved.error()));
  return text_outcome(std::move(moved->text), std::move(moved->note));
}

VerbResult run_ticket_move(const VerbArgs& leaf_args) {
  const std::optional<std::string> id = ticket_positional(leaf_args, 0);
  if (!id) {
    return std::unexpected(cli_error(std::string(kTicketMoveUsage)));
  }
  auto space = space_from_flags(leaf_args, true);
  if (!space) return std::unexpected(std::move(space.error()));
  // The outer result tells whether the flags could be read, the inner one whether they name a
  // space. ticket_new falls back to the internal space when none is named; a move has no such
  // default and stops.
  if (!*space) {
    return std::unexpected(
        cli_error(fmt::format("varn ticket move needs a space\n{}", kTicketMoveUsage)));
  }
  const bool allow_demote = leaf_args.has_flag("--allow-demote");
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return ticket_move(*workspace, *id, **space, allow_demote);
}

}  // namespace varn::cli::verbs
