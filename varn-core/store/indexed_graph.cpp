/*
 * Answers lookups by id, hex prefix and node number over the bytes of a graph file, using the
 * records of its index. The constructor sorts the node numbers by id once, and id and prefix
 * lookups are then binary searches over that order. A number found this way selects a record,
 * whose span says where parent ids or the whole node are read from the file. Node numbers passed
 * in are not range-checked, so they must be below size().
 */
#include "varn-core/store/indexed_graph.hpp"

#include <algorithm>
#include <utility>

#include "varn-codec/wire.hpp"

namespace varn::core {

using codec::Oid;

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The smallest id whose hex form starts with the digits; none when they are not hex or too many.
std::optional<Oid> lowest_with_prefix(std::string_view hex) {
  Oid lowest{};
  if (hex.size() > lowest.size() * 2) return std::nullopt;
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const int value = hex_value(hex[i]);
    if (value < 0) return std::nullopt;
    // The first digit of a pair fills the high half of its byte. "a3f" gives 0xa3, 0xf0, then
    // zeros: the unset low half is what keeps the result the smallest match.
    lowest[i / 2] |= static_cast<std::uint8_t>(i % 2 == 0 ? value << 4 : value);
  }
  return lowest;
}

// Needs digits that lowest_with_prefix accepted: there are then at most two per id byte, and i / 2
// stays inside the id.
bool has_hex_prefix(const Oid& id, std::string_view hex) {
  for (std::size_t i = 0; i < hex.size(); ++i) {
    const int nibble = i % 2 == 0 ? id[i / 2] >> 4 : id[i / 2] & 0x0F;
    if (nibble != hex_value(hex[i])) return false;
  }
  return true;
}

}  // namespace

IndexedGraph::IndexedGraph(codec::SharedBytes file, FileIdentity identity, GraphIndex index)
    : file_(std::move(file)), identity_(identity), index_(std::move(index)) {
  by_id_.resize(index_.node_count());
  for (std::size_t i = 0; i < by_id_.size(); ++i) by_id_[i] = static_cast<std::uint32_t>(i);
  // Breaking ties by number keeps nodes with the same id in file order, which numbers_of lists and
  // number_of relies on to find the last one.
  std::ranges::sort(by_id_, [&](std::uint32_t a, std::uint32_t b) {
    const Oid& ia = id_of(a);
    const Oid& ib = id_of(b);
    return ia != ib ? ia < ib : a < b;
  });
}

std::vector<std::uint32_t> IndexedGraph::numbers_of(const Oid& id) const {
  auto from = std::ranges::lower_bound(by_id_, id, {}, [&](std::uint32_t n) { return id_of(n); });
  std::vector<std::uint32_t> out;
  for (; from != by_id_.end() && id_of(*from) == id; ++from) out.push_back(*from);
  return out;
}

std::optional<std::uint32_t> IndexedGraph::number_of(const Oid& id) const {
  // upper_bound stops just past the run of equal ids, so the entry before it has the highest
  // number: for an id held by nodes 2 and 5 this gives 5.
  auto to = std::ranges::upper_bound(by_id_, id, {}, [&](std::uint32_t n) { return id_of(n); });
  if (to == by_id_.begin() || id_of(*(to - 1)) != id) return std::nullopt;
  return *(to - 1);
}

std::vector<std::uint32_t> IndexedGraph::numbers_with_prefix(std::string_view hex) const {
  std::vector<std::uint32_t> out;
  const std::optional<Oid> lowest = lowest_with_prefix(hex);
  if (!lowest) return out;
  auto at = std::ranges::lower_bound(by_id_, *lowest, {}, [&](std::uint32_t n) { return id_of(n); });
  // Ids sharing a prefix lie together from the lowest one on, so the first mismatch ends the
  // search. Empty digits match every node.
  for (; at != by_id_.end() && has_hex_prefix(id_of(*at), hex); ++at) out.push_back(*at);
  return out;
}

std::vector<Oid> IndexedGraph::parent_ids(std::uint32_t node) const {
  // A node starts with its 32-byte id, then the parent count and the parents' ids.
  const GraphIndexRecord& r = record(node);
  std::vector<Oid> out;
  out.reserve(r.parent_count);
  codec::ByteCursor in(file_.view());
  if (!in.skip(r.span.offset + 32 + 4)) return out;
  for (std::uint32_t i = 0; i < r.parent_count; ++i) {
    auto id = in.read_id32();
    if (!id) break;
    out.push_back(*id);
  }
  return out;
}

codec::CodecResult<ChangeNode> IndexedGraph::node(std::uint32_t number) const {
  const GraphIndexRecord& r = record(number);
  auto node = decode_indexed_node(file_, index_.format_version, r.span, r.manifest_counts);
  if (node && node->version_id != r.version_id) {
    return std::unexpected(codec::CodecError::backend("the graph index does not fit the graph file"));
  }
  return node;
}

GraphExtent IndexedGraph::extent() const {
  GraphExtent extent;
  extent.end = static_cast<std::size_t>(index_.nodes_end);
  GraphSummary& summary = extent.summary;
  summary.version = index_.format_version;
  summary.second_byte = index_.second_byte;
  summary.ids.reserve(size());
  std::vector<Oid> named;
  for (std::uint32_t n = 0; n < size(); ++n) {
    const GraphIndexRecord& r = record(n);
    summary.ids.push_back(r.version_id);
    if (r.authored_unsigned) summary.has_unsigned_node = true;
    // Manifest bytes that hold a backslash are the ones the indexer kept no counts for.
    if (!r.manifest_counts) summary.has_backslash_path = true;
    const auto parents = parents_of(n);
    if (std::ranges::find(parents, kAbsentParent) == parents.end()) continue;
    for (const Oid& parent : parent_ids(n)) {
      // parent_ids also returns the parents that are present, so each is looked up again. A parent
      // stored after its child is marked absent in the index but is found here, and so is not
      // reported missing.
      if (!number_of(parent)) named.push_back(parent);
    }
  }
  std::ranges::sort(named);
  named.erase(std::unique(named.begin(), named.end()), named.end());
  extent.missing_parents = std::move(named);
  return extent;
}

}  // namespace varn::core
