/*
 * Tracks where each object lives (in memory, in a staged file, as a loose file or in a pack) and
 * reads it from there. Lookups go through locate(), which uses the index and, until the loose
 * directory is listed, also looks for the file by name. New objects are pending until reported
 * written, and addresses_to_write says what a directory is owed. Removals made before the listing
 * are kept in dropped_ and retained_, which list_loose applies and clears. A shared mutex guards
 * the read cache but not the index, so index changes must not overlap with reads.
 */
#include "varn-core/store/object_store.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "varn-codec/invariant.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/layout.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/persist_codec.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::CodecError;
using codec::CodecResult;
using codec::Oid;
namespace loc = object_location;

// The mutex sits behind a pointer because a shared_mutex cannot move while the store can. A
// moved-from store has no lock, so it must not be read from.
ObjectStore::ObjectStore() : lock_(std::make_unique<std::shared_mutex>()) {}
ObjectStore::ObjectStore(ObjectStore&&) noexcept = default;
ObjectStore& ObjectStore::operator=(ObjectStore&&) noexcept = default;
ObjectStore::~ObjectStore() = default;

// Called by the two read methods, contains_object and addresses_to_write. holds() and the methods
// that change the index do not ask it.
void ObjectStore::check_guard() const {
  if (withheld_) invariant_broken(kObjectsGuardMessage);
}

void ObjectStore::open_objects_dir(const fs::path& dir, std::span<const Oid> loose) {
  objects_dir_ = dir;
  home_dir_ = dir;
  pending_.clear();
  // try_emplace leaves an address that is already indexed where it is.
  for (const Oid& address : loose) index_.try_emplace(address, loc::Loose{});
}

// No index entries are made here: from now on locate() checks the disk for each loose name until
// list_loose() runs.
void ObjectStore::open_objects_dir_unlisted(const fs::path& dir) {
  objects_dir_ = dir;
  home_dir_ = dir;
  pending_.clear();
  listed_ = false;
}

CodecResult<void> ObjectStore::list_loose() {
  if (listed_) return {};
  if (objects_dir_) {
    auto loose = list_loose_addresses(*objects_dir_);
    // Nothing has changed at this point, so a failed listing leaves the store unlisted and the
    // call can be repeated.
    if (!loose) return std::unexpected(loose.error());
    for (const Oid& address : *loose) {
      // The files of forgotten or unretained objects may still be on disk, and indexing them would
      // bring the objects back.
      if (dropped_.contains(address) || (retained_ && !retained_->contains(address))) continue;
      auto [at, added] = index_.try_emplace(address, loc::Loose{});
      // A loose copy takes over from a pack, the same choice locate() makes before the listing.
      // Objects in memory or staged keep their entries.
      if (!added && std::holds_alternative<loc::Packed>(at->second)) at->second = loc::Loose{};
    }
  }
  listed_ = true;
  // Cleared only after the loop has used them. With a full index, erasing an entry is enough to
  // make an object unfound.
  dropped_.clear();
  retained_.reset();
  return {};
}

bool ObjectStore::loose_file_present(const Oid& address) const {
  if (!objects_dir_) return false;
  struct stat st {};
  if (::lstat(loose_object_path(*objects_dir_, address).c_str(), &st) == 0) return true;
  // A name the listing would have shown counts, whatever it is; so does one that cannot be
  // looked at, whose read then says why.
  return errno != ENOENT && errno != ENOTDIR;
}

// The pointer leads into index_ or to a shared constant, so use it before the index changes. The
// constant stands for a loose file found on disk, which this const method does not add to the
// index.
const ObjectLocation* ObjectStore::locate(const Oid& address) const {
  static const ObjectLocation kLooseFile{loc::Loose{}};
  auto found = index_.find(address);
  if (found != index_.end()) {
    // The listing would have indexed a loose copy in the pack's place.
    if (!listed_ && std::holds_alternative<loc::Packed>(found->second) &&
        loose_file_present(address)) {
      return &kLooseFile;
    }
    return &found->second;
  }
  // Has to come before the disk check, because the file of a dropped or unretained object may
  // still exist.
  if (listed_ || dropped_.contains(address) || (retained_ && !retained_->contains(address))) {
    return nullptr;
  }
  return loose_file_present(address) ? &kLooseFile : nullptr;
}

