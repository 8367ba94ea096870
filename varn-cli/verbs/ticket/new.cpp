// `varn ticket new`: files a ticket under a fresh id in the working tree and prints the id alone,
// so a script can take it; the written paths and the notes go to standard error.

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "varn-cli/verbs/history/adopt_catch_up.hpp"
#include "varn-cli/verbs/ticket/ticket_verbs.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-ticket/records.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/render/time_text.hpp"
#include "varn-work/ticket/ticket_write.hpp"

namespace varn::cli::verbs {

namespace {

// Checks the request, draws a free id, builds the ticket's files and writes them, then reports the
// id. ticket_new takes its id source as a parameter: run_ticket_new passes secure_ticket_id, and a
// test can pass a source with known answers. The order is fixed by what each step needs: the draw
// compares against the loaded tickets, and the files are built from the drawn bytes. Writing is
// the last step that can fail, so an earlier refusal leaves no ticket files behind.
std::expected<ticket::TicketIdBytes, CliError> secure_ticket_id() {
  auto bytes = ticket::mint_ticket_id();
  if (!bytes) return std::unexpected(cli_error(std::move(bytes.error())));
  return *bytes;
}

// Two forms of one draw, kept together so they cannot drift apart: the bytes go into the ticket's
// files, the id names its directory and is printed.
struct MintedTicketId {
  ticket::TicketIdBytes bytes;
  ticket::TicketId id;
};

// Draws until the id names no ticket here and no directory of the chosen space on disk.
std::expected<MintedTicketId, CliError> mint_free_ticket_id(const ticket::LoadedTickets& loaded,
                                                            const std::filesystem::path& root,
                                                            const ticket::TicketSpace& space,
                                                            const TicketIdSource& id_source) {
  // There is no limit on the number of tries: the loop ends on a free id or on the source's error,
  // so a source has to give a new id in time or fail.
  for (;;) {
    auto bytes = id_source();
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    ticket::TicketId id = ticket::ticket_id_from_bytes(*bytes);
    // This catches tickets known from the load; the disk test below catches a directory that holds
    // no ticket file yet.
    if (ticket::ticket_exists(loaded, id.text())) continue;
    std::error_code ec;
    // symlink_status does not follow a link, so even a link that points nowhere makes the id count
    // as taken. A path that does not exist counts as free, whether or not ec is set along with
    // not_found.
    const auto status = std::filesystem::symlink_status(root / ticket::ticket_dir(space, id), ec);
    if (!ec && status.type() != std::filesystem::file_type::not_found) continue;
    return MintedTicketId{*bytes, std::move(id)};
  }
}

// The parent, then the targets, that no file here names yet.
std::vector<std::string> missing_ticket_ids(const ticket::LoadedTickets& loaded,
                                            const ticket::NewTicket& ticket) {
  std::vector<std::string> missing;
  if (ticket.parent && !ticket::ticket_exists(loaded, ticket.parent->text())) {
    missing.push_back(ticket.parent->text());
  }
  // Nothing is merged here: a missing parent that is also among the targets would be listed twice.
  for (const ticket::TicketId& target : ticket.waits_on) {
    if (!ticket::ticket_exists(loaded, target.text())) missing.push_back(target.text());
  }
  return missing;
}

}  // namespace

std::expected<TicketNewArgs, CliError> ticket_new_args(const VerbArgs& leaf_args) {
  TicketNewArgs args;
  std::optional<std::string> title = leaf_args.flag_value("--title").get();
  // The title is asked for before read_body_flag runs, so a forgotten title does not use up
  // standard input.
  if (!title) return std::unexpected(cli_error("varn ticket new needs --title <title>"));
  args.title = std::move(*title);
  args.kind = leaf_args.flag_value("--kind").get();
  args.parent = leaf_args.flag_value("--parent").get();
  // The flag may be repeated, and each value may itself be a list; all the pieces end up in one
  // waits_on, in the order given.
  for (const std::string& value : leaf_args.flag_values("--on").values) {
    std::string_view rest = value;
    // Cuts one piece per turn. For "a, ,b" the first comma is at 1 and gives "a"; the rest " ,b"
    // gives a blank piece, which is trimmed to nothing and skipped; the rest "b" has no comma, so
    // substr takes all of it and the loop ends. The last piece therefore needs no handling of its
    // own, and a trailing comma does no harm.
    for (;;) {
      const std::size_t comma = rest.find(',');
      const std::string_view piece = codec::trim_white_space(rest.substr(0, comma));
      if (!piece.empty()) args.waits_on.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  auto body = read_body_flag(leaf_args);
  if (!body) return std::unexpected(std::move(body.error()));
  args.body = std::move(body->body);
  args.body_source = std::move(body->source);
  auto space = space_from_flags(leaf_args, false);
  if (!space) return std::unexpected(std::move(space.error()));
  // With no space flag the ticket is filed as internal, so wider visibility has to be asked for.
  args.space = space->value_or(ticket::TicketSpace::internal());
  return args;
}

VerbResult ticket_new(Workspace& workspace, const TicketNewArgs& args,
                      const TicketIdSource& id_source) {
  // Absent kind and parent stay nullopt instead of becoming empty text, so the check can tell "not
  // given" from "given empty".
  auto checked = ticket::check_new_ticket(
      args.title, args.kind ? std::optional<std::string_view>(*args.kind) : std::nullopt,
      args.parent ? std::optional<std::string_view>(*args.parent) : std::nullopt, args.waits_on,
      args.body);
  if (!checked) return std::unexpected(cli_error(std::move(checked.error())));
  // Tested before the load and the draw: without a key there is no author to record.
  if (!workspace.own_public_key) {
    return std::unexpected(cli_error(
        "a ticket records its author's key, and this repo has no keypair: run `varn keygen`"));
  }
  const std::string author = codec::hex_encode(*workspace.own_public_key);
  auto loaded = work::load_tickets(workspace, adopt_lane_state);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The chosen space is passed in because the disk test looks at that space's directory alone.
  auto minted = mint_free_ticket_id(*loaded, workspace.root, args.space, id_source);
  if (!minted) return std::unexpected(std::move(minted.error()));
  const std::string created_at = work::format_rfc3339_utc(workspace.recorded_now);
  auto files = ticket::write_ticket(*checked, minted->bytes, author, created_at);
  if (!files) return std::unexpected(cli_error(std::move(files.error())));
  auto rules = work::load_space_rules(workspace);
  if (!rules) return std::unexpected(std::move(rules.error()));
  auto paths = work::write_ticket_files(
      workspace.root, *rules, args.space, minted->id, *files, true,
      copied_body(args.body_source, work::CopiedInto::kNewTicketBody, workspace.layout));
  if (!paths) return std::unexpected(std::move(paths.error()));

  std::string note =
      fmt::format("filed {}: wrote {}\nit rides along in the open change, like any file you write",
                  minted->id.text(), fmt::join(*paths, ", "));
  // The count is taken from the paths really written, as a new ticket can be more than one file.
  if (args.space.kind == ticket::TicketSpace::Kind::kPublished) {
    note += "\nnote: " + work::publish_note(paths->size());
  }
  // A parent or target that is not here is reported, not refused: the ticket is already written by
  // now, and the ids are looked up in the tickets loaded before that.
  for (const std::string& missing : missing_ticket_ids(*loaded, *checked)) {
    note += fmt::format("\nnote: {} is not a ticket at this position yet", missing);
  }
  return text_outcome(minted->id.text() + "\n", std::move(note));
}

VerbResult run_ticket_new(const VerbArgs& leaf_args) {
  auto args = ticket_new_args(leaf_args);
  if (!args) return std::unexpected(std::move(args.error()));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return ticket_new(*workspace, *args, secure_ticket_id);
}

}  // namespace varn::cli::verbs
