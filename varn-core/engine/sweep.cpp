#include "varn-core/engine/sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "varn-codec/invariant.hpp"
#include "varn-codec/sealed_object.hpp"
#include "varn-core/graph/collection_queries.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/loose_objects.hpp"
#include "varn-core/store/pack.hpp"

namespace varn::core {

namespace fs = std::filesystem;
using codec::CodecError;
using codec::CodecResult;
using codec::Oid;

namespace {

std::error_code last_error() {
  return std::error_code(errno, std::generic_category());
}

struct Listed {
  fs::path path;
  std::string name;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

std::int64_t to_ns(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Every entry of the directory with its size and last-write time, links not followed. Nothing
// when the directory cannot be opened; an entry that cannot be read fails the listing.
CodecResult<std::vector<Listed>> list_dir(const fs::path& dir) {
  std::vector<Listed> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // removed since it was listed
      return std::unexpected(io_error_backend(last_error()));
    }
    out.push_back(Listed{it->path(), it->path().filename().string(),
                         static_cast<std::uint64_t>(st.st_size), to_ns(st.st_mtim)});
  }
  if (ec) return std::unexpected(io_error_backend(ec));
  return out;
}

std::int64_t file_time_ns(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
}

std::optional<Oid> loose_name_address(const std::string& name) {
  if (!is_loose_object_name(name)) return std::nullopt;
  return codec::parse_hex_id<Oid>(name);
}

std::int64_t pack_figure(std::size_t entries) {
  return entries == 0 ? 0 : static_cast<std::int64_t>(11 + 44 * entries);
}

}  // namespace

fs::file_time_type fresh_loose_cutoff() {
  return fs::file_time_type::clock::now() - kFreshLooseAge;
}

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
    if (!dry_run && ::unlink(entry.path.c_str()) != 0) {
      return std::unexpected(io_error_backend(last_error()));
    }
    ++result.count;
    result.bytes += entry.size;
  }
  return result;
}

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
  auto packs = list_packs(dir);
  if (!packs) return std::unexpected(packs.error());
  std::map<std::uint8_t, const PackFile*> by_bucket;
  for (const PackFile& pack : *packs) by_bucket[pack.bucket] = &pack;
  auto loose = list_loose_addresses(dir);
  if (!loose) return std::unexpected(loose.error());
  std::map<std::uint8_t, std::set<Oid>> loose_by_bucket;
  for (const Oid& address : *loose) loose_by_bucket[address[0]].insert(address);

  std::set<std::uint8_t> buckets;
  for (const auto& [bucket, _] : by_bucket) buckets.insert(bucket);
  for (const auto& [bucket, _] : loose_by_bucket) buckets.insert(bucket);

  PackResult result;
  for (const std::uint8_t bucket : buckets) {
    const std::set<Oid>& in_loose = loose_by_bucket[bucket];
    const PackFile* pack = by_bucket.contains(bucket) ? by_bucket[bucket] : nullptr;
    std::set<Oid> in_pack;
    if (pack != nullptr) {
      for (const auto& [address, _] : pack->entries) in_pack.insert(address);
    }
    const std::set<Oid> next = union_ids_in_set(in_loose, in_pack, keep);
    std::set<Oid> moved;
    for (const Oid& address : in_loose) {
      if (next.contains(address)) moved.insert(address);
    }
    if (moved.empty() && next == in_pack) continue;

    ++result.buckets;
    result.loose_packed += moved.size();
    result.share += pack_figure(next.size()) - pack_figure(in_pack.size());
    if (dry_run) continue;

    std::map<Oid, codec::SealedObject> content;
    for (const Oid& address : next) {
      if (in_loose.contains(address)) {
        auto bytes = read_with_retry(loose_object_path(dir, address));
        if (!bytes) return std::unexpected(io_error_backend(bytes.error()));
        auto object = codec::decode_stored_object(*bytes);
        if (!object) return std::unexpected(object.error());
        if (codec::sealed_object_address(*object) != address) {
          return std::unexpected(CodecError::held_unreadable(address));
        }
        content.emplace(address, std::move(*object));
      } else if (pack != nullptr && pack->entries.contains(address)) {
        const PackEntry& entry = pack->entries.at(address);
        auto object = read_packed_object(pack->path, address, entry.offset, entry.length);
        if (!object) return std::unexpected(object.error());
        content.emplace(address, std::move(*object));
      } else {
        invariant_broken("an address is loose or packed");
      }
    }
    auto written = write_pack(dir, bucket, content);
    if (!written) return std::unexpected(written.error());
    for (const Oid& address : moved) {
      if (::unlink(loose_object_path(dir, address).c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(io_error_backend(last_error()));
      }
    }
  }
  return result;
}

CodecResult<SweepResult> sweep_interrupted_writes(const fs::path& dir, std::uint64_t now,
                                                  std::uint64_t min_age, bool dry_run) {
  auto listed = list_dir(dir);
  if (!listed) return std::unexpected(listed.error());
  const std::int64_t now_ns = static_cast<std::int64_t>(now) * 1'000'000'000;
  const std::int64_t min_age_ns = static_cast<std::int64_t>(min_age) * 1'000'000'000;
  SweepResult result;
  for (const Listed& entry : *listed) {
    if (entry.name.size() <= 3 || !entry.name.ends_with(".tmp")) continue;
    if (entry.mtime_ns > now_ns) continue;
    if (now_ns - entry.mtime_ns < min_age_ns) continue;
    if (!dry_run && ::unlink(entry.path.c_str()) != 0) {
      return std::unexpected(io_error_backend(last_error()));
    }
    ++result.count;
    result.bytes += entry.size;
  }
  return result;
}

}  // namespace varn::core
