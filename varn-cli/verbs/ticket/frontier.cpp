// `varn ticket frontier <map-id>`: the map's open children whose waits-on targets are all closed,
// each marked with the live lane that holds it, and what the answer opened.

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <utility>

#include "varn-cli/verbs/history/adopt_catch_up.hpp"
#include "varn-cli/verbs/ticket/ticket_verbs.hpp"
#include "varn-core/store/lanes_registry.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/ticket/ticket_frontier.hpp"
#include "varn-work/ticket/ticket_write.hpp"

namespace varn::cli::verbs {

namespace {

// Loads the tickets, works out one map's frontier and gathers it in a FrontierReport, which
// becomes text only when render is called with a mode. The id's form and the map's existence are
// tested before map_frontier runs, so a wrong id gets its own message. The rows it finds feed two
// further lookups: which lanes hold them, and which are known only from the forge. FrontierOutcome
// then takes over the finished report.
class FrontierOutcome : public Outcome {
 public:
  explicit FrontierOutcome(FrontierReport report) : report_(std::move(report)) {}
  std::string render(OutputMode mode) const override {
    return render_frontier_report(report_, mode);
  }
  // The note travels apart from the rendered text, so the chosen mode does not change it.
  std::optional<std::string> note() const override { return report_.note; }

 private:
  FrontierReport report_;
};

VerbResult ticket_frontier(Workspace& workspace, std::string_view map_text) {
  const std::optional<ticket::TicketId> map = ticket::TicketId::parse(map_text);
  if (!map) {
    return std::unexpected(
        cli_error(fmt::format("'{}' is not a ticket id (8 letters of k-z)", cage_echo(map_text))));
  }
  auto loaded = work::load_tickets(workspace, adopt_lane_state);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // A map whose files are all withheld still exists; its kind is not checked.
  if (!ticket::ticket_exists(*loaded, map->text())) {
    return std::unexpected(cli_error(ticket::no_ticket_message(*loaded, map->text())));
  }
  auto frontier = map_frontier(*loaded, work::ticket_file_opener(*loaded, workspace), *map);
  if (!frontier) return std::unexpected(std::move(frontier.error()));

  FrontierReport report;
  report.map = map->text();
  report.children = frontier->children;
  report.opens = loaded->open_counts;
  // The rows are moved, not copied, so from here on they are read from the report; both lookups
  // below depend on this line having run.
  report.rows = std::move(frontier->rows);
  // Lanes come from the registry in the workspace's layout, not from the loaded tickets, so they
  // are read separately and then matched to the rows.
  const std::vector<core::LaneRecord> lanes = core::load_lane_registry(workspace.layout);
  report.holders = frontier_holders(report.rows, lanes);
  report.forge_only = forge_only_ticket_ids(report.rows, *loaded);
  report.note = ticket::read_locally_note(*loaded);
  return std::make_unique<FrontierOutcome>(std::move(report));
}

}  // namespace

VerbResult run_ticket_frontier(const VerbArgs& leaf_args) {
  const std::optional<std::string> map = ticket_positional(leaf_args, 0);
  if (!map) return std::unexpected(cli_error("usage: varn ticket frontier <map-id> [--porcelain]"));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  return ticket_frontier(*workspace, *map);
}

}  // namespace varn::cli::verbs
