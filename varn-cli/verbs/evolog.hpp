#pragma once
// `varn evolog <change-id> [--porcelain|--json]`: every version one change has had across its
// rewrites, newest first — metadata only, never content.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-codec/ids.hpp"

namespace varn::core {
class Engine;
}

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

struct EvologRow {
  std::optional<std::int64_t> authored_at;  // human output only; a negative time shows "—"
  std::vector<codec::Oid> parents;          // recorded order
  std::string subject;
  std::string message;
  codec::Oid version;
  std::uint64_t timestamp = 0;  // 1,600,000,000 plus the version's generation number
};

// The change a word names: a change-id prefix in letters k..z, else any selector, whose version
// must carry a change id. `propose` resolves its change argument the same way.
std::expected<codec::ChangeId, CliError> resolve_durable_change_id(const Workspace& workspace,
                                                                   std::string_view argument);

// The evolution of the starting versions (every version reached through predecessor links,
// whatever change it carries), deepest first and by id bytes within one depth. Depths are computed
// without recursion, so a chain of any length is walked.
std::vector<EvologRow> evolution_rows(std::span<const codec::Oid> starting,
                                      const core::Engine& engine,
                                      const std::map<codec::Oid, std::uint64_t>& generations);

std::string render_evolog(const std::vector<EvologRow>& rows, const codec::ChangeId& change,
                          OutputMode mode);

// The rows of the change the word names.
std::expected<std::vector<EvologRow>, CliError> evolog_of(const Workspace& workspace,
                                                          const codec::ChangeId& change);

}  // namespace varn::cli
