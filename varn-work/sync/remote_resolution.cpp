#include "varn-work/sync/remote_resolution.hpp"

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/remotes.hpp"
#include "varn-work/text/text_cage.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

std::string selected_remote_name(const Config& config, const RemoteSelector& selector) {
  if (selector.remote) return *selector.remote;
  if (auto configured = config_lookup(config, "remote")) return std::move(configured->value);
  return "origin";
}

namespace {

std::string unregistered(std::string_view name) {
  return fmt::format(
      "no remote '{0}' configured — use `varn remote add {0} <url>` or pass a URL directly",
      cage_control_chars(name));
}

// A word with neither a scheme, a port nor a path cannot reach a host the way it was meant to:
// it is a remote's name, mistyped or not yet added.
bool names_a_remote(std::string_view word) {
  return word.find_first_of(":/") == std::string_view::npos;
}

}  // namespace

std::expected<std::string, std::string> resolve_remote(const Workspace& workspace,
                                                       const RemoteSelector& selector) {
  if (selector.url) {
    if (!names_a_remote(*selector.url)) return *selector.url;
    if (auto url = remote_url(load_remote_config(workspace), *selector.url)) {
      return std::move(*url);
    }
    return std::unexpected(unregistered(*selector.url));
  }
  // Both scopes are read even when `--remote` names the remote: a broken configuration file is
  // reported instead of being silently bypassed on some command lines only.
  auto config = load_repo_config(workspace.store_dir);
  if (!config) return std::unexpected(std::move(config.error()));
  const std::string name = selected_remote_name(*config, selector);
  if (auto url = remote_url(load_remote_config(workspace), name)) return std::move(*url);
  return std::unexpected(unregistered(name));
}

RemoteConfig load_remote_config(const Workspace& workspace) {
  // The registry lives in the shared store directory, so a lane reads its primary's remotes.
  return RemoteConfig{workspace.store_dir / "config", workspace.lane_id};
}

bool has_any_remote(const Workspace& workspace) {
  return !list_remotes(load_remote_config(workspace)).empty();
}

}  // namespace varn::work
