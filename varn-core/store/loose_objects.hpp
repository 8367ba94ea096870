#pragma once
// Loose objects, one file per object directly in the objects directory, named by the address in
// 64 lower-case hex digits and holding exactly one stored-object record; and the passes over a
// whole objects directory: listing, opening a store, importing, writing, burning, re-hashing.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-core/store/object_store.hpp"
#include "varn-core/store/pack.hpp"

namespace varn::core {

// Exactly 64 characters that decode as hex, either letter case.
bool is_loose_object_name(std::string_view name);
std::filesystem::path loose_object_path(const std::filesystem::path& dir,
                                        const codec::Oid& address);

struct ObjectsDirScan {
  std::filesystem::path dir;
  std::vector<codec::Oid> loose;  // directory order
  std::vector<PackFile> packs;
  // False when the loose files were not listed: a store opened over the scan finds them by name.
  bool loose_listed = true;
};

struct StoredSize {
  std::uint64_t bytes = 0;
  bool packed = false;
  bool operator==(const StoredSize&) const = default;
};

struct RehashReport {
  // Objects whose stored bytes do not decode or do not hash to their address.
  std::vector<codec::Oid> bad;
  std::map<codec::Oid, StoredSize> sizes;
};

// An absent directory lists nothing; one that cannot be listed is an error naming it.
codec::CodecResult<std::vector<codec::Oid>> list_loose_addresses(const std::filesystem::path& dir);
codec::CodecResult<ObjectsDirScan> scan_objects_dir(const std::filesystem::path& dir);
// The directory as a verb opens it to read objects by address: its packs, and no loose file
// listed. A directory that exists but cannot be listed is refused as the listing refuses it.
codec::CodecResult<ObjectsDirScan> scan_objects_dir_unlisted(const std::filesystem::path& dir);
// Loose addresses indexed first, so an address both loose and packed is read from its file. Over
// an unlisted scan, loose objects are found by name, a loose copy still read before a packed one.
ObjectStore open_object_store(const ObjectsDirScan& scan);
// Files the loose objects of another directory the store lacks; answers how many were new.
// Objects from a foreign directory are re-hashed and a file whose bytes do not hash to its name
// is refused.
codec::CodecResult<std::size_t> import_loose_objects(const std::filesystem::path& dir,
                                                     ObjectStore& store);
// Writes the objects the store owes the directory, each staged, flushed and renamed into place,
// then flushes the directory, so the objects are durable before any record naming them. A file
// already present with the expected size is kept; one of another size (a torn write) is replaced.
codec::CodecResult<void> write_loose_objects(const std::filesystem::path& dir, ObjectStore& store);
// Deletes the loose files of burned addresses; refuses, deleting nothing, while any of them lies
// inside a pack.
codec::CodecResult<void> burn_objects(const std::filesystem::path& dir,
                                      const std::set<codec::Oid>& addresses);
// Re-hashes every pack entry, then every loose file; a good loose copy clears a bad packed one.
// A file that vanishes while the directory is read is passed over, not reported.
codec::CodecResult<RehashReport> rehash_objects_dir(const std::filesystem::path& dir);
// The same pass over the given addresses only: how a verification looks up again, in the packs
// and the loose files as they are now, the objects it found in neither.
codec::CodecResult<RehashReport> rehash_addresses(const std::filesystem::path& dir,
                                                  const std::set<codec::Oid>& addresses);

}  // namespace varn::core
