#include "varn-identity/peers.hpp"

#include <fstream>
#include <span>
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

std::string identity_display_name(const PeerRegistry& peers, const codec::PublicKey& key) {
  for (const auto& [name, key_text] : peers) {
    const auto parsed = parse_public_key_line(key_text);
    if (parsed && *parsed == key) return name;
  }
  return codec::hex_encode(std::span(key.data(), 4)) + "…";
}

}  // namespace varn::identity