bool ObjectStore::holds(const Oid& address) const {
  return locate(address) != nullptr;
}

// Answers as holds() would for each address, but may replace a disk check per address with one
// directory listing. It then merges the two sequences if the question is the longer one, or else
// searches address by address.
std::vector<bool> ObjectStore::holds_each(std::span<const Oid> addresses) const {
  std::vector<bool> out(addresses.size());
  std::optional<std::vector<Oid>> loose;
  if (!listed_ && objects_dir_ && !addresses.empty()) {
    // A directory's size bounds its entries from above (each name takes at least 64 bytes
    // of it): a listing longer than a few times the question costs more than the lookups.
    struct stat st {};
    // For 1000 addresses the listing is used while the directory takes up to about 256000 bytes,
    // as 256000 / 64 = 4 * 1000. If stat or the listing fails, loose stays unset and the single
    // lookups below take over.
    if (::stat(objects_dir_->c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_size) / 64 <= 4 * std::uint64_t{addresses.size()}) {
      if (auto listed = list_loose_addresses(*objects_dir_)) {
        // Both the merge and the binary search below need the names in order.
        std::ranges::sort(*listed);
        loose = std::move(*listed);
      }
    }
  }
  // A question longer than the store (a peer's offer may name millions of addresses) is answered
  // in one pass over both in address order, so it costs its own length and the store's, never a
  // look-up per address. Only where every name is known without asking the disk.
  const std::size_t stored = index_.size() + (loose ? loose->size() : 0);
  // Finding no neighbours with a >= b means the addresses ascend strictly. Unsorted or repeated
  // ones go to the loop below, which needs no order.
  if ((listed_ || loose || !objects_dir_) && addresses.size() > stored &&
      std::ranges::adjacent_find(addresses, std::ranges::greater_equal{}) == addresses.end()) {
    // Walks both sequences forward once. Asked 2, 4, 7 against held 1, 4, 9: 1 matches nothing, 4
    // moves i to 1 and marks it, and 9 moves i past the end and stops the walk.
    const auto mark = [&](const auto& held_ids, const auto& id_of, const auto& counts) {
      std::size_t i = 0;
      for (const auto& entry : held_ids) {
        const Oid& held = id_of(entry);
        while (i < addresses.size() && addresses[i] < held) ++i;
        if (i == addresses.size()) return;
        if (addresses[i] == held && counts(held)) out[i] = true;
      }
    };
    mark(
        index_, [](const auto& entry) -> const Oid& { return entry.first; },
        [](const Oid&) { return true; });
    if (loose) {
      // An address that was dropped and later inserted again has already been marked by the index
      // pass, so the filter here does not lose it.
      mark(
          *loose, [](const Oid& id) -> const Oid& { return id; },
          [&](const Oid& id) {
            return !dropped_.contains(id) && (!retained_ || retained_->contains(id));
          });
    }
    return out;
  }
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const Oid& address = addresses[i];
    if (!loose) {
      // No listing was made, so this may cost one disk check for each address.
      out[i] = holds(address);
    } else if (index_.contains(address)) {
      out[i] = true;
    } else {
      out[i] = !dropped_.contains(address) && (!retained_ || retained_->contains(address)) &&
               std::ranges::binary_search(*loose, address);
    }
  }
  return out;
}

// While the store is unlisted, a packed object that also has a loose file answers false, because
// locate() prefers the loose copy.
bool ObjectStore::held_in_pack(const Oid& address) const {
  const ObjectLocation* location = locate(address);
  return location != nullptr && std::holds_alternative<loc::Packed>(*location);
}

void ObjectStore::adopt_packs(std::span<const PackFile> packs) {
  for (const PackFile& pack : packs) {
    // Packed entries refer to their pack by its position in packs_, so that vector may only grow
    // at its end.
    const std::uint64_t number = packs_.size();
    packs_.push_back(pack.path);
    for (const auto& [address, entry] : pack.entries) {
      // An address already indexed keeps its place, be it another pack, a loose file or memory.
      // object_index_merge is the one that moves entries.
      index_.try_emplace(address, loc::Packed{number, entry.offset, entry.length});
    }
  }
}

