/*
 * Remembers which plaintext digest belongs to which object address and keeps that map in a sorted,
 * checksummed file. The file is read once, on first need, into a vector with a bucket index; what
 * is learned or forgotten later goes into separate containers under a mutex, and the loaded
 * records stay as they were. A lookup asks the forgotten set, then the loaded records, then the
 * learned ones. A save merges them and rewrites the file whole, but only if something was learned
 * or forgotten.
 */
#include "varn-core/store/object_digests.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "varn-codec/crypto.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/regular_file.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::Oid;

namespace {

constexpr std::size_t kDigestRecordSize = 64;
constexpr std::size_t kDigestChecksumSize = 32;
// Header, a full set of records and the checksum, so that a file written at the record bound still
// fits what load() accepts.
constexpr std::uint64_t kObjectDigestsFileBound =
    kObjectDigestsHeader.size() + kObjectDigestsBound * kDigestRecordSize + kDigestChecksumSize;

// Bytewise unsigned order, shared by the file, the bucket search and the merge. The merge also
// walks a std::map of Oid, so Oid's operator< has to agree with it.
int compare_addresses(const Oid& a, const Oid& b) {
  return std::memcmp(a.data(), b.data(), Oid::size());
}

// The leading bits of an address that pick its bucket; addresses are uniform, so a bucket holds
// one or two records and a lookup is a step or two.
std::size_t digest_bucket(const Oid& address, unsigned bits) {
  // The first two bytes are taken big-endian so that bucket numbers rise with the addresses and
  // each bucket is one contiguous run. With 8 bits, an address starting AB CD falls in bucket
  // 0xAB; with 0 bits they all fall in bucket 0.
  const std::size_t prefix = (std::size_t{address[0]} << 8) | address[1];
  return prefix >> (16 - bits);
}

}  // namespace

std::vector<ObjectDigest> parse_object_digests(codec::ByteView bytes) {
  const std::size_t header = kObjectDigestsHeader.size();
  // Has to come before the subtraction, which is unsigned and would wrap on a short file.
  if (bytes.size() < header + kDigestChecksumSize) return {};
  const std::size_t body = bytes.size() - header - kDigestChecksumSize;
  if (body % kDigestRecordSize != 0) return {};
  if (std::memcmp(bytes.data(), kObjectDigestsHeader.data(), header) != 0) return {};
  const Oid checksum = codec::crypto::blake3(bytes.first(bytes.size() - kDigestChecksumSize));
  if (std::memcmp(checksum.data(), bytes.data() + bytes.size() - kDigestChecksumSize,
                  kDigestChecksumSize) != 0) {
    return {};
  }
  std::vector<ObjectDigest> records(body / kDigestRecordSize);
  const std::uint8_t* at = bytes.data() + header;
  for (std::size_t i = 0; i < records.size(); ++i, at += kDigestRecordSize) {
    std::memcpy(records[i].address.data(), at, Oid::size());
    std::memcpy(records[i].digest.data(), at + Oid::size(), Oid::size());
    // Refuses repeated addresses as well as descending ones, since both the binary search and the
    // merge rely on strictly ascending records.
    if (i > 0 && compare_addresses(records[i - 1].address, records[i].address) >= 0) return {};
  }
  return records;
}

// The order of the records is not checked here: unsorted ones get a valid checksum, yet
// parse_object_digests then rejects the whole file.
codec::Bytes encode_object_digests(std::span<const ObjectDigest> records) {
  codec::Bytes bytes;
  bytes.reserve(kObjectDigestsHeader.size() + records.size() * kDigestRecordSize +
                kDigestChecksumSize);
  bytes.insert(bytes.end(), kObjectDigestsHeader.begin(), kObjectDigestsHeader.end());
  for (const ObjectDigest& record : records) {
    bytes.insert(bytes.end(), record.address.begin(), record.address.end());
    bytes.insert(bytes.end(), record.digest.begin(), record.digest.end());
  }
  const Oid checksum = codec::crypto::blake3(bytes);
  bytes.insert(bytes.end(), checksum.begin(), checksum.end());
  return bytes;
}

struct ObjectDigests::State {
  // Covers loaded, buckets and bits: they are written only inside the call_once, so after load()
  // they can be read without the lock.
  std::once_flag read_once;
  std::vector<ObjectDigest> loaded;
  // buckets[b] is the first loaded record of bucket b or later; one more entry closes the last.
  std::vector<std::uint32_t> buckets;
  unsigned bits = 0;
  // Guards learned and forgotten.
  std::mutex lock;
  std::map<Oid, Oid> learned;
  // Loaded records to leave out of the next save.
  std::set<Oid> forgotten;

  // Picks the largest bits, up to 16, for which 2^bits does not exceed the record count: 300
  // records give 8 bits and 256 buckets. One pass then sets the starts, with an empty bucket
  // taking the start of the next filled one: four records in buckets 0, 0, 3 and 3 give 0, 2, 2,
  // 2, 4.
  void index() {
    bits = 0;
    while (bits < 16 && (std::size_t{1} << (bits + 1)) <= loaded.size()) ++bits;
    buckets.assign((std::size_t{1} << bits) + 1, 0);
    std::size_t bucket = 0;
    for (std::size_t i = 0; i < loaded.size(); ++i) {
      const std::size_t own = digest_bucket(loaded[i].address, bits);
      while (bucket <= own) buckets[bucket++] = static_cast<std::uint32_t>(i);
    }
    while (bucket < buckets.size()) buckets[bucket++] = static_cast<std::uint32_t>(loaded.size());
  }
};

ObjectDigests::ObjectDigests() : state_(std::make_unique<State>()) {}

ObjectDigests::ObjectDigests(fs::path file)
    : file_(std::move(file)), state_(std::make_unique<State>()) {}

