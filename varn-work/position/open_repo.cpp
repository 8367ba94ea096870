#include "varn-work/position/open_repo.hpp"

#include <fmt/format.h>

#include <chrono>

#include "varn-work/base/std_streams.hpp"
#include "varn-work/position/telemetry_seam.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/repo_discovery.hpp"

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
  // hour pay nothing for telemetry.
  if (last_open_due()) {
    const GlobalConfig global = load_global_config();
    const auto id = global.entries.find("telemetry-id");
    if (id != global.entries.end() && !codec::trim_white_space(id->second).empty()) {
      record_repo_open_timing(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed),
                              graph_ids_topo(*workspace).size());
    }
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
