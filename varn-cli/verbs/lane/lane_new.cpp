// `varn lane new`: spawn a lane and show it as the listing would.

#include <fmt/format.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "varn-cli/verbs/lane/lane_listing.hpp"
#include "varn-cli/verbs/lane/lane_spawn.hpp"
#include "varn-cli/verbs/lane/lane_verbs.hpp"
#include "varn-work/position/open_repo.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::cli::verbs {

namespace {

// One line each for place, hold, lifetime and session. The path and session label pass through
// cage_control_chars before they are printed.
std::string lane_new_text(const LaneSpawn& spawn, const LaneNewOptions& options) {
  std::string out =
      fmt::format("lane '{}' at {} — sealed over this repo's store, born at the finalized tip\n",
                  spawn.id, cage_control_chars(display_path(spawn.dir)));
  if (options.hold_restricted) {
    out +=
        "  UNSEALED (--hold-restricted) — its hold carries this repo's restricted keys; `varn "
        "lanes` marks it so a second agent can see what it stands next to\n";
  } else {
    out +=
        "  hold: every Internal key, no Restricted key — restricted paths are absent from its "
        "tree (`varn lane new --hold-restricted` overrides)\n";
  }
  if (options.name) {
    out += fmt::format("  named '{0}' — persists until `varn lane rm {0}`\n", *options.name);
  } else {
    out +=
        "  ephemeral — `varn lane gc` reaps it once it lands or goes stale; `varn lane name <n>` "
        "(inside it) keeps it\n";
  }
  // Being set is what counts, so a variable exported with an empty value also drops the hint.
  const bool exported = std::getenv("VARN_SESSION") != nullptr;
  out += fmt::format(
      "  session '{}' — `varn lane rm`/`gc` from another session will refuse it (#532){}\n",
      cage_control_chars(spawn.session),
      exported ? "" : "; export $VARN_SESSION to a stable label so your own later runs match it");
  return out;
}

}  // namespace

// Flags are read before the repo is opened, so a bad flag value ends the verb with nothing
// touched.
VerbResult lane_new_verb(const VerbArgs& leaf_args) {
  LaneNewOptions options;
  // Two layers: the outer one fails on a bad flag, the inner one is empty when the flag was not
  // given.
  auto ticket = leaf_args.checked_flag_value("--ticket");
  if (!ticket) return std::unexpected(std::move(ticket.error()));
  auto name = leaf_args.checked_flag_value("--name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto at = leaf_args.checked_flag_value("--at");
  if (!at) return std::unexpected(std::move(at.error()));
  // `232` and `#232` both become `t232` here, so create_lane's check for a repeated ticket
  // compares one spelling.
  if (*ticket) options.ticket = ticket_handle(**ticket);
  options.name = std::move(*name);
  if (*at) options.at = std::filesystem::path(**at);
  options.hold_restricted = leaf_args.has_flag("--hold-restricted");
  options.again = leaf_args.has_flag("--again");

  auto workspace = open_repo_for_verb();
  if (!workspace) return std::unexpected(std::move(workspace.error()));
  auto spawn = create_lane(*workspace, options);
  if (!spawn) return std::unexpected(std::move(spawn.error()));
  // Comes after create_lane has succeeded, so a refused spawn leaves no such record.
  record_workspace_op(*workspace, "lane new",
                      fmt::format("spawn lane {} (session {})", spawn->id, spawn->session), false);
  std::vector<LaneRow> rows;
  // The lane already exists by now, so a failed peek costs the row and not the verb: the text is
  // still shown. Should the heartbeat be later than recorded_now, lane_row gives age 0.
  if (auto peek = peek_lanes(*workspace, spawn->id)) {
    rows.push_back(lane_row(*peek, workspace->recorded_now));
  }
  return render_lane_rows(lane_new_text(*spawn, options), std::move(rows));
}

}  // namespace varn::cli::verbs
