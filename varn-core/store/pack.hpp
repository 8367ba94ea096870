#pragma once
// Pack files: the stored-object records of one bucket (the first address byte) in one file,
// objects/pack/<hh>. A pack is not content-addressed at its name, so the reader verifies the
// header and the entry table structurally when it opens one, and hashes every body it reads.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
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

// The files of the pack directory named by exactly two hex digits (either case), with their
// buckets, in listing order. An absent directory has none; one that cannot be listed is an error
// naming it.
codec::CodecResult<std::vector<std::pair<std::filesystem::path, std::uint8_t>>> list_pack_files(
    const std::filesystem::path& objects_dir);
// Every pack of the objects directory with its table, in listing order. A pack removed between
// the listing and its reading (a concurrent repack emptied its bucket) is passed over.
codec::CodecResult<std::vector<PackFile>> list_packs(const std::filesystem::path& objects_dir);

// A pack held open: its table as read when it was opened, and its bodies read from that same
// file. A concurrent repack renames a new pack over the path, never into the open file, so the
// table and the bodies always belong together.
class OpenPack {
 public:
  OpenPack(PackFile pack, OwnedFd fd);
  const PackFile& pack() const { return pack_; }
  codec::CodecResult<Bytes> read_range(std::uint64_t offset, std::uint32_t length) const;

 private:
  PackFile pack_;
  OwnedFd fd_;
};
// None when the file is gone (a concurrent repack removed its emptied bucket).
codec::CodecResult<std::optional<OpenPack>> open_pack(const std::filesystem::path& path,
                                                      std::uint8_t bucket);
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