std::optional<std::size_t> ObjectStore::register_loose_objects(const fs::path& dir,
                                                               std::span<const Oid> addresses) {
  // No value means that dir is not the directory this store reads from, while 0 means that each
  // address was already indexed.
  if (!objects_dir_ || !same_path(*objects_dir_, dir)) return std::nullopt;
  std::size_t added = 0;
  for (const Oid& address : addresses) {
    if (index_.try_emplace(address, loc::Loose{}).second) ++added;
  }
  return added;
}

void ObjectStore::insert_loaded_object(const Oid& address, SharedObject object,
                                       const fs::path& from) {
  insert_object(address, std::move(object));
  // insert_object marks a new object as pending, but one loaded from the home directory is already
  // there. One loaded from elsewhere stays owed.
  if (home_dir_ && same_path(*home_dir_, from)) pending_.erase(address);
}

bool ObjectStore::insert_object(const Oid& address, SharedObject object) {
  // An object held in any form, even as an unlisted loose file, is not added again and does not
  // become pending.
  if (holds(address)) return false;
  index_.emplace(address, loc::InMemory{std::move(object)});
  pending_.insert(address);
  return true;
}

bool ObjectStore::insert_staged_object(const Oid& address, std::shared_ptr<StagedObjectFile> file) {
  if (holds(address)) return false;
  // The entry shares ownership of the staged file and so keeps it alive until the entry is
  // replaced or removed.
  index_.emplace(address, loc::Staged{std::move(file)});
  pending_.insert(address);
  return true;
}

std::shared_ptr<StagedObjectFile> ObjectStore::staged_file(const Oid& address) const {
  auto found = index_.find(address);
  if (found == index_.end()) return nullptr;
  const auto* staged = std::get_if<loc::Staged>(&found->second);
  return staged ? staged->file : nullptr;
}

// To be called once the staged file stands as a loose object, since later reads go to the loose
// path. The entry gives up its share of the staged file; an object that is not staged is left
// alone, pending mark included.
void ObjectStore::staged_object_written(const Oid& address) {
  auto found = index_.find(address);
  if (found == index_.end() || !std::holds_alternative<loc::Staged>(found->second)) return;
  found->second = loc::Loose{};
  pending_.erase(address);
}

// The entry keeps its location, so an object in memory stays there until release_written() lets it
// go.
void ObjectStore::object_written(const Oid& address) {
  pending_.erase(address);
}

void ObjectStore::release_written(std::span<const Oid> addresses) {
  // A released object is read back from objects_dir_, so it must be the directory the object was
  // written to.
  if (!home_dir_ || !objects_dir_ || !same_path(*home_dir_, *objects_dir_)) return;
  for (const Oid& address : addresses) {
    // A pending object has not been reported written, so the copy in memory may be the only one.
    if (pending_.contains(address)) continue;
    auto found = index_.find(address);
    if (found == index_.end() || !std::holds_alternative<loc::InMemory>(found->second)) continue;
    found->second = loc::Loose{};
  }
}

// Asks for an object that already lies on disk to be written to the home directory again. Objects
// in memory or staged are refused, as are unknown ones.
bool ObjectStore::refile_object(const Oid& address) {
  const ObjectLocation* location = locate(address);
  if (location == nullptr || std::holds_alternative<loc::InMemory>(*location) ||
      std::holds_alternative<loc::Staged>(*location)) {
    return false;
  }
  refiled_.insert(address);
  return true;
}

bool ObjectStore::forget_object(const Oid& address) {
  index_.erase(address);
  // Before the listing, erasing the entry is not enough: locate() would find the file by name
  // again.
  if (!listed_) dropped_.insert(address);
  refiled_.erase(address);
  {
    std::unique_lock guard(*lock_);
    cache_.erase(address);
  }
  // True means that the object was still owed to the home directory.
  return pending_.erase(address) > 0;
}

std::vector<Oid> ObjectStore::retain_objects(const std::set<Oid>& keep) {
  std::vector<Oid> removed;
  for (auto it = index_.begin(); it != index_.end();) {
    if (keep.contains(it->first)) {
      ++it;
      continue;
    }
    // The address is used before the entry is erased, as it->first is gone after that. Only
    // indexed objects are reported, so unlisted loose files outside the set do not appear in the
    // result.
    removed.push_back(it->first);
    pending_.erase(it->first);
    refiled_.erase(it->first);
    it = index_.erase(it);
  }
  // Loose objects not listed yet stay unfound by name unless the set keeps them.
  if (!listed_) {
    if (retained_) {
      // Repeated calls narrow the set: keeping A and B, then B and C, leaves only B.
      std::erase_if(*retained_, [&](const Oid& address) { return !keep.contains(address); });
    } else {
      retained_ = keep;
    }
  }
  std::unique_lock guard(*lock_);
  std::erase_if(cache_, [&](const auto& entry) { return !keep.contains(entry.first); });
  return removed;
}

