/*
 * Loads, edits, queries and rewrites a map from peer names to key texts. Files become a
 * PeerRegistry through the lenient or the strict reader, insert and remove change that map in
 * memory only, and write_registry puts the whole map back on disk. Key texts stay unparsed until a
 * lookup needs them, so an entry with a bad key survives loading and rewriting.
 */
#include "varn-identity/peers.hpp"

#include <fmt/format.h>

#include <span>

#include "varn-identity/file_io.hpp"
#include "varn-identity/openssh_key.hpp"

namespace varn::identity {

PeerRegistry load_peers(const std::filesystem::path& store_dir) {
  return read_peer_registry(store_dir / "peers");
}

std::expected<PeerRegistry, FileError> load_peers_strictly(const std::filesystem::path& store_dir) {
  return read_peer_registry_strictly(store_dir / "peers");
}

std::expected<PeerRegistry, FileError> read_peer_registry_strictly(
    const std::filesystem::path& path) {
  auto text = read_settings_file(path);
  if (!text) {
    // Only a missing file counts as empty, which lets a first peer be added; other failures reach
    // the caller.
    if (text.error().not_found()) return PeerRegistry{};
    return std::unexpected(std::move(text.error()));
  }
  return codec::parse_key_values(*text);
}

PeerRegistry read_peer_registry(const std::filesystem::path& path) {
  const auto text = read_settings_file(path);
  if (!text) return {};
  return codec::parse_key_values(*text);
}

NameFault peer_name_fault(std::string_view name) {
  // The tests run in order and the first fault found is returned: "-a=b" is kMisread, not kFlag,
  // because of its "=".
  if (!codec::is_valid_utf8(name) || name.find_first_of("\r\n") != std::string_view::npos) {
    return NameFault::kNotOneLine;
  }
  // The empty test must stay ahead of front(), which is undefined on an empty view.
  if (name.empty() || name.find('=') != std::string_view::npos || name.front() == '#' ||
      codec::trim_white_space(name) != name) {
    return NameFault::kMisread;
  }
  if (name.size() > 1 && name.front() == '-') return NameFault::kFlag;
  return NameFault::kNone;
}

void registry_insert(PeerRegistry& registry, std::string_view name, std::string_view key_text) {
  // Trimming drops a line break at the end of the key text, which would otherwise be written into
  // the middle of the registry file as a stray blank line.
  registry.insert_or_assign(std::string(name), std::string(codec::trim_white_space(key_text)));
}

void registry_remove(PeerRegistry& registry, std::string_view name) {
  if (auto it = registry.find(name); it != registry.end()) registry.erase(it);
}

std::expected<void, IdentityError> write_registry(const std::filesystem::path& path,
                                                  const PeerRegistry& registry) {
  auto written = replace_file(path, codec::write_key_values(registry), FileAccess::kShared);
  if (!written) return std::unexpected(IdentityError::io(written.error().text));
  return {};
}

std::vector<std::pair<std::string, std::string>> peer_registry_entries(
    const PeerRegistry& registry) {
  return {registry.begin(), registry.end()};
}

std::expected<std::optional<codec::PublicKey>, IdentityError> peer_key_by_name(
    const PeerRegistry& registry, std::string_view name) {
  const auto it = registry.find(name);
  // Success with an empty optional, so callers can tell an unknown name from a key that does not
  // parse.
  if (it == registry.end()) return std::optional<codec::PublicKey>();
  auto key = codec::parse_openssh_public_key_line(codec::trim_white_space(it->second));
  if (key) return std::optional<codec::PublicKey>(*key);
  if (key.error().wrong_type)
    return std::unexpected(
        IdentityError::key_format(fmt::format("peer '{}' key is not ed25519", it->first)));
  return std::unexpected(IdentityError::key_format(std::move(key.error().description)));
}

std::expected<std::string, IdentityError> ed25519_to_openssh_line(const codec::PublicKey& key) {
  auto line = openssh::public_key_line(key, "");
  if (!line) return std::unexpected(IdentityError::key_format(line.error()));
  return *line;
}

std::vector<codec::PublicKey> parse_public_keys(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<codec::PublicKey> keys;
  for (const auto& [name, key_text] : entries)
    if (auto key = parse_public_key_line(key_text)) keys.push_back(*key);
  return keys;
}

std::string identity_display_name(const PeerRegistry& peers, const codec::PublicKey& key) {
  // Each call parses the entries in name order until one matches, so a key filed under two names
  // gets the name that sorts first.
  for (const auto& [name, key_text] : peers) {
    const auto parsed = parse_public_key_line(key_text);
    if (parsed && *parsed == key) return name;
  }
  return codec::hex_encode(std::span(key.data(), 4)) + "…";
}

}  // namespace varn::identity