ObjectDigests ObjectDigests::from_records(std::vector<ObjectDigest> records) {
  ObjectDigests digests;
  // Spends the once flag, so a later load() does nothing. The records must already be in strictly
  // ascending address order, as nothing checks them here.
  std::call_once(digests.state_->read_once, [&] {
    digests.state_->loaded = std::move(records);
    digests.state_->index();
  });
  return digests;
}

// The once flag and mutex cannot move, so they sit behind state_. A moved-from object has a null
// state_ and may only be assigned to or destroyed.
ObjectDigests::ObjectDigests(ObjectDigests&&) noexcept = default;
ObjectDigests& ObjectDigests::operator=(ObjectDigests&&) noexcept = default;
ObjectDigests::~ObjectDigests() = default;

void ObjectDigests::load() const {
  std::call_once(state_->read_once, [this] {
    if (file_) {
      codec::Bytes bytes;
      auto read = run_with_retry(kStateFileAttempts, false, [&] {
        return read_regular_file_into(*file_, bytes, kObjectDigestsFileBound);
      });
      // A failed read, or a path that is no regular file, leaves loaded empty.
      if (read && read->shape == FileShape::kRegular) state_->loaded = parse_object_digests(bytes);
    }
    state_->index();
  });
}

// Call load() first. The pointer goes into the loaded vector, which does not change after that.
const ObjectDigest* ObjectDigests::find_loaded(const Oid& address) const {
  const State& state = *state_;
  if (state.loaded.empty()) return nullptr;
  const std::size_t bucket = digest_bucket(address, state.bits);
  const auto first = state.loaded.begin() + state.buckets[bucket];
  const auto last = state.loaded.begin() + state.buckets[bucket + 1];
  const auto found = std::lower_bound(
      first, last, address,
      [](const ObjectDigest& r, const Oid& a) { return compare_addresses(r.address, a) < 0; });
  if (found == last || compare_addresses(found->address, address) != 0) return nullptr;
  return &*found;
}

std::optional<Oid> ObjectDigests::find(const Oid& address) const {
  load();
  std::lock_guard guard(state_->lock);
  // Asked first because a forgotten record is still present among the loaded ones.
  if (!state_->forgotten.empty() && state_->forgotten.contains(address)) return std::nullopt;
  if (const ObjectDigest* held = find_loaded(address)) return held->digest;
  if (state_->learned.empty()) return std::nullopt;
  const auto found = state_->learned.find(address);
  if (found == state_->learned.end()) return std::nullopt;
  return found->second;
}

void ObjectDigests::learn(const Oid& address, const Oid& digest) const {
  load();
  // A digest the file already holds adds nothing, so learned_new() stays false and no save
  // follows.
  if (const ObjectDigest* held = find_loaded(address); held != nullptr && held->digest == digest) {
    return;
  }
  std::lock_guard guard(state_->lock);
  state_->learned.insert_or_assign(address, digest);
}

void ObjectDigests::forget(const Oid& address) const {
  load();
  std::lock_guard guard(state_->lock);
  state_->learned.erase(address);
  // Only a loaded address needs the mark. Forgetting an unknown one leaves no trace and causes no
  // write.
  if (find_loaded(address) != nullptr) state_->forgotten.insert(address);
}

// Needs no load(): both containers are filled only after one, so an unused record is saved without
// ever reading its file.
bool ObjectDigests::learned_new() const {
  std::lock_guard guard(state_->lock);
  return !state_->learned.empty() || !state_->forgotten.empty();
}

std::vector<ObjectDigest> ObjectDigests::records_to_save() const {
  load();
  std::lock_guard guard(state_->lock);
  const std::vector<ObjectDigest>& loaded = state_->loaded;
  const std::map<Oid, Oid>& learned = state_->learned;
  std::vector<ObjectDigest> out;
  // The sum is an upper limit on the merged size, since it counts an address held on both sides
  // twice and forgotten records too.
  if (loaded.size() + learned.size() > kObjectDigestsBound) {
    // Starting over keeps what this verb met, which is what the next one most likely asks for.
    for (const auto& [address, digest] : learned) {
      // The map is in address order, so a cut here keeps the lowest addresses.
      if (out.size() == kObjectDigestsBound) break;
      out.push_back(ObjectDigest{address, digest});
    }
    return out;
  }
  out.reserve(loaded.size() + learned.size());
  // Merges two ascending sequences. Loaded B and D with learned A, D and E give A, B, the learned
  // D, then E, which the last loop appends.
  auto next = learned.begin();
  const std::set<Oid>& forgotten = state_->forgotten;
  for (const ObjectDigest& record : loaded) {
    if (!forgotten.empty() && forgotten.contains(record.address)) continue;
    while (next != learned.end() && compare_addresses(next->first, record.address) < 0) {
      out.push_back(ObjectDigest{next->first, next->second});
      ++next;
    }
    if (next != learned.end() && compare_addresses(next->first, record.address) == 0) {
      // What this verb opened wins over what the file said.
      out.push_back(ObjectDigest{next->first, next->second});
      ++next;
      continue;
    }
    out.push_back(record);
  }
  for (; next != learned.end(); ++next) out.push_back(ObjectDigest{next->first, next->second});
  return out;
}

ObjectDigests object_digests_at(const StoreLayout& layout) {
  return ObjectDigests(object_digests_path(layout));
}

void save_object_digests(const ObjectDigests& digests) {
  if (!digests.file() || !digests.learned_new()) return;
  const codec::Bytes bytes = encode_object_digests(digests.records_to_save());
  // Advisory: a write that fails only costs the next comparison some openings.
  (void)write_atomic(*digests.file(), bytes);
}

}  // namespace varn::core