// Unlike adopt_packs, this points loose and packed entries at the new pack. Objects in memory or
// staged stay as they are.
void ObjectStore::object_index_merge(std::span<const PackFile> packs) {
  for (const PackFile& pack : packs) {
    const std::uint64_t number = packs_.size();
    packs_.push_back(pack.path);
    for (const auto& [address, entry] : pack.entries) {
      auto found = index_.find(address);
      const loc::Packed packed{number, entry.offset, entry.length};
      if (found == index_.end()) {
        index_.emplace(address, packed);
      } else if (!std::holds_alternative<loc::InMemory>(found->second) &&
                 !std::holds_alternative<loc::Staged>(found->second)) {
        found->second = packed;
        std::unique_lock guard(*lock_);
        // The cached copy came from the old location, so the next read has to go to the new one.
        cache_.erase(address);
      }
    }
  }
}

std::optional<SharedObject> ObjectStore::cached(const Oid& address) const {
  std::shared_lock guard(*lock_);
  auto found = cache_.find(address);
  if (found == cache_.end()) return std::nullopt;
  // Copies the shared pointer while the lock is held, so the caller's object survives an erase
  // from the cache by another thread.
  return found->second;
}

void ObjectStore::remember(const Oid& address, const SharedObject& object) const {
  std::unique_lock guard(*lock_);
  // Two threads that miss together both read the object, and the later one replaces the entry; the
  // pointer the first already holds stays valid.
  cache_.insert_or_assign(address, object);
}

CodecResult<SharedObject> ObjectStore::read_object(const Oid& address) const {
  check_guard();
  const ObjectLocation* location = locate(address);
  if (location == nullptr) return std::unexpected(CodecError::not_found(address));
  if (const auto* in_memory = std::get_if<loc::InMemory>(location)) {
    return in_memory->object;
  }
  if (const auto* staged = std::get_if<loc::Staged>(location)) {
    // Read whole only when asked for: not kept in the cache, where it would stay for the verb.
    auto bytes = read_with_retry(staged->file->path());
    if (!bytes) {
      return std::unexpected(CodecError::backend(
          fmt::format("read object {}: {}", codec::hex_encode(address), bytes.error().message())));
    }
    auto object = decode_stored_object(*bytes);
    if (!object) return std::unexpected(object.error());
    return SharedObject(std::make_shared<const codec::SealedObject>(std::move(*object)));
  }
  if (std::holds_alternative<loc::Loose>(*location)) {
    if (!objects_dir_) return std::unexpected(CodecError::not_found(address));
    if (auto hit = cached(address)) return *hit;
    auto bytes = read_with_retry(loose_object_path(*objects_dir_, address));
    if (!bytes) {
      // The file can disappear after locate() has answered, or the index can name a file that is
      // gone. That counts as not found, and other failures as Backend errors.
      if (bytes.error() == std::errc::no_such_file_or_directory) {
        return std::unexpected(CodecError::not_found(address));
      }
      return std::unexpected(CodecError::backend(
          fmt::format("read object {}: {}", codec::hex_encode(address), bytes.error().message())));
    }
    auto object = decode_stored_object(*bytes);
    if (!object) return std::unexpected(object.error());
    auto shared = std::make_shared<const codec::SealedObject>(std::move(*object));
    // Reached only after a successful decode, so a failed read is tried afresh next time.
    remember(address, shared);
    return SharedObject(shared);
  }
  const auto& packed = std::get<loc::Packed>(*location);
  if (auto hit = cached(address)) return *hit;
  // A pack number outside the list is reported as not found instead of being used as an index.
  if (packed.pack >= packs_.size()) return std::unexpected(CodecError::not_found(address));
  auto object = read_packed_object(packs_[packed.pack], address, packed.offset, packed.length);
  if (!object) return std::unexpected(object.error());
  auto shared = std::make_shared<const codec::SealedObject>(std::move(*object));
  remember(address, shared);
  return SharedObject(shared);
}

