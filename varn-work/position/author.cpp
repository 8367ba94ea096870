#include "varn-work/position/author.hpp"

#include "varn-codec/plain_text.hpp"
#include "varn-work/base/atomic_file.hpp"
#include "varn-work/workspace/workspace.hpp"

namespace varn::work {

AuthorNames load_author_names(const std::filesystem::path& store_dir, std::string identity_name,
                              std::optional<codec::PublicKey> identity_key) {
  AuthorNames names;
  names.identity_name = std::move(identity_name);
  names.identity_key = identity_key;
  names.peers = identity::load_peers(store_dir);
  const auto text = read_text_file(store_dir / "mailmap");
  if (!text || !*text) return names;
  // Keys come in ascending byte order, so of two spellings of one key the later one (the
  // lower-case spelling, when they differ only in case) wins.
  for (const auto& [key_text, name] : codec::parse_key_values(**text)) {
    if (name.empty()) continue;
    if (const auto key = codec::parse_hex_id<codec::PublicKey>(key_text)) {
      names.mailmap.insert_or_assign(*key, name);
    }
  }
  return names;
}

AuthorNames load_mailmap(const Workspace& workspace) {
  return load_author_names(workspace.store_dir, workspace.identity_name, workspace.own_public_key);
}

std::string author_display_name(const AuthorNames& names, const codec::PublicKey& key) {
  if (const auto found = names.mailmap.find(key); found != names.mailmap.end()) {
    return found->second;
  }
  if (names.identity_key && *names.identity_key == key) return names.identity_name;
  return identity::identity_display_name(names.peers, key);
}

}  // namespace varn::work
