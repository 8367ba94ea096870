/*
 * Encodes, reads and replaces the pack files that hold one bucket's stored objects. A read first
 * loads the header and entry table, bounded by the file size, and parse_table then checks them
 * into a PackFile, whose offsets and lengths drive the later body reads. Body reads by path open
 * the file again each time, while an OpenPack keeps the descriptor its table came from. A write
 * encodes the whole pack in memory, stages it beside the final name, reads it back through the
 * same reader and only then renames it. The staging counter is the one mutable state shared
 * between calls.
 */
#include "varn-core/store/pack.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/listings.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/persist_codec.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::CodecError;
using codec::CodecResult;
using codec::Oid;

namespace {

// Joined with the bucket and the process id in the staging name, so two threads writing the same
// bucket stage to different files.
std::atomic<std::uint64_t> g_pack_staging_counter{0};

// Bytes 2 to 5 of a pack: after the two-byte format header, before the bucket at byte 6 and the
// count at bytes 7 to 10, which together make the 11 of kPackHeaderBytes.
constexpr std::uint8_t kMagic[4] = {'V', 'N', 'P', 'K'};

// Gives an early end of file an identity of its own, since read reports it as a plain 0 and sets
// no errno.
class PackReadCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "varn.pack"; }
  std::string message(int) const override { return "failed to fill whole buffer"; }
};

// An error_code keeps only a pointer to its category, so the category is static to outlive the
// codes handed out. The value is 1 because 0 would test as no error.
std::error_code short_file_error() {
  static const PackReadCategory category;
  return {1, category};
}

// Reads errno, so it has to be called before another library call can overwrite it; in a return
// statement it runs before the local descriptor is closed.
std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Reads exactly n bytes at the current position; an early end is the short-file error.
std::expected<void, std::error_code> read_exact(int fd, std::uint8_t* out, std::size_t n) {
  // A read may deliver less than asked, so the loop carries on from what has arrived; an
  // interrupted call is repeated without losing that progress. With n of 0 nothing is read and the
  // result is success.
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, out + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return std::unexpected(short_file_error());
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// The header and the entry table of an open pack: never more than the file holds.
std::expected<std::pair<Bytes, std::uint64_t>, std::error_code> read_table_fd(int fd) {
  // The type and size are taken from the open descriptor, not from the path, so they describe the
  // very file that is read below even if a new pack is renamed over the path meanwhile.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  // Opening a directory read-only succeeds on POSIX, so it is turned away here with the error that
  // names the cause.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular_file_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file shorter than 11 bytes is read as far as it goes and returned as it is; parse_table then
  // reports where it was cut.
  Bytes bytes(std::min<std::uint64_t>(size, kPackHeaderBytes));
  if (auto r = read_exact(fd, bytes.data(), bytes.size()); !r) {
    return std::unexpected(r.error());
  }
  if (size >= kPackHeaderBytes) {
    // The count is little-endian: e8 03 00 00 is 1000. Each byte is widened before its shift, so
    // the top one never passes through a signed int.
    const std::uint64_t count = std::uint64_t{bytes[7]} | (std::uint64_t{bytes[8]} << 8) |
                                (std::uint64_t{bytes[9]} << 16) | (std::uint64_t{bytes[10]} << 24);
    // The count comes from the file and may claim more than is there, so the allocation is capped
    // by the bytes after the header. A count of 1000 asks for 44000 bytes, but in a file of 11
    // bytes the table read is 0 bytes long, and parse_table finds it truncated.
    const std::uint64_t table =
        std::min<std::uint64_t>(kPackEntryBytes * count, size - kPackHeaderBytes);
    bytes.resize(kPackHeaderBytes + table);
    // The descriptor already stands just past the header, so this continues where the first read
    // stopped.
    if (auto r = read_exact(fd, bytes.data() + kPackHeaderBytes, table); !r) {
      return std::unexpected(r.error());
    }
  }
  return std::pair{std::move(bytes), size};
}

// One attempt at the header and the entry table, the file opened afresh.
std::expected<std::pair<Bytes, std::uint64_t>, std::error_code> read_table_once(const fs::path& p) {
  // Not waiting at the open: a named pipe in a pack's place would hold the reader for good.
  OwnedFd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(last_error());
  return read_table_fd(fd.get());
}

// Reads exactly `n` bytes at `offset` of an open file; an early end is the short-file error.
std::expected<Bytes, std::error_code> pread_exact(int fd, std::uint64_t offset, std::size_t n) {
  // pread takes its offset as an argument and leaves the descriptor's position alone, so reads
  // through one OpenPack do not depend on each other's order.
  Bytes out(n);
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd, out.data() + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) return std::unexpected(short_file_error());
    done += static_cast<std::size_t>(got);
  }
  return out;
}

