/*
 * Folds a tree into one digest by feeding a running BLAKE3 hasher field by field. The map form
 * seeds a hasher with the leading bytes, adds the entries in the map's own order and finishes it,
 * so streamed and map digests share one byte layout. That layout depends on the order of every
 * update, so reordering or dropping one changes the digest.
 */
#include "varn-work/tree/tree_hash.hpp"

#include <array>
#include <cstdint>
#include <set>

#include "varn-codec/crypto.hpp"
#include "varn-codec/path_order.hpp"
#include "varn-codec/plain_text.hpp"
#include "varn-codec/utf8.hpp"

namespace varn::work {

namespace {

constexpr std::array<std::uint8_t, 1> kZero{0};
constexpr std::array<std::uint8_t, 1> kOne{1};

// Writes the tier byte first, then what that tier needs: the holders, the reveal time, or nothing
// more for any other tier.
void hash_visibility(codec::crypto::Blake3Hasher& hasher, const codec::Visibility& visibility) {
  const std::array<std::uint8_t, 1> tier{static_cast<std::uint8_t>(visibility.tier())};
  hasher.update(tier);
  if (visibility.is_restricted()) {
    // A 0 byte ends each holder, so "ann", "bo" hashes differently from "annb", "o".
    for (const std::string& holder : visibility.holders()) {
      hasher.update(codec::as_bytes(holder));
      hasher.update(kZero);
    }
  } else if (visibility.is_embargoed()) {
    std::array<std::uint8_t, 8> reveal{};
    // Lowest byte first whatever the machine's byte order: 0x0102030405060708 goes in as 8, 7, 6
    // and so on down to 1.
    for (std::size_t i = 0; i < reveal.size(); ++i) {
      reveal[i] = static_cast<std::uint8_t>(visibility.reveal_at() >> (8 * i));
    }
    hasher.update(reveal);
  }
}

}  // namespace

TreeHasher::TreeHasher(codec::ByteView leading) {
  hasher_.update(leading);
  hasher_.update(kZero);
}

void TreeHasher::add(std::string_view path, const codec::Oid& address,
                     const codec::Visibility& visibility, bool flagged) {
  if (codec::is_valid_utf8(path)) {
    hasher_.update(codec::as_bytes(path));
  } else {
    hasher_.update(codec::as_bytes(codec::utf8_lossy(path)));
  }
  hasher_.update(kZero);
  hasher_.update(address.span());
  hasher_.update(kZero);
  hash_visibility(hasher_, visibility);
  hasher_.update(flagged ? kOne : kZero);
  hasher_.update(kZero);
}

codec::Oid TreeHasher::finish() {
  return hasher_.finalize();
}

codec::Oid compute_tree_hash(const codec::ManifestMap& entries,
                             std::span<const std::string> flagged, codec::ByteView leading) {
  // Duplicates in the list collapse here, and a flagged path that the tree does not hold leaves
  // the digest unchanged.
  const std::set<std::string, codec::PathLess> flagged_set(flagged.begin(), flagged.end());
  TreeHasher hasher(leading);
  for (const auto& [path, entry] : entries) {
    hasher.add(path, entry.address, entry.visibility, flagged_set.contains(path));
  }
  return hasher.finish();
}

}  // namespace varn::work
