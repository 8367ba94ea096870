#pragma once
// One signed version of a change, as change records and the graph file carry it. The change
// graph owns the meaning of these fields; the codec only writes, reads, hashes and checks them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-codec/rename_pairs.hpp"

namespace varn::codec {

struct ChangeNode {
  Oid version_id;
  std::vector<Oid> parents;  // in order
  std::string message;
  Manifest manifest;
  std::optional<PublicKey> author_key;
  // Present only together with author_key.
  std::optional<Signature> signature;
  std::optional<ChangeId> change_id;
  std::vector<Oid> predecessors;             // in order
  std::optional<std::uint64_t> authored_at;  // Unix seconds the author claims
  std::vector<RenamePair> path_pairs;        // (from, to)
  // Read from a document older than signed changes (format 1 or 2): such a node carries no
  // author key and can never count as verified, whatever its contents.
  bool from_unsigned_format = false;

  bool operator==(const ChangeNode&) const = default;
};

}  // namespace varn::codec