CodecError read_pack_error(const fs::path& path, const std::error_code& error) {
  return CodecError::backend(fmt::format("read pack {}: {}", path.string(), error.message()));
}

// For damage found in the bytes of a pack; a failed system call goes through read_pack_error
// instead.
CodecError malformed(const fs::path& path, std::string_view detail) {
  return CodecError::backend(fmt::format(
      "malformed pack {}: {}. Run `varn verify` — a pack is not content-addressed at its name, "
      "so a torn or truncated one is damage the store cannot detect by looking at the filename",
      path.string(), detail));
}

CodecError repack_error(std::uint8_t bucket, const fs::path& final_path, std::string_view text) {
  return CodecError::backend(
      fmt::format("repack bucket {:02x} at {}: {}", bucket, final_path.string(), text));
}

// The length check passes over staging names such as 3f.12.0.tmp before any decoding, and a name
// like zz has the right length but fails as hex.
std::optional<std::uint8_t> parse_bucket_name(std::string_view name) {
  if (name.size() != 2) return std::nullopt;
  auto bytes = codec::hex_decode(name);
  if (!bytes || bytes->size() != 1) return std::nullopt;
  return (*bytes)[0];
}

// The bytes are the header and table alone. The file's full size comes separately, so that body
// spans can be checked without loading the bodies.
CodecResult<PackFile> parse_table(const fs::path& path, std::uint8_t expected,
                                  codec::ByteView bytes, std::uint64_t file_size) {
  codec::ByteCursor cursor(bytes);
  // A table that ends early is a torn pack, and says which one.
  const auto torn = [&](const CodecError& error) {
    return malformed(path, error.kind() == codec::CodecErrorKind::Backend
                               ? std::string(error.backend_message())
                               : codec::codec_error_display(error));
  };
  // A header error is only prefixed with the path and keeps its kind, so a pack of a newer format
  // is still reported as an unsupported format and not as a torn file.
  if (auto header = cursor.read_format_header(); !header) {
    return std::unexpected(named_file_error(path, header.error()));
  }
  auto magic = cursor.read_bytes(4);
  if (!magic) return std::unexpected(torn(magic.error()));
  if (!std::equal(magic->begin(), magic->end(), kMagic)) {
    return std::unexpected(malformed(path, "not a pack file (bad magic)"));
  }
  auto bucket = cursor.read_u8();
  if (!bucket) return std::unexpected(torn(bucket.error()));
  // Catches an otherwise valid pack that stands under another bucket's name.
  if (*bucket != expected) {
    return std::unexpected(malformed(
        path, fmt::format("header declares bucket {:02x} but the file is named for {:02x}", *bucket,
                          expected)));
  }
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(torn(count.error()));
  PackFile pack{path, *bucket, {}};
  std::optional<Oid> previous;
  // Nothing is reserved from the count; one that is too high just runs the cursor off the end of
  // the table, which is reported as torn.
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto address = cursor.read_id32();
    if (!address) return std::unexpected(torn(address.error()));
    auto offset = cursor.read_u64();
    if (!offset) return std::unexpected(torn(offset.error()));
    auto length = cursor.read_u32();
    if (!length) return std::unexpected(torn(length.error()));
    if ((*address)[0] != pack.bucket) {
      return std::unexpected(malformed(
          path, fmt::format("entry {} is not in bucket {:02x}. ADR 0083: a pack's membership is "
                            "the address's first byte and nothing else, so a foreign entry is a "
                            "channel",
                            codec::oid_short_hex(*address), pack.bucket)));
    }
    // The comparison is strict, so a repeated address is refused too, and the emplace below cannot
    // meet a key that is already there and silently drop an entry.
    if (previous && !(*previous < *address)) {
      return std::unexpected(malformed(
          path, fmt::format("entry {} does not follow {} in ascending address order. ADR 0083: a "
                            "pack's order is the address order, so any other order carries "
                            "information",
                            codec::oid_short_hex(*address), codec::oid_short_hex(*previous))));
    }
    // The sum can wrap: an offset of 2^64 - 1 with length 2 ends at 1, which is below the offset
    // and so refused. An offset under 11 would point into the header.
    const std::uint64_t end = *offset + *length;
    if (end < *offset || *offset < kPackHeaderBytes || end > file_size) {
      return std::unexpected(malformed(path, fmt::format("entry {} spans past the end of the file",
                                                         codec::oid_short_hex(*address))));
    }
    pack.entries.emplace(*address, PackEntry{*offset, *length});
    previous = *address;
  }
  return pack;
}

