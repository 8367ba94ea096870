// `varn tickets`: the tickets at this position in causal order, open ones unless --state says
// otherwise, filtered by map, kind and label, as human rows with a summary line or as porcelain
// rows. Every flag is checked before the repository is opened.

#include <fmt/format.h>

#include <utility>

#include "varn-cli/handlers.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/verbs/history/adopt_catch_up.hpp"
#include "varn-ticket/ids.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/ticket/ticket_load.hpp"
#include "varn-work/ticket/ticket_rows.hpp"
#include "varn-work/ticket/ticket_write.hpp"

namespace varn::cli::verbs {

namespace {

// Keeps the finished listing and renders it only when asked, so the output mode can be chosen
// after the verb has returned. The note travels apart from the rendered text.
class TicketListingOutcome : public Outcome {
 public:
  explicit TicketListingOutcome(TicketListing listing) : listing_(std::move(listing)) {}
  std::string render(OutputMode mode) const override {
    return render_ticket_listing(listing_, mode);
  }
  std::optional<std::string> note() const override { return listing_.note; }

 private:
  TicketListing listing_;
};

// Only --map and --state can be refused here; --kind and --label pass on as typed. A flag that is
// absent leaves the filter's own default or an empty value in place.
std::expected<TicketFilter, CliError> ticket_filter_from(const VerbArgs& args) {
  TicketFilter filter;
  if (const std::optional<std::string> map = args.flag_value("--map").get()) {
    auto id = ticket::check_ticket_id("--map", cage_echo(*map));
    if (!id) return std::unexpected(cli_error(std::move(id.error())));
    filter.map = std::move(*id);
  }
  filter.kind = args.flag_value("--kind").get();
  filter.label = args.flag_value("--label").get();
  if (const std::optional<std::string> state = args.flag_value("--state").get()) {
    auto parsed = parse_state_filter(*state);
    if (!parsed) return std::unexpected(cli_error(std::move(parsed.error())));
    filter.state = *parsed;
  }
  return filter;
}

}  // namespace

// The order matters: the offline state is set before load_tickets runs, and the flags are checked
// before the repository is opened, so a mistyped flag is reported even outside one. Each step
// hands its error on unchanged.
VerbResult run_tickets(const VerbArgs& args) {
  work::set_ticket_offline(args.has_flag("--offline"));
  if (auto refused = args.refuse_bare_value_flag(); !refused) {
    return std::unexpected(std::move(refused.error()));
  }
  auto filter = ticket_filter_from(args);
  if (!filter) return std::unexpected(std::move(filter.error()));
  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto loaded = work::load_tickets(*workspace, adopt_lane_state);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // The opener is made from the loaded tickets and the workspace, so both locals must outlive this
  // call. The filter is applied here, after the load, which does not receive it.
  auto listing = list_tickets(*loaded, work::ticket_file_opener(*loaded, *workspace), *filter);
  if (!listing) return std::unexpected(std::move(listing.error()));
  return std::make_unique<TicketListingOutcome>(std::move(*listing));
}

}  // namespace varn::cli::verbs
