#pragma once
// The peer registry: names under which other identities' public keys are known here.

#include <filesystem>
#include <string>

#include "varn-codec/plain_text.hpp"
#include "varn-identity/public_key_line.hpp"

namespace varn::identity {

// Peer name to its key text (an OpenSSH public-key line), in ascending byte order of names.
using PeerRegistry = codec::KeyValues;

// Reads `peers` in the store directory as "name = key" lines; a missing or unreadable file is
// an empty registry. Never fails.
PeerRegistry load_peers(const std::filesystem::path& store_dir);

// The name of the first registered peer (in name order) whose key is this one; otherwise the
// first 4 bytes of the key as 8 hex digits and an ellipsis. Never empty.
std::string identity_display_name(const PeerRegistry& peers, const codec::PublicKey& key);

}  // namespace varn::identity
