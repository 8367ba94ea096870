#include "varn-core/store/loose_objects.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-codec/utf8.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/file_removal.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/listings.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/persist_codec.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::CodecError;
using codec::CodecResult;
using codec::Oid;

namespace {

std::atomic<std::uint64_t> g_loose_staging_counter{0};

std::optional<Oid> loose_address(const fs::path& entry) {
  const std::string name = codec::utf8_lossy(entry.filename().string());
  if (!is_loose_object_name(name)) return std::nullopt;
  return codec::parse_hex_id<Oid>(name);
}

// One object a write publishes, kept small: its paths are made where they are used, so a first
// record of a large tree does not hold two whole paths (each a list of components) per file.
struct PendingObject {
  Oid address;
  std::uint64_t staging = 0;     // the number in its staging file's name
  bool sealed_in_place = false;  // its holder's staging file, not one of this write's
};

fs::path staging_path(const fs::path& dir, const Oid& address, std::uint64_t staging) {
  return dir / fmt::format("{}.{}.{}.tmp", codec::hex_encode(address), ::getpid(), staging);
}

fs::path staged_path_of(const fs::path& dir, const ObjectStore& store,
                        const PendingObject& pending) {
  if (pending.sealed_in_place) return store.staged_file(pending.address)->path();
  return staging_path(dir, pending.address, pending.staging);
}

// One flush of the whole file system holding the objects directory makes every staged file of a
// batch durable at once: a persist of ten thousand new objects would otherwise wait on ten
// thousand separate flushes. Where that call is refused, each staged file is flushed on its own,
// and a failure names the file.
std::expected<void, PathError> flush_staged(const fs::path& dir, const ObjectStore& store,
                                            const std::vector<PendingObject>& batch) {
  if (batch.empty()) return {};
  crash_point("syncfs", dir.c_str());
  const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    const int flushed = ::syncfs(dir_fd);
    ::close(dir_fd);
    if (flushed == 0) return {};
  }
  for (const PendingObject& pending : batch) {
    const fs::path path = staged_path_of(dir, store, pending);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
      return std::unexpected(PathError{path, std::error_code(errno, std::generic_category())});
    auto synced = sync_fd(fd);
    ::close(fd);
    if (!synced) return std::unexpected(PathError{path, synced.error()});
  }
  return {};
}

// Removes the write's own staging files among these; those sealed in place are their
// holders' to remove.
void remove_staged(const fs::path& dir, std::span<const PendingObject> batch) {
  std::error_code ignored;
  for (const PendingObject& pending : batch) {
    if (!pending.sealed_in_place) {
      fs::remove(staging_path(dir, pending.address, pending.staging), ignored);
    }
  }
}

// Decodes and re-hashes one stored record; false when it is not the object its address names,
// or when bytes follow the record: a stored object is exactly its record, so anything after it
// was written by something else.
bool holds_object(codec::ByteView bytes, const Oid& address) {
  auto object = decode_stored_object(bytes);
  if (!object || sealed_object_address(*object) != address) return false;
  auto span = codec::stored_ciphertext_span(bytes);
  auto tail = codec::stored_object_tail(object->visibility, object->recipients);
  return span && tail && span->offset + span->length + tail->size() == bytes.size();
}

}  // namespace

bool is_loose_object_name(std::string_view name) {
  if (name.size() != 64) return false;
  return codec::hex_decode(name).has_value();
}

fs::path loose_object_path(const fs::path& dir, const Oid& address) {
  return dir / codec::hex_encode(address);
}

CodecResult<std::vector<Oid>> list_loose_addresses(const fs::path& dir) {
  // Read name by name rather than as paths: a store of a hundred thousand objects would build
  // and split a path per entry only to look at its last 64 bytes. The errors are the listing's.
  struct CloseDir {
    void operator()(DIR* opened) const { ::closedir(opened); }
  };
  const std::unique_ptr<DIR, CloseDir> stream(::opendir(dir.c_str()));
  if (!stream) {
    const std::error_code error(errno, std::generic_category());
    // Only a directory that is not there is empty: a link to one that is not there (an
    // unmounted volume) hides whatever the store held behind it.
    std::error_code link_ec;
    if (error == std::errc::no_such_file_or_directory && !fs::is_symlink(dir, link_ec)) return {};
    return std::unexpected(store_listing_error(dir, error));
  }
  std::vector<Oid> out;
  for (;;) {
    errno = 0;
    const struct dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return std::unexpected(
            store_listing_error(dir, std::error_code(errno, std::generic_category())));
      }
      break;
    }
    const std::string_view name(entry->d_name);
    if (!is_loose_object_name(name)) continue;
    if (auto address = codec::parse_hex_id<Oid>(name)) out.push_back(*address);
  }
  return out;
}

