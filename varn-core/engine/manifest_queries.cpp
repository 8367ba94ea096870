/*
 * Answers questions about versions, manifests and captured records by filtering them against the
 * engine's graph, objects, burn record and materialized digests, without changing the engine.
 * Queries that take a version id first resolve it to its decoded manifest, and an unknown id gives
 * an empty result, the same as a manifest with nothing to report. Queries over captured records
 * return pointers into the caller's span, so those records must stay alive and in place while the
 * result is used. Comparing two entries may open sealed objects, and the three-way comparison is
 * built on that test.
 */
#include "varn-core/engine/manifest_queries.hpp"

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-codec/crypto.hpp"
#include "varn-codec/readers_now.hpp"
#include "varn-codec/repo_path.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/engine/object_filing.hpp"
#include "varn-core/parallel.hpp"

namespace varn::core {

using codec::ManifestEntry;
using codec::ManifestMap;
using codec::Oid;

namespace {

// The version's decoded manifest, or none for an unknown id (graph guard first).
const ManifestMap* version_entries(const Engine& engine, const Oid& version) {
  const ChangeNode* node = engine.graph_node(version);
  return node == nullptr ? nullptr : &node->manifest.entries();
}

// Compares only as many leading bytes of the 64-byte record as the digest has; the bytes after
// them do not affect the answer.
bool digest_matches(const std::array<std::uint8_t, 64>& record, const Oid& digest) {
  return std::equal(digest.begin(), digest.end(), record.begin());
}

// Keeps the records whose digest equals the one held for their path in `materialized`; a path with
// no entry there is left out, as nothing shows it unchanged. The lookup comes before `hash_of`, so
// a costly hash is computed only for paths that have something to compare with.
template <class Record, class HashOf>
std::vector<const Record*> unchanged_by(const Engine& engine, std::span<const Record> records,
                                        HashOf hash_of) {
  std::vector<const Record*> out;
  if (engine.materialized.empty()) return out;
  for (const Record& record : records) {
    auto found = engine.materialized.find(record.path);
    if (found != engine.materialized.end() && digest_matches(found->second, hash_of(record))) {
      out.push_back(&record);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> readable_manifest_paths(const Engine& engine, const Oid& version,
                                                 std::string_view holder, std::uint64_t now) {
  std::vector<std::string> out;
  const ManifestMap* entries = version_entries(engine, version);
  if (entries == nullptr) return out;
  const ReadView view{engine, now};
  // Each test reads its object's header from the store: spread over the cores, then collected
  // in manifest order on this thread.
  std::vector<const std::pair<const std::string, ManifestEntry>*> items;
  items.reserve(entries->size());
  for (const auto& item : *entries) items.push_back(&item);
  // An object whose digest the position knows needs no read, so it is told here; only the rest
  // is worth a thread.
  std::vector<std::uint8_t> readable(items.size(), 0);
  std::vector<std::size_t> to_read;
  std::vector<Oid> addresses;
  addresses.reserve(items.size());
  for (const auto* item : items) addresses.push_back(item->second.address);
  // The answers line up by index with `addresses`, and so with `items` and `readable`; the loop
  // below relies on that.
  const std::vector<std::optional<Oid>> known = known_content_digests(view, addresses);
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Oid& address = items[i]->second.address;
    if (known[i]) {
      // With the digest known, only an expired grant of the holder makes the path unreadable.
      readable[i] = grant_expired(engine, address, holder, now) ? 0 : 1;
    } else {
      to_read.push_back(i);
    }
  }
  // `to_read` holds distinct indexes, so each task writes its own byte of `readable` and no lock
  // is needed; a `vector<bool>` would pack neighbours together and make them race. With items 0
  // and 2 known out of four, `to_read` is {1, 3} and k = 1 settles item 3.
  parallel_for(to_read.size(), [&](std::size_t k) {
    const std::size_t i = to_read[k];
    readable[i] = readable_now(view, items[i]->second.address, holder) ? 1 : 0;
  });
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (readable[i] != 0) out.push_back(items[i]->first);
  }
  return out;
}

// Asks about this engine's own access, not a named holder's. An empty result can also mean the
// version is unknown, so it does not prove that everything is readable.
std::vector<std::string> unreadable_manifest_paths(const Engine& engine, const Oid& version) {
  std::vector<std::string> out;
  const ManifestMap* entries = version_entries(engine, version);
  if (entries == nullptr) return out;
  for (const auto& [path, entry] : *entries) {
    if (!engine.object_readable_by_me(entry.address)) out.push_back(path);
  }
  return out;
}

std::vector<std::string> outside_view_paths_on_disk(const Engine& engine, const Oid& version,
                                                    const std::filesystem::path& root) {
  std::vector<std::string> out;
  // Without a matcher there is no view to be outside of.
  if (!engine.view_matcher) return out;
  const ManifestMap* entries = version_entries(engine, version);
  if (entries == nullptr) return out;
  for (const auto& [path, _] : *entries) {
    if ((*engine.view_matcher)(path)) continue;
    // Manifest paths arrive from peers: one that could name something outside the working tree
    // is never joined to it.
    if (!codec::validate_repo_path(path)) continue;
    std::error_code error;
    // The error_code form does not throw, so a path that cannot be examined is left out and the
    // loop goes on. Links are followed, so one whose target is gone counts as absent.
    const auto status = std::filesystem::status(root / path, error);
    if (!error && std::filesystem::exists(status)) out.push_back(path);
  }
  return out;
}

// An object burned under two paths gives two pairs, one for each path.
std::vector<std::pair<std::string, Oid>> burned_manifest_entries(const Engine& engine,
                                                                 const Oid& version) {
  std::vector<std::pair<std::string, Oid>> out;
  if (engine.burn.empty()) return out;
  const ManifestMap* entries = version_entries(engine, version);
  if (entries == nullptr) return out;
  for (const auto& [path, entry] : *entries) {
    if (engine.burn.contains(entry.address)) out.emplace_back(path, entry.address);
  }
  return out;
}

// Runs from cheap tests to costly ones, opening objects only when the visibilities match and the
// addresses differ. False means equality was not shown: an object that cannot be read or opened at
// `now` counts as different.
bool entries_equal_at(const Engine& engine, const std::optional<ManifestEntry>& a,
                      const std::optional<ManifestEntry>& b, std::uint64_t now) {
  if (!a || !b) return !a && !b;
  // One object under one seal, spelled with its holders or, as a bundle carries it, without.
  if (a->address == b->address && codec::visibility_eq(a->visibility, b->visibility)) return true;
  if (a->visibility != b->visibility) return false;
  if (a->address == b->address) return true;
  auto open = [&](const Oid& address) -> std::optional<codec::Bytes> {
    auto object = engine.objects().read_object(address);
    if (!object) return std::nullopt;
    auto plain = codec::read_sealed_object(**object, address, engine.keyring, now);
    if (!plain) return std::nullopt;
    return std::move(*plain);
  };
  auto left = open(a->address);
  if (!left) return false;
  auto right = open(b->address);
  return right && *left == *right;
}

// Lists the paths where `first` differs from both `second` and `third`. If a path is X in `first`,
// Y in `second` and X in `third`, it is skipped; with Y and Z it is listed, and so it is with Y in
// both, since `second` and `third` are never compared with each other.
std::vector<std::string> three_way_changed_paths(const Engine& engine, const ManifestMap& first,
                                                 const ManifestMap& second,
                                                 const ManifestMap& third, std::uint64_t now) {
  // The union of all three maps, so a path added or removed on one side is considered too; absence
  // is then compared as an empty entry.
  PathSet paths;
  for (const ManifestMap* map : {&first, &second, &third}) {
    for (const auto& [path, _] : *map) paths.insert(path);
  }
  auto entry_of = [](const ManifestMap& map,
                     const std::string& path) -> std::optional<ManifestEntry> {
    auto found = map.find(path);
    if (found == map.end()) return std::nullopt;
    return found->second;
  };
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    const auto one = entry_of(first, path);
    if (entries_equal_at(engine, one, entry_of(second, path), now)) continue;
    if (entries_equal_at(engine, one, entry_of(third, path), now)) continue;
    out.push_back(path);
  }
  return out;
}

std::vector<std::pair<std::string, std::optional<Oid>>> manifest_address_map(
    codec::Manifest manifest) {
  std::vector<std::pair<std::string, std::optional<Oid>>> out;
  for (const auto& [path, entry] : manifest.entries()) out.emplace_back(path, entry.address);
  return out;
}

// A burned id is not reported, even when its object is not known. The order of `ids` and any
// repeats are kept.
std::vector<Oid> absent_addresses(const Engine& engine, std::span<const Oid> ids) {
  std::vector<Oid> out;
  for (const Oid& id : ids) {
    if (!engine.object_known(id) && !engine.burn.contains(id)) out.push_back(id);
  }
  return out;
}

std::vector<Oid> due_escrow_addresses(const Escrow& escrow, std::uint64_t now) {
  std::vector<Oid> out;
  for (const auto& [address, entry] : escrow) {
    // The bound is inclusive: an entry set for 100 is due at 100 but not at 99.
    if (entry.second <= now) out.push_back(address);
  }
  return out;
}

std::vector<const CapturedPath*> visibility_loosened_records(std::span<const CapturedPath> records,
                                                             const ManifestMap& manifest,
                                                             const PathSet& skip,
                                                             std::span<const std::string> except,
                                                             std::uint64_t now) {
  std::vector<const CapturedPath*> out;
  for (const CapturedPath& record : records) {
    if (skip.contains(record.path)) continue;
    auto found = manifest.find(record.path);
    // A path the manifest lacks has no earlier visibility to loosen.
    if (found == manifest.end()) continue;
    // Both sides are resolved at the same `now`, so the comparison is between readers at one
    // moment, the manifest's first and the record's second.
    if (!codec::widens_readers(codec::readers_now(found->second.visibility, false, now),
                               codec::readers_now(record.visibility, false, now))) {
      continue;
    }
    // Exceptions match by `paths_equal` rather than by plain string equality, and are searched
    // only for records already found to widen.
    const bool excepted = std::any_of(except.begin(), except.end(), [&](const std::string& p) {
      return codec::paths_equal(p, record.path);
    });
    if (!excepted) out.push_back(&record);
  }
  return out;
}

std::vector<const CapturedPath*> flagged_records_outside_sets(std::span<const CapturedPath> records,
                                                              const PathSet& first,
                                                              const PathSet& second) {
  std::vector<const CapturedPath*> out;
  for (const CapturedPath& record : records) {
    if (record.flag && !first.contains(record.path) && !second.contains(record.path)) {
      out.push_back(&record);
    }
  }
  return out;
}

// Hashes the bytes the record carries at the time of the call.
std::vector<const CapturedPath*> unchanged_by_content_hash(const Engine& engine,
                                                           std::span<const CapturedPath> records) {
  return unchanged_by(engine, records,
                      [](const CapturedPath& r) { return codec::crypto::blake3(r.bytes); });
}

// Trusts the hash stored in the record and does not hash its bytes again, so the answer is only as
// current as that field.
std::vector<const CapturedPath*> unchanged_by_recorded_hash(const Engine& engine,
                                                            std::span<const CapturedPath> records) {
  return unchanged_by(engine, records, [](const CapturedPath& r) { return r.hash; });
}

std::vector<const CapturedEntry*> unchanged_by_recorded_hash(
    const Engine& engine, std::span<const CapturedEntry> records) {
  return unchanged_by(engine, records, [](const CapturedEntry& r) { return r.content_digest; });
}

}  // namespace varn::core
