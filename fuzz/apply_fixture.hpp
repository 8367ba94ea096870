#pragma once
// The position the apply_bundle target applies its inputs to, and the one version of it that
// seeds build on. That version names content the position does not hold, so its id is the same in
// every process (a sealed object's address draws a fresh nonce); a seed that names it as a parent
// meets the fixture's history wherever it runs.

#include <array>
#include <cstdint>
#include <string>

#include "varn-codec/change_node.hpp"
#include "varn-codec/keypair.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/version_id.hpp"

namespace varn::fuzz {

// The fixture's own identity name, which targeted grants address.
inline constexpr const char* kApplyIdentity = "fuzz";

inline codec::IdentityKeypair apply_author() {
  std::array<std::uint8_t, 32> seed;
  seed.fill(0x11);
  return codec::IdentityKeypair::from_seed(codec::crypto::Ed25519Seed(seed));
}

// An address no object of the fixture or the seeds has.
inline codec::Oid apply_absent_address(std::uint8_t fill) {
  codec::Oid o;
  o.bytes.fill(fill);
  return o;
}

// The shared first version: a.txt and b.txt under addresses nobody holds, signed by the author.
inline codec::ChangeNode apply_base_version() {
  codec::ChangeNode node;
  node.message = "base";
  node.manifest = codec::manifest_from_entries(
      {{"a.txt", codec::ManifestEntry{apply_absent_address(0x31), codec::Visibility::internal()}},
       {"b.txt", codec::ManifestEntry{apply_absent_address(0x32), codec::Visibility::internal()}}});
  node.authored_at = 100;
  (void)codec::sign_change_node(node, apply_author());
  return node;
}

}  // namespace varn::fuzz
