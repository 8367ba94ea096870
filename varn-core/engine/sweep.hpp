#pragma once
// The four operations a collection runs over an objects directory against its keep set: pruning
// unreferenced loose objects, counting unreferenced pack entries, repacking each bucket with only
// what is kept, and sweeping the staging files of writes that never reached their rename. Each
// returns figures for the report, and each has a dry run that counts exactly what it would do
// and changes nothing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"

namespace varn::core {

struct SweepResult {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SweepResult&) const = default;
};

struct PackResult {
  std::uint64_t buckets = 0;
  std::uint64_t loose_packed = 0;
  // The change in pack header-and-table bytes: 11 + 44 per entry of a non-empty pack.
  std::int64_t share = 0;
  bool operator==(const PackResult&) const = default;
};

// A recording verb files its objects before the graph that names them, so a loose object this
// young may belong to a change still being written: no prune takes it. The age is judged against
// the file system's own clock, never the clock override.
inline constexpr std::chrono::seconds kFreshLooseAge{3600};
// Loose files last written after this moment are fresh.
std::filesystem::file_time_type fresh_loose_cutoff();

// Unreferenced loose objects: deleted (unless dry run) and counted, except those written after
// `fresh_after`. A directory that cannot be opened has none.
codec::CodecResult<SweepResult> sweep_loose_objects(const std::filesystem::path& dir,
                                                    const std::set<codec::Oid>& keep, bool dry_run,
                                                    std::filesystem::file_time_type fresh_after);
// The addresses of the directory's loose objects written after `fresh_after` (or in the future).
codec::CodecResult<std::set<codec::Oid>> fresh_loose_addresses(
    const std::filesystem::path& dir, std::filesystem::file_time_type fresh_after);

// Pack entries outside the keep set, with their body lengths; never writes.
codec::CodecResult<SweepResult> count_droppable_packed(const std::filesystem::path& dir,
                                                       const std::set<codec::Oid>& keep);

// Rewrites every bucket whose pack is not exactly its kept loose and packed objects.
codec::CodecResult<PackResult> pack_loose_objects(const std::filesystem::path& dir,
                                                  const std::set<codec::Oid>& keep, bool dry_run);

// Files ending ".tmp" at least `min_age` seconds older than `now` (a future time stays).
codec::CodecResult<SweepResult> sweep_interrupted_writes(const std::filesystem::path& dir,
                                                         std::uint64_t now, std::uint64_t min_age,
                                                         bool dry_run);

inline constexpr std::uint64_t kInterruptedWriteAge = 86400;

// Whether a name has the shape of an atomic write's staging file (".<name>.<pid>.<n>.tmp").
bool is_state_file_staging_name(std::string_view name);
// The staging files of state files a writer killed before its rename left directly in a store
// directory: regular files of that shape, or of the shape key and registry files are replaced
// through (is_tree_staging_name), at least `min_age` seconds older than `now`, deleted unless dry
// run. Links are never taken. The caller holds the store lock, so no write of this store is under
// way.
codec::CodecResult<SweepResult> sweep_state_file_stages(const std::filesystem::path& dir,
                                                        std::uint64_t now, std::uint64_t min_age,
                                                        bool dry_run);

// How many unreferenced loose objects the age rule spares: written after `fresh_after` and
// outside the keep set.
codec::CodecResult<std::uint64_t> count_fresh_unreferenced(
    const std::filesystem::path& dir, const std::set<codec::Oid>& keep,
    std::filesystem::file_time_type fresh_after);

}  // namespace varn::core
