/*
 * Prunes, counts and repacks the sealed objects of a store directory and clears out staging files
 * left behind. The sweeps share one pattern: list the directory once, pick entries by name, age
 * and keep set, then unlink and count. Repacking works bucket by bucket, merging loose and packed
 * objects into one pack, and removes old files only after the new pack is written. Dry runs follow
 * the same selection and stop short of the changes. An error ends the operation at once, and what
 * was already changed stays changed.
 */
#include "varn-core/engine/sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "varn-codec/crash_point.hpp"
#include "varn-codec/invariant.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/graph/collection_queries.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/listings.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/pack.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::CodecError;
using codec::CodecResult;
using codec::Oid;

namespace {

// Reads errno, so it has to be called straight after the failing system call, before anything else
// can overwrite it.
std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

// What one lstat told of an entry. For a link that is the link itself, so `regular` is false even
// when it points to a regular file. The time is in nanoseconds since the Unix epoch, the scale the
// cutoffs are converted to.
struct Listed {
  fs::path path;
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool regular = false;
};

// Widens the seconds before multiplying, so the product is computed in 64 bits. For example 2 s
// and 5 ns give 2'000'000'005.
std::int64_t to_ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Every entry of the directory with its size and last-write time, links not followed. Nothing
// when the directory does not exist; a directory that cannot be listed, or an entry that cannot
// be read, fails the listing. An entry removed since it was listed is passed over.
CodecResult<std::vector<Listed>> list_dir(const fs::path& dir) {
  auto listed = list_store_dir(dir);
  if (!listed) return std::unexpected(listed.error());
  std::vector<Listed> out;
  for (const fs::path& path : *listed) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(io_error_backend(last_error()));
    }
    out.push_back(Listed{path, path.filename().string(), static_cast<std::uint64_t>(st.st_size),
                         to_ns(st.st_mtim), S_ISREG(st.st_mode)});
  }
  return out;
}

// The file clock may count from an epoch of its own, so the time is converted to the system clock
// first; otherwise it could not be compared with the times lstat reports.
std::int64_t file_time_ns(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

// Nothing for a name that is not a loose object's. Callers skip such entries, which keeps packs
// and staging files in the same directory out of the prune.
std::optional<Oid> loose_name_address(const std::string& name) {
  if (!is_loose_object_name(name)) return std::nullopt;
  return codec::parse_hex_id<Oid>(name);
}

// A bucket without entries counts as no pack at all, so its header is not charged: 0 entries give
// 0, 1 gives 55, 3 give 143.
std::int64_t pack_figure(std::size_t entries) {
  return entries == 0 ? 0 : static_cast<std::int64_t>(11 + 44 * entries);
}

}  // namespace

// The result moves with the clock, so a prune and a count that are meant to agree need the value
// of one call, not a call each.
fs::file_time_type fresh_loose_cutoff() {
  return fs::file_time_type::clock::now() - kFreshLooseAge;
}

// The comparison is strict: a file written exactly at the cutoff is not fresh. The prune uses the
// same test, so the two never disagree about an entry on the boundary.
CodecResult<std::set<Oid>> fresh_loose_addresses(const fs::path& dir, fs::file_time_type after) {
  auto listed = list_dir(dir);
  if (!listed) return std::unexpected(listed.error());
  const std::int64_t cutoff = file_time_ns(after);
  std::set<Oid> out;
  for (const Listed& entry : *listed) {
    auto address = loose_name_address(entry.name);
    if (address && entry.mtime_ns > cutoff) out.insert(*address);
  }
  return out;
}

CodecResult<SweepResult> sweep_loose_objects(const fs::path& dir, const std::set<Oid>& keep,
                                             bool dry_run, fs::file_time_type fresh_after) {
  auto listed = list_dir(dir);
  if (!listed) return std::unexpected(listed.error());
  const std::int64_t cutoff = file_time_ns(fresh_after);
  SweepResult result;
  for (const Listed& entry : *listed) {
    auto address = loose_name_address(entry.name);
    if (!address || keep.contains(*address)) continue;
    if (entry.mtime_ns > cutoff) continue;
    if (!dry_run) crash_point("sweep: unlink loose object", entry.path.c_str());
    if (!dry_run && ::unlink(entry.path.c_str()) != 0) {
      // The figures gathered so far are lost with the error, but the files already removed stay
      // removed.
      return std::unexpected(remove_file_error(entry.path, last_error()));
    }
    // Reached after a successful unlink or in a dry run, so both give the same figures. The size
    // comes from the listing, as the file may be gone by now.
    ++result.count;
    result.bytes += entry.size;
  }
  return result;
}

