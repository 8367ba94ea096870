#pragma once
// `varn status`: the working change without recording anything. The human shape shows the rows
// that differ from its base; the machine shapes list every kept file with its policy. A line
// about a remote is added only when asked, and is the only network access the verb makes.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "varn-cli/outcome.hpp"
#include "varn-cli/verbs/render/records.hpp"
#include "varn-codec/visibility.hpp"
#include "varn-work/compare/tree_diff.hpp"
#include "varn-work/sync/unpushed.hpp"
#include "varn-work/text/path_patterns.hpp"

namespace varn::work {}  // namespace varn::work

namespace varn::work {
struct Workspace;
}  // namespace varn::work

namespace varn::cli {

struct StatusRequest {
  Pathspec pathspec;
  // Present when a remote is asked about; the inner value names it.
  std::optional<std::optional<std::string>> remote_query;
  OutputMode mode = OutputMode::kHuman;
};

struct StatusReport {
  std::string text;     // the human shape; empty in the machine modes
  StatusAnswer answer;  // what the machine shapes print
};

std::expected<StatusReport, CliError> status_verb(Workspace& workspace,
                                                  const StatusRequest& request);

// The kept files with the visibility their capture gave them and the published flag of the
// `.varnattributes` on disk.
std::vector<TreeRow> path_policy_on_disk(
    const Workspace& workspace, std::span<const std::pair<std::string, codec::Visibility>> paths);

// The probe as the status report carries it.
RemoteProbe remote_probe_of(const UnpushedProbe& probe);
std::string render_remote_line(const RemoteProbe& remote);

// The advice against signing pending paths that git's `main` already landed; empty without a
// match.
std::expected<std::string, CliError> landed_content_note(std::span<const DiffRow> rows,
                                                         const Workspace& workspace);

}  // namespace varn::cli