CodecResult<ObjectsDirScan> scan_objects_dir(const fs::path& dir) {
  auto loose = list_loose_addresses(dir);
  if (!loose) return std::unexpected(loose.error());
  auto packs = list_packs(dir);
  if (!packs) return std::unexpected(packs.error());
  return ObjectsDirScan{dir, std::move(*loose), std::move(*packs)};
}

CodecResult<ObjectsDirScan> scan_objects_dir_unlisted(const fs::path& dir) {
  // Opening the directory is what listing it would first do, and fails the same way.
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    ::close(fd);
  } else {
    const std::error_code error(errno, std::generic_category());
    std::error_code link_ec;
    if (error != std::errc::no_such_file_or_directory || fs::is_symlink(dir, link_ec)) {
      return std::unexpected(store_listing_error(dir, error));
    }
  }
  auto packs = list_packs(dir);
  if (!packs) return std::unexpected(packs.error());
  return ObjectsDirScan{dir, {}, std::move(*packs), false};
}

ObjectStore open_object_store(const ObjectsDirScan& scan) {
  ObjectStore store;
  if (scan.loose_listed) {
    store.open_objects_dir(scan.dir, scan.loose);
  } else {
    store.open_objects_dir_unlisted(scan.dir);
  }
  store.adopt_packs(scan.packs);
  return store;
}

CodecResult<std::size_t> import_loose_objects(const fs::path& dir, ObjectStore& store) {
  // A store that finds its own directory's loose objects by name already holds every one of
  // them; only packs written since it opened are new to it.
  if (!store.loose_listed() && store.objects_dir() && same_path(*store.objects_dir(), dir)) {
    auto packs = list_packs(dir);
    if (!packs) return std::unexpected(packs.error());
    store.adopt_packs(*packs);
    return 0;
  }
  auto listed = list_loose_addresses(dir);
  if (!listed) return std::unexpected(listed.error());
  if (auto added = store.register_loose_objects(dir, *listed)) {
    auto packs = list_packs(dir);
    if (!packs) return std::unexpected(packs.error());
    store.adopt_packs(*packs);
    return *added;
  }
  std::size_t count = 0;
  for (const Oid& address : *listed) {
    if (store.contains_object(address)) continue;
    auto bytes = read_with_retry(loose_object_path(dir, address));
    if (!bytes) return std::unexpected(io_error_backend(bytes.error()));
    auto object = decode_stored_object(*bytes);
    if (!object) return std::unexpected(object.error());
    const Oid actual = sealed_object_address(*object);
    if (actual != address) {
      return std::unexpected(CodecError::backend(fmt::format(
          "import object {} from {}: its bytes hash to {}, not to its name — refusing to file "
          "them under an address they do not have",
          codec::hex_encode(address), dir.string(), codec::hex_encode(actual))));
    }
    store.insert_loaded_object(
        address, std::make_shared<const codec::SealedObject>(std::move(*object)), dir);
    ++count;
  }
  return count;
}

CodecResult<void> write_loose_objects(const fs::path& dir, ObjectStore& store) {
  std::error_code ec = create_directories_step(dir, "loose object: mkdir");
  if (ec) return std::unexpected(create_dir_error(dir, ec));
  // Stage every object first, flush the batch once, then publish each under its name: a file
  // appears under an address only after its bytes are on disk. Objects sealed straight into a
  // staging file of this directory are flushed with the batch and renamed like the others.
  std::vector<PendingObject> batch;
  auto fail = [&](CodecError error) -> CodecResult<void> {
    remove_staged(dir, batch);
    return std::unexpected(std::move(error));
  };
  // Another directory is owed every object the store holds, so they must all be known.
  const bool home = store.home_dir() && same_path(*store.home_dir(), dir);
  if (!home) {
    if (auto listed = store.list_loose(); !listed) return fail(listed.error());
  }
  // What lies in the home directory once this write returns is owed no more.
  std::vector<Oid> settled;
  for (const Oid& address : store.addresses_to_write(dir)) {
    if (auto file = store.staged_file(address);
        file && same_path(file->path().parent_path(), dir)) {
      batch.push_back(PendingObject{address, 0, true});
      continue;
    }
    const fs::path target = loose_object_path(dir, address);
    auto object = store.read_object(address);
    if (!object) return fail(object.error());
    auto encoded = encode_stored_object(**object);
    if (!encoded) return fail(encoded.error());
    const Bytes& bytes = *encoded;
    std::error_code size_ec;
    const auto present = fs::file_size(target, size_ec);
    if (!size_ec && present == bytes.size()) {
      // A held loose object a recording names again is made young, so a collection running
      // before the graph naming it is written spares it. A failure leaves it as it was.
      if (store.refiled().contains(address)) {
        std::error_code touch_ec;
        crash_point("loose object: touch", target.c_str());
        fs::last_write_time(target, fs::file_time_type::clock::now(), touch_ec);
      }
      settled.push_back(address);
      continue;
    }
    const PendingObject pending{address, g_loose_staging_counter.fetch_add(1), false};
    batch.push_back(pending);
    if (auto written = write_in_place(staging_path(dir, address, pending.staging), bytes);
        !written) {
      return fail(write_file_error(target, written.error()));
    }
  }
  if (auto flushed = flush_staged(dir, store, batch); !flushed) {
    return fail(write_file_error(flushed.error().path, flushed.error().error));
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const PendingObject& pending = batch[i];
    const fs::path staged = staged_path_of(dir, store, pending);
    const fs::path target = loose_object_path(dir, pending.address);
    if (auto renamed = rename_with_retry(staged, target); !renamed) {
      // Only a file someone else published there first stands in for ours: a directory or a
      // link in the object's place holds nothing readable, and taking it as written would lose
      // the object.
      std::error_code exists_ec;
      if (fs::is_regular_file(fs::symlink_status(target, exists_ec))) {
        if (!pending.sealed_in_place) fs::remove(staged, exists_ec);
        settled.push_back(pending.address);
        continue;
      }
      remove_staged(dir, std::span(batch).subspan(i));
      return std::unexpected(write_file_error(target, renamed.error()));
    }
    if (pending.sealed_in_place) {
      store.staged_file(pending.address)->mark_published();
      store.staged_object_written(pending.address);
    }
    settled.push_back(pending.address);
  }
  sync_directory(dir);
  if (home) {
    for (const Oid& address : settled) store.object_written(address);
  }
  return {};
}

