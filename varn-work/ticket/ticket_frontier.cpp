/*
 * Works out which children of a map ticket can be taken up now and what its closed children
 * decided, then matches tickets to lanes and prints the result. map_frontier and map_decisions
 * walk the same ordered ids and pick children by the parent header in each ticket's meta.
 * frontier_holders pairs rows with lanes, and render_frontier_report reads rows, holders and
 * counts from a filled report. A failed read ends a walk with an error, whereas a withheld record
 * comes back as an empty success and is handled as a case of its own.
 */
#include "varn-work/ticket/ticket_frontier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace varn::work {

namespace {

CliError frontier_read_error(ticket::TicketReadError error) {
  return cli_error(std::move(error.message), error.code);
}

// The match is on the exact id text, and a ticket without a parent header is no child of anything.
bool names_parent(const ticket::TicketRecord& meta, const ticket::TicketId& map) {
  const std::optional<std::string_view> parent = ticket::header_value(meta.headers, "parent");
  return parent && *parent == map.text();
}

// A lane named after the ticket: its id, or its id, "-" and one or more decimal digits.
bool lane_holds_ticket(std::string_view lane, std::string_view ticket) {
  // For ticket kkkkkkkk the lanes kkkkkkkk and kkkkkkkk-2 match, while kkkkkkkkz, kkkkkkkk- and
  // kkkkkkkk-2x do not.
  if (!lane.starts_with(ticket)) return false;
  lane.remove_prefix(ticket.size());
  if (lane.empty()) return true;
  if (lane.front() != '-') return false;
  lane.remove_prefix(1);
  // The emptiness check is needed because all_of is true for an empty range, which would let a
  // bare trailing "-" through.
  return !lane.empty() && std::ranges::all_of(lane, [](char c) { return c >= '0' && c <= '9'; });
}

std::string frontier_opens_text(const std::map<std::string, std::uint64_t, std::less<>>& opens) {
  if (opens.empty()) return "none";
  std::vector<std::string> parts;
  for (const auto& [key, count] : opens) {
    // Keys other than meta and body get a slash, so counts of body 2 and c 5 read "body 2, c/ 5".
    parts.push_back(key == "meta" || key == "body" ? fmt::format("{} {}", key, count)
                                                   : fmt::format("{}/ {}", key, count));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

}  // namespace

std::expected<MapFrontier, CliError> map_frontier(const ticket::LoadedTickets& tickets,
                                                  const ticket::TicketFileOpener& open,
                                                  const ticket::TicketId& map) {
  MapFrontier frontier;
  for (const auto& [id, space] : ticket::ticket_ids_in_order(tickets)) {
    const ticket::LoadedTicketFile* meta_file =
        ticket::ticket_record_get(tickets.files, id, "meta");
    if (meta_file == nullptr) continue;
    auto meta = ticket::read_ticket_record(open, *meta_file);
    if (!meta) return std::unexpected(frontier_read_error(std::move(meta.error())));
    const bool closed = ticket_closed(tickets, id);
    // The outer result succeeded but holds no record. Such a ticket is not added to children, and
    // the map itself is left out of its own frontier.
    if (!*meta) {
      // Its parent is withheld, so whether it is a child cannot be told: it is shown.
      if (!closed && id != map) frontier.rows.push_back(SealedTicket{id, space, false});
      continue;
    }
    if (!names_parent(**meta, map)) continue;
    // Counted before the closed and blocked checks, so the total covers children that get no row.
    ++frontier.children;
    if (closed) continue;
    auto waits = ticket::fold_add_remove(tickets, open, id, ticket::EventKind::kWait, "on");
    if (!waits) return std::unexpected(frontier_read_error(std::move(waits.error())));
    // A target that is no ticket here has no resolution file, so it counts as open.
    const bool blocked = std::ranges::any_of(*waits, [&](const std::string& target) {
      // A target that does not parse as an id blocks the ticket just as an open one does.
      const std::optional<ticket::TicketId> target_id = ticket::TicketId::parse(target);
      return !target_id || !ticket_closed(tickets, *target_id);
    });
    if (blocked) continue;
    // Hands the record over by move, so the parent check has to come before this.
    auto view = light_ticket_view(tickets, open, id, space, std::move(**meta));
    if (!view) return std::unexpected(std::move(view.error()));
    // Whatever is listed here is closed by now, since one open target would have skipped the
    // ticket.
    view->waits_on = std::move(*waits);
    view->closed = false;
    frontier.rows.push_back(std::move(*view));
  }
  return frontier;
}

std::expected<std::vector<MapDecision>, CliError> map_decisions(
    const ticket::LoadedTickets& tickets, const ticket::TicketFileOpener& open,
    const ticket::TicketId& map) {
  std::vector<MapDecision> decisions;
  for (const auto& [id, space] : ticket::ticket_ids_in_order(tickets)) {
    // Checked before meta is opened, so open tickets cost no file reads here.
    if (!ticket_closed(tickets, id)) continue;
    const ticket::LoadedTicketFile* meta_file =
        ticket::ticket_record_get(tickets.files, id, "meta");
    if (meta_file == nullptr) continue;
    auto meta = ticket::read_ticket_record(open, *meta_file);
    if (!meta) return std::unexpected(frontier_read_error(std::move(meta.error())));
    if (!*meta || !names_parent(**meta, map)) continue;
    for (const ticket::TicketEventFile& answer :
         ticket::ticket_events(tickets, id, ticket::EventKind::kResolution)) {
      auto record = ticket::read_ticket_record(open, *answer.file);
      if (!record) return std::unexpected(frontier_read_error(std::move(record.error())));
      // A withheld resolution is passed over for the next one. The first readable one gives the
      // ticket's single decision; with none readable the ticket adds nothing.
      if (!*record) continue;
      decisions.push_back({id.text(), ticket::resolution_gist(**record)});
      break;
    }
  }
  return decisions;
}

std::map<std::string, std::string> frontier_holders(std::span<const TicketRow> rows,
                                                    std::span<const core::LaneRecord> lanes) {
  std::map<std::string, std::string> holders;
  for (const TicketRow& row : rows) {
    const std::string& id = ticket_row_id(row).text();
    for (const core::LaneRecord& lane : lanes) {
      // Landed lanes hold nothing. The first live match in lane order wins, and a ticket without
      // one is simply absent from the result.
      if (lane.landed || !lane_holds_ticket(lane.id, id)) continue;
      holders.emplace(id, lane.id);
      break;
    }
  }
  return holders;
}

std::string render_frontier_report(const FrontierReport& report, OutputMode mode) {
  // Other modes get the bare rows, without the lane and forge marks or the closing summary.
  if (mode != OutputMode::kHuman) return porcelain_ticket_rows(report.rows);
  std::string out;
  std::uint64_t readable = 0;
  std::uint64_t sealed = 0;
  std::uint64_t takeable = 0;
  for (const TicketRow& row : report.rows) {
    const std::string& id = ticket_row_id(row).text();
    out += human_ticket_row(row);
    if (report.forge_only.contains(id)) out += "  (on the forge, not landed)";
    const auto holder = report.holders.find(id);
    if (holder != report.holders.end()) out += fmt::format("  (lane {})", holder->second);
    out += '\n';
    if (ticket_row_sealed(row)) {
      ++sealed;
    } else {
      ++readable;
      // A sealed row is not takeable even when no lane holds it. With three rows, one sealed and
      // one readable but held, the summary says 2 on the frontier, 1 sealed and 1 takeable.
      if (holder == report.holders.end()) ++takeable;
    }
  }
  std::string sealed_clause;
  if (sealed == 1) {
    sealed_clause =
        ", and 1 sealed ticket whose parent is withheld, so whether it is a child cannot be told";
  } else if (sealed > 1) {
    sealed_clause = fmt::format(
        ", and {} sealed tickets whose parent is withheld, so whether each is a child cannot be "
        "told",
        sealed);
  }
  std::uint64_t total = 0;
  for (const auto& [key, count] : report.opens) total += count;
  out += fmt::format(
      "{} on the frontier of {}'s {} {}{}; {} takeable (the frontier less the tickets a live lane "
      "holds, from `varn lanes`); {} file opens ({})\n",
      readable, report.map, report.children, report.children == 1 ? "child" : "children",
      sealed_clause, takeable, total, frontier_opens_text(report.opens));
  return out;
}

}  // namespace varn::work
