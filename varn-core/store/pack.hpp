#pragma once
// Pack files: the stored-object records of one bucket (the first address byte) in one file,
// objects/pack/<hh>. A pack is not content-addressed at its name, so the reader verifies the
// header and the entry table structurally when it opens one, and hashes every body it reads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/store/atomic_file.hpp"

namespace varn::core {

inline constexpr std::size_t kPackHeaderBytes = 11;
inline constexpr std::size_t kPackEntryBytes = 44;

struct PackEntry {
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  bool operator==(const PackEntry&) const = default;
};

struct PackFile {
  std::filesystem::path path;
  std::uint8_t bucket = 0;
  std::map<codec::Oid, PackEntry> entries;
};

// The pack directory of an objects directory, and one bucket's pack in it.
std::filesystem::path pack_dir(const std::filesystem::path& objects_dir);
std::filesystem::path pack_path(const std::filesystem::path& objects_dir, std::uint8_t bucket);

// Every pack (files named by exactly two hex digits) of the objects directory, in listing order;
// a directory that cannot be listed has none.
codec::CodecResult<std::vector<PackFile>> list_packs(const std::filesystem::path& objects_dir);
// Reads the header and the entry table only.
codec::CodecResult<PackFile> read_pack(const std::filesystem::path& path,
                                       std::uint8_t expected_bucket);
codec::CodecResult<Bytes> read_pack_range(const std::filesystem::path& path, std::uint64_t offset,
                                          std::uint32_t length);
// The body decoded and hashed; HeldUnreadable when it does not hash to the address.
codec::CodecResult<codec::SealedObject> read_packed_object(const std::filesystem::path& path,
                                                           const codec::Oid& address,
                                                           std::uint64_t offset,
                                                           std::uint32_t length);
// Replaces the bucket's pack with exactly the given objects (removes it when there are none).
// The staged file is flushed, read back and every body re-hashed before it is renamed into
// place, so a failed write leaves the previous pack untouched.
codec::CodecResult<std::optional<std::filesystem::path>> write_pack(
    const std::filesystem::path& objects_dir, std::uint8_t bucket,
    const std::map<codec::Oid, codec::SealedObject>& objects);

// The bytes write_pack would write, built in memory.
Bytes encode_pack(std::uint8_t bucket, const std::map<codec::Oid, codec::SealedObject>& objects);

}  // namespace varn::core
