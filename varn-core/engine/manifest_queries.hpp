#pragma once
// One-pass queries over a version's manifest, the engine's key maps and captured path records.
// Each keeps what its test keeps and returns a fresh list in walk order; none sorts and none
// fails: a read that fails inside a test counts as the answer stated for it, and a withheld part
// stops the program through the engine's guards.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/manifest.hpp"
#include "varn-core/engine/captured.hpp"
#include "varn-core/engine/engine.hpp"

namespace varn::core {

// --- manifest queries ---------------------------------------------------------------------------

// The paths of the version that the holder can read at the time: an expired grant hides a path
// even with its key held; otherwise the object must read and its key be usable then.
std::vector<std::string> readable_manifest_paths(const Engine& engine, const codec::Oid& version,
                                                 std::string_view holder, std::uint64_t now);
// The paths of the version whose object this identity may not read (an unreadable object
// included).
std::vector<std::string> unreadable_manifest_paths(const Engine& engine, const codec::Oid& version);
// Without a sparse view, nothing (the version is not even looked up). Otherwise the paths outside
// the view that still exist on disk under the root.
std::vector<std::string> outside_view_paths_on_disk(const Engine& engine, const codec::Oid& version,
                                                    const std::filesystem::path& root);
// (path, address) of the version's entries whose address has a tombstone.
std::vector<std::pair<std::string, codec::Oid>> burned_manifest_entries(const Engine& engine,
                                                                        const codec::Oid& version);

// Whether two optional entries hold the same content for this identity at the time: equal
// visibilities and either equal addresses or plaintexts that open byte-equal.
bool entries_equal_at(const Engine& engine, const std::optional<codec::ManifestEntry>& a,
                      const std::optional<codec::ManifestEntry>& b, std::uint64_t now);
// The paths of the union whose entry in the first differs from both the second's and the
// third's.
std::vector<std::string> three_way_changed_paths(const Engine& engine,
                                                 const codec::ManifestMap& first,
                                                 const codec::ManifestMap& second,
                                                 const codec::ManifestMap& third,
                                                 std::uint64_t now);
// (path, address marked present) for every entry; the visibility is dropped.
std::vector<std::pair<std::string, std::optional<codec::Oid>>> manifest_address_map(
    codec::Manifest manifest);

// --- id filters over engine parts ---------------------------------------------------------------

// Addresses the object index lacks and no tombstone names; the guard is checked per lookup.
std::vector<codec::Oid> absent_addresses(const Engine& engine, std::span<const codec::Oid> ids);
// Escrowed addresses whose reveal time is at or before the time, ascending.
std::vector<codec::Oid> due_escrow_addresses(const Escrow& escrow, std::uint64_t now);

// --- path record filters (references into the caller's list, in its order)
// ------------------------

// Records not in `skip`, whose path the manifest holds, whose visibility lets in a reader the
// entry's kept out at `now` (codec::widens_readers), and whose path is not in `except`.
std::vector<const CapturedPath*> visibility_loosened_records(std::span<const CapturedPath> records,
                                                             const codec::ManifestMap& manifest,
                                                             const PathSet& skip,
                                                             std::span<const std::string> except,
                                                             std::uint64_t now);
// Flagged records whose path is in neither set.
std::vector<const CapturedPath*> flagged_records_outside_sets(std::span<const CapturedPath> records,
                                                              const PathSet& first,
                                                              const PathSet& second);
// Records whose bytes hash to the digest the materialized record holds for their path.
std::vector<const CapturedPath*> unchanged_by_content_hash(const Engine& engine,
                                                           std::span<const CapturedPath> records);
// Records whose own hash equals the digest the materialized record holds for their path.
std::vector<const CapturedPath*> unchanged_by_recorded_hash(const Engine& engine,
                                                            std::span<const CapturedPath> records);
std::vector<const CapturedEntry*> unchanged_by_recorded_hash(
    const Engine& engine, std::span<const CapturedEntry> records);

}  // namespace varn::core
