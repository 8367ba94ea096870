#pragma once
// The tree/ folder: the working tree as files on disk: the walk, the ignore rules and the stat
// cache, captures and their seals, the digest of a recorded tree and the moves of its seals. It
// includes settings/, render/ and text/.
//
// The digest a position caches as its `tree-hash`: one BLAKE3 over a recorded tree's entries,
// with the paths the caller flags marked, so a cached answer is reused only for the same tree in
// the same state.

#include <span>
#include <string>
#include <string_view>

#include "varn-codec/crypto.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/wire.hpp"

namespace varn::work {

// The same digest fed one entry at a time, so a caller whose entries are already in path order
// (a capture) need not copy every path into a map first.
class TreeHasher {
 public:
  explicit TreeHasher(codec::ByteView leading);
  // Entries must come in path order, each path once.
  void add(std::string_view path, const codec::Oid& address, const codec::Visibility& visibility,
           bool flagged);
  codec::Oid finish();

 private:
  codec::crypto::Blake3Hasher hasher_;
};

// The caller's leading bytes, a 0 byte, then per entry in path order: the path, 0, the content
// address, 0, the visibility, whether the path is flagged (1 or 0), then 0.
codec::Oid compute_tree_hash(const codec::ManifestMap& entries,
                             std::span<const std::string> flagged, codec::ByteView leading);

}  // namespace varn::work