// Counts entries, not distinct addresses: an unreferenced object held by two packs is counted once
// for each.
CodecResult<SweepResult> count_droppable_packed(const fs::path& dir, const std::set<Oid>& keep) {
  auto packs = list_packs(dir);
  if (!packs) return std::unexpected(packs.error());
  SweepResult result;
  for (const PackFile& pack : *packs) {
    for (const auto& [address, entry] : pack.entries) {
      if (keep.contains(address)) continue;
      ++result.count;
      result.bytes += entry.length;
    }
  }
  return result;
}

CodecResult<PackResult> pack_loose_objects(const fs::path& dir, const std::set<Oid>& keep,
                                           bool dry_run) {
  // Every pack is read before any is written: a bucket's pack is replaced only by a rewrite that
  // carried forward what the old one held.
  auto packs = list_packs(dir);
  if (!packs) return std::unexpected(packs.error());
  // A bucket normally has one pack; a second one named in the other letter case is folded into
  // the rewrite and removed after it, never left to be overwritten unread.
  std::map<std::uint8_t, std::vector<const PackFile*>> by_bucket;
  // These pointers lead into the vector held by `packs`, which must therefore stay alive and
  // unchanged until the last bucket is done.
  for (const PackFile& pack : *packs) by_bucket[pack.bucket].push_back(&pack);
  auto loose = list_loose_addresses(dir);
  if (!loose) return std::unexpected(loose.error());
  std::map<std::uint8_t, std::set<Oid>> loose_by_bucket;
  // An address belongs to the bucket of its first byte, so one starting with 0xab goes to bucket
  // 0xab.
  for (const Oid& address : *loose) loose_by_bucket[address[0]].insert(address);

  // Gathered from both sides, so that a bucket with only loose objects gets its first pack and one
  // with only a pack still loses its unreferenced entries.
  std::set<std::uint8_t> buckets;
  for (const auto& [bucket, _] : by_bucket) buckets.insert(bucket);
  for (const auto& [bucket, _] : loose_by_bucket) buckets.insert(bucket);

  PackResult result;
  for (const std::uint8_t bucket : buckets) {
    // operator[] adds an empty entry for a bucket missing on one side, and references into a
    // std::map survive later insertions, so both stay valid here.
    const std::set<Oid>& in_loose = loose_by_bucket[bucket];
    const std::vector<const PackFile*>& bucket_packs = by_bucket[bucket];
    std::set<Oid> in_pack;
    std::int64_t old_figure = 0;
    for (const PackFile* pack : bucket_packs) {
      for (const auto& [address, _] : pack->entries) in_pack.insert(address);
      // Summed over every pack of the bucket, so folding shows as a saving: two packs of one entry
      // each count 110, the merged pack of two counts 99, and the share falls by 11.
      old_figure += pack_figure(pack->entries.size());
    }
    // What the new pack will hold. With objects 1 and 2 loose, 2 and 3 packed, and 1 and 2 kept,
    // this is {1, 2}: object 3 is dropped and both loose files count as moved.
    const std::set<Oid> next = union_ids_in_set(in_loose, in_pack, keep);
    // Includes loose objects that are packed already, so their spare copies are removed too. Loose
    // objects outside the keep set are not moved and stay on disk, fresh ones among them.
    std::set<Oid> moved;
    for (const Oid& address : in_loose) {
      if (next.contains(address)) moved.insert(address);
    }
    const bool one_pack_or_none =
        bucket_packs.empty() ||
        (bucket_packs.size() == 1 && bucket_packs.front()->path == pack_path(dir, bucket));
    // All three tests are needed. A loose copy of a packed object leaves next equal to in_pack but
    // still has to go; an unreferenced entry shows only as a difference between the sets; and a
    // second or oddly named pack may hold nothing new yet must be folded.
    if (moved.empty() && next == in_pack && one_pack_or_none) continue;

    ++result.buckets;
    result.loose_packed += moved.size();
    result.share += pack_figure(next.size()) - old_figure;
    // Stops before any object is opened, so a damaged one comes to light only in the real run.
    if (dry_run) continue;

    // The bucket's whole content is read into memory before its pack is written. An object that
    // cannot be read therefore fails the call while this bucket's files are still untouched.
    std::map<Oid, codec::SealedObject> content;
    for (const Oid& address : next) {
      if (in_loose.contains(address)) {
        auto bytes = read_with_retry(loose_object_path(dir, address));
        if (!bytes) return std::unexpected(io_error_backend(bytes.error()));
        auto object = codec::decode_stored_object(*bytes);
        if (!object) return std::unexpected(object.error());
        // The file name only claims an address. Recomputing it from the content keeps a damaged or
        // misnamed file from being packed under that address and its loose copy then deleted.
        if (codec::sealed_object_address(*object) != address) {
          return std::unexpected(CodecError::held_unreadable(address));
        }
        content.emplace(address, std::move(*object));
        continue;
      }
      const PackFile* holder = nullptr;
      for (const PackFile* pack : bucket_packs) {
        if (pack->entries.contains(address)) holder = pack;
      }
      // The kept set was drawn from the loose and packed addresses alone, so an address that is
      // not loose must be in one of these packs.
      if (holder == nullptr) invariant_broken("an address is loose or packed");
      const PackEntry& entry = holder->entries.at(address);
      auto object = read_packed_object(holder->path, address, entry.offset, entry.length);
      if (!object) return std::unexpected(object.error());
      content.emplace(address, std::move(*object));
    }
    // Must come before both unlink loops: a run killed after it leaves objects stored twice, which
    // the next run tidies up, whereas the other order could lose them.
    auto written = write_pack(dir, bucket, content);
    if (!written) return std::unexpected(written.error());
    for (const PackFile* pack : bucket_packs) {
      // This path now belongs to the rewritten pack, so removing it would throw away what was just
      // written.
      if (pack->path == pack_path(dir, bucket)) continue;
      crash_point("pack: unlink folded pack", pack->path.c_str());
      if (::unlink(pack->path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(remove_file_error(pack->path, last_error()));
      }
    }
    for (const Oid& address : moved) {
      const fs::path packed = loose_object_path(dir, address);
      crash_point("pack: unlink packed loose object", packed.c_str());
      // A file that is already gone is accepted, since its absence is what this step is after.
      if (::unlink(packed.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(remove_file_error(packed, last_error()));
      }
    }
  }
  return result;
}

namespace {

// Deletes (unless dry run) and counts the listed entries the name test picks that are at least
// `min_age` seconds older than `now`; a time in the future stays.
template <class Picks>
CodecResult<SweepResult> sweep_old(const fs::path& dir, std::uint64_t now, std::uint64_t min_age,
                                   bool dry_run, Picks picks) {
  auto listed = list_dir(dir);
  if (!listed) return std::unexpected(listed.error());
  const std::int64_t now_ns = static_cast<std::int64_t>(now) * 1'000'000'000;
  const std::int64_t min_age_ns = static_cast<std::int64_t>(min_age) * 1'000'000'000;
  SweepResult result;
  for (const Listed& entry : *listed) {
    if (!picks(entry)) continue;
    if (entry.mtime_ns > now_ns) continue;
    // An age of exactly `min_age` is old enough: with now at 100 s and a minimum of 10 s, a file
    // written at 90 s is taken and one written a nanosecond later stays.
    if (now_ns - entry.mtime_ns < min_age_ns) continue;
    if (!dry_run) crash_point("sweep: unlink", entry.path.c_str());
    if (!dry_run && ::unlink(entry.path.c_str()) != 0) {
      return std::unexpected(remove_file_error(entry.path, last_error()));
    }
    ++result.count;
    result.bytes += entry.size;
  }
  return result;
}

}  // namespace

CodecResult<SweepResult> sweep_interrupted_writes(const fs::path& dir, std::uint64_t now,
                                                  std::uint64_t min_age, bool dry_run) {
  // The name alone decides here; the kind of entry is not looked at, so a link with such a name is
  // taken as well.
  return sweep_old(dir, now, min_age, dry_run, [](const Listed& entry) {
    return entry.name.size() > 3 && entry.name.ends_with(".tmp");
  });
}

// The length test asks for at least one character between the leading dot and the suffix besides a
// separating dot: ".tmp" and "..tmp" fail, ".a.tmp" passes. The process id and counter are not
// checked, so ".config.tmp" passes too.
bool is_state_file_staging_name(std::string_view name) {
  return name.size() > 5 && name.starts_with('.') && name.ends_with(".tmp");
}

CodecResult<SweepResult> sweep_state_file_stages(const fs::path& dir, std::uint64_t now,
                                                 std::uint64_t min_age, bool dry_run) {
  // Key files, the peer registry and configuration are replaced through the other staging
  // shape: a rotation killed before its rename leaves its new private key under it.
  return sweep_old(dir, now, min_age, dry_run, [](const Listed& entry) {
    // Passes over directories as well as links, whatever their names.
    return entry.regular &&
           (is_state_file_staging_name(entry.name) || is_tree_staging_name(entry.name));
  });
}

// The counterpart of sweep_loose_objects: given the same directory contents, keep set and cutoff,
// an unreferenced loose object is either counted here or taken there, never both.
CodecResult<std::uint64_t> count_fresh_unreferenced(const fs::path& dir, const std::set<Oid>& keep,
                                                    fs::file_time_type fresh_after) {
  auto fresh = fresh_loose_addresses(dir, fresh_after);
  if (!fresh) return std::unexpected(fresh.error());
  std::uint64_t count = 0;
  for (const Oid& address : *fresh) {
    if (!keep.contains(address)) ++count;
  }
  return count;
}

}  // namespace varn::core
