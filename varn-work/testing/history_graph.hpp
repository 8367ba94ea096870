#pragma once
// Test helper: a sealed repository whose change graph is written node by node, with ids chosen by
// the test (so their hex and letter forms are known in advance), change ids, predecessors,
// authors and times, without hashing or signing anything.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "varn-codec/change_node.hpp"
#include "varn-core/store/position_files.hpp"
#include "varn-work/testing/sealed_repo.hpp"

namespace varn::work::testing {

// An id whose first byte and last byte are given, zero elsewhere: hex "ab0000…00nn".
inline codec::Oid vid(std::uint8_t first, std::uint8_t last = 0) {
  codec::Oid id;
  id[0] = first;
  id[31] = last;
  return id;
}

// A change id whose first byte is given: letters "k" plus each nibble, so 0x01 reads "kl" and
// the rest "kk…".
inline codec::ChangeId cid(std::uint8_t first, std::uint8_t last = 0) {
  codec::ChangeId id;
  id[0] = first;
  id[15] = last;
  return id;
}

// What a node records beyond its id.
struct NodeSpec {
  std::vector<codec::Oid> parents{};
  std::optional<codec::ChangeId> change{};
  std::vector<codec::Oid> predecessors{};
  std::string message{};
  std::optional<codec::PublicKey> author{};
  std::optional<std::uint64_t> authored_at{};
  std::vector<std::pair<std::string, codec::Oid>> entries{};  // path, sealed object's address
};

struct HistoryGraph : SealedRepo {
  // Inserts the node as given; each entry takes the visibility its object records.
  codec::Oid node(const codec::Oid& id, NodeSpec spec) {
    codec::ChangeNode n;
    n.version_id = id;
    n.parents = std::move(spec.parents);
    n.change_id = spec.change;
    n.predecessors = std::move(spec.predecessors);
    n.message = std::move(spec.message);
    n.author_key = spec.author;
    n.authored_at = spec.authored_at;
    codec::ManifestMap tree;
    for (const auto& [path, address] : spec.entries) {
      const auto recorded = handle.engine.object_visibility_of(address);
      tree.emplace(path,
                   codec::ManifestEntry{address, recorded.value_or(codec::Visibility::internal())});
    }
    n.manifest = codec::Manifest(std::move(tree));
    handle.engine.insert_version(std::move(n));
    return id;
  }
  void abandon(const std::set<codec::Oid>& versions) {
    ASSERT_TRUE(core::save_abandoned(handle.layout, versions).has_value());
  }
  void working(const codec::Oid& version) { handle.working_slot = WorkingSlot::working(version); }
};

}  // namespace varn::work::testing