CodecResult<void> burn_objects(const fs::path& dir, const std::set<Oid>& addresses) {
  auto packs = list_packs(dir);
  if (!packs) return std::unexpected(packs.error());
  for (const Oid& address : addresses) {
    for (const PackFile& pack : *packs) {
      if (!pack.entries.contains(address)) continue;
      return std::unexpected(CodecError::backend(
          "refusing to burn " + codec::hex_encode(address) +
          ": its ciphertext is inside a pack, and a burn destroys bytes by deleting a file. "
          "Deleting nothing and recording the tombstone anyway would be ADR 0038 lying about "
          "destroyed content. Run `varn gc --pack` — the tombstone is already recorded, so this "
          "address is outside gc's keep set and the repack rewrites its bucket without the "
          "burned span. Then burn again (or let the next save retry): it is idempotent"));
    }
  }
  for (const Oid& address : addresses) {
    std::error_code ec;
    const fs::path path = loose_object_path(dir, address);
    crash_point("burn object", path.c_str());
    fs::remove(path, ec);
    if (ec && !is_not_found_error(ec)) {
      return std::unexpected(CodecError::backend("destroy object " + codec::hex_encode(address) +
                                                 ": " + ec.message()));
    }
  }
  return {};
}

namespace {

// The re-hash pass over every object of the directory, or only over the addresses of `only`.
// A verification may run beside a writer: a loose file that vanished after the listing was moved
// into a pack or pruned, and a pack is read whole from the file that was open when its table was
// read. Neither is an error by itself; the caller looks an absent address up again.
CodecResult<RehashReport> rehash_pass(const fs::path& dir, const std::set<Oid>* only) {
  auto pack_files = list_pack_files(dir);
  if (!pack_files) return std::unexpected(pack_files.error());
  RehashReport report;
  for (const auto& [path, bucket] : *pack_files) {
    auto opened = open_pack(path, bucket);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) continue;
    const OpenPack& pack = **opened;
    for (const auto& [address, entry] : pack.pack().entries) {
      if (only != nullptr && !only->contains(address)) continue;
      auto bytes = pack.read_range(entry.offset, entry.length);
      if (!bytes) return std::unexpected(bytes.error());
      std::erase(report.bad, address);
      if (!holds_object(*bytes, address)) report.bad.push_back(address);
      report.sizes.insert_or_assign(address, StoredSize{entry.length, true});
    }
  }
  auto listed = list_store_dir(dir);
  if (!listed) return std::unexpected(listed.error());
  for (const fs::path& entry : *listed) {
    const auto address = loose_address(entry);
    if (!address || (only != nullptr && !only->contains(*address))) continue;
    auto bytes = read_file_once(entry);
    if (!bytes) {
      if (is_not_found_error(bytes.error())) continue;
      return std::unexpected(CodecError::backend(
          fmt::format("read object {}: {}", entry.string(), bytes.error().message())));
    }
    std::erase(report.bad, *address);
    if (!holds_object(*bytes, *address)) report.bad.push_back(*address);
    report.sizes.insert_or_assign(*address, StoredSize{bytes->size(), false});
  }
  return report;
}

}  // namespace

CodecResult<RehashReport> rehash_objects_dir(const fs::path& dir) {
  return rehash_pass(dir, nullptr);
}

CodecResult<RehashReport> rehash_addresses(const fs::path& dir, const std::set<Oid>& addresses) {
  if (addresses.empty()) return RehashReport{};
  return rehash_pass(dir, &addresses);
}

}  // namespace varn::core
