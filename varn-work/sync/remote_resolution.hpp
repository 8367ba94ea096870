#pragma once
// How a networked verb turns its command line into one remote: a URL given as a word (a bare
// word, with no scheme, port or path, names a remote instead), the `--remote` name, the configured
// default "remote" (local scope before global), else "origin", looked up in the store's
// named-remote registry.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "varn-work/base/cli_error.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/remotes.hpp"

namespace varn::work {

struct Workspace;

// The verb's command line as far as the remote is concerned.
struct RemoteSelector {
  std::optional<std::string> url;     // the verb's URL word
  std::optional<std::string> remote;  // the `--remote` name
};

// The name a selector without a URL asks for: the `--remote` name, else the configured default
// "remote" (the first layer holding it), else "origin".
std::string selected_remote_name(const Config& config, const RemoteSelector& selector);

// The URL, or the message a calling verb turns into its refusal.
std::expected<std::string, std::string> resolve_remote(const Workspace& workspace,
                                                       const RemoteSelector& selector);

RemoteConfig load_remote_config(const Workspace& workspace);

// Whether the registry names at least one remote; a missing or unreadable registry names none.
bool has_any_remote(const Workspace& workspace);

}  // namespace varn::work