std::string join_hex_ids(const std::vector<Oid>& ids) {
  if (ids.empty()) return "none";
  std::string out;
  for (const Oid& id : ids) {
    if (!out.empty()) out += ", ";
    out += codec::hex_encode(id);
  }
  return out;
}

// The error is dropped on purpose: the callers are already returning the failure that made them
// clean up.
void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

}  // namespace

fs::path pack_dir(const fs::path& objects_dir) {
  return objects_dir / "pack";
}

// The name has two lower-case digits, so bucket 0x0a is 0a; the listing also accepts upper case,
// which this never produces.
fs::path pack_path(const fs::path& objects_dir, std::uint8_t bucket) {
  return pack_dir(objects_dir) / fmt::format("{:02x}", bucket);
}

// Each attempt opens the path anew. Parsing stays outside the retry, so structural damage is
// reported after one successful read.
CodecResult<PackFile> read_pack(const fs::path& path, std::uint8_t expected_bucket) {
  auto read = run_with_retry(kPackReadAttempts, false, [&] { return read_table_once(path); });
  if (!read) return std::unexpected(read_pack_error(path, read.error()));
  return parse_table(path, expected_bucket, read->first, read->second);
}

CodecResult<Bytes> read_pack_range(const fs::path& path, std::uint64_t offset,
                                   std::uint32_t length) {
  auto read =
      run_with_retry(kPackReadAttempts, false, [&]() -> std::expected<Bytes, std::error_code> {
        OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (fd.get() < 0) return std::unexpected(last_error());
        // Seeking past the end is not an error in itself; the read that follows then meets the end
        // at once and gives the short-file error.
        if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0) {
          return std::unexpected(last_error());
        }
        Bytes out(length);
        if (auto r = read_exact(fd.get(), out.data(), out.size()); !r) {
          return std::unexpected(r.error());
        }
        return out;
      });
  if (!read) return std::unexpected(read_pack_error(path, read.error()));
  return std::move(*read);
}

CodecResult<codec::SealedObject> read_packed_object(const fs::path& path, const Oid& address,
                                                    std::uint64_t offset, std::uint32_t length) {
  auto body = read_pack_range(path, offset, length);
  if (!body) return std::unexpected(body.error());
  // The address is computed from the decoded object, so a body that does not decode returns the
  // decoder's error, and only one that decodes to something else is held unreadable.
  auto object = decode_stored_object(*body);
  if (!object) return std::unexpected(object.error());
  if (sealed_object_address(*object) != address) {
    return std::unexpected(CodecError::held_unreadable(address));
  }
  return std::move(*object);
}

CodecResult<std::vector<std::pair<fs::path, std::uint8_t>>> list_pack_files(
    const fs::path& objects_dir) {
  auto listed = list_store_dir(pack_dir(objects_dir));
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::pair<fs::path, std::uint8_t>> out;
  for (fs::path& path : *listed) {
    const auto bucket = parse_bucket_name(path.filename().string());
    // Other names are skipped, not refused, so a staging file left behind by a crash does not make
    // the listing fail.
    if (bucket) out.emplace_back(std::move(path), *bucket);
  }
  return out;
}

