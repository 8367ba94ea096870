#pragma once
// The name shown for an author key: a local mailmap entry, else the repository's own identity
// name when the key is its own, else a registered peer's name, else a short hex prefix.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "varn-codec/ids.hpp"
#include "varn-identity/peers.hpp"

namespace varn::work {

// Loaded once per verb run; nothing is cached between runs or written back.
struct AuthorNames {
  std::string identity_name;
  std::optional<codec::PublicKey> identity_key;
  identity::PeerRegistry peers;
  std::map<codec::PublicKey, std::string> mailmap;
};

// The name sources of the store directory: its peer registry and its `mailmap` file (64 hex
// digits = name per line). A missing, unreadable or malformed mailmap, and any line with a bad
// key or an empty name, is skipped without a word. Cannot fail.
AuthorNames load_author_names(const std::filesystem::path& store_dir, std::string identity_name,
                              std::optional<codec::PublicKey> identity_key);

struct Workspace;

// The name sources of an open handle: its identity name and key, and its store directory's.
AuthorNames load_mailmap(const Workspace& workspace);

// Never fails and never empty.
std::string author_display_name(const AuthorNames& names, const codec::PublicKey& key);

}  // namespace varn::work
