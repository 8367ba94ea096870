/*
 * Stores an opaque cursor per remote and public key in one file. A save reads the whole map under
 * the store lock, replaces one entry and writes everything back, while a lookup loads the file
 * again on each call. Both canonicalise the remote url first, so any spelling of it reaches the
 * same entry.
 */
#include "varn-core/store/grant_cursors.hpp"

#include "varn-codec/invariant.hpp"
#include "varn-core/store/atomic_file.hpp"
#include "varn-core/store/file_removal.hpp"
#include "varn-core/store/named_file_error.hpp"
#include "varn-core/store/remote_url.hpp"
#include "varn-core/store/store_lock.hpp"

namespace varn::core {

codec::CodecResult<GrantCursors> decode_grant_cursors(codec::ByteView bytes) {
  codec::ByteCursor cursor(bytes);
  auto header = cursor.read_format_header();
  if (!header) return std::unexpected(header.error());
  auto count = cursor.read_u32();
  if (!count) return std::unexpected(count.error());
  GrantCursors cursors;
  for (std::uint32_t i = 0; i < *count; ++i) {
    auto url = cursor.read_len_string();
    if (!url) return std::unexpected(url.error());
    auto key = cursor.read_fixed<codec::PublicKey>();
    if (!key) return std::unexpected(key.error());
    auto value = cursor.read_len_bytes();
    if (!value) return std::unexpected(value.error());
    // A repeated pair of url and key keeps the later value. The url is kept as read;
    // canonicalising is left to save and lookup.
    cursors.insert_or_assign({std::move(*url), *key}, std::move(*value));
  }
  return cursors;
}

codec::Bytes encode_grant_cursors(const GrantCursors& cursors) {
  codec::ByteWriter w;
  w.write_format_header();
  w.write_u32_len(cursors.size());
  for (const auto& [key, value] : cursors) {
    w.write_text(key.first);
    w.write_fixed(key.second);
    w.write_len_bytes(value);
  }
  auto out = std::move(w).finish();
  if (!out) invariant_broken(codec::codec_error_display(out.error()));
  return std::move(*out);
}

codec::CodecResult<GrantCursors> load_grant_cursors(const StoreLayout& layout) {
  auto bytes = read_with_retry(grant_cursors_path(layout));
  if (!bytes) {
    // No file yet means that no cursor was saved, so this is an empty map and not an error.
    if (is_not_found_error(bytes.error())) return GrantCursors{};
    return std::unexpected(io_error_backend(bytes.error()));
  }
  return decode_grant_cursors(*bytes);
}

codec::CodecResult<void> save_grant_cursors(const StoreLayout& layout, std::string_view url,
                                            const codec::PublicKey& key, codec::ByteView cursor) {
  // The lock must cover both the load and the write. Otherwise two savers could start from the
  // same map, and the second write would drop the first one's cursor.
  auto lock = acquire_store_lock(layout);
  if (!lock) return std::unexpected(store_lock_error(lock.error()));
  // A damaged file holds nothing worth keeping: the next collection fetches those grants again.
  GrantCursors cursors = load_grant_cursors(layout).value_or(GrantCursors{});
  cursors.insert_or_assign({canonical_remote_url(url), key},
                           codec::Bytes(cursor.begin(), cursor.end()));
  auto written = write_atomic(grant_cursors_path(layout), encode_grant_cursors(cursors));
  // Released once the file is written or the write has failed; building the error needs no lock.
  lock->release();
  if (!written)
    return std::unexpected(write_file_error(grant_cursors_path(layout), written.error()));
  return {};
}

std::optional<codec::Bytes> lookup_grant_cursor(const StoreLayout& layout, std::string_view url,
                                                const codec::PublicKey& key) {
  auto cursors = load_grant_cursors(layout);
  // A file that cannot be read or decoded looks the same to the caller as a cursor that was never
  // saved.
  if (!cursors) return std::nullopt;
  auto it = cursors->find({canonical_remote_url(url), key});
  if (it == cursors->end()) return std::nullopt;
  // Returns a copy, because the loaded map ends with this call.
  return it->second;
}

}  // namespace varn::core
