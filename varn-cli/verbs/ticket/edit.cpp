// `varn ticket edit`: rewrites a ticket's title, kind or parent in `meta`, or its `body`, each
// replaced whole so a failure never leaves a torn file.

#include <fmt/format.h>

#include <utility>

#include "varn-cli/verbs/history/adopt_catch_up.hpp"
#include "varn-cli/verbs/ticket/ticket_verbs.hpp"
#include "varn-ticket/records.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/ticket/ticket_write.hpp"

namespace varn::cli::verbs {

namespace {
// Collects the wanted changes from the flags, checks them, works out the new file contents against
// the ticket's present meta and only then writes. ticket_edit_args gathers without judging the
// values; ticket_edit does the judging, so a caller that fills TicketEditArgs by itself passes the
// same checks. The order follows what each step needs: check_ticket_edit needs no loaded tickets,
// apply_ticket_edit needs the target's meta, and write_ticket_files comes after the other steps
// that can fail.
constexpr std::string_view kTicketEditUsage =
    "usage: varn ticket edit <ticket-id> [--title <title>] [--kind <kind>] [--parent "
    "<ticket-id>|-] [--body-file <file>|-]";
}  // namespace

std::expected<TicketEditArgs, CliError> ticket_edit_args(const VerbArgs& leaf_args) {
  TicketEditArgs args;
  std::optional<std::string> id = ticket_positional(leaf_args, 0);
  if (!id) return std::unexpected(cli_error(std::string(kTicketEditUsage)));
  args.id = std::move(*id);
  args.title = leaf_args.flag_value("--title").get();
  args.kind = leaf_args.flag_value("--kind").get();
  args.parent = leaf_args.flag_value("--parent").get();
  // One read gives two things that travel separately: the bytes go to the edit check, while the
  // source goes to copied_body when the files are written.
  auto body = read_body_flag(leaf_args);
  if (!body) return std::unexpected(std::move(body.error()));
  args.body = std::move(body->body);
  args.body_source = std::move(body->source);
  return args;
}

VerbResult ticket_edit(Workspace& workspace, const TicketEditArgs& args) {
  const std::optional<ticket::TicketId> id = ticket::TicketId::parse(args.id);
  if (!id) {
    return std::unexpected(
        cli_error(fmt::format("'{}' is not a ticket id (8 letters of k-z)", cage_echo(args.id))));
  }
  // Keeps an absent flag apart from an empty value: no title gives nullopt, while a title of
  // length zero gives a present, empty view for the check to judge. The views point into args and
  // copy nothing.
  const auto view = [](const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
  };
  auto edit = ticket::check_ticket_edit(*id, view(args.title), view(args.kind), view(args.parent),
                                        args.body);
  if (!edit) return std::unexpected(cli_error(std::move(edit.error())));
  auto loaded = work::load_tickets(workspace, adopt_lane_state);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The target supplies both halves of what follows: its meta is what the edit is applied to, and
  // its space decides where the files are written.
  auto target = work::ticket_for_write(workspace, *loaded, id->text());
  if (!target) return std::unexpected(std::move(target.error()));
  auto applied = ticket::apply_ticket_edit(*edit, target->meta);
  if (!applied) return std::unexpected(cli_error(std::move(applied.error())));
  auto rules = work::load_space_rules(workspace);
  if (!rules) return std::unexpected(std::move(rules.error()));
  // The ticket already exists, so false is passed where ticket_new passes true for a fresh one.
  auto paths = work::write_ticket_files(
      workspace.root, *rules, target->space, *id, applied->files, false,
      copied_body(args.body_source, work::CopiedInto::kTicketBody, workspace.layout));
  if (!paths) return std::unexpected(std::move(paths.error()));

  std::vector<std::string> notes = ticket::forge_move_caveat(loaded->forge);
  // A parent that is not found becomes a note, not an error, as the edit is already on disk by
  // now. An edit that leaves the parent alone is not of kind kSet and adds no note.
  if (edit->parent.kind == ticket::ParentChange::Kind::kSet && edit->parent.id &&
      !ticket::ticket_exists(*loaded, edit->parent.id->text())) {
    notes.push_back(
        fmt::format("{} is not a ticket at this position yet", edit->parent.id->text()));
  }
  return write_outcome(
      fmt::format("edited {}: {}\n", id->text(), fmt::join(applied->changed, ", ")), *paths, notes);
}

VerbResult run_ticket_edit(const VerbArgs& leaf_args) {
  auto args = ticket_edit_args(leaf_args);
  if (!args) return std::unexpected(std::move(args.error()));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return ticket_edit(*workspace, *args);
}

}  // namespace varn::cli::verbs
