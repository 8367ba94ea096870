#pragma once
// The named-remote registry: the store's `config` file, one "name = URL" line per relay or
// forge. A lane shares its primary's store and registry; only the primary changes it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/plain_text.hpp"

namespace varn::work {

struct RemoteConfig {
  std::filesystem::path path;          // the registry file
  std::optional<std::string> lane_id;  // present when opened in a lane
};

struct Remote {
  std::string name;
  std::string url;
};

// The writers hold a lock file beside the registry (`config.lock`) from the read to the rename.

// Adds the name, replacing the URL of an existing entry of that name without notice.
std::expected<void, std::string> add_remote(const RemoteConfig& config, const std::string& name,
                                            const std::string& url);

// Removes the name (an absent name is no error) and rewrites the registry in every case.
std::expected<void, std::string> remove_remote(const RemoteConfig& config, std::string_view name);

// Lookups never fail: a missing or unreadable registry holds no remotes.
std::optional<std::string> remote_url(const RemoteConfig& config, std::string_view name);
std::vector<Remote> list_remotes(const RemoteConfig& config);

// Replaces the registry file with the entries; the directory must exist.
std::expected<void, std::string> write_remotes(const codec::KeyValues& entries,
                                               const std::filesystem::path& path);

}  // namespace varn::work
