#pragma once
// testing/ holds helpers for tests of this library and those above it; no library code includes
// it. It may include engine/ and store/.
//
// Small builders for store tests: ids, content keys, nodes with manifests, sealed objects.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/change_node.hpp"
#include "varn-codec/crypto.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/wire.hpp"

namespace varn::core::testing {

inline codec::Oid oid(std::uint8_t first, std::uint8_t last = 0) {
  codec::Oid o;
  o[0] = first;
  o[31] = last;
  return o;
}

// Ids and content keys with every byte the same, for tests that only need distinct values.
namespace filled {

inline codec::Oid oid(std::uint8_t fill) {
  codec::Oid o;
  o.bytes.fill(fill);
  return o;
}

inline codec::crypto::ContentKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(fill);
  return codec::crypto::ContentKey(raw);
}

}  // namespace filled

inline codec::ChangeNode node(codec::Oid id, std::vector<codec::Oid> parents = {},
                              std::string message = "",
                              std::vector<std::pair<std::string, codec::Oid>> entries = {}) {
  codec::ChangeNode n;
  n.version_id = id;
  n.parents = std::move(parents);
  n.message = std::move(message);
  codec::ManifestMap map;
  for (auto& [path, address] : entries) map.emplace(path, codec::ManifestEntry{address, {}});
  n.manifest = codec::Manifest(std::move(map));
  return n;
}

// A freshly sealed Internal object and its address.
inline std::pair<codec::Oid, codec::SealedObject> sealed(std::string_view text) {
  auto result = codec::seal_object(codec::as_bytes(text), codec::Visibility::internal());
  return {result->address, std::move(result->object)};
}

inline std::pair<codec::Oid, codec::SealedObject> sealed_in_bucket(std::uint8_t bucket,
                                                                   std::string_view text) {
  for (int i = 0;; ++i) {
    auto s = sealed(std::string(text) + std::to_string(i));
    if (s.first[0] == bucket) return s;
  }
}

}  // namespace varn::core::testing
