// The peer registry (`.varn/peers`) and the runners file (`.varn/runners`), both given the bytes
// and read through the store's loaders: they agree with each other and with the plain reader,
// are the "name = key" entries of the text when it is UTF-8 and empty otherwise (the strict
// loader refusing instead), and the registry written back reads back the same. A key that
// parses prints as a line that parses to the same key, and the display name found for it is
// the first name (in name order) filed under that key.

#include <string>

#include "fuzz/fuzz.hpp"
#include "fuzz/scratch_store.hpp"
#include "fuzz/targets/text_support.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-identity/key_files.hpp"
#include "varn-identity/peers.hpp"

using namespace varn;

namespace {

// Parsing a key line decodes base64 and checks the key: enough entries for every path, few
// enough that a long registry stays fast.
constexpr std::size_t kPeersKeyChecks = 16;

void peers_check_keys(const identity::PeerRegistry& registry) {
  std::size_t checked = 0;
  for (const auto& [name, key_text] : registry) {
    if (++checked > kPeersKeyChecks) break;
    const auto key = identity::peer_key_by_name(registry, name);
    const auto direct = identity::parse_public_key_line(key_text);
    VARN_FUZZ_EXPECT(key.has_value() == direct.has_value());
    if (!key) continue;
    VARN_FUZZ_EXPECT(key->has_value() && **key == *direct);
    const auto line = identity::ed25519_to_openssh_line(**key);
    VARN_FUZZ_EXPECT(line.has_value());
    const auto again = identity::parse_public_key_line(*line);
    VARN_FUZZ_EXPECT(again.has_value() && *again == **key);

    const std::string shown = identity::identity_display_name(registry, **key);
    const auto found = registry.find(shown);
    VARN_FUZZ_EXPECT(found != registry.end());
    const auto shown_key = identity::parse_public_key_line(found->second);
    VARN_FUZZ_EXPECT(shown_key.has_value() && *shown_key == **key);
    VARN_FUZZ_EXPECT(shown <= name);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_input(data, size);
  const core::StoreLayout layout = fuzz::store_with(core::EntryKind::kPeers, data, size);
  const std::filesystem::path& store_dir = layout.store_dir;
  fuzz::put_file(store_dir / "runners", data, size);

  const identity::PeerRegistry peers = identity::load_peers(store_dir);
  VARN_FUZZ_EXPECT(identity::load_runners(store_dir) == peers);
  VARN_FUZZ_EXPECT(identity::read_peer_registry(core::peers_path(layout)) == peers);
  const auto strictly = identity::load_peers_strictly(store_dir);
  if (codec::is_valid_utf8(text)) {
    VARN_FUZZ_EXPECT(peers == codec::parse_key_values(text));
    VARN_FUZZ_EXPECT(strictly.has_value() && *strictly == peers);
  } else {
    VARN_FUZZ_EXPECT(peers.empty());
    VARN_FUZZ_EXPECT(!strictly.has_value() && !strictly.error().text.empty());
  }

  const auto entries = identity::peer_registry_entries(peers);
  VARN_FUZZ_EXPECT(entries.size() == peers.size());
  const auto written = fuzz::scratch_root() / "peers.written";
  VARN_FUZZ_EXPECT(identity::write_registry(written, peers).has_value());
  VARN_FUZZ_EXPECT(identity::read_peer_registry(written) == peers);

  // What `peer add` files: a name it accepts with a key line, trimmed, reads back as itself.
  for (const auto& [name, key_text] : entries) {
    if (identity::peer_name_fault(name) != identity::NameFault::kNone) continue;
    identity::PeerRegistry added;
    identity::registry_insert(added, name, key_text);
    VARN_FUZZ_EXPECT(identity::write_registry(written, added).has_value());
    VARN_FUZZ_EXPECT(identity::read_peer_registry(written) == added);
    break;
  }

  peers_check_keys(peers);
  return 0;
}
