#include "varn-work/position/open_repo.hpp"

#include <fmt/format.h>

#include <chrono>

#include "varn-work/base/std_streams.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/telemetry/spool.hpp"

namespace varn::work {

std::optional<std::string> repo_found_note(const std::filesystem::path& root,
                                           const std::optional<std::filesystem::path>& found_from) {
  if (!found_from) return std::nullopt;
  return fmt::format("repo: {} (found from {})", display_path(root), found_from->string());
}

namespace {

std::expected<Workspace, CliError> open_repo_with(bool by_failure) {
  const auto started = std::chrono::steady_clock::now();
  std::string_view code = "no_repo";
  auto workspace = open_current_repo(by_failure ? &code : nullptr);
  if (!workspace) return std::unexpected(cli_error(std::move(workspace.error()), code));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  if (auto note = repo_found_note(workspace->root, workspace->found_from)) {
    write_stderr_line(*note);
  }

  // The global file is read only when a timing record is due, so the opens of the following
  // hour pay nothing for telemetry. A verb that withholds the graph would count no versions, so
  // its open records nothing.
  if (!workspace->engine.graph_withheld() && last_open_is_stale() &&
      telemetry_is_on(load_global_config().entries)) {
    record_repo_open_timing(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                            graph_ids_topo(*workspace).size());
  }
  return std::move(*workspace);
}

}  // namespace

std::expected<Workspace, CliError> open_repo_for_verb() {
  return open_repo_with(false);
}

std::expected<Workspace, CliError> open_repo_for_verb_by_failure() {
  return open_repo_with(true);
}

}  // namespace varn::work
