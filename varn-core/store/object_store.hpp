#pragma once
// The object half of an Engine: an index from address to where the object lives (in memory, a
// loose file, or a pack body), a read cache, and the pending set of objects filed during the verb
// that a persist must still write out. A store withheld because the verb did not declare
// `objects` stops the program on any read.
//
// A store opened for a verb does not list its loose files: a loose object is found by its file
// name when it is asked for, so reading one object costs one file, not a listing of them all. The
// work that needs every object (a census, a collection, writing a whole store elsewhere) lists
// them first with `list_loose`.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "varn-codec/codec_error.hpp"
#include "varn-codec/ids.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/store/pack.hpp"
#include "varn-core/store/staged_object.hpp"

namespace varn::core {

inline constexpr std::string_view kObjectsGuardMessage =
    "this verb declared `RepoNeed` without `objects` in `COMMANDS` (crates/varn-cli/src/main) "
    "and then read content. A withheld store is not an empty one: add `objects` to the verb's "
    "row (#1536).";

// Sealed objects are immutable once built and handed out shared.
using SharedObject = std::shared_ptr<const codec::SealedObject>;

namespace object_location {
struct InMemory {
  SharedObject object;
};
struct Loose {};
// Sealed during this verb straight into a staging file of the objects directory (content too
// large to hold in memory); written by renaming that file to the address.
struct Staged {
  std::shared_ptr<StagedObjectFile> file;
};
struct Packed {
  std::uint64_t pack = 0;  // index into the store's pack list
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};
}  // namespace object_location

using ObjectLocation = std::variant<object_location::InMemory, object_location::Loose,
                                    object_location::Packed, object_location::Staged>;

class ObjectStore {
 public:
  ObjectStore();
  ObjectStore(ObjectStore&&) noexcept;
  ObjectStore& operator=(ObjectStore&&) noexcept;
  ~ObjectStore();

  // Opening and loading.
  void open_objects_dir(const std::filesystem::path& dir, std::span<const codec::Oid> loose);
  // Opens on the directory without listing it: its loose objects are found by name.
  void open_objects_dir_unlisted(const std::filesystem::path& dir);
  // Indexes every loose object of the objects directory, once; an address both loose and packed
  // is then indexed loose, as when the store was opened with the listing.
  codec::CodecResult<void> list_loose();
  bool loose_listed() const { return listed_; }
  void adopt_packs(std::span<const PackFile> packs);
  // When the directory is this store's objects directory: indexes the addresses it lacks as
  // loose and answers how many; otherwise changes nothing and answers none.
  std::optional<std::size_t> register_loose_objects(const std::filesystem::path& dir,
                                                    std::span<const codec::Oid> addresses);
  // Files an object read from a directory; one from the home directory is not pending.
  void insert_loaded_object(const codec::Oid& address, SharedObject object,
                            const std::filesystem::path& from);

  // Filing and forgetting. Filing an indexed address changes nothing and answers false.
  bool insert_object(const codec::Oid& address, SharedObject object);
  // The same for an object whose stored form a staging file holds.
  bool insert_staged_object(const codec::Oid& address, std::shared_ptr<StagedObjectFile> file);
  // The staging file of a staged object, else none.
  std::shared_ptr<StagedObjectFile> staged_file(const codec::Oid& address) const;
  // A staged object's file now lies in the objects directory under its address.
  void staged_object_written(const codec::Oid& address);
  // An object's file now lies in its home directory under its address: no later write owes it,
  // so a verb that persists many times does not look at every object it filed before again.
  void object_written(const codec::Oid& address);
  // Objects held in memory whose files lie in the home directory are read from there from now
  // on: a store that stays open while it files object after object (a relay) holds none of
  // their bodies once they are written. Pending ones, and any held another way, stay as they are.
  void release_written(std::span<const codec::Oid> addresses);
  // A recording met an object the store already held on disk and is about to name it. A
  // collection keeps only objects something names, and spares unnamed loose files only while they
  // are young: until the graph that names it is written, this one must look freshly filed. A
  // packed copy is written out loose by the next write of the pending objects, an existing loose
  // file gets a fresh time. Answers whether the address was marked.
  bool refile_object(const codec::Oid& address);
  // Answers whether the address was pending.
  bool forget_object(const codec::Oid& address);
  // Drops every address outside the keep set; answers the addresses removed, ascending.
  std::vector<codec::Oid> retain_objects(const std::set<codec::Oid>& keep);
  // After a repack: loose and packed addresses move onto the new packs; in-memory ones stay.
  void object_index_merge(std::span<const PackFile> packs);

  // Reading; each checks the withheld mark first.
  codec::CodecResult<SharedObject> read_object(const codec::Oid& address) const;
  // Every field of the object but its ciphertext (left empty): a question about its visibility
  // or recipients reads only the ends of a loose file, whatever the object's size.
  codec::CodecResult<codec::SealedObject> read_object_fields(const codec::Oid& address) const;
  bool contains_object(const codec::Oid& address) const;
  // The pending addresses when the directory is the home directory, else every indexed one; the
  // latter only once the loose objects were listed.
  std::vector<codec::Oid> addresses_to_write(const std::filesystem::path& dir) const;

  // Whether the store holds the address, without the withheld check: for callers that checked
  // it already, or that ask only to word an error about a read that did.
  bool holds(const codec::Oid& address) const;
  // holds() of each address. Asked about about as many objects as the directory holds (a whole
  // tree's), it reads the loose names once instead of looking each up by name.
  std::vector<bool> holds_each(std::span<const codec::Oid> addresses) const;
  // Whether a read of the address reads a pack body (a loose copy is read first).
  bool held_in_pack(const codec::Oid& address) const;

  void set_withheld(bool withheld) { withheld_ = withheld; }
  bool withheld() const { return withheld_; }
  const std::optional<std::filesystem::path>& objects_dir() const { return objects_dir_; }
  const std::optional<std::filesystem::path>& home_dir() const { return home_dir_; }
  // What the store has indexed: the loose objects among it only once they were listed, or as
  // they were filed.
  const std::map<codec::Oid, ObjectLocation>& index() const { return index_; }
  const std::set<codec::Oid>& pending() const { return pending_; }
  // The held objects marked by refile_object, which the pending write makes young again.
  const std::set<codec::Oid>& refiled() const { return refiled_; }
  const std::vector<std::filesystem::path>& packs() const { return packs_; }

 private:
  void check_guard() const;
  // Where a read of the address goes, or null when the store does not hold it.
  const ObjectLocation* locate(const codec::Oid& address) const;
  bool loose_file_present(const codec::Oid& address) const;
  std::optional<SharedObject> cached(const codec::Oid& address) const;
  void remember(const codec::Oid& address, const SharedObject& object) const;

  std::vector<std::filesystem::path> packs_;
  std::optional<std::filesystem::path> objects_dir_;
  std::optional<std::filesystem::path> home_dir_;
  std::map<codec::Oid, ObjectLocation> index_;
  // Guards the cache alone, never held across file access.
  std::unique_ptr<std::shared_mutex> lock_;
  mutable std::map<codec::Oid, SharedObject> cache_;
  std::set<codec::Oid> pending_;
  std::set<codec::Oid> refiled_;
  // False while loose objects are found by name instead of by the index. Until they are listed,
  // an address forgotten, or outside a retained set, is not found by name either.
  bool listed_ = true;
  std::set<codec::Oid> dropped_;
  std::optional<std::set<codec::Oid>> retained_;
  bool withheld_ = false;
};

}  // namespace varn::core
