#pragma once
// The peer registry: names under which other identities' public keys are known here.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/plain_text.hpp"
#include "varn-identity/file_io.hpp"
#include "varn-identity/public_key_line.hpp"

namespace varn::identity {

// Peer name to its key text (an OpenSSH public-key line), in ascending byte order of names.
using PeerRegistry = codec::KeyValues;

// Reads a registry file as "name = key" lines; a missing or unreadable file, or one that is not
// UTF-8, is an empty registry. Never fails.
PeerRegistry read_peer_registry(const std::filesystem::path& path);

// The registry of `peers` in the store directory.
PeerRegistry load_peers(const std::filesystem::path& store_dir);
// The registry of `peers` read strictly, before it is rewritten or listed: a missing file is
// empty, but one that cannot be read (not UTF-8, not a regular file, too large, no access) is
// the file error, since writing back what was read would drop every peer it holds.
std::expected<PeerRegistry, FileError> load_peers_strictly(const std::filesystem::path& store_dir);
// A registry file read strictly, as `load_peers_strictly` reads `peers`.
std::expected<PeerRegistry, FileError> read_peer_registry_strictly(
    const std::filesystem::path& path);

// `.varn/runners` has the same format and is read by `load_runners` (key_files.hpp).

// What keeps a name from being a peer's name: filed as `<name> = <key>`, typed as the name word of
// `varn peer add` and read back as itself. An identity name meets the same rule, since peers file
// this repository's key under it from the line `whoami` prints.
enum class NameFault : std::uint8_t {
  kNone,
  kNotOneLine,  // not UTF-8, or holds a line break: the line would end inside it
  kMisread,     // empty, holds `=`, begins with `#`, or white space at an edge
  kFlag,        // begins with `-` (and is more than `-` alone): a command line reads a flag
};
NameFault peer_name_fault(std::string_view name);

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
