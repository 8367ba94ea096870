#pragma once
// Tickets as the services library reads them for the verbs: the loader's sources over this
// repository (the change graph's ranks, parents and ticket entries, the working tree's `tickets`
// directory, landed main, the position and the forge's view), the ticket write path over the
// working tree, and the per-run switch that keeps the forge out. The model they feed lives in
// the ticket library; this folder includes compare/, position/, sync/, text/ and workspace/.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-ticket/load.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/sync/git_mirror_state.hpp"
#include "varn-work/ticket/forge_view.hpp"

namespace varn::work {

struct Workspace;

// `--offline` of the running ticket sub-verb: set once before its handler runs, read by the load.
void set_ticket_offline(bool offline);
bool ticket_offline();

// The change graph as the loader reads it; the ranks are computed on first use and kept.
class EngineTicketHistory : public ticket::TicketHistory {
 public:
  explicit EngineTicketHistory(const core::Engine& engine) : engine_(engine) {}
  const std::map<codec::Oid, std::uint64_t>& version_ranks() const override;
  std::vector<codec::Oid> parents(const codec::Oid& version) const override;
  bool for_each_ticket_entry(
      const codec::Oid& version,
      const std::function<void(std::string_view, const codec::Oid&)>& visit) const override;

 private:
  const core::Engine& engine_;
  mutable std::optional<std::map<codec::Oid, std::uint64_t>> ranks_;
};

// Every file under the working tree's `tickets` directory, in walk order; links (the starting
// directory included) and names that are not UTF-8 are passed over, a missing directory is
// nothing, and any other listing failure is "read {directory}: {error}".
std::expected<std::vector<ticket::DiskFile>, CliError> walk_ticket_tree(
    const std::filesystem::path& root);

// Where landed main is learned; the git mirror's state in normal use.
using LandedMainSource = std::function<std::optional<codec::Oid>(const Workspace&)>;

// The ticket files this position can see. Persists nothing.
std::expected<ticket::LoadedTickets, CliError> load_tickets(
    Workspace& workspace, const AdoptVersion& adopt,
    const LandedMainSource& landed_main = load_git_mirror_state);

}  // namespace varn::work
