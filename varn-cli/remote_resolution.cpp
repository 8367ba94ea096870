#include "varn-cli/remote_resolution.hpp"

#include <fmt/format.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "varn-cli/config.hpp"
#include "varn-cli/outcome.hpp"
#include "varn-cli/remotes.hpp"
#include "varn-cli/verb_args.hpp"
#include "varn-cli/workspace/workspace.hpp"

namespace varn::cli {

std::expected<std::optional<std::string>, CliError> parse_remote_flag(const VerbArgs& args,
                                                                      std::string_view verb) {
  // A bare `--remote` typed last is refused rather than read as "no remote named": the probe
  // would otherwise ask the default remote, not the one the user meant to name.
  auto value = args.checked_flag_value("--remote");
  if (!value) return std::unexpected(std::move(value.error()));
  if (*value && value->value().size() > 1 && value->value().front() == '-') {
    return std::unexpected(cli_error(fmt::format(
        "`--remote` takes a remote NAME, and `{0}` is a flag — write `--remote <name>`, with any "
        "other flag ahead of it (`varn {1} {0} --remote origin`), or pass the URL as a positional",
        value->value(), verb)));
  }
  return std::move(*value);
}

std::string selected_remote_name(const Config& config, const RemoteSelector& selector) {
  if (selector.remote) return *selector.remote;
  if (auto configured = config_lookup(config, "remote")) return std::move(configured->value);
  return "origin";
}

std::expected<std::string, std::string> resolve_remote(const Workspace& workspace,
                                                       const RemoteSelector& selector) {
  if (selector.url) return *selector.url;
  // Both scopes are read even when `--remote` names the remote: a broken configuration file is
  // reported instead of being silently bypassed on some command lines only.
  auto config = load_repo_config(workspace);
  if (!config) return std::unexpected(std::move(config.error()));
  const std::string name = selected_remote_name(*config, selector);
  if (auto url = remote_url(load_remote_config(workspace), name)) return std::move(*url);
  return std::unexpected(fmt::format(
      "no remote '{0}' configured — use `varn remote add {0} <url>` or pass a URL directly", name));
}

RemoteConfig load_remote_config(const Workspace& workspace) {
  // The registry lives in the shared store directory, so a lane reads its primary's remotes.
  return RemoteConfig{workspace.store_dir / "config", workspace.lane_id};
}

bool has_any_remote(const Workspace& workspace) {
  return !list_remotes(load_remote_config(workspace)).empty();
}

}  // namespace varn::cli
