/*
 * Keeps named URLs in a small key-value text file. The two functions that change it share one
 * path: refuse in a lane, take the file's lock, read the present entries strictly, change the map
 * in memory, then write the whole map back. Lookups take no lock and read leniently. A write
 * carries only the parsed entries, so comments and the old line order do not survive it.
 */
#include "varn-work/settings/remotes.hpp"

#include <fmt/format.h>

#include "varn-work/base/atomic_file.hpp"
#include "varn-work/base/cli_error.hpp"
#include "varn-work/settings/config.hpp"
#include "varn-work/settings/settings_lock.hpp"

namespace varn::work {

namespace {

std::string lane_refusal(std::string_view verb, std::string_view lane_id) {
  return fmt::format(
      "`varn remote {}` must run from the primary directory — this is lane '{}', and the shared "
      "config has one writer (ADR 0034)",
      verb, lane_id);
}

// For writers: a registry that exists but cannot be read must not be replaced by one that
// lacks the remotes it held.
std::expected<codec::KeyValues, std::string> read_for_rewrite(const RemoteConfig& config) {
  auto text = read_text_file(config.path);
  if (!text) {
    return std::unexpected(fmt::format(
        "refusing to rewrite {}: it exists but could not be read ({}), and rewriting it would "
        "drop every remote it holds — repair or move the file, then run this again",
        config.path.string(), text.error()));
  }
  // A missing file is a success holding no text, unlike a failed read: it starts as an empty map,
  // which lets the first add create the registry.
  if (!*text) return codec::KeyValues{};
  return codec::parse_key_values(**text);
}

codec::KeyValues read_for_lookup(const RemoteConfig& config) {
  auto text = read_text_file(config.path);
  // An error and a missing file both become an empty map. That is acceptable only because nothing
  // is written back from this result.
  if (!text || !*text) return {};
  return codec::parse_key_values(**text);
}

}  // namespace

std::expected<void, std::string> add_remote(const RemoteConfig& config, const std::string& name,
                                            const std::string& url) {
  if (config.lane_id) return std::unexpected(lane_refusal("add", *config.lane_id));
  // Checked before the lock is taken, so a refused name or URL leaves no lock file behind.
  if (auto refusal = key_value_refusal(kRemoteNouns, name, url)) {
    return std::unexpected(std::move(*refusal));
  }
  // Held from the read to the rename, so a concurrent add of another remote is never lost.
  auto lock = lock_settings_file(config.path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto entries = read_for_rewrite(config);
  if (!entries) return std::unexpected(std::move(entries.error()));
  entries->insert_or_assign(name, url);
  return write_remotes(*entries, config.path);
}

std::expected<void, std::string> remove_remote(const RemoteConfig& config, std::string_view name) {
  if (config.lane_id) return std::unexpected(lane_refusal("remove", *config.lane_id));
  auto lock = lock_settings_file(config.path);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto entries = read_for_rewrite(config);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // An absent name still goes on to the write, which creates an empty registry where there was
  // none.
  if (const auto found = entries->find(name); found != entries->end()) entries->erase(found);
  return write_remotes(*entries, config.path);
}

std::optional<std::string> remote_url(const RemoteConfig& config, std::string_view name) {
  const auto entries = read_for_lookup(config);
  const auto found = entries.find(name);
  if (found == entries.end()) return std::nullopt;
  return found->second;
}

std::vector<Remote> list_remotes(const RemoteConfig& config) {
  std::vector<Remote> remotes;
  // Entries come in the map's order, not the order they were added: "Origin" is listed before
  // "origin".
  for (auto& [name, url] : read_for_lookup(config)) remotes.push_back({name, url});
  return remotes;
}

std::expected<void, std::string> write_remotes(const codec::KeyValues& entries,
                                               const std::filesystem::path& path) {
  // Takes no lock itself: a caller whose entries came from this file must still hold the lock it
  // read them under.
  if (auto written = replace_file_atomically(path, codec::write_key_values(entries)); !written) {
    return std::unexpected(fmt::format("write {}: {}", path.string(), written.error()));
  }
  return {};
}

}  // namespace varn::work
