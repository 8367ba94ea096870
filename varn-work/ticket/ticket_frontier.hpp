#pragma once
// What a map organises: its frontier (the open children whose waits-on targets are all closed,
// the work that can be taken now), its decisions (the first readable answer of each closed
// child) and the report of `ticket frontier`, which marks the rows a live lane holds. Closed is
// always a fact of the paths (a resolution file, readable or not), so the same rows come out on
// every machine at the same position; lanes only mark them.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "varn-core/store/lanes_registry.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-ticket/load.hpp"
#include "varn-ticket/read.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/ticket/ticket_rows.hpp"

namespace varn::work {

struct MapFrontier {
  // In causal order: light views of the frontier children, and every open ticket whose `meta`
  // is withheld (whether it is a child cannot be told), the map's own excepted.
  std::vector<TicketRow> rows{};
  // Readable children of the map, open or closed.
  std::uint64_t children = 0;
};

// Opens every ticket's `meta`, and the wait and label files of the open children; never a body,
// a comment or an attachment.
std::expected<MapFrontier, CliError> map_frontier(const ticket::LoadedTickets& tickets,
                                                  const ticket::TicketFileOpener& open,
                                                  const ticket::TicketId& map);

struct MapDecision {
  std::string child{};
  // The child's first readable answer's gist, "-" when it has none.
  std::string gist{};
};

// In causal order of the children; a closed child whose answers are all withheld gives none.
std::expected<std::vector<MapDecision>, CliError> map_decisions(
    const ticket::LoadedTickets& tickets, const ticket::TicketFileOpener& open,
    const ticket::TicketId& map);

// Ticket id to the first live lane, in registry order, named after it: the id itself, or the id,
// "-" and one or more decimal digits. A landed lane holds nothing.
std::map<std::string, std::string> frontier_holders(std::span<const TicketRow> rows,
                                                    std::span<const core::LaneRecord> lanes);

struct FrontierReport {
  std::string map{};
  std::vector<TicketRow> rows{};
  std::optional<std::string> note{};
  std::uint64_t children = 0;
  // The open counts of the loaded tickets after the frontier was read.
  std::map<std::string, std::uint64_t, std::less<>> opens{};
  std::map<std::string, std::string> holders{};
  std::set<std::string> forge_only{};
};

std::string render_frontier_report(const FrontierReport& report, OutputMode mode);

}  // namespace varn::work