CodecResult<std::vector<PackFile>> list_packs(const fs::path& objects_dir) {
  auto files = list_pack_files(objects_dir);
  if (!files) return std::unexpected(files.error());
  std::vector<PackFile> packs;
  for (const auto& [path, bucket] : *files) {
    auto pack = read_pack(path, bucket);
    if (!pack) {
      // A pack a concurrent repack removed (its bucket emptied) since the listing holds nothing.
      std::error_code ec;
      // symlink_status does not follow links, so a dangling link still counts as present and its
      // read error is returned; only a name that is really gone is passed over.
      if (!fs::exists(fs::symlink_status(path, ec))) continue;
      return std::unexpected(pack.error());
    }
    packs.push_back(std::move(*pack));
  }
  return packs;
}

OpenPack::OpenPack(PackFile pack, OwnedFd fd) : pack_(std::move(pack)), fd_(std::move(fd)) {}

CodecResult<Bytes> OpenPack::read_range(std::uint64_t offset, std::uint32_t length) const {
  auto read = run_with_retry(kPackReadAttempts, false,
                             [&] { return pread_exact(fd_.get(), offset, length); });
  if (!read) return std::unexpected(read_pack_error(pack_.path, read.error()));
  return std::move(*read);
}

CodecResult<std::optional<OpenPack>> open_pack(const fs::path& path, std::uint8_t bucket) {
  // Lives outside the lambda because the descriptor must outlast the attempt. It is filled only
  // once the table has been read, so a failed attempt closes its own descriptor.
  std::optional<OwnedFd> held;
  auto read = run_with_retry(
      kPackReadAttempts, false,
      [&]() -> std::expected<std::pair<Bytes, std::uint64_t>, std::error_code> {
        OwnedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (fd.get() < 0) return std::unexpected(last_error());
        auto table = read_table_fd(fd.get());
        if (table) held.emplace(std::move(fd));
        return table;
      });
  if (!read) {
    // Only a missing file becomes none; a pack that is present but cannot be read or parsed stays
    // an error.
    if (read.error() == std::errc::no_such_file_or_directory) return std::optional<OpenPack>{};
    return std::unexpected(read_pack_error(path, read.error()));
  }
  auto pack = parse_table(path, bucket, read->first, read->second);
  if (!pack) return std::unexpected(pack.error());
  return std::optional<OpenPack>(OpenPack(std::move(*pack), std::move(*held)));
}

// The table comes before the bodies but needs their lengths, so all bodies are encoded first and
// the table is written in a second pass. Both passes walk the same map, which keeps bodies[i]
// matched to its address and yields the ascending order parse_table demands. Objects of another
// bucket or under a wrong address break an invariant instead of returning an error, so callers
// must pass a correct map.
Bytes encode_pack(std::uint8_t bucket, const std::map<Oid, codec::SealedObject>& objects) {
  std::vector<Bytes> bodies;
  bodies.reserve(objects.size());
  for (const auto& [address, object] : objects) {
    if (address[0] != bucket) {
      invariant_broken(
          fmt::format("object {} is not in bucket {:02x}", codec::oid_short_hex(address), bucket));
    }
    if (sealed_object_address(object) != address) {
      invariant_broken("object filed under an address it does not hash to");
    }
    auto body = encode_stored_object(object);
    if (!body) invariant_broken(codec::codec_error_display(body.error()));
    bodies.push_back(std::move(*body));
  }
  codec::ByteWriter w;
  w.write_format_header();
  w.write_raw(kMagic);
  w.write_u8(bucket);
  w.write_u32_len(objects.size());
  // The first body starts right behind the table: with three objects at 11 + 3 * 44 = 143. If that
  // body is 100 bytes long, the second starts at 243.
  std::uint64_t offset = kPackHeaderBytes + kPackEntryBytes * objects.size();
  std::size_t i = 0;
  for (const auto& [address, object] : objects) {
    w.write_fixed(address);
    w.write_u64(offset);
    w.write_u32_len(bodies[i].size());
    offset += bodies[i].size();
    ++i;
  }
  for (const Bytes& body : bodies) w.write_raw(body);
  auto bytes = std::move(w).finish();
  if (!bytes) invariant_broken(codec::codec_error_display(bytes.error()));
  return std::move(*bytes);
}

