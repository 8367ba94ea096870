#pragma once
// Small routines over the entries a capture of the working tree produced: their digest rows, from
// which the position's cached tree hash is computed, and the retirement of never-materialized
// paths that the capture now holds.

#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "varn-core/engine/captured.hpp"
#include "varn-core/store/position_records.hpp"
#include "varn-work/tree/capture.hpp"

namespace varn::work {

// One row per entry, in the same order: the path, the BLAKE3 digest of the bytes, the visibility.
std::vector<core::CapturedEntry> digest_entries(std::span<const capture::WorkingEntry> entries);

// The captured paths, ordered by their text, each once; the views borrow the entries.
using CapturedPathSet = std::set<std::string_view>;
CapturedPathSet captured_path_set(std::span<const core::CapturedEntry> entries);

// Removes from the never-materialized set every path the capture holds (compared as text); the
// caller compares the sizes to know whether the record must be saved again.
void retire_captured_paths(core::PathSet& never_materialized, const CapturedPathSet& captured);

}  // namespace varn::work
