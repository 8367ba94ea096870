#pragma once
// The peer registry: names under which other identities' public keys are known here.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/plain_text.hpp"
#include "varn-identity/public_key_line.hpp"

namespace varn::identity {

// Peer name to its key text (an OpenSSH public-key line), in ascending byte order of names.
using PeerRegistry = codec::KeyValues;

// Reads a registry file as "name = key" lines; a missing or unreadable file, or one that is not
// UTF-8, is an empty registry. Never fails.
PeerRegistry read_peer_registry(const std::filesystem::path& path);

// The registry of `peers` in the store directory.
PeerRegistry load_peers(const std::filesystem::path& store_dir);
// The same registry read before it is rewritten: a missing file is empty, but one that cannot be
// read or is not UTF-8 is Io naming the file, since writing back what was read would drop every
// peer it holds.
std::expected<PeerRegistry, IdentityError> load_peers_for_update(
    const std::filesystem::path& store_dir);

// `.varn/runners` has the same format and is read by `load_runners` (key_files.hpp).

// Inserts or replaces the entry; the key text is trimmed, the name kept exactly as given. Neither
// is validated: an entry whose key does not parse is kept and skipped by the lookups.
void registry_insert(PeerRegistry& registry, std::string_view name, std::string_view key_text);
// Removes the entry when present.
void registry_remove(PeerRegistry& registry, std::string_view name);
// Writes one "name = key text" line per entry in name order and nothing else, replacing the
// file atomically; an empty registry is an empty file. Io with the file error's text.
std::expected<void, IdentityError> write_registry(const std::filesystem::path& path,
                                                  const PeerRegistry& registry);

// The (name, key text) pairs in name order.
std::vector<std::pair<std::string, std::string>> peer_registry_entries(
    const PeerRegistry& registry);

// The Ed25519 key registered under the name; none when the name is not registered. A key text
// that does not parse is KeyFormat with the reader's text; another key type is KeyFormat
// "peer '<name>' key is not ed25519".
std::expected<std::optional<codec::PublicKey>, IdentityError> peer_key_by_name(
    const PeerRegistry& registry, std::string_view name);

// "ssh-ed25519 " + the base64 public-key blob, with no comment: how a key known only as 64 hex
// digits is filed into a registry.
std::expected<std::string, IdentityError> ed25519_to_openssh_line(const codec::PublicKey& key);

// The keys of every entry whose key text parses, in entry order; the others are skipped.
std::vector<codec::PublicKey> parse_public_keys(
    const std::vector<std::pair<std::string, std::string>>& entries);

// The name of the first registered peer (in name order) whose key is this one; otherwise the
// first 4 bytes of the key as 8 hex digits and an ellipsis. Never empty.
std::string identity_display_name(const PeerRegistry& peers, const codec::PublicKey& key);

}  // namespace varn::identity