CodecResult<std::optional<fs::path>> write_pack(const fs::path& objects_dir, std::uint8_t bucket,
                                                const std::map<Oid, codec::SealedObject>& objects) {
  const fs::path dir = pack_dir(objects_dir);
  const fs::path final_path = pack_path(objects_dir, bucket);
  if (objects.empty()) {
    // An empty set returns before the directory is created, and a pack that is already absent
    // counts as removed.
    std::error_code ec;
    crash_point("pack: remove empty", final_path.c_str());
    fs::remove(final_path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return std::unexpected(repack_error(bucket, final_path, ec.message()));
    }
    return std::optional<fs::path>{};
  }
  if (const std::error_code ec = create_directories_step(dir, "pack: mkdir")) {
    return std::unexpected(repack_error(bucket, final_path, ec.message()));
  }
  // Staged in the pack directory itself, so the rename stays within one filesystem; the longer
  // name keeps it out of list_pack_files.
  const fs::path staged = dir / fmt::format("{:02x}.{}.{}.tmp", bucket, ::getpid(),
                                            g_pack_staging_counter.fetch_add(1));
  // Encoded before the staging file is created, so a broken invariant leaves no file behind.
  const Bytes bytes = encode_pack(bucket, objects);
  {
    // The enclosing block closes the descriptor before the file is read back by its path.
    crash_point("pack: create", staged.c_str());
    OwnedFd fd(::open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0)
      return std::unexpected(repack_error(bucket, final_path, last_error().message()));
    crash_point("pack: write", staged.c_str());
    if (auto written = write_all(fd.get(), bytes); !written) {
      remove_quietly(staged);
      return std::unexpected(repack_error(bucket, final_path, written.error().message()));
    }
    // Flushed before the rename: otherwise a crash could leave the final name on a file whose data
    // never reached the disk, with the previous pack already replaced.
    if (auto synced = sync_fd(fd.get()); !synced) {
      remove_quietly(staged);
      return std::unexpected(repack_error(bucket, final_path, synced.error().message()));
    }
  }

  auto read_back = read_pack(staged, bucket);
  if (!read_back) {
    remove_quietly(staged);
    return std::unexpected(read_back.error());
  }
  // Compared in both directions, since equal counts would not reveal one address standing in for
  // another.
  std::vector<Oid> indexed_not_packed, packed_not_indexed;
  for (const auto& [address, entry] : read_back->entries) {
    if (!objects.contains(address)) indexed_not_packed.push_back(address);
  }
  for (const auto& [address, object] : objects) {
    if (!read_back->entries.contains(address)) packed_not_indexed.push_back(address);
  }
  if (!indexed_not_packed.empty() || !packed_not_indexed.empty()) {
    remove_quietly(staged);
    return std::unexpected(malformed(
        staged, fmt::format("the staged pack indexes {} address(es) and {} were packed — indexed "
                            "but not packed: {}; packed but not indexed: {} — refusing to rename "
                            "it into place",
                            read_back->entries.size(), objects.size(),
                            join_hex_ids(indexed_not_packed), join_hex_ids(packed_not_indexed))));
  }
  // The key comparison says nothing about offsets, lengths or bodies, so each object is read
  // through its own entry and hashed again.
  for (const auto& [address, entry] : read_back->entries) {
    auto object = read_packed_object(staged, address, entry.offset, entry.length);
    if (!object) {
      remove_quietly(staged);
      return std::unexpected(object.error());
    }
  }
  // The rename swaps the name in one step: a reader opening the path gets the old pack or the new
  // one, and one that holds the old file open keeps it.
  if (auto renamed = rename_with_retry(staged, final_path); !renamed) {
    remove_quietly(staged);
    return std::unexpected(repack_error(bucket, final_path, renamed.error().message()));
  }
  // The new name is an entry of the directory, so the directory is flushed after the rename to
  // make the replacement last through a crash.
  sync_directory(dir);
  return std::optional<fs::path>(final_path);
}

}  // namespace varn::core
