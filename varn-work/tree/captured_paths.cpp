/*
 * Digests captured entries into rows, gathers the rows' paths into a set, and uses that set to
 * trim the never-materialized paths. The rows must outlive the set.
 */
#include "varn-work/tree/captured_paths.hpp"

#include "varn-codec/crypto.hpp"

namespace varn::work {

std::vector<core::CapturedEntry> digest_entries(std::span<const capture::WorkingEntry> entries) {
  std::vector<core::CapturedEntry> rows;
  rows.reserve(entries.size());
  for (const capture::WorkingEntry& entry : entries) {
    rows.push_back(
        core::CapturedEntry{entry.path, codec::crypto::blake3(entry.bytes), entry.visibility});
  }
  return rows;
}

CapturedPathSet captured_path_set(std::span<const core::CapturedEntry> entries) {
  CapturedPathSet paths;
  for (const core::CapturedEntry& entry : entries) paths.insert(entry.path);
  return paths;
}

void retire_captured_paths(core::PathSet& never_materialized, const CapturedPathSet& captured) {
  // Walks the never-materialized set, so a captured path that was not in it changes nothing.
  std::erase_if(never_materialized,
                [&](const std::string& path) { return captured.contains(path); });
}

}  // namespace varn::work
