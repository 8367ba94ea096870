#include "varn-identity/peers.hpp"

#include <fmt/format.h>

#include <fstream>
#include <sstream>

namespace varn::identity {

PeerRegistry load_peers(const std::filesystem::path& store_dir) {
  std::ifstream in(store_dir / "peers", std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad() || !codec::is_valid_utf8(text.view())) return {};
  return codec::parse_key_values(text.view());
}

std::string identity_display_name(const PeerRegistry& peers, const PublicKeyBytes& key) {
  for (const auto& [name, key_text] : peers) {
    const auto parsed = parse_public_key_line(key_text);
    if (parsed && *parsed == key) return name;
  }
  return fmt::format("{:02x}{:02x}{:02x}{:02x}…", key[0], key[1], key[2], key[3]);
}

}  // namespace varn::identity
