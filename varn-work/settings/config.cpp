/*
 * Finds, reads, merges and rewrites the local and global configuration files. Environment
 * variables locate the global file and repository discovery the local one; each file is parsed
 * into a layer, and lookups walk the layers in order, so local must come first. Writers replace a
 * whole file from its entries, and global writers refuse when no configuration directory is known.
 * `update_config_layer` holds a lock across its read, change and write, whereas the `GlobalConfig`
 * functions carry a read failure along in the value so that a later write can refuse.
 */
#include "varn-work/settings/config.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <set>
#include <system_error>

#include "varn-codec/codec_error.hpp"
#include "varn-core/store/store_lock.hpp"
#include "varn-identity/file_io.hpp"
#include "varn-work/base/atomic_file.hpp"
#include "varn-work/settings/repo_discovery.hpp"
#include "varn-work/settings/settings_lock.hpp"

namespace varn::work {

namespace fs = std::filesystem;

namespace {

// Unset, empty and non-UTF-8 values all answer nothing, so callers fall through to their next
// choice: `XDG_CONFIG_HOME=""` acts as if it were absent. The value is copied because a later
// change to the environment may invalidate the pointer from `getenv`.
std::optional<std::string> usable_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !codec::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Meant for callers that have found `user_config_dir` empty; only then does `user_config_path`
// give the relative fallback that the message quotes.
std::string homeless_refusal() {
  return fmt::format(
      "no configuration directory: XDG_CONFIG_HOME, HOME and USERPROFILE are all unset, so the "
      "global config would be written to {} under the current directory, where a working tree "
      "could capture it — set HOME or XDG_CONFIG_HOME and run it again",
      user_config_path().string());
}

bool holds_line_break(std::string_view text) {
  return text.find_first_of("\n\r") != std::string_view::npos;
}

}  // namespace

std::string_view scope_word(ConfigScope scope) {
  return scope == ConfigScope::kLocal ? "local" : "global";
}

std::optional<fs::path> env_dir_or_home(const char* variable, const fs::path& sub_path) {
  // The variable's directory is used as it is, without the sub-path: `/x` gives `/x`, while a HOME
  // of `/home/u` gives `/home/u/.config`. A relative value such as `conf` is passed over and HOME
  // is tried next.
  if (auto dir = usable_env(variable); dir && fs::path(*dir).is_absolute()) return fs::path(*dir);
  if (auto home = usable_env("HOME")) return fs::path(*home) / sub_path;
  if (auto profile = usable_env("USERPROFILE")) return fs::path(*profile) / sub_path;
  return std::nullopt;
}

std::optional<fs::path> user_config_dir() {
  return env_dir_or_home("XDG_CONFIG_HOME", ".config");
}

fs::path user_config_path() {
  return user_config_dir().value_or(fs::path(".config")) / "varn" / "config";
}

std::optional<LocalConfigSite> repo_config_locations() {
  const auto found = find_repo_root(".");
  if (!found) return std::nullopt;
  // A damaged or half-made store simply has no local layer.
  const auto store = open_repo_at(found->root, BodyDeclaration::kReadsNoBodies);
  if (!store) return std::nullopt;
  // A lane is told by its store pointer; its id is read only to be named, and a lane whose id
  // does not read is a lane all the same.
  const fs::path marker = found->root / ".varn";
  std::optional<std::string> lane_id;
  // Path comparison is by text, not by looking at the disk, so this relies on the opened store
  // being spelled as `root/.varn` when it is the repository's own. In that case the id stays
  // absent; in a lane it is set, to an empty string at worst, so callers must test presence and
  // not content.
  if (*store != marker) lane_id = read_trimmed_file(marker / "lane-id").value_or("");
  return LocalConfigSite{*store / "config.local", std::move(lane_id)};
}

std::expected<ConfigLayer, std::string> load_config_layer(ConfigScope scope, const fs::path& path) {
  auto text = read_text_file(path);
  // The read has three outcomes: an error, success without a file, and success with text. Only the
  // first fails the load; the second leaves the entries empty further down, which is why the text
  // is unwrapped twice.
  if (!text) {
    return std::unexpected(
        fmt::format("read {} config {}: {}", scope_word(scope), path.string(), text.error()));
  }
  ConfigLayer layer{path, {}, scope};
  if (*text) layer.entries = codec::parse_key_values(**text);
  return layer;
}

std::expected<ConfigLayer, std::string> load_global_layer() {
  // The empty layer still carries the fallback path and the global scope, so it can be shown, and
  // a later save of it is refused by the same directory check.
  if (!user_config_dir()) return ConfigLayer{user_config_path(), {}, ConfigScope::kGlobal};
  return load_config_layer(ConfigScope::kGlobal, user_config_path());
}

std::expected<void, std::string> save_config_layer(const ConfigLayer& layer) {
  // Only the global scope depends on the environment; a local layer already has its path from the
  // store.
  if (layer.scope == ConfigScope::kGlobal && !user_config_dir()) {
    return std::unexpected(homeless_refusal());
  }
  // A bare file name has no parent, and so no directory to create.
  if (layer.path.has_parent_path()) {
    // The global folder also keeps the unlock sessions, so one made here is owner-only.
    if (auto made = identity::create_private_dirs(layer.path.parent_path()); !made) {
      return std::unexpected(
          fmt::format("create {}: {}", layer.path.parent_path().string(), made.error().text));
    }
  }
  // The file is rebuilt from the entries alone, so comments, blank lines and earlier duplicates of
  // a key in the old text do not survive.
  if (auto written = replace_file_atomically(layer.path, codec::write_key_values(layer.entries));
      !written) {
    return std::unexpected(fmt::format("write {}: {}", layer.path.string(), written.error()));
  }
  return {};
}

std::expected<void, std::string> set_layer_entry(ConfigLayer& layer, const std::string& key,
                                                 const std::string& value) {
  // The check comes before the entry is touched, so a refused pair leaves both the layer and the
  // file as they were.
  if (auto refusal = key_value_refusal(kConfigNouns, key, value)) {
    return std::unexpected(std::move(*refusal));
  }
  // The layer changes before the save, so after a failed save it holds a value the file does not.
  // No lock is taken here: the file ends up with exactly this layer's entries, including any that
  // have become stale since it was loaded.
  layer.entries.insert_or_assign(key, value);
  return save_config_layer(layer);
}

std::expected<ConfigLayer, std::string> update_config_layer(ConfigScope scope, const fs::path& path,
                                                            const ConfigChange& change) {
  // Exactly one of the two is held from the read to the rename.
  std::optional<core::StoreLock> store_lock;
  // Both locks are declared outside the branches so that whichever is taken lives until the
  // function returns. Moving one into its branch would release it before the file is even read.
  std::optional<SettingsLock> file_lock;
  if (scope == ConfigScope::kLocal) {
    // The lock belongs to the store directory, which is taken to be the folder holding `path`; a
    // local path must therefore be the store's own `config.local`.
    auto taken = core::acquire_store_lock(core::StoreLayout::primary(path.parent_path()));
    if (!taken) {
      return std::unexpected(codec::codec_error_display(core::store_lock_error(taken.error())));
    }
    store_lock.emplace(std::move(*taken));
  } else {
    if (!user_config_dir()) return std::unexpected(homeless_refusal());
    // The folder has to exist before the lock is taken, since the lock file is created beside the
    // config file.
    if (path.has_parent_path()) {
      // The global folder also keeps the unlock sessions, so one made here is owner-only.
      if (auto made = identity::create_private_dirs(path.parent_path()); !made) {
        return std::unexpected(
            fmt::format("create {}: {}", path.parent_path().string(), made.error().text));
      }
    }
    auto taken = lock_settings_file(path);
    if (!taken) return std::unexpected(std::move(taken.error()));
    file_lock.emplace(std::move(*taken));
  }
  // Reading must wait for the lock. If two writers both read `{a}` first and then added `b` and
  // `c`, the later rename would leave `{a, c}` and lose `b`.
  auto layer = load_config_layer(scope, path);
  if (!layer) return std::unexpected(std::move(layer.error()));
  // The change edits the entries in place. One that answers false must leave them untouched, or
  // the returned layer would differ from the file. `key_value_refusal` is not called on this path,
  // so a change that adds entries has to check them itself.
  auto changed = change(layer->entries);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (*changed) {
    if (auto saved = save_config_layer(*layer); !saved) {
      return std::unexpected(std::move(saved.error()));
    }
  }
  return std::move(*layer);
}

std::optional<ConfigValue> config_value(const ConfigLayer& layer, std::string_view key) {
  const auto found = layer.entries.find(key);
  if (found == layer.entries.end()) return std::nullopt;
  return ConfigValue{found->second, layer.path, layer.scope};
}

std::optional<ConfigValue> config_lookup(const Config& config, std::string_view key) {
  // Layer order is the precedence. Presence decides, not content: a key held locally with an empty
  // value still hides the global one.
  for (const auto& layer : config.layers) {
    if (auto value = config_value(layer, key)) return value;
  }
  return std::nullopt;
}

Config config_layers(std::optional<ConfigLayer> local, ConfigLayer global) {
  Config config;
  // The local layer must be pushed first, because `config_lookup` stops at the first layer holding
  // the key.
  if (local) config.layers.push_back(std::move(*local));
  config.layers.push_back(std::move(global));
  return config;
}

std::expected<Config, std::string> load_config_here() {
  // Either file failing to read fails the whole load. The global one is read first here, so its
  // error is the one reported when both are bad; `load_repo_config` reports the local one.
  auto global = load_global_layer();
  if (!global) return std::unexpected(std::move(global.error()));
  std::optional<ConfigLayer> local;
  if (const auto site = repo_config_locations()) {
    auto layer = load_config_layer(ConfigScope::kLocal, site->config_local);
    if (!layer) return std::unexpected(std::move(layer.error()));
    local = std::move(*layer);
  }
  return config_layers(std::move(local), std::move(*global));
}

std::expected<Config, std::string> load_repo_config(const fs::path& store_dir) {
  auto local = load_config_layer(ConfigScope::kLocal, store_dir / "config.local");
  if (!local) return std::unexpected(std::move(local.error()));
  auto global = load_global_layer();
  if (!global) return std::unexpected(std::move(global.error()));
  return config_layers(std::move(*local), std::move(*global));
}

std::vector<ConfigRow> merged_config_rows(const Config& config) {
  // The set merges keys that occur in both layers and supplies the ascending order of the rows.
  std::set<std::string, std::less<>> keys;
  for (const auto& layer : config.layers) {
    for (const auto& [key, value] : layer.entries) keys.insert(key);
  }
  std::vector<ConfigRow> rows;
  for (const auto& key : keys) {
    // Going through `config_lookup` keeps the rows in step with single lookups: the value, path
    // and scope come from the layer that wins. Every key was collected from these same layers, so
    // it is found.
    if (auto found = config_lookup(config, key)) {
      rows.push_back({key, std::move(found->value), std::move(found->path), found->scope});
    }
  }
  return rows;
}

GlobalConfig load_global_config() {
  GlobalConfig config{user_config_path(), {}, std::nullopt};
  if (!user_config_dir()) return config;
  auto text = read_text_file(config.path);
  if (!text) {
    // The error is kept instead of returned, so a reader sees no entries while
    // `write_global_config` can still tell this file from a missing one.
    config.unreadable = text.error();
  } else if (*text) {
    config.entries = codec::parse_key_values(**text);
  }
  return config;
}

std::expected<void, std::string> set_global_config(GlobalConfig& config, const std::string& key,
                                                   const std::string& value) {
  if (auto refusal = key_value_refusal(kConfigNouns, key, value)) {
    return std::unexpected(std::move(*refusal));
  }
  // The entry goes in before the write can refuse, so on an error the caller's copy holds a key
  // that the file lacks.
  config.entries.insert_or_assign(key, value);
  return write_global_config(config);
}

std::expected<void, std::string> write_global_config(const GlobalConfig& config) {
  if (!user_config_dir()) return std::unexpected(homeless_refusal());
  // Empty entries may mean that the read failed, and writing them would wipe the file. The test
  // stands ahead of the directory creation, so a refusal touches nothing on disk.
  if (config.unreadable) {
    return std::unexpected(fmt::format(
        "refusing to rewrite {}: it exists but could not be read ({}), and rewriting it would "
        "drop every key it holds — repair or move the file, then run this again",
        config.path.string(), *config.unreadable));
  }
  if (config.path.has_parent_path()) {
    if (auto made = identity::create_private_dirs(config.path.parent_path()); !made) {
      return std::unexpected(fmt::format("create config dir: {}", made.error().text));
    }
  }
  if (auto written = replace_file_atomically(config.path, codec::write_key_values(config.entries));
      !written) {
    return std::unexpected(fmt::format("write {}: {}", config.path.string(), written.error()));
  }
  return {};
}

std::optional<std::string> key_value_refusal(EntryNouns nouns, std::string_view key,
                                             std::string_view value) {
  // The file is read as UTF-8 text as a whole: one stray byte would make every key in it
  // unreadable, and every later write refused. The bytes are not quoted back to the terminal.
  if (!codec::is_valid_utf8(key)) {
    return fmt::format(
        "{} is not valid UTF-8 text: written as-is it would leave the file unreadable, and "
        "every entry in it with it — give the {} as UTF-8 text",
        nouns.key, nouns.key);
  }
  // Both encoding checks come before any message that quotes the key, so the quoted text is valid
  // UTF-8 by then.
  if (!codec::is_valid_utf8(value)) {
    return fmt::format(
        "{} is not valid UTF-8 text: written as-is it would leave the file unreadable, and "
        "every entry in it with it — give the {} as UTF-8 text",
        nouns.value, nouns.value);
  }
  // The line break check precedes the messages that quote the key, and its own message leaves the
  // key out, so no refusal is split across lines by it.
  if (holds_line_break(key)) {
    return fmt::format(
        "{} holds a line break: written as-is it would end its line and plant what follows as "
        "another entry — give the {} on one line",
        nouns.key, nouns.key);
  }
  // The empty test guards `front()`, which has no defined result on an empty view.
  if (!key.empty() && key.front() == '#') {
    return fmt::format(
        "{} '{}' begins with `#`, which makes its line a comment that never reads back — choose a "
        "{} that does not begin with `#`",
        nouns.key, key, nouns.key);
  }
  // Key `a=b` with value `v` would be written as `a=b = v` and read back as key `a` with value `b
  // = v`.
  if (key.find('=') != std::string_view::npos) {
    return fmt::format(
        "{} '{}' holds `=`, where each line's first `=` ends the key, so it would read back as "
        "another entry — choose a {} without `=`",
        nouns.key, key, nouns.key);
  }
  if (codec::trim_white_space(key) != key) {
    return fmt::format(
        "{} '{}' has white space at its start or end, which reading trims, so it would read back "
        "as another entry — drop that white space",
        nouns.key, key);
  }
  // The value `one\ntwo = planted` would add a second entry named `two`. The key can be quoted
  // here because it has passed all its own checks.
  if (holds_line_break(value)) {
    return fmt::format(
        "{} for '{}' holds a line break: written as-is it would end its line and plant what "
        "follows as another entry — give the value on one line",
        nouns.value, key);
  }
  // A `=` or `#` inside a value needs no check: only the first `=` on a line divides it, and a
  // comment is told by the start of the line.
  if (codec::trim_white_space(value) != value) {
    return fmt::format(
        "{} for '{}' has white space at its start or end, which reading trims, so it would read "
        "back as another value — drop that white space",
        nouns.value, key);
  }
  return std::nullopt;
}

}  // namespace varn::work
