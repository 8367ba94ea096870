#pragma once
// Pairing two series of versions after a rework. A version pairs only through its durable change
// id: the k-th version of an id on the left meets the k-th version of the same id on the right.
// Nothing about content is looked at, so a copy under a fresh id stays a separate change and a
// version without an id never pairs.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "varn-codec/ids.hpp"

namespace varn::work::range_diff {

struct SeriesMember {
  std::optional<codec::ChangeId> change;
  codec::Oid version;
  friend bool operator==(const SeriesMember&, const SeriesMember&) = default;
};

// One side's members grouped by change id. Positions are 1-based indexes into the side, members
// without an id counted; `ordinal_at` is aligned with the side (none for a member without an id)
// and tells which version of its id, in side order, the member is.
struct SeriesIndex {
  std::map<codec::ChangeId, std::vector<std::pair<std::size_t, codec::Oid>>> by_change;
  std::vector<std::optional<std::size_t>> ordinal_at;

  // How many versions of the id this side holds.
  std::size_t versions_of(const codec::ChangeId& change) const;
};

enum class UnpairedReason : std::uint8_t {
  kNone = 0,              // the id is on this side only
  kNoChangeId = 1,        // nothing can pair with it
  kDivergentSurplus = 2,  // both sides hold the id, this one more versions of it
};

struct PairedEntry {
  std::size_t left_position = 0;
  std::size_t right_position = 0;
  codec::ChangeId change;
  codec::Oid left_version;
  codec::Oid right_version;
  friend bool operator==(const PairedEntry&, const PairedEntry&) = default;
};

struct LeftOnlyEntry {
  codec::Oid version;
  std::size_t position = 0;
  UnpairedReason reason = UnpairedReason::kNone;
  friend bool operator==(const LeftOnlyEntry&, const LeftOnlyEntry&) = default;
};

struct RightOnlyEntry {
  codec::Oid version;
  std::size_t position = 0;
  UnpairedReason reason = UnpairedReason::kNone;
  friend bool operator==(const RightOnlyEntry&, const RightOnlyEntry&) = default;
};

using PairEntry = std::variant<PairedEntry, LeftOnlyEntry, RightOnlyEntry>;

SeriesIndex index_series(const std::vector<SeriesMember>& members);

// The left side's entries in left order (a pair listed once, at its left position), then the
// right side's unpaired members in right order.
std::vector<PairEntry> pair_series(const std::vector<SeriesMember>& left,
                                   const std::vector<SeriesMember>& right);

}  // namespace varn::work::range_diff
