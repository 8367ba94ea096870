#pragma once
// `push` to a relay: the gates, what the host says of itself, the refusals before anything is
// sent (a lane to a forge, a shallow position the host cannot be shown to complete, nothing
// signed yet), what the host lacks, the upload in bounded batches, its report, the late
// attestations and the barrier in the operation log. The dry run answers what a first push would
// send without asking anyone.

#include <cstdint>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-core/engine/engine.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/sync/remote_resolution.hpp"

namespace varn::work {

struct Workspace;
class Spawner;

// The text of `push --dry-run`; a bundle that does not decode is the error.
std::expected<std::string, CliError> push_dry_run(Workspace& workspace);

// The push itself. Everything it reports is written to standard output and standard error as it
// goes; a refusal is the error, and nothing after it runs.
std::expected<void, CliError> push_changes(const Spawner& spawner, Workspace& workspace,
                                           const RemoteSelector& selector, bool skip_gates);

// The shallow refusals, with the boundary ids still in question (or the whole boundary when the
// host did not answer).
std::string shallow_counted_text(std::size_t count);
std::string shallow_unreached_refusal(std::size_t count, std::string_view kind,
                                      std::string_view url, bool holds_every_declared_head);
std::string shallow_unasked_refusal(std::size_t count, std::string_view kind, std::string_view url,
                                    std::string_view error);

// The boundary parents the host's declared heads do not reach through the local graph, ascending.
std::vector<codec::Oid> shallow_parents_unreached(const core::Engine& engine,
                                                  const std::set<codec::Oid>& boundary,
                                                  std::span<const codec::Oid> declared);

}  // namespace varn::work
