#pragma once
// The two configuration scopes: the repository's `config.local` in its store directory (never
// tracked) and the user's global `config` in the `varn` folder of the configuration directory.
// A key set locally wins over the same key set globally.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varn-codec/plain_text.hpp"

namespace varn::work {

using codec::KeyValues;

enum class ConfigScope { kLocal, kGlobal };

// "local" or "global", as messages and `config` output print it.
std::string_view scope_word(ConfigScope scope);

struct ConfigLayer {
  std::filesystem::path path;
  KeyValues entries;
  ConfigScope scope = ConfigScope::kGlobal;
};

// The layers a lookup consults, local first when there is one.
struct Config {
  std::vector<ConfigLayer> layers;
};

struct LocalConfigSite {
  std::filesystem::path config_local;
  // Present in a lane: its `lane-id` as read, empty when that does not read.
  std::optional<std::string> lane_id;
};

// The global file as loaded by readers that never fail. A file that exists but could not be
// read is remembered, so that no later write replaces it and loses the keys it holds.
struct GlobalConfig {
  std::filesystem::path path;
  KeyValues entries;
  std::optional<std::string> unreadable;  // the read error, when the file could not be read
};

struct ConfigValue {
  std::string value;
  std::filesystem::path path;
  ConfigScope scope = ConfigScope::kGlobal;
};

struct ConfigRow {
  std::string key;
  std::string value;
  std::filesystem::path path;
  ConfigScope scope = ConfigScope::kGlobal;
};

// The variable's value when set, UTF-8, not empty and an absolute path (a relative one is ignored,
// as the base-directory convention says, since it would put the folder under whatever directory a
// verb runs in); else HOME, else USERPROFILE, joined with the sub-path; else nothing.
std::optional<std::filesystem::path> env_dir_or_home(const char* variable,
                                                     const std::filesystem::path& sub_path);

// The user's configuration directory, when the environment names one.
std::optional<std::filesystem::path> user_config_dir();

// The global file's path. Without a configuration directory it is the relative path
// .config/varn/config, which is shown but never read or written: under the current directory it
// could sit inside a working tree and be captured.
std::filesystem::path user_config_path();

// The local site of the repository around the current directory, or nothing outside one (or
// when its store cannot be opened).
std::optional<LocalConfigSite> repo_config_locations();

// The file as a layer; a missing file is empty. Other read failures give
// "read {scope} config {path}: {error}".
std::expected<ConfigLayer, std::string> load_config_layer(ConfigScope scope,
                                                          const std::filesystem::path& path);

// The global layer from `user_config_path`; empty without a configuration directory.
std::expected<ConfigLayer, std::string> load_global_layer();

// Replaces the layer's file with its entries, creating missing directories.
std::expected<void, std::string> save_config_layer(const ConfigLayer& layer);

// Sets one key (refusing keys and values the file format cannot hold), then saves the layer.
std::expected<void, std::string> set_layer_entry(ConfigLayer& layer, const std::string& key,
                                                 const std::string& value);

// A change to a layer's entries: true when the file must be written back, or the refusal.
using ConfigChange = std::function<std::expected<bool, std::string>(KeyValues&)>;

// Reads the layer's file, applies the change and replaces the file, all under the file's lock,
// so that concurrent writers each keep the other's keys: the store lock for the repository's
// `config.local` (whose folder is the store directory), a `config.lock` beside the global file.
// A missing file is empty; one that cannot be read is refused as `load_config_layer` refuses
// it, and nothing is written. Answers the layer as written (or as read, when unchanged).
std::expected<ConfigLayer, std::string> update_config_layer(ConfigScope scope,
                                                            const std::filesystem::path& path,
                                                            const ConfigChange& change);

std::optional<ConfigValue> config_value(const ConfigLayer& layer, std::string_view key);

// The first layer that holds the key supplies it.
std::optional<ConfigValue> config_lookup(const Config& config, std::string_view key);

Config config_layers(std::optional<ConfigLayer> local, ConfigLayer global);

// The Config for the current directory: global, plus the local layer inside a repository.
std::expected<Config, std::string> load_config_here();

// The Config of a repository whose store directory is known; the local file is read first.
std::expected<Config, std::string> load_repo_config(const std::filesystem::path& store_dir);

// One row per distinct key, ascending byte order, from the layer that supplies it.
std::vector<ConfigRow> merged_config_rows(const Config& config);

// Never fails: a missing or unreadable file reads as empty (and an unreadable one is marked).
GlobalConfig load_global_config();

std::expected<void, std::string> set_global_config(GlobalConfig& config, const std::string& key,
                                                   const std::string& value);

std::expected<void, std::string> write_global_config(const GlobalConfig& config);

// What the entries are called in refusals: "config key"/"config value" or
// "remote name"/"remote URL".
struct EntryNouns {
  std::string_view key;
  std::string_view value;
};
inline constexpr EntryNouns kConfigNouns{"config key", "config value"};
inline constexpr EntryNouns kRemoteNouns{"remote name", "remote URL"};

// Why a key and value cannot be written as a "key = value" line and read back as themselves:
// either one not UTF-8; a key holding "=", a line break, a leading "#" or white space at an
// edge; a value holding a line break or white space at an edge. Nothing when they can.
std::optional<std::string> key_value_refusal(EntryNouns nouns, std::string_view key,
                                             std::string_view value);

}  // namespace varn::work