namespace {

// Copies these four fields and leaves the rest default-constructed, which spares a copy of the
// ciphertext.
codec::SealedObject fields_of(const codec::SealedObject& object) {
  codec::SealedObject fields;
  fields.recipients = object.recipients;
  fields.visibility = object.visibility;
  fields.nonce = object.nonce;
  fields.compressed = object.compressed;
  return fields;
}

// Call it right after the failing system call, before anything else can change errno.
std::error_code errno_error() {
  return std::error_code(errno, std::generic_category());
}

// The stored form's two ends around its ciphertext, read from the file.
CodecResult<codec::SealedObject> read_fields_from(const fs::path& file, const Oid& address) {
  const auto failed = [&](const std::error_code& error) -> CodecResult<codec::SealedObject> {
    if (error == std::errc::no_such_file_or_directory) {
      return std::unexpected(CodecError::not_found(address));
    }
    return std::unexpected(CodecError::backend(
        fmt::format("read object {}: {}", codec::hex_encode(address), error.message())));
  };
  // O_NOFOLLOW makes the open fail on a symbolic link, and O_NONBLOCK keeps it from waiting on a
  // FIFO, which the S_ISREG check then refuses.
  OwnedFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return failed(errno_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno_error());
  if (!S_ISREG(st.st_mode)) return failed(not_regular_file_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file shorter than the head size is read whole.
  codec::Bytes head(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, codec::kStoredHeadSize)));
  if (::pread(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
    return failed(errno_error());
  }
  auto span = codec::stored_ciphertext_span(head);
  if (!span) return std::unexpected(span.error());
  // Added in 64 bits. With the ciphertext at offset 100, 850 bytes long, in a file of 1000, the
  // tail starts at 950 and is 50 bytes.
  const std::uint64_t tail_at = span->offset + std::uint64_t{span->length};
  // A form cut short inside its ciphertext reads as the whole decoder would read it.
  if (tail_at > size) return codec::decode_stored_object(head);
  codec::Bytes tail(static_cast<std::size_t>(size - tail_at));
  // An empty tail means that the ciphertext runs to the end of the file, so there is nothing to
  // read.
  if (!tail.empty() && ::pread(fd.get(), tail.data(), tail.size(), static_cast<off_t>(tail_at)) !=
                           static_cast<ssize_t>(tail.size())) {
    return failed(errno_error());
  }
  return codec::decode_stored_object_fields(head, tail);
}

}  // namespace

// Staged and uncached loose objects are read only at their two ends, without the ciphertext.
// Packed ones go through read_object, which reads them whole and caches them.
CodecResult<codec::SealedObject> ObjectStore::read_object_fields(const Oid& address) const {
  check_guard();
  const ObjectLocation* location = locate(address);
  if (location == nullptr) return std::unexpected(CodecError::not_found(address));
  if (const auto* staged = std::get_if<loc::Staged>(location)) {
    return read_fields_from(staged->file->path(), address);
  }
  if (std::holds_alternative<loc::Loose>(*location) && objects_dir_) {
    // A cached object saves the file access. The other way round, fields read from a file are not
    // cached, because read_object would then return them as a whole object.
    if (auto hit = cached(address)) return fields_of(**hit);
    return read_fields_from(loose_object_path(*objects_dir_, address), address);
  }
  auto object = read_object(address);
  if (!object) return std::unexpected(object.error());
  return fields_of(**object);
}

bool ObjectStore::contains_object(const Oid& address) const {
  check_guard();
  return holds(address);
}

std::vector<Oid> ObjectStore::addresses_to_write(const fs::path& dir) const {
  check_guard();
  if (home_dir_ && same_path(*home_dir_, dir)) {
    // A set joins the two, so an address both pending and refiled is written once.
    std::set<Oid> owed = pending_;
    owed.insert(refiled_.begin(), refiled_.end());
    return std::vector<Oid>(owed.begin(), owed.end());
  }
  // Another directory is owed the whole index, which lacks the loose objects until they are
  // listed; going on would leave them out.
  if (!listed_) {
    invariant_broken(
        "every object of a store was asked for before its loose objects were listed: call "
        "ObjectStore::list_loose first");
  }
  std::vector<Oid> out;
  out.reserve(index_.size());
  for (const auto& [address, _] : index_) out.push_back(address);
  return out;
}

}  // namespace varn::core
