#include "varn-work/tree/tree_hash.hpp"

#include <array>
#include <cstdint>
#include <set>

#include "varn-codec/crypto.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/utf8.hpp"

namespace varn::work {

namespace {

constexpr std::array<std::uint8_t, 1> kZero{0};
constexpr std::array<std::uint8_t, 1> kOne{1};

void hash_visibility(codec::crypto::Blake3Hasher& hasher, const codec::Visibility& visibility) {
  const std::array<std::uint8_t, 1> tier{static_cast<std::uint8_t>(visibility.tier())};
  hasher.update(tier);
  if (visibility.is_restricted()) {
    for (const std::string& holder : visibility.holders()) {
      hasher.update(codec::as_bytes(holder));
      hasher.update(kZero);
    }
  } else if (visibility.is_embargoed()) {
    std::array<std::uint8_t, 8> reveal{};
    for (std::size_t i = 0; i < reveal.size(); ++i) {
      reveal[i] = static_cast<std::uint8_t>(visibility.reveal_at() >> (8 * i));
    }
    hasher.update(reveal);
  }
}

}  // namespace

codec::Oid compute_tree_hash(const codec::ManifestMap& entries,
                             std::span<const std::string> flagged, codec::ByteView leading) {
  const std::set<std::string, codec::PathLess> flagged_set(flagged.begin(), flagged.end());
  codec::crypto::Blake3Hasher hasher;
  hasher.update(leading);
  hasher.update(kZero);
  for (const auto& [path, entry] : entries) {
    hasher.update(codec::as_bytes(codec::utf8_lossy(path)));
    hasher.update(kZero);
    hasher.update(entry.address.span());
    hasher.update(kZero);
    hash_visibility(hasher, entry.visibility);
    hasher.update(flagged_set.contains(path) ? kOne : kZero);
    hasher.update(kZero);
  }
  return hasher.finalize();
}

}  // namespace varn::work
