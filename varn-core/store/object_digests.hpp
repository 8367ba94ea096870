#pragma once
// The position's `object-digests`: for sealed objects this position opened or sealed itself, the
// BLAKE3 digest of the plaintext each holds. A sealed object's address covers its nonce and
// ciphertext, not its plaintext, so without this record a comparison with the working tree has to
// open an object to learn what it holds. An address never changes what it holds, so an entry
// never goes stale; the record can only be incomplete. Like the stat cache it is advisory: a
// missing, truncated or damaged file reads as empty and only costs openings, and a failed save is
// ignored.
//
// The file: the line "varn-object-digests 1", then one 64-byte record per object (the address,
// then the digest) in ascending address order with each address once, then the BLAKE3 digest of
// everything before it, so a file damaged by accident is dropped whole instead of answering
// wrongly.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "varn-codec/ids.hpp"
#include "varn-codec/wire.hpp"
#include "varn-core/store/layout.hpp"

namespace varn::core {

struct ObjectDigest {
  codec::Oid address;
  codec::Oid digest;  // BLAKE3 of the plaintext the object opened to
  bool operator==(const ObjectDigest&) const = default;
};

inline constexpr std::string_view kObjectDigestsHeader = "varn-object-digests 1\n";
// A save that would write more records than this starts over with what its verb learned: the
// record of a tree of half a million files still fits, and the file stays under 32 MiB.
inline constexpr std::size_t kObjectDigestsBound = std::size_t{1} << 19;

// The records of a whole, well-formed file; anything else (wrong header, a length that is not
// whole records, a checksum that does not match, records out of order) gives none.
std::vector<ObjectDigest> parse_object_digests(codec::ByteView bytes);
// The file's bytes for records already in ascending address order, each address once.
codec::Bytes encode_object_digests(std::span<const ObjectDigest> records);

// One verb's view of the record: what the file held, read on first use, and what the verb learned
// since. Looking up and learning may run on several threads at once; both go through const
// references, since they only fill a cache.
class ObjectDigests {
 public:
  // A record that is never read nor saved.
  ObjectDigests();
  // The record of the file at the path, read when it is first needed.
  explicit ObjectDigests(std::filesystem::path file);
  // Records already read (tests and benchmarks).
  static ObjectDigests from_records(std::vector<ObjectDigest> records);
  ObjectDigests(ObjectDigests&&) noexcept;
  ObjectDigests& operator=(ObjectDigests&&) noexcept;
  ~ObjectDigests();

  std::optional<codec::Oid> find(const codec::Oid& address) const;
  // Only for an object this identity opened, or sealed itself, to exactly that plaintext.
  void learn(const codec::Oid& address, const codec::Oid& digest) const;
  // Takes the address's record out, so the next save drops it: the record of a burned object
  // would let anyone holding this file confirm a guess at its plaintext.
  void forget(const codec::Oid& address) const;
  // Whether anything the file did not hold was learned, or a record it held was forgotten.
  bool learned_new() const;
  // What a save writes, in address order: the file's records with the learned ones, or only the
  // learned ones when together they pass the bound.
  std::vector<ObjectDigest> records_to_save() const;
  const std::optional<std::filesystem::path>& file() const { return file_; }

 private:
  struct State;
  void load() const;
  const ObjectDigest* find_loaded(const codec::Oid& address) const;

  std::optional<std::filesystem::path> file_;
  std::unique_ptr<State> state_;
};

// The position's record, read when first needed.
ObjectDigests object_digests_at(const StoreLayout& layout);
// Writes the record through a temporary file and a rename when something new was learned; a
// record without a file writes nothing, and a failed write is ignored.
void save_object_digests(const ObjectDigests& digests);

}  // namespace varn::core
