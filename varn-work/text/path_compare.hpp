#pragma once
// How far down the content ladder one path of a difference can be compared: unreadable (and
// which rung stopped it), identical, an empty file added or removed, binary, too large to compare
// line by line, or lines with hunks. Every rendering of a difference reads the rows made here;
// none compares contents another way.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/visibility.hpp"
#include "varn-work/text/delta.hpp"

namespace varn::work {

// The rung a path stopped on, with the lines the lines rung indexes (empty for other rungs).
struct ContentComparison {
  ContentRung rung;
  std::vector<std::string> old_lines;
  std::vector<std::string> new_lines;
};

// `from_visibility` is what the old end records for the path, when it records one; `now` decides
// whether an embargo has passed.
ContentComparison compare_contents(const PathChange& change, const DeltaSide& old_side,
                                   const DeltaSide& new_side,
                                   const std::optional<codec::Visibility>& from_visibility,
                                   std::uint64_t now);

// The row: its inputs moved in, with the outcome of compare_contents.
DeltaRow file_diff_entry(PathChange change, DeltaSide old_side, DeltaSide new_side,
                         std::optional<codec::Visibility> from_visibility, std::uint64_t now);

// Burned before embargoed before sealed; on a tie the old side's rung stands; sealed when neither
// side is burned or sealed.
UnreadableRung unreadable_rung(const DeltaSide& old_side, const DeltaSide& new_side,
                               const PathChange& change,
                               const std::optional<codec::Visibility>& from_visibility,
                               std::uint64_t now);

}  // namespace varn::work
